/*
 * Appends, replaces and removes the entries of a multi-value. Each appended entry gets an
 * identifier that is unique within the multi-value: the caller's identifier is kept when it is
 * free, and otherwise a random one is drawn. The index-based changes check the index first, and
 * answer false without touching anything when it is out of range.
 */
#include "platform/addressbook/ABMutableMultiValue.h"

#include <QRandomGenerator>

namespace platform {

namespace {

// The identifier, or a new one when it is empty or isUsed says another entry has it. Identifiers need
// only be unique within the multi-value: short ones keep cards and slot maps small.
template <typename IsUsed> QString unusedIdentifier(QString identifier, const IsUsed &isUsed)
{
    // Draws random 32-bit numbers until one is free, writing each as eight upper-case hex digits
    // padded with zeros (0x1a2b gives "00001A2B"); an empty identifier always takes at least one
    // draw.
    while (identifier.isEmpty() || isUsed(identifier))
        identifier = QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, QLatin1Char('0')).toUpper();
    return identifier;
}

} // namespace

QString ABMutableMultiValue::addValue(const QVariant &value, const QString &label)
{
    return addValue(value, label, QString());
}

QString ABMutableMultiValue::addValue(const QVariant &value, const QString &label, const QString &identifier)
{
    // Whether a candidate is taken is answered by the entries already held, so an identifier that
    // was removed earlier can be given out again.
    const QString kept = unusedIdentifier(identifier, [this](const QString &text) { return indexForIdentifier(text) >= 0; });
    m_entries.append(Entry{kept, label, value});
    return kept;
}

QString ABMutableMultiValue::addValue(const QVariant &value, const QString &label, const QString &identifier,
                                      QSet<QString> &used)
{
    // The caller's set alone decides clashes, so it must hold every identifier already in the
    // multi-value; the new identifier goes into it for the next call.
    const QString kept = unusedIdentifier(identifier, [&used](const QString &text) { return used.contains(text); });
    used.insert(kept);
    m_entries.append(Entry{kept, label, value});
    return kept;
}

// Indices run from 0 to size minus one; the entry keeps its identifier and label.
bool ABMutableMultiValue::replaceValueAtIndex(const QVariant &value, qsizetype index)
{
    if (index < 0 || index >= m_entries.size())
        return false;
    m_entries[index].value = value;
    return true;
}

bool ABMutableMultiValue::replaceLabelAtIndex(const QString &label, qsizetype index)
{
    if (index < 0 || index >= m_entries.size())
        return false;
    m_entries[index].label = label;
    return true;
}

// Entries after the index move down by one, so indices taken earlier no longer point at the same
// entries.
bool ABMutableMultiValue::removeValueAndLabelAtIndex(qsizetype index)
{
    if (index < 0 || index >= m_entries.size())
        return false;
    m_entries.removeAt(index);
    return true;
}

} // namespace platform
