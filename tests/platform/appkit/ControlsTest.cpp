// The window layer's controls for settings sheets: tags found only on the tab on screen, combo boxes
// fed by a data source with styled items, date pickers in the locale's short style, open panels with
// scripted answers.

#include "platform/appkit/ComboBoxDataSource.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowController.h"
#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QAbstractItemDelegate>

using namespace platform;

namespace {

// Serves the items list by index through QVariantList::value, which gives an invalid QVariant for
// an index outside the list instead of failing; asked counts each call for the item count.
class ListSource final : public ComboBoxDataSource
{
public:
    qsizetype numberOfItemsInComboBox(QComboBox &) override
    {
        ++asked;
        return items.size();
    }
    QVariant comboBoxObjectValueForItemAtIndex(QComboBox &, qsizetype index) override { return items.value(index); }

    QVariantList items;
    int asked = 0;
};

TEST(ControlsTest, TagsAreFoundOnlyOnTheTabOnScreen)
{
    QWidget window;
    auto *tabs = new QTabWidget(&window);
    auto *first = new QWidget;
    auto *second = new QWidget;
    auto *onFirst = new QLabel(first);
    auto *onSecond = new QLabel(second);
    setTag(*onFirst, 5012);
    setTag(*onSecond, 5012);
    auto *onlySecond = new QLabel(second);
    setTag(*onlySecond, 58875);
    tabs->addTab(first, QStringLiteral("First"));
    tabs->addTab(second, QStringLiteral("Second"));
    EXPECT_EQ(viewWithTagOnScreen(&window, 5012), onFirst);
    // Tag 58875 sits only on the hidden second tab, so the on-screen search finds nothing while
    // the plain search on the next line still finds it.
    EXPECT_EQ(viewWithTagOnScreen(&window, 58875), nullptr);
    EXPECT_EQ(viewWithTag(&window, 58875), onlySecond) << "the plain search looks at every tab";
    tabs->setCurrentWidget(second);
    EXPECT_EQ(viewWithTagOnScreen(&window, 5012), onSecond);
    EXPECT_EQ(viewWithTagOnScreen(&window, 58875), onlySecond);
}

TEST(ControlsTest, ComboBoxItemsComeFromTheSourceAndOnlyUserPicksAreActivated)
{
    QComboBox comboBox;
    comboBox.setEditable(true);
    ListSource source;
    QFont italic(QStringLiteral("Verdana"), 13);
    italic.setItalic(true);
    const StyledText styled{{{QStringLiteral("Work"), QFont(), QColor(Qt::black)},
                             {QStringLiteral(" - 3 records"), italic, QColor(Qt::darkGray)}}};
    source.items = {QStringLiteral("All Folders"), QVariant::fromValue(styled)};
    int activations = 0;
    QObject::connect(&comboBox, &QComboBox::activated, [&activations] { ++activations; });
    int changes = 0;
    QObject::connect(&comboBox, &QComboBox::currentIndexChanged, [&changes] { ++changes; });
    // Connected before the source is set, so any signal the filling or the later selections
    // emitted would be counted.
    setDataSource(comboBox, &source);
    EXPECT_FALSE(comboBox.isEditable());
    ASSERT_EQ(comboBox.count(), 2);
    EXPECT_EQ(comboBox.itemText(1), QStringLiteral("Work - 3 records"));
    EXPECT_EQ(itemObjectValue(comboBox, 1).value<StyledText>(), styled);
    EXPECT_EQ(itemObjectValue(comboBox, 0).toString(), QStringLiteral("All Folders"));
    EXPECT_FALSE(itemObjectValue(comboBox, 2).isValid());

    selectItemAtIndex(comboBox, 1);
    EXPECT_EQ(indexOfSelectedItem(comboBox), 1);
    // Index 7 is past the two items, so the selection is cleared to -1 rather than left on item 1.
    selectItemAtIndex(comboBox, 7);
    EXPECT_EQ(indexOfSelectedItem(comboBox), -1);
    // Neither activated nor currentIndexChanged fired for the two selections made in code.
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(changes, 0) << "selections made in code tell nobody";

    selectItemAtIndex(comboBox, 1);
    source.items.append(QStringLiteral("Home"));
    reloadData(comboBox);
    EXPECT_EQ(comboBox.count(), 3);
    EXPECT_EQ(indexOfSelectedItem(comboBox), 1) << "the selection stays at its index";
    // With one item left, index 1 no longer exists, so this reload clears the selection to -1.
    source.items = {QStringLiteral("Only")};
    reloadData(comboBox);
    EXPECT_EQ(indexOfSelectedItem(comboBox), -1);
    // The styled item draws at the height of its largest run.
    source.items = {QVariant::fromValue(styled)};
    reloadData(comboBox);
    const QSize hint = comboBox.itemDelegate()->sizeHint(QStyleOptionViewItem(), comboBox.model()->index(0, 0));
    EXPECT_GE(hint.height(), QFontMetrics(italic).height());
}

// A run in black is drawn in the theme's text colour on a dark field, and keeps its colour on a light one.
TEST(ControlsTest, StyledItemsReadOnADarkField)
{
    QComboBox comboBox;
    ListSource source;
    source.items = {QVariant::fromValue(StyledText{{{QStringLiteral("Work Work Work"), QFont(), QColor(Qt::black)}}})};
    setDataSource(comboBox, &source);
    // Each field gets its own text colour: lightness 40 is below 128, giving (230, 230, 230);
    // lightness 250 gives (20, 230, 230).
    for (const QColor &field : {QColor(40, 40, 40), QColor(250, 250, 250)}) {
        QPalette palette;
        palette.setColor(QPalette::Base, field);
        palette.setColor(QPalette::Text, QColor(field.lightness() < 128 ? 230 : 20, 230, 230));
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 200, 24);
        option.palette = palette;
        option.widget = &comboBox;
        option.state = QStyle::State_Enabled;
        // Filled with the field first, so only pixels the delegate paints can differ from it.
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(field);
        QPainter painter(&image);
        comboBox.itemDelegate()->paint(&painter, option, comboBox.model()->index(0, 0));
        painter.end();
        // A pixel counts when its grey level is more than 128 from the field's. Black (grey 0) on
        // the field of 250 differs by 250, but on the field of 40 only by 40; the theme text (grey
        // 230) differs by 190 there, so the dark field passes only if the black run is drawn in
        // the theme colour.
        int standingOut = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                standingOut += std::abs(qGray(image.pixel(x, y)) - qGray(field.rgb())) > 128 ? 1 : 0;
        }
        EXPECT_GT(standingOut, 20) << "on the field " << field.name().toStdString();
    }
}

TEST(ControlsTest, DatePickerShowsTheLocalesShortDateAndTime)
{
    const QLocale saved;
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        QLocale::setDefault(locale);
        QDateTimeEdit picker;
        configureDatePicker(picker);
        // 21:30 tells the clocks apart: the German short format shows "21:30", the US one "9:30".
        const QDateTime when(QDate(2026, 12, 9), QTime(21, 30));
        picker.setDateTime(when);
        EXPECT_EQ(picker.text(), locale.toString(when, QLocale::ShortFormat)) << locale.name().toStdString();
        EXPECT_TRUE(picker.text().contains(locale == QLocale(QLocale::German, QLocale::Germany) ? QStringLiteral("21:30")
                                                                                                  : QStringLiteral("9:30")));
        // A time picker shows the time alone and keeps the date it was given.
        QDateTimeEdit timePicker;
        configureTimePicker(timePicker);
        timePicker.setDateTime(when);
        EXPECT_EQ(timePicker.text(), locale.toString(when.time(), QLocale::ShortFormat)) << locale.name().toStdString();
        // The time picker shows only the time but still holds the full date and time it was given.
        EXPECT_EQ(timePicker.dateTime(), when);
    }
    QLocale::setDefault(saved);
}

TEST(ControlsTest, OpenPanelsTakeScriptedAnswersModalAndModeless)
{
    OpenPanel panel;
    panel.setDirectory(QStringLiteral("/tmp/scripts"));
    panel.setCanChooseFiles(false);
    panel.setCanChooseDirectories(true);
    panel.setPrompt(QStringLiteral("Install"));
    panel.setMessage(QStringLiteral("Pick the folder"));
    // Queues one answer, OK with a path; the responder records the settings of each panel it
    // answers.
    ScriptedOpenPanelResponder responder({{NSModalResponseOK, QStringLiteral("/tmp/scripts")}});
    EXPECT_EQ(panel.runModal(), NSModalResponseOK);
    EXPECT_EQ(panel.path(), QStringLiteral("/tmp/scripts"));
    ASSERT_EQ(responder.recordedPanels().size(), 1);
    EXPECT_EQ(responder.recordedPanels().first().message, QStringLiteral("Pick the folder"));
    EXPECT_EQ(responder.recordedPanels().first().prompt, QStringLiteral("Install"));
    EXPECT_TRUE(responder.recordedPanels().first().canChooseDirectories);

    // Modeless: the answer comes from the event loop, after begin has returned.
    int response = -1;
    responder.appendAnswer({NSModalResponseOK, QStringLiteral("/elsewhere")});
    panel.begin([&response](int answer) { response = answer; });
    // begin has returned but the answer is still waiting on the main queue, so the callback has
    // not run.
    EXPECT_EQ(response, -1);
    DispatchQueue::runMainQueueUntilEmpty();
    EXPECT_EQ(response, NSModalResponseOK);
    EXPECT_EQ(panel.path(), QStringLiteral("/elsewhere"));
    // No answer left: cancelled, no path.
    EXPECT_EQ(panel.runModal(), NSModalResponseCancel);
    // After a cancel the path is null, not just empty.
    EXPECT_TRUE(panel.path().isNull());
}

} // namespace
