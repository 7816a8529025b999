#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Ids filed under keys, each key's ids in id order, so that the first id of a key is the same whatever
// order the ids were filed in. A key leaves with its last id. Plain data; the owner guards it.
class HMSortedIdLists final
{
public:
    // Files the id under the key, in order; an id filed twice stands twice.
    void insert(const QString &key, const QString &id);
    // Takes one copy of the id from the key's ids.
    void remove(const QString &key, const QString &id);
    // The key's first id in id order; nothing when no id is filed under it.
    std::optional<QString> first(const QString &key) const;

private:
    QHash<QString, QStringList> m_idsOfKey;
};
