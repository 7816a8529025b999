/*
 * Tests the window-controller, alert and screenshot layer built on Qt widgets. A controller builds
 * its dialog only on first use, finds controls by numeric tag or object name, and runs the dialog
 * as a window-modal sheet whose handler gets the code it ends with. An alert answers either from a
 * scripted responder, which also records each alert's texts, or from the button actually clicked.
 * A screenshot saves a window as a PNG under a given folder. The second alert test requires that
 * no scripted responder be current, so its alerts really show and wait for clicks.
 */
#include "TestWindowController.h"
#include "ui_TestWindowController.h"

#include "platform/appkit/Alert.h"
#include "platform/appkit/ScriptedAlertResponder.h"
#include "platform/appkit/Screenshot.h"
#include "platform/appkit/Sheet.h"
#include "platform/appkit/View.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <optional>

using namespace platform;

namespace {

TEST(WindowControllerTest, LoadsItsInterfaceOnceAndFindsControlsByTagAndName)
{
    TestWindowController controller;
    // Construction builds nothing: the dialog and its controls exist only once window() is first
    // called.
    EXPECT_FALSE(controller.isWindowLoaded());
    EXPECT_EQ(controller.windowDidLoadCount(), 0);

    QDialog *const window = controller.window();
    ASSERT_NE(window, nullptr);
    // A second call returns the same dialog and the load count stays at one, so the interface is
    // loaded only once.
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.windowDidLoadCount(), 1);
    EXPECT_EQ(window->objectName(), QStringLiteral("TestWindowController"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Test Window"));

    auto *const label = qobject_cast<QLabel *>(controller.viewWithTag(1001));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Loaded"));
    EXPECT_EQ(controller.viewWithTag(1002), controller.ui().nameField);
    EXPECT_EQ(controller.viewWithTag(7), controller.outlet<QPushButton>(QStringLiteral("okButton")));
    EXPECT_EQ(controller.viewWithTag(4242), nullptr);
    // The okButton exists but is a push button, so asking for it as a label gives null: outlet
    // checks the type as well as the name.
    EXPECT_EQ(controller.outlet<QLabel>(QStringLiteral("okButton")), nullptr);
    EXPECT_EQ(tag(*controller.ui().okButton), 7);

    // Tags also work on a widget outside any controller: an untagged widget reads 0, and
    // viewWithTag matches the widget it starts from, not only its children.
    QWidget loose;
    EXPECT_EQ(tag(loose), 0);
    setTag(loose, 55);
    EXPECT_EQ(viewWithTag(&loose, 55), &loose);
}

TEST(WindowControllerTest, SheetIsModalOnItsParentAndEndsWithTheCodeInItsHandler)
{
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    TestWindowController controller;
    std::optional<int> returnCode;
    // The handler runs only when the sheet ends, which the check that no code has been seen yet
    // confirms.
    controller.beginSheet(&parent, [&](int code) { returnCode = code; });

    QDialog *const sheet = controller.window();
    EXPECT_TRUE(controller.isSheetOpen());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    ASSERT_NE(sheet->windowHandle(), nullptr);
    EXPECT_EQ(sheet->windowHandle()->transientParent(), parent.windowHandle());
    EXPECT_EQ(controller.sheetParent(), &parent);
    EXPECT_FALSE(returnCode.has_value());

    controller.ui().nameField->setText(QStringLiteral("typed"));
    controller.endSheet(NSModalResponseOK);
    EXPECT_EQ(returnCode, NSModalResponseOK);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(controller.isSheetOpen());
    // Once ended, the dialog no longer has the parent as its transient parent, so it stops
    // following it.
    EXPECT_EQ(sheet->windowHandle()->transientParent(), nullptr);

    // Ending twice calls nothing; Escape on a new sheet ends it as a cancel.
    returnCode.reset();
    controller.endSheet(5);
    EXPECT_FALSE(returnCode.has_value());
    controller.beginSheet(&parent, [&](int code) { returnCode = code; });
    // reject is the path Escape takes in a dialog; it ends the sheet as a cancel, and the field
    // keeps "typed", so reopening the same dialog does not clear its controls.
    sheet->reject();
    EXPECT_EQ(returnCode, NSModalResponseCancel);
    EXPECT_EQ(controller.ui().nameField->text(), QStringLiteral("typed"));
}

// A sheet of a window that is not shown (closed to the tray) is a window of its own: framed, with no
// parent to follow, blocking nothing; shown again on a visible parent it is that parent's sheet.
TEST(WindowControllerTest, SheetOfAHiddenWindowIsAWindowOfItsOwn)
{
    QWidget parent;
    parent.resize(400, 300);
    TestWindowController controller;
    controller.beginSheet(&parent, [](int) {});
    QDialog *const sheet = controller.window();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
    EXPECT_FALSE(platform::isSheetOf(*sheet, parent));
    controller.endSheet(NSModalResponseOK);

    // Once the parent is shown, beginning again reuses the same dialog, and this time it becomes a
    // real window-modal sheet.
    parent.show();
    controller.beginSheet(&parent, [](int) {});
    EXPECT_TRUE(platform::isSheetOf(*sheet, parent));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    controller.endSheet(NSModalResponseOK);
}

TEST(AlertTest, ScriptAnswersAlertsAndRecordsTheirTexts)
{
    // The scripted codes are used in order: the question gets the second button's code (1001) and
    // the sheet gets the first's (1000).
    ScriptedAlertResponder script({NSAlertSecondButtonReturn, NSAlertFirstButtonReturn});
    Alert question;
    question.setMessageText(QStringLiteral("Pair with this device?"));
    question.setInformativeText(QStringLiteral("It sent an announcement."));
    question.setAlertStyle(AlertStyle::Informational);
    question.addButtonWithTitle(QStringLiteral("Yes"));
    question.addButtonWithTitle(QStringLiteral("Cancel"));
    EXPECT_EQ(question.runModal(), 1001);

    QWidget parent;
    Alert notice;
    notice.setMessageText(QStringLiteral("Done"));
    std::optional<int> sheetCode;
    notice.beginSheetModalForWindow(&parent, [&](int code) { sheetCode = code; });
    // The sheet's handler is not called inside beginSheetModalForWindow, even with a script, so
    // the test must wait for it.
    EXPECT_FALSE(sheetCode.has_value());
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheetCode.has_value(); })) << "the sheet's handler";
    EXPECT_EQ(sheetCode, 1000);

    // With the script used up, an alert gets its first button's answer.
    EXPECT_EQ(notice.runModal(), 1000);

    const auto alerts = script.recordedAlerts();
    ASSERT_EQ(alerts.size(), 3);
    EXPECT_EQ(alerts[0].messageText, QStringLiteral("Pair with this device?"));
    EXPECT_EQ(alerts[0].informativeText, QStringLiteral("It sent an announcement."));
    EXPECT_EQ(alerts[0].buttonTitles, QStringList({QStringLiteral("Yes"), QStringLiteral("Cancel")}));
    EXPECT_EQ(alerts[0].alertStyle, AlertStyle::Informational);
    EXPECT_EQ(alerts[0].returnCode, 1001);
    EXPECT_EQ(alerts[1].messageText, QStringLiteral("Done"));
    // Two scripted answers and one default answer make three recorded alerts, and nothing is left
    // in the script.
    EXPECT_EQ(script.remainingReturnCodes(), 0);
}

TEST(AlertTest, ShownAlertAnswersTheClickedButtonInOrderAdded)
{
    ASSERT_EQ(ScriptedAlertResponder::current(), nullptr);
    Alert alert;
    alert.setMessageText(QStringLiteral("Choose"));
    alert.addButtonWithTitle(QStringLiteral("One"));
    alert.addButtonWithTitle(QStringLiteral("Two"));
    QAbstractButton *const third = alert.addButtonWithTitle(QStringLiteral("Three"));
    // The zero-delay timer fires inside runModal's event loop and clicks the third button; return
    // codes follow the order buttons were added.
    QTimer::singleShot(0, third, [third] { third->click(); });
    EXPECT_EQ(alert.runModal(), NSAlertThirdButtonReturn);

    QWidget parent;
    parent.show();
    std::optional<int> sheetCode;
    alert.beginSheetModalForWindow(&parent, [&](int code) { sheetCode = code; });
    EXPECT_TRUE(alert.messageBox().isVisible());
    EXPECT_EQ(alert.messageBox().windowModality(), Qt::WindowModal);
    // buttons() keeps the order they were added, so index 1 is the second button and answers
    // NSAlertSecondButtonReturn.
    alert.buttons().at(1)->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheetCode.has_value(); })) << "the sheet's handler";
    EXPECT_EQ(sheetCode, NSAlertSecondButtonReturn);

    Alert plain;
    plain.setMessageText(QStringLiteral("No buttons given"));
    // An alert given no buttons gets a single OK button, which answers as the first button.
    QTimer::singleShot(0, &plain.messageBox(), [&] { plain.buttons().front()->click(); });
    EXPECT_EQ(plain.runModal(), NSAlertFirstButtonReturn);
    EXPECT_EQ(plain.buttonTitles(), QStringList({QStringLiteral("OK")}));
}

TEST(ScreenshotTest, WritesAPngOfTheWindowUnderTheBuildFolder)
{
    TestWindowController controller;
    // The window is shown before it is captured.
    controller.showWindow();
    const Result<QString> path =
        saveScreenshot(*controller.window(), testsupport::binaryDir() + QStringLiteral("/screenshots"),
                       QStringLiteral("appkit-test-window"));
    ASSERT_TRUE(path.ok()) << path.error().message().toStdString();
    EXPECT_TRUE(path->startsWith(testsupport::binaryDir()));
    EXPECT_GT(QFileInfo(*path).size(), 0);
    const QImage image(*path);
    EXPECT_FALSE(image.isNull());
    // The image is in device pixels: for a 400×300 window at a ratio of 2, it is 800×600.
    EXPECT_EQ(image.size(), controller.window()->size() * controller.window()->devicePixelRatio());

    // A name containing a slash is refused rather than written.
    const Result<QString> refused = saveScreenshot(*controller.window(), testsupport::binaryDir(), QStringLiteral("a/b"));
    EXPECT_FALSE(refused.ok());
}

} // namespace
