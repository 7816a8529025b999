#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// One record that a data source hands to a transport, with its identifiers on both sides. A plain value:
// the data source fills it on the sync queue, and the transport may convert the record in place
// (dictionary()) or take its dictionary as it sends it. Not thread-safe; it lives on the queue of the run that made it.
//
// A first sync lists every record of the store before it sends the first batch: the dictionary is kept
// packed into one block of bytes (about a third of the map's memory) from setDictionary() on, and
// unpacked when a caller asks for it. Values of types the packing cannot carry stay in the map beside it.
class HMSyncRecord final
{
public:
    HMSyncRecord() = default;

    // A deletion of the record with this identifier towards the phone or the cloud: not new, no dictionary.
    static HMSyncRecord deletionOf(const QString &hmxUid)
    {
        HMSyncRecord record;
        record.setIsDelete(true);
        record.setHmxUid(hmxUid);
        return record;
    }

    // The record is not yet on the other side (an add).
    bool isNew() const { return m_isNew; }
    void setIsNew(bool isNew) { m_isNew = isNew; }

    // The record is a deletion; it may then carry no dictionary.
    bool isDelete() const { return m_isDelete; }
    void setIsDelete(bool isDelete) { m_isDelete = isDelete; }

    // The record's identifier towards the phone or the cloud.
    const QString &hmxUid() const { return m_hmxUid; }
    void setHmxUid(const QString &hmxUid) { m_hmxUid = hmxUid; }

    // The Outlook record identifier (Outlook contact managers).
    const QString &outlookUid() const { return m_outlookUid; }
    void setOutlookUid(const QString &outlookUid) { m_outlookUid = outlookUid; }

    // The Mac store's identifier.
    const QString &nativeId() const { return m_nativeId; }
    void setNativeId(const QString &nativeId) { m_nativeId = nativeId; }

    // The Mac record's last change time; invalid when unknown.
    const QDateTime &lastModifiedDate() const { return m_lastModifiedDate; }
    void setLastModifiedDate(const QDateTime &lastModifiedDate) { m_lastModifiedDate = lastModifiedDate; }

    // The record itself, unpacked: a copy, or (non-const) in place for a transport to convert or take.
    QVariantMap dictionary() const;
    QVariantMap &dictionary();
    // Only the entries of the keys given, read without unpacking the others.
    QVariantMap entriesOf(const QStringList &keys) const;
    // Keeps the dictionary packed. A dictionary handed over (a temporary, or moved) is finished in
    // place; one still shared with the caller is copied on the finishing scope's first change.
    void setDictionary(QVariantMap dictionary);
    // Packs the dictionary again after it was changed in place.
    void pack();

    // While a scope lives on a thread, setDictionary() there hands each dictionary to the scope's
    // function before it packs it, and the record is then finished: the sync prepares a listed record
    // for sending as the listing makes it, rather than unpack and pack every record once more after
    // the listing. Scopes nest; the innermost one counts. Not copyable.
    class FinishingScope final
    {
    public:
        explicit FinishingScope(std::function<void(QVariantMap &)> finish);
        ~FinishingScope();
        FinishingScope(const FinishingScope &) = delete;
        FinishingScope &operator=(const FinishingScope &) = delete;

    private:
        friend class HMSyncRecord;
        std::function<void(QVariantMap &)> m_finish;
        const FinishingScope *m_outer = nullptr;
    };
    // Whether setDictionary() finished the dictionary under a scope.
    bool isFinished() const { return m_isFinished; }

    // The series identifier of an exception record.
    const QString &theParentId() const { return m_theParentId; }
    void setTheParentId(const QString &theParentId) { m_theParentId = theParentId; }

private:
    bool m_isNew = false;
    bool m_isDelete = false;
    bool m_isFinished = false;
    QString m_hmxUid;
    QString m_outlookUid;
    QString m_nativeId;
    QDateTime m_lastModifiedDate;
    QVariantMap m_dictionary; // unpacked, or the entries the packing cannot carry
    QByteArray m_packed;      // the other entries, packed; empty when none
    QString m_theParentId;
};
