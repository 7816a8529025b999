/*
 * Lets a QComboBox draw its items from a ComboBoxDataSource, whose pointer is kept as a void* in a
 * dynamic property of the combo box. setDataSource stores that pointer, installs the styled
 * delegate and reloads. reloadData asks the source for each item's value and keeps a StyledText
 * under a private role beside its plain text. The delegate then paints those runs one after
 * another and measures them for its size hint. Selection changes happen with the combo box's
 * signals blocked.
 */
#include "platform/appkit/ComboBoxDataSource.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextDocument>

#include <cstdlib>

namespace platform {

namespace {

// Holds the source as a bare void*; nothing here deletes it.
constexpr char kDataSourceProperty[] = "hmComboBoxDataSource";
// Role under which an item's StyledText is kept, while the display role holds its plain text.
constexpr int kStyledTextRole = Qt::UserRole + 71;

// How far apart in grey a run's colour and the field behind it must be to be read.
constexpr int kLeastContrast = 80;

// A run in a fixed colour too close to the theme's field colour (black on a dark theme) is drawn in the
// theme's text colour instead.
QColor readableOn(const QColor &wanted, const QPalette &palette)
{
    // For example, black (grey 0) on a field of grey 40 differs by only 40, under 80, so the
    // palette's text colour is used.
    const int contrast = std::abs(qGray(wanted.rgb()) - qGray(palette.color(QPalette::Base).rgb()));
    return contrast >= kLeastContrast ? wanted : palette.color(QPalette::Text);
}

// Draws an item holding a StyledText as its runs, one after another on the item's line.
class StyledTextItemDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant styled = index.data(kStyledTextRole);
        // Items without a StyledText paint as the base delegate paints them.
        if (!styled.canConvert<StyledText>()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // Draws the item's background, selection and focus with its text cleared, so that only the
        // runs below draw text.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);
        painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        // Runs start 4 px in, half of the 8 px that sizeHint adds for margins.
        qreal x = option.rect.left() + 4;
        for (const StyledText::Run &run : styled.value<StyledText>().runs) {
            const QFontMetricsF metrics(run.font);
            painter->setFont(run.font);
            // A selected item draws every run in the highlighted text colour, whatever the run's
            // own colour.
            painter->setPen(selected ? option.palette.highlightedText().color() : readableOn(run.color, option.palette));
            const QRectF box(x, option.rect.top(), option.rect.right() - x, option.rect.height());
            painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter, run.text);
            // Advances by this run's width in its own font, so the next run starts where this one
            // ends.
            x += metrics.horizontalAdvance(run.text);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QVariant styled = index.data(kStyledTextRole);
        if (styled.canConvert<StyledText>()) {
            // Starts at 8 for the 4 px margin on each side of the runs.
            qreal width = 8;
            qreal height = 0;
            for (const StyledText::Run &run : styled.value<StyledText>().runs) {
                const QFontMetricsF metrics(run.font);
                width += metrics.horizontalAdvance(run.text);
                height = std::max(height, metrics.height());
            }
            // The hint only grows: the +1 covers the fraction that int() drops from the measured
            // width.
            size.setWidth(std::max(size.width(), int(width) + 1));
            size.setHeight(std::max(size.height(), int(height) + 4));
        }
        return size;
    }
};

ComboBoxDataSource *dataSourceOf(const QComboBox &comboBox)
{
    // An unset property reads as a null pointer, which reloadData treats as an empty list.
    return static_cast<ComboBoxDataSource *>(comboBox.property(kDataSourceProperty).value<void *>());
}

} // namespace

QString StyledText::plainText() const
{
    QString text;
    for (const Run &run : runs)
        text += run.text;
    return text;
}

bool StyledText::operator==(const StyledText &other) const
{
    // Runs are compared pairwise in order, so the same text split into runs differently is
    // unequal.
    if (runs.size() != other.runs.size())
        return false;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const Run &a = runs[i];
        const Run &b = other.runs[i];
        if (a.text != b.text || a.font != b.font || a.color != b.color)
            return false;
    }
    return true;
}

void setDataSource(QComboBox &comboBox, ComboBoxDataSource *dataSource)
{
    comboBox.setEditable(false);
    comboBox.setProperty(kDataSourceProperty, QVariant::fromValue(static_cast<void *>(dataSource)));
    // A delegate is made only once, parented to the combo box, and is kept if setDataSource is
    // called again.
    if (!dynamic_cast<StyledTextItemDelegate *>(comboBox.itemDelegate()))
        comboBox.setItemDelegate(new StyledTextItemDelegate(&comboBox));
    reloadData(comboBox);
}

void reloadData(QComboBox &comboBox)
{
    ComboBoxDataSource *const dataSource = dataSourceOf(comboBox);
    // Keeps clear() and the re-adding of items from emitting selection and index signals.
    const QSignalBlocker blocker(comboBox);
    const int selected = comboBox.currentIndex();
    comboBox.clear();
    // A null source gives an empty list.
    const qsizetype count = dataSource != nullptr ? dataSource->numberOfItemsInComboBox(comboBox) : 0;
    for (qsizetype i = 0; i < count; ++i) {
        const QVariant value = dataSource->comboBoxObjectValueForItemAtIndex(comboBox, i);
        // Only a value whose type is exactly StyledText is styled; other values that merely
        // convert are shown as their toString().
        if (value.canConvert<StyledText>() && value.metaType() == QMetaType::fromType<StyledText>()) {
            comboBox.addItem(value.value<StyledText>().plainText());
            comboBox.setItemData(int(i), value, kStyledTextRole);
        } else {
            comboBox.addItem(value.toString());
        }
    }
    // The selection is kept by position: with 5 selected and only 3 items now, nothing is
    // selected.
    comboBox.setCurrentIndex(selected < comboBox.count() ? selected : -1);
}

void selectItemAtIndex(QComboBox &comboBox, qsizetype index)
{
    const QSignalBlocker blocker(comboBox);
    // An index out of range clears the selection, and no signal is emitted.
    comboBox.setCurrentIndex(index >= 0 && index < comboBox.count() ? int(index) : -1);
}

qsizetype indexOfSelectedItem(const QComboBox &comboBox)
{
    return comboBox.currentIndex();
}

QVariant itemObjectValue(const QComboBox &comboBox, qsizetype index)
{
    if (index < 0 || index >= comboBox.count())
        return {};
    const QVariant styled = comboBox.itemData(int(index), kStyledTextRole);
    // A styled item gives back its StyledText, any other item its text as a QString.
    return styled.isValid() ? styled : QVariant(comboBox.itemText(int(index)));
}

} // namespace platform
