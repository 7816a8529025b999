/*
 * Indexes items by keys in both directions: m_itemsOfKey holds the ids under each key, and
 * m_keysOfItem holds the keys of each id. Because of this, remove can unfile an item from every
 * key it was filed under. insert, take and keepOnly all go through remove, which keeps the two
 * maps in step.
 */
#include "datasources/tasks/OutlookDuplicateIndex.h"

QString OutlookDuplicateIndex::keyOf(const QStringList &values)
{
    QString key;
    for (const QString &value : values) {
        const QString folded = value.toCaseFolded();
        // The length counts the folded text, so ["ab","c"] gives "2:ab1:c" and ["a","bc"] gives
        // "1:a2:bc".
        key += QString::number(folded.size()) + u':' + folded;
    }
    return key;
}

QString OutlookDuplicateIndex::dateValue(const QDateTime &date)
{
    return date.isValid() ? QString::number(date.toMSecsSinceEpoch()) : QString();
}

void OutlookDuplicateIndex::insert(const QString &outlookId, const QStringList &keys)
{
    remove(outlookId);
    m_keysOfItem.insert(outlookId, keys);
    for (const QString &key : keys)
        m_itemsOfKey.insert(key, outlookId);
}

QString OutlookDuplicateIndex::take(const QString &key)
{
    const std::optional<QString> id = m_itemsOfKey.first(key);
    if (!id)
        return QString();
    remove(*id);
    return *id;
}

void OutlookDuplicateIndex::remove(const QString &outlookId)
{
    const auto found = m_keysOfItem.find(outlookId);
    if (found == m_keysOfItem.end())
        return;
    for (const QString &key : std::as_const(*found))
        m_itemsOfKey.remove(key, outlookId);
    m_keysOfItem.erase(found);
}

QVariantMap OutlookDuplicateIndex::idMap() const
{
    QVariantMap ids;
    for (auto it = m_keysOfItem.constBegin(); it != m_keysOfItem.constEnd(); ++it)
        ids.insert(it.key(), true);
    return ids;
}

void OutlookDuplicateIndex::keepOnly(const QVariantMap &ids)
{
    // The ids are copied first because remove erases entries from m_keysOfItem while the loop
    // runs.
    const QStringList filed = m_keysOfItem.keys();
    for (const QString &id : filed) {
        if (!ids.contains(id))
            remove(id);
    }
}
