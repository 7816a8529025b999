/*
 * Keeps each key's ids sorted by inserting at the lower bound, so first only reads the list's
 * front; remove erases a key once its list is empty.
 */
#include "outlook/HMSortedIdLists.h"

#include <algorithm>

void HMSortedIdLists::insert(const QString &key, const QString &id)
{
    QStringList &ids = m_idsOfKey[key];
    ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
}

void HMSortedIdLists::remove(const QString &key, const QString &id)
{
    const auto ids = m_idsOfKey.find(key);
    if (ids == m_idsOfKey.end())
        return;
    // removeOne drops only one equal id, and an absent id changes nothing.
    ids->removeOne(id);
    if (ids->isEmpty())
        m_idsOfKey.erase(ids);
}

std::optional<QString> HMSortedIdLists::first(const QString &key) const
{
    const auto ids = m_idsOfKey.constFind(key);
    if (ids == m_idsOfKey.constEnd() || ids->isEmpty())
        return std::nullopt;
    return ids->constFirst();
}
