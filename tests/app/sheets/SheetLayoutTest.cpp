// Every window a user can open, shown on a real X display with a window manager in the variants users
// run: a light and a dark theme, a font a quarter larger, scale factor 2 and a 1024x600 screen. Each
// window and each of its buttons must lie on the screen and, for a sheet, within the window it hangs
// on; a screenshot of the screen is saved for each window and variant under
// <build>/screenshots/sheets/.
//
// SheetVariants starts one process of this program per variant, each on a display of its own
// (run-in-session.sh), running SheetLayout there; SheetLayout skips in any other process.
#include "ShellTestSupport.h"

#include "ManualStepScheduler.h"
#include "support/TestSupport.h"

#include "app/HMMainWindowController.h"
#include "app/HMSettingsSheets.h"
#include "app/HMSyncProgressController.h"
#include "foundation/GlobalVariables.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Appearance.h"
#include "platform/dispatch/DispatchQueue.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "ui/accounts/HMAccountSheets.h"
#include "ui/settings/HMSettingsWindows.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTabWidget>
#include <QWindow>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using Sheet = HMSettingsSheets::Sheet;

namespace {

struct Variant
{
    const char *name;
    const char *screen;
    const char *gtkTheme;
    // The panel of the tray: dark under the light theme, light under the dark one.
    const char *panel;
    // Extra environment settings, "NAME=value".
    QStringList settings;
};

const std::vector<Variant> &variants()
{
    static const std::vector<Variant> all{
        {"light", "1280x800", "Adwaita", "303438", {}},
        {"dark", "1280x800", "Adwaita:dark", "e8e8e8", {}},
        {"font125", "1280x800", "Adwaita", "303438", {QStringLiteral("QT_FONT_DPI=120")}},
        {"scale2", "1280x800", "Adwaita", "303438", {QStringLiteral("QT_SCALE_FACTOR=2")}},
        {"small", "1024x600", "Adwaita", "303438", {}},
    };
    return all;
}

QString describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// Runs what the main queue and the event loop have pending for a while: the window manager places
// and frames a window some round trips after it is mapped.
void settleFor(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    do {
        platform::DispatchQueue::runMainQueueUntilEmpty();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    } while (timer.elapsed() < duration.count());
}

QList<QWidget *> visibleWindows()
{
    QList<QWidget *> shown;
    // Menus, tool tips and the small helper windows Qt maps are no windows a user opens.
    for (QWidget *const widget : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = widget->windowType();
        if (widget->isVisible() && (type == Qt::Window || type == Qt::Dialog) && widget->width() > 40)
            shown.append(widget);
    }
    return shown;
}

// A window with its frame. A window whose flags changed as it was attached (a sheet) is made anew, and
// until the window manager has framed the new one Qt may report a frame smaller than the window.
QRect frameOf(const QWidget &window)
{
    return window.frameGeometry().united(window.geometry());
}

// Where a widget of the window lies on the screen, by the window's geometry as the window manager
// last placed it.
QRect onScreen(const QWidget &widget, const QWidget &window)
{
    return QRect(window.geometry().topLeft() + widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// The part of a button a user can see: clipped by every scroll area it lies in, in screen
// coordinates. Empty when the user has to scroll to reach it.
QRect visiblePart(const QAbstractButton &button, const QWidget &window)
{
    QRect rect = onScreen(button, window);
    for (const QWidget *ancestor = button.parentWidget(); ancestor != nullptr && ancestor != &window;
         ancestor = ancestor->parentWidget()) {
        if (const auto *area = qobject_cast<const QAbstractScrollArea *>(ancestor))
            rect &= onScreen(*area->viewport(), window);
    }
    return rect;
}

// A push button narrower than its text asks for cuts the text off; a link (a flat button) must stand
// out from the window behind it in every theme.
void checkReadable(const QPushButton &button, const QWidget &window, const std::string &what)
{
    EXPECT_GE(button.width(), button.minimumSizeHint().width()) << what << " clipped";
    const int contrast = std::abs(qGray(button.palette().color(QPalette::ButtonText).rgb())
                                  - qGray(window.palette().color(QPalette::Window).rgb()));
    if (button.isFlat()) {
        EXPECT_GE(contrast, 50) << what << " hardly stands out from the window";
    }
}

class SheetLayout : public LaunchedShell
{
protected:
    void SetUp() override
    {
        m_variant = qEnvironmentVariable("HM_SHEET_VARIANT");
        if (m_variant.isEmpty())
            GTEST_SKIP() << "runs in the processes SheetVariants starts, on a display of their own";
        LaunchedShell::SetUp();
        qputenv("HM_QUILLNEST_HOST", "127.0.0.1:9");
        HMProfileManager manager(*m_defaults);
        const std::shared_ptr<HMProfile> profile = manager.newProfile();
        profile->setName(QStringLiteral("Phone and desktop"));
        profile->setContactManagerName(QStringLiteral("ContactManagerApple"));
        ASSERT_TRUE(manager.saveProfile(*profile));
        launch();
        HMAccountSheets::registerWithMainWindow();
        HMSettingsWindows::registerWithMainWindow();
        // The dark variant's status item and pictures follow the theme the platform reports.
        platform::Appearance::shared().setOverride(std::nullopt);
    }
    void TearDown() override
    {
        if (m_variant.isEmpty())
            return;
        GlobalVariables::setCurrentSyncProgressController(nullptr);
        LaunchedShell::TearDown();
    }

    HMMainWindowController &mainWindow() { return *m_delegate->mainWindowController(); }

    QString saveScreen(const QString &name) const
    {
        const QString folder = testsupport::binaryDir() + QStringLiteral("/screenshots/sheets");
        QDir().mkpath(folder);
        const QString path = folder + u'/' + m_variant + u'-' + name + QStringLiteral(".png");
        EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(path)) << path.toStdString();
        return path;
    }

    // The window shown since `before`, once the window manager has placed it.
    static QWidget *newWindow(const QList<QWidget *> &before)
    {
        QWidget *found = nullptr;
        testsupport::waitUntil([&] {
            platform::DispatchQueue::runMainQueueUntilEmpty();
            for (QWidget *const window : visibleWindows()) {
                if (!before.contains(window) && window->windowHandle() != nullptr && window->windowHandle()->isExposed())
                    found = window;
            }
            return found != nullptr;
        }, 10s);
        settleFor(300ms);
        return found;
    }

    // The window's frame and every button a user can see on it lie on the screen and, for a sheet, in
    // its parent window; every tab is looked at and shot.
    void checkWindow(QWidget *window, const QString &name, QWidget *parentWindow)
    {
        SCOPED_TRACE(name.toStdString());
        ASSERT_NE(window, nullptr) << "no window came up";
        const QList<QTabWidget *> tabWidgets = window->findChildren<QTabWidget *>();
        checkPlacement(*window, parentWindow);
        saveScreen(name);
        for (QTabWidget *const tabs : tabWidgets) {
            const int first = tabs->currentIndex();
            for (int index = 0; index < tabs->count(); ++index) {
                if (index == first || !tabs->isTabEnabled(index) || !tabs->isTabVisible(index))
                    continue;
                tabs->setCurrentIndex(index);
                settleFor(100ms);
                SCOPED_TRACE(tabs->widget(index)->objectName().toStdString());
                checkPlacement(*window, parentWindow);
                saveScreen(name + u'-' + tabs->widget(index)->objectName());
            }
            tabs->setCurrentIndex(first);
        }
    }

    static void checkPlacement(QWidget &window, QWidget *parentWindow)
    {
        const QRect screen = window.screen()->availableGeometry();
        const QRect frame = frameOf(window);
        EXPECT_TRUE(screen.contains(frame)) << "window " << describe(frame).toStdString() << " off the screen "
                                            << describe(screen).toStdString();
        const QRect parentFrame = parentWindow != nullptr ? frameOf(*parentWindow) : QRect();
        if (parentWindow != nullptr) {
            EXPECT_TRUE(parentFrame.contains(frame)) << "sheet " << describe(frame).toStdString() << " outside its window "
                                                     << describe(parentFrame).toStdString();
        }
        for (const QAbstractButton *const button : window.findChildren<QAbstractButton *>()) {
            const QRect part = visiblePart(*button, window);
            if (!button->isVisible() || part.isEmpty())
                continue;
            const std::string what = (button->objectName() + QStringLiteral(" \"") + button->text() + u'"').toStdString();
            EXPECT_TRUE(screen.contains(part)) << what << " at " << describe(part).toStdString() << " off the screen";
            EXPECT_TRUE(frame.contains(part)) << what << " at " << describe(part).toStdString() << " outside its window "
                                              << describe(frame).toStdString();
            if (parentWindow != nullptr) {
                EXPECT_TRUE(parentFrame.contains(part)) << what << " outside the parent window";
            }
            if (const auto *push = qobject_cast<const QPushButton *>(button))
                checkReadable(*push, window, what);
        }
    }

    // Opens the sheet from the main window as its makers do, checks it and ends it.
    void checkSheet(Sheet sheet, const QString &name, QWidget *parentWindow)
    {
        const QList<QWidget *> before = visibleWindows();
        const QSize parentSize = parentWindow != nullptr ? parentWindow->size() : QSize();
        HMSettingsSheets::Request request;
        request.parentWindow = parentWindow;
        request.profile = mainWindow().selectedProfile();
        std::unique_ptr<QObject> controller = HMSettingsSheets::open(sheet, request);
        ASSERT_NE(controller, nullptr) << name.toStdString();
        QWidget *const window = newWindow(before);
        checkWindow(window, name, parentWindow);
        if (window != nullptr)
            window->hide();
        controller.reset();
        settleFor(50ms);
        // A window grown to hold its sheet has its own size back.
        if (parentWindow != nullptr) {
            EXPECT_EQ(parentWindow->size(), parentSize) << name.toStdString();
        }
    }

    // The progress sheet of a run that failed, with the reason and what to do.
    void checkFailedProgress(QDialog &main)
    {
        const QList<QWidget *> before = visibleWindows();
        auto progress = std::make_shared<HMSyncProgressController>();
        progress->setParentWindow(&main);
        progress->setStepScheduler(m_scheduler->function());
        progress->setRunningControllerSource([] { return nullptr; });
        progress->showProgressControllerAsSheet();
        progress->updateViewSyncIsRunning(true);
        progress->syncCompleted(QStringLiteral("The device refused the connection. Check that the phone app is open "
                                               "and on the same network as this computer, then try again."));
        checkWindow(newWindow(before), QStringLiteral("progress-failed"), &main);
        progress->okButtonSelected();
        settleFor(50ms);
    }

    // An alert on the window; alerts show themselves once no script answers them.
    void checkAlert(QDialog &main)
    {
        m_alerts.reset();
        const QList<QWidget *> before = visibleWindows();
        platform::Alert alert;
        alert.setMessageText(QStringLiteral("Delete the profile \"Phone and desktop\"?"));
        alert.setInformativeText(QStringLiteral("Its settings and its record of what was synced are deleted; the records "
                                                "on the desktop and on the other side stay as they are."));
        alert.addButtonWithTitle(QStringLiteral("Delete"));
        QAbstractButton *const cancel = alert.addButtonWithTitle(QStringLiteral("Cancel"));
        alert.beginSheetModalForWindow(&main, [](int) {});
        checkWindow(newWindow(before), QStringLiteral("alert"), &main);
        cancel->click();
        settleFor(50ms);
    }

    QString m_variant;
    testsupport::SavedEnvironment m_savedHost{{"HM_QUILLNEST_HOST"}};
};

TEST_F(SheetLayout, EveryWindowLiesOnTheScreenAndInItsWindow)
{
    QDialog &main = *mainWindow().window();
    mainWindow().showWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return main.windowHandle() != nullptr && main.windowHandle()->isExposed(); }));
    settleFor(300ms);
    checkWindow(&main, QStringLiteral("main-window"), nullptr);
    const QSize mainSize = main.size();
    // The connector link reads as a link of the theme, in the window's font.
    auto *const link = main.findChild<QPushButton *>(QStringLiteral("connectorStatusButton"));
    ASSERT_NE(link, nullptr);
    link->ensurePolished();
    EXPECT_EQ(link->palette().color(QPalette::ButtonText).name(), main.palette().color(QPalette::Link).name());
    EXPECT_EQ(link->font().pointSizeF(), main.font().pointSizeF());

    const std::pair<Sheet, const char *> sheets[] = {
        {Sheet::MainSettings, "settings"},   {Sheet::AdvancedSettings, "advanced-settings"},
        {Sheet::WiFiPairing, "wifi"},        {Sheet::CloudSettings, "cloud"},
        {Sheet::CloudGoogle, "cloud-google"}, {Sheet::GoogleDirect, "google"},
    };
    for (const auto &[sheet, name] : sheets)
        checkSheet(sheet, QString::fromLatin1(name), &main);
    checkSheet(Sheet::Preferences, QStringLiteral("preferences"), nullptr);
    checkSheet(Sheet::DeveloperOptions, QStringLiteral("developer-options"), nullptr);

    const QList<QWidget *> before = visibleWindows();
    mainWindow().manageProfilesSelected();
    checkWindow(newWindow(before), QStringLiteral("profiles"), &main);
    mainWindow().closeManageProfilesSheet();
    checkFailedProgress(main);
    checkAlert(main);
    EXPECT_EQ(main.size(), mainSize) << "the window kept a size its sheets gave it";
}

// Runs SheetLayout in one process per variant, side by side, each on a display of its own.
TEST(SheetVariants, EveryWindowFitsInEveryVariant)
{
    for (const char *program : {"Xvfb", "openbox", "xprop"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            GTEST_SKIP() << program << " is not installed";
    }
    const QString script = testsupport::sourceDir() + QStringLiteral("/tests/app/sheets/run-in-session.sh");
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const Variant &variant : variants()) {
        auto run = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "QT_FONT_DPI", "QT_SCALE_FACTOR"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("HM_SHEET_VARIANT"), QString::fromLatin1(variant.name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QStringLiteral("gtk3"));
        environment.insert(QStringLiteral("GTK_THEME"), QString::fromLatin1(variant.gtkTheme));
        for (const QString &setting : variant.settings)
            environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        run->setProcessEnvironment(environment);
        run->setProcessChannelMode(QProcess::MergedChannels);
        run->start(QStringLiteral("bash"), {script, testsupport::binaryDir(), QString::fromLatin1(variant.screen),
                                            QString::fromLatin1(variant.panel), self,
                                            QStringLiteral("--gtest_filter=SheetLayout.*")});
        runs.push_back(std::move(run));
    }
    for (std::size_t index = 0; index < runs.size(); ++index) {
        QProcess &run = *runs[index];
        SCOPED_TRACE(variants()[index].name);
        EXPECT_TRUE(run.waitForFinished(240000)) << "the variant did not end within four minutes";
        const QByteArray output = run.readAll();
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    }
}

} // namespace
