#pragma once

#include "platform/foundation/Result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

namespace platform::folderstate {

// The state of a store's folder in one number, taken by listing and stating its files without
// reading any of them: a sync that kept the number of the state it read and sent may leave a folder
// giving the same number unread. Thread-safe.

// A folder's times come from a clock that advances in ticks: a change within the tick of an earlier
// one may leave them as they were. Only a state whose newest change is this much older than the look
// that saw it is trusted to tell that nothing changed since. Tests shorten it.
std::chrono::nanoseconds settledMargin();
void setSettledMargin(std::chrono::nanoseconds margin);

// Whether every change to a file system of this type (statfs's f_type) passes through this machine's
// kernel: another machine's changes reach a network folder's times late.
bool isLocalFileSystem(long fileSystemType);

// A 64-bit digest of what tells one state of a file from another (rewriting or replacing it changes
// at least one of them): its size, its modification and change times in nanoseconds, and its inode.
quint64 stampDigest(qint64 size, qint64 modificationNs, qint64 changeNs, quint64 inode);
quint64 stampDigest(const struct stat &status);
// When a file holding a record stamped at stampedAtMs (milliseconds since 1970; negative for none) was
// last written, in nanoseconds since 1970: its modification time, unless that lies before the second of
// the stamp, which the write that stamped the record cannot have. Such a time was set back after that
// write (an edit in place that keeps the file's time), and the later of it and the change time, which
// no program sets back, tells instead.
qint64 writtenTimeNs(qint64 modificationNs, qint64 changeNs, qint64 stampedAtMs);
qint64 writtenTimeNs(const struct stat &status, qint64 stampedAtMs);

// A bijective mix of the number (splitmix64's finalizer): every bit moves about half the result's bits.
quint64 mixed(quint64 number);
// A 64-bit hash of the bytes, taken eight at a time: a folder's look hashes every file name. It
// starts from a mix of the length (so that a length and a first byte cannot cancel out), takes each
// word by a multiply and a rotation, and the last partial word and the whole through mixed(). The
// numbers are only compared on the machine that made them.
quint64 bytesHash(std::string_view bytes);

// Whether a folder whose status was `before` when a listing opened it may be trusted to tell its
// state: local, unchanged through the listing, settled before it began (listedAtNs, real time), and
// no temporary file of a replacement was seen (a later look may have to clear it).
bool isSettledFolder(int descriptor, const struct stat &before, qint64 listedAtNs, bool hasTemporaries);

// A folder opened for a look, with its status as opened; closed with the object.
class OpenedFolder final
{
public:
    OpenedFolder() = default;
    ~OpenedFolder();
    OpenedFolder(const OpenedFolder &) = delete;
    OpenedFolder &operator=(const OpenedFolder &) = delete;

    // Opens the folder for reading its names and takes its status; fails when it cannot be listed.
    Status open(const QString &folderPath);
    DIR *directory() const { return m_directory; }
    int descriptor() const { return ::dirfd(m_directory); }
    const struct stat &before() const { return m_before; }

private:
    DIR *m_directory = nullptr;
    struct stat m_before = {};
};

// Whether the name is one of a temporary file of a replacement (writeFileAtomically's): a replacement
// killed midway leaves it behind.
bool isTemporaryName(std::string_view name);

// Which names of a folder are its items, and which are temporary files of a replacement under way.
struct NameTests
{
    std::function<bool(std::string_view)> isItem;
    std::function<bool(std::string_view)> isTemporary;
};

// The folder's state: each item's name, type and status, summed so that their order does not matter,
// with their count, the folder's own status and its path. None when the state cannot be trusted to
// tell every change (isSettledFolder, or an item changed less than the margin before the look, or
// went while listed; changes of our own noted by OwnChange aside); an error when the folder cannot
// be listed. A store's own whole look at the folder in this process (StoreLook), with our noted
// changes since, gives the state without a look at every file where it may (see StoreLook).
Result<std::optional<quint64>> fingerprint(const QString &folderPath, const NameTests &names);

// How many times fingerprint() has stated every file of the folder in this process (rather than give
// a store's own look or the last look). A view of the folder made before such a look may not show
// every change that look's state holds (an edit in place that left the folder's own status as it
// was): one whose reader takes that state for what it read looks again when this number moved.
quint64 diskLookCount(const QString &folderPath);

// A change this process makes to one file of a folder (a write through a rename or a link), noted
// around the change so that the folder's next look can tell it from another program's: the file's
// status before the change and the one the change left, and the folder's status on both sides.
// A folder whose only changes since its last whole look in this process are such changes, each
// file still holding the status its change left, gives its state although those files changed
// within the margin: an edit in place by another program within the same tick and of the same
// size, right after our write, leaves that status as it was, the blind spot every reader of our
// written stamps shares; a file we did not change must still be settled. The change is noted as
// unsure (the folder's look then falls back to the settled rule) unless notePlaced is called.
// Thread-safe; one object per change, on the thread making it.
class OwnChange final
{
public:
    // Whether a listing of the file alone tells every item it holds (a single event, a person),
    // or its items reach into other files' (a series, detached occurrences, a group).
    enum class Items { OfItsOwn, Spanning };

    // Looks at the file and at the folder before the change.
    OwnChange(const QString &folderPath, const QString &fileName);
    ~OwnChange();
    OwnChange(const OwnChange &) = delete;
    OwnChange &operator=(const OwnChange &) = delete;

    // The file now holds what we wrote, its status as the write left it.
    void notePlaced(const struct stat &placed, Items items);

    // The folder's modification time (nanoseconds) as looked at before the change and, once
    // notePlaced was called, after it; 0 when the folder could not be looked at. A writer that keeps
    // the folder's time takes these rather than look at the folder again.
    qint64 folderModifiedNsBefore() const { return m_folderTimeBefore; }
    qint64 folderModifiedNsAfter() const { return m_folderTimeAfter; }

private:
    QString m_folderPath;
    QByteArray m_name;
    std::optional<quint64> m_partBefore;
    quint64 m_folderBefore = 0;
    qint64 m_folderTimeBefore = 0;
    qint64 m_folderTimeAfter = 0;
    bool m_isNoted = false;
};

// A change of ours to the folder that its next look cannot tell from another program's (a removal,
// say): that look follows the settled rule.
void noteUnsureOwnChange(const QString &folderPath);

// A store's own listing of its folder, stating every item through the opened folder, offered to the
// folder's next fingerprint() in this process: a run that opened the store and since changed the
// folder only through its own noted changes (OwnChange, each chained on the folder's status, each
// file still as the change left it) takes its state from this look and those changes instead of
// stating every file again. Offered only when the look is whole and settled (as fingerprint() would
// find it), none of our changes was pending at its end, and every item it stated is named by the
// caller under the same NameTests that fingerprint() is given. One object per listing, on its thread.
class StoreLook final
{
public:
    // Takes the time of the look and the folder's status: construct it after opening the folder
    // (its descriptor), before reading any of its names or stating any item.
    StoreLook(const QString &folderPath, int descriptor);
    ~StoreLook();
    StoreLook(const StoreLook &) = delete;
    StoreLook &operator=(const StoreLook &) = delete;

    // Each item the listing found, with the status it stated (never following a link).
    void add(std::string_view name, const struct stat &status);
    // An item went while listed, or was not stated: the look is not offered.
    void noteMissed() { m_isWhole = false; }
    // The listing read every name of the folder; offers the look unless it cannot be trusted. A look
    // never offered takes back one offered before, when it goes.
    void offer(bool hasTemporaries);

private:
    struct Parts;
    const QString m_folderPath;
    const int m_descriptor;
    const qint64 m_listedAtNs;
    struct stat m_before = {};
    std::unique_ptr<Parts> m_parts;
    bool m_isWhole = true;
    bool m_isOffered = false;
};

// While one lives on a thread, fingerprint() gives what the folder's last look in this process found,
// without listing it again, settled or not: the state as found (AsFound), or less the changes this
// process noted (OwnChange) since the look before it (BeforeOwnChanges), which is the state the folder
// had at that look or before the first of those changes; none when that look gave nothing (an item
// that went while listed, a temporary file) or the folder's own status changed since. A state that is
// not settled stands only where it equals one a settled look gave and a sync kept: then every file
// holds the status that look found, and a file changed within the margin then was one of our own
// changes. It also gathers the statuses our noted changes left, for the caller to match against what
// it keeps of its own writes.
class ScopedStatesOfLastLook final
{
public:
    enum class Which { AsFound, BeforeOwnChanges };
    explicit ScopedStatesOfLastLook(Which which);
    ~ScopedStatesOfLastLook();
    ScopedStatesOfLastLook(const ScopedStatesOfLastLook &) = delete;
    ScopedStatesOfLastLook &operator=(const ScopedStatesOfLastLook &) = delete;

    // The stampDigest of each file changed, as the change left it.
    const QList<quint64> &ownChangedStamps() const { return m_stamps; }

private:
    friend Result<std::optional<quint64>> fingerprint(const QString &folderPath, const NameTests &names);
    const Which m_which;
    QList<quint64> m_stamps;
    ScopedStatesOfLastLook *m_outer = nullptr;
};

// The number fingerprint() last gave for the folder in this process, while the folder's own status is
// still the one it had then: no name in it was added, removed or renamed since, and the stores of this
// process write every file through a rename. An edit made in place by another program leaves the
// folder's status as it was, so this tells what the folder held as of that look, which suits a figure
// that describes the store, never a sync's decision. None when that look gave none, or the folder
// changed since.
std::optional<quint64> lastFingerprint(const QString &folderPath);

} // namespace platform::folderstate
