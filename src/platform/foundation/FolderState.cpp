#include "platform/foundation/FolderState.h"

#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <time.h>

namespace platform::folderstate {

namespace {

constexpr qint64 kSettledFolderNs = 2LL * 1000 * 1000 * 1000;
std::atomic<qint64> s_settledMarginNs = kSettledFolderNs;
constexpr long kLocalFileSystems[] = {0xEF53 /* ext2, ext3, ext4 */, 0x58465342 /* xfs */,  0x9123683E /* btrfs */,
                                      0x01021994 /* tmpfs */,        0xF2F52010 /* f2fs */, 0x794C7630 /* overlay */};
constexpr quint64 kHashSeed = 14695981039346656037ULL;
constexpr quint64 kWordMultiplier = 0x9E3779B97F4A7C15ULL;

qint64 nanosecondsOf(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000LL + qint64(time.tv_nsec);
}

qint64 realTimeNs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanosecondsOf(now);
}

qint64 newestChangeNs(const struct stat &status)
{
    return std::max(nanosecondsOf(status.st_mtim), nanosecondsOf(status.st_ctim));
}

// The items of a folder summed up: each item's name and status mixed into a part of its own, the
// parts added up (so the order of the names does not matter), and the newest change among them.
struct Tally
{
    quint64 sum = 0;
    quint64 items = 0;
    qint64 newestNs = 0;
    bool hasTemporaries = false;
    // The same less our own changes: each changed file's part before its first change, or nothing
    // for a file it made.
    quint64 sumBefore = 0;
    quint64 itemsBefore = 0;
    qsizetype ownSeen = 0;
    // Whether a file of our own changes holds another status or is gone, and the newest change of
    // every item, those files too.
    bool isOwnBroken = false;
    qint64 newestOfAllNs = 0;
};

// One file this process changed since the folder's last whole look: its part of the tally before the
// first change (none when the change made it), and its part and status as its last change left it.
struct OwnFile
{
    std::optional<quint64> partBefore;
    quint64 partAfter = 0;
    quint64 stampAfter = 0;
};

// The changes this process made to a folder since its last whole look, with the folder's status
// before the first of them and after the last. An unsure one empties the record: the folder's looks
// then follow the settled rule until one finds it whole.
struct OwnChanges
{
    QHash<QByteArray, OwnFile> files;
    quint64 folderBefore = 0;
    quint64 folderAfter = 0;
    bool isUnsure = false;
};

// A writing run changes a few files; one that changes more is told by the settled rule, and its
// record does not grow with the store.
constexpr qsizetype kMaxOwnFiles = 4096;

// An item's part of a tally, from its name's hash (bytesHash) and its status.
quint64 itemPartOfHash(quint64 nameHash, const struct stat &status)
{
    return mixed(mixed(nameHash ^ quint64(status.st_mode & S_IFMT)) + stampDigest(status));
}

quint64 itemPart(std::string_view name, const struct stat &status)
{
    return itemPartOfHash(bytesHash(name), status);
}

// Adds the item to the tally, with the newest change among the items other than the files of our own
// changes that still hold the status the change left. A file of our own changes holding another
// status breaks the record of those changes: the look then follows the settled rule.
void tallyItem(std::string_view name, const struct stat &status, const OwnChanges *own, Tally &tally)
{
    const quint64 part = itemPart(name, status);
    tally.sum += part;
    ++tally.items;
    tally.newestOfAllNs = std::max(tally.newestOfAllNs, newestChangeNs(status));
    const auto found = own ? own->files.constFind(QByteArray::fromRawData(name.data(), qsizetype(name.size())))
                           : QHash<QByteArray, OwnFile>::const_iterator();
    const bool isOwn = own && found != own->files.cend();
    if (isOwn && found->stampAfter == stampDigest(status)) {
        ++tally.ownSeen;
        tally.sumBefore += found->partBefore.value_or(0);
        tally.itemsBefore += found->partBefore ? 1 : 0;
        return;
    }
    tally.isOwnBroken = tally.isOwnBroken || isOwn;
    tally.sumBefore += part;
    ++tally.itemsBefore;
    tally.newestNs = std::max(tally.newestNs, newestChangeNs(status));
}

// Tallies every item the folder lists (each name once, so the loop ends with the folder's names);
// false when one went away while listed, which leaves the tally short.
bool tallyItems(const OpenedFolder &folder, const NameTests &names, const OwnChanges *own, Tally &tally)
{
    const int descriptor = folder.descriptor();
    while (const dirent *entry = ::readdir(folder.directory())) {
        const std::string_view name(entry->d_name);
        tally.hasTemporaries = tally.hasTemporaries || names.isTemporary(name);
        if (!names.isItem(name))
            continue;
        struct stat status = {};
        if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        tallyItem(name, status, own, tally);
    }
    // A file we changed that is gone was removed by another program.
    tally.isOwnBroken = tally.isOwnBroken || (own && tally.ownSeen != own->files.size());
    return true;
}

// The last number fingerprint() gave for each folder, with the folder's own status at that look.
struct LastLook
{
    quint64 state = 0;
    quint64 folderStamp = 0;
    // The state less our own changes since the look before, and the statuses they left.
    quint64 stateBefore = 0;
    QList<quint64> ownStamps;
    // Whether the state tells every change (settled, our own changes aside).
    bool isSettled = false;
};

// A store's own whole look at the folder (StoreLook): its items summed as a fingerprint would, the
// folder's status, and each item's part by its name's hash, in order.
struct StoreLookBase
{
    quint64 sum = 0;
    quint64 items = 0;
    quint64 folderStamp = 0;
    std::vector<std::pair<quint64, quint64>> partsByName;
};

struct LastLooks
{
    std::mutex mutex;
    QHash<QString, LastLook> byPath;
    QHash<QString, OwnChanges> ownChangesByPath;
    QHash<QString, StoreLookBase> storeLooksByPath;
    QHash<QString, quint64> diskLooksByPath;
};

LastLooks &lastLooks()
{
    // Never destroyed: a queue may still take a state while the process exits.
    static auto &looks = *new LastLooks;
    return looks;
}

// A look that found the folder whole is the base our later changes are told from: the changes it saw
// leave the record, unless another one was noted meanwhile (the folder no longer as the look's record
// had it).
void noteLook(const QString &folderPath, std::optional<LastLook> look, const OwnChanges *seen = nullptr)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    looks.storeLooksByPath.remove(folderPath);
    if (!look) {
        looks.byPath.remove(folderPath);
        return;
    }
    looks.byPath.insert(folderPath, *look);
    const auto own = looks.ownChangesByPath.constFind(folderPath);
    if (own != looks.ownChangesByPath.cend() && (!seen || (!own->isUnsure && own->folderAfter == seen->folderAfter)))
        looks.ownChangesByPath.erase(own);
}

// Counted before the folder's files are stated: a view that looked before the count moved may have
// missed a change the look sees.
void countDiskLook(const QString &folderPath)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    ++looks.diskLooksByPath[folderPath];
}

std::optional<OwnChanges> ownChangesOf(const QString &folderPath)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    const auto own = looks.ownChangesByPath.constFind(folderPath);
    if (own == looks.ownChangesByPath.cend() || own->isUnsure)
        return std::nullopt;
    return *own;
}

void markUnsure(OwnChanges &own)
{
    own.isUnsure = true;
    own.files.clear();
}

// The last look at the folder while the folder's own status is still the one it had then.
std::optional<LastLook> currentLastLook(const QString &folderPath)
{
    std::optional<LastLook> look;
    {
        LastLooks &looks = lastLooks();
        const std::lock_guard lock(looks.mutex);
        if (const auto found = looks.byPath.constFind(folderPath); found != looks.byPath.cend())
            look = *found;
    }
    struct stat now = {};
    if (!look || ::stat(QFile::encodeName(folderPath).constData(), &now) != 0 || stampDigest(now) != look->folderStamp)
        return std::nullopt;
    return look;
}

quint64 placeOf(const QString &folderPath)
{
    const QByteArray path = QFile::encodeName(folderPath);
    return bytesHash(std::string_view(path.constData(), size_t(path.size())));
}

quint64 stateOf(quint64 sum, quint64 items, quint64 folderStamp, quint64 place)
{
    return mixed(sum ^ mixed(items + mixed(folderStamp + place)));
}

// Whether the folder is local and kept its status through the listing, with no temporary file seen.
bool isSteadyLocalFolder(int descriptor, const struct stat &before, bool hasTemporaries)
{
    struct stat after = {};
    struct statfs fileSystem = {};
    return !hasTemporaries && ::fstat(descriptor, &after) == 0 && stampDigest(after) == stampDigest(before) &&
           ::fstatfs(descriptor, &fileSystem) == 0 && isLocalFileSystem(long(fileSystem.f_type));
}

thread_local ScopedStatesOfLastLook *s_scopeOfLastLook = nullptr;

} // namespace

OpenedFolder::~OpenedFolder()
{
    if (m_directory)
        ::closedir(m_directory);
}

Status OpenedFolder::open(const QString &folderPath)
{
    m_directory = ::opendir(QFile::encodeName(folderPath).constData());
    if (m_directory && ::fstat(::dirfd(m_directory), &m_before) == 0)
        return success();
    return Error(ErrorCode::IoPermission,
                 QStringLiteral("%1: cannot list: %2").arg(folderPath, QString::fromLocal8Bit(std::strerror(errno))));
}

std::chrono::nanoseconds settledMargin()
{
    return std::chrono::nanoseconds(s_settledMarginNs.load());
}

void setSettledMargin(std::chrono::nanoseconds margin)
{
    s_settledMarginNs.store(qint64(margin.count()));
}

bool isLocalFileSystem(long fileSystemType)
{
    return std::find(std::cbegin(kLocalFileSystems), std::cend(kLocalFileSystems), fileSystemType) !=
           std::cend(kLocalFileSystems);
}

// Each number mixed in by a bijective finalizer, so that every bit of each one moves about half the
// digest's bits.
quint64 stampDigest(qint64 size, qint64 modificationNs, qint64 changeNs, quint64 inode)
{
    quint64 hash = 0x9E3779B97F4A7C15ULL;
    for (const quint64 number : {quint64(size), quint64(modificationNs), quint64(changeNs), inode}) {
        hash = (hash ^ number) * 0xBF58476D1CE4E5B9ULL;
        hash = (hash ^ (hash >> 31)) * 0x94D049BB133111EBULL;
        hash ^= hash >> 29;
    }
    return hash;
}

qint64 writtenTimeNs(qint64 modificationNs, qint64 changeNs, qint64 stampedAtMs)
{
    if (stampedAtMs < 0)
        return modificationNs;
    const qint64 stampSecondNs = (stampedAtMs - stampedAtMs % 1000) * 1000000;
    return modificationNs < stampSecondNs ? std::max(modificationNs, changeNs) : modificationNs;
}

qint64 writtenTimeNs(const struct stat &status, qint64 stampedAtMs)
{
    return writtenTimeNs(nanosecondsOf(status.st_mtim), nanosecondsOf(status.st_ctim), stampedAtMs);
}

quint64 stampDigest(const struct stat &status)
{
    return stampDigest(qint64(status.st_size), nanosecondsOf(status.st_mtim), nanosecondsOf(status.st_ctim),
                       quint64(status.st_ino));
}

quint64 mixed(quint64 number)
{
    number = (number ^ (number >> 30)) * 0xBF58476D1CE4E5B9ULL;
    number = (number ^ (number >> 27)) * 0x94D049BB133111EBULL;
    return number ^ (number >> 31);
}

quint64 bytesHash(std::string_view bytes)
{
    quint64 hash = mixed(kHashSeed + quint64(bytes.size()));
    size_t at = 0;
    for (; at + sizeof(quint64) <= bytes.size(); at += sizeof(quint64)) {
        quint64 word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof(word));
        hash = std::rotl((hash ^ word) * kWordMultiplier, 31);
    }
    quint64 tail = 0;
    if (at < bytes.size())
        std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    return mixed(hash ^ tail);
}

bool isTemporaryName(std::string_view name)
{
    return name.size() > 7 && name.front() == '.' && name.substr(name.size() - 6) == ".hmtmp" &&
           isTemporaryFileName(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

bool isSettledFolder(int descriptor, const struct stat &before, qint64 listedAtNs, bool hasTemporaries)
{
    return isSteadyLocalFolder(descriptor, before, hasTemporaries) &&
           listedAtNs - newestChangeNs(before) >= s_settledMarginNs.load();
}

OwnChange::OwnChange(const QString &folderPath, const QString &fileName)
    : m_folderPath(folderPath), m_name(QFile::encodeName(fileName))
{
    struct stat status = {};
    const QByteArray folder = QFile::encodeName(folderPath);
    if (::lstat((folder + '/' + m_name).constData(), &status) == 0)
        m_partBefore = itemPart(std::string_view(m_name.constData(), size_t(m_name.size())), status);
    if (::stat(folder.constData(), &status) == 0) {
        m_folderBefore = stampDigest(status);
        m_folderTimeBefore = nanosecondsOf(status.st_mtim);
    }
}

OwnChange::~OwnChange()
{
    if (!m_isNoted)
        noteUnsureOwnChange(m_folderPath);
}

// Each change follows the last one noted on the folder's status, and a file changed again holds what
// our change left: else another program changed the folder between our changes.
void OwnChange::notePlaced(const struct stat &placed, Items items)
{
    m_isNoted = true;
    struct stat folderStatus = {};
    const bool hasFolder = ::stat(QFile::encodeName(m_folderPath).constData(), &folderStatus) == 0;
    m_folderTimeAfter = hasFolder ? nanosecondsOf(folderStatus.st_mtim) : 0;
    const quint64 partAfter = itemPart(std::string_view(m_name.constData(), size_t(m_name.size())), placed);
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    OwnChanges &own = looks.ownChangesByPath[m_folderPath];
    if (own.isUnsure)
        return;
    const bool isFirst = own.files.isEmpty();
    const auto known = own.files.find(m_name);
    const bool isUnsure = items == Items::Spanning || !hasFolder || m_folderBefore == 0 ||
                          (!isFirst && own.folderAfter != m_folderBefore) ||
                          (known != own.files.end() && m_partBefore != known->partAfter) ||
                          (known == own.files.end() && own.files.size() >= kMaxOwnFiles);
    if (isUnsure) {
        markUnsure(own);
        return;
    }
    if (isFirst)
        own.folderBefore = m_folderBefore;
    if (known == own.files.end())
        own.files.insert(m_name, OwnFile{m_partBefore, partAfter, stampDigest(placed)});
    else
        *known = OwnFile{known->partBefore, partAfter, stampDigest(placed)};
    own.folderAfter = stampDigest(folderStatus);
}

void noteUnsureOwnChange(const QString &folderPath)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    markUnsure(looks.ownChangesByPath[folderPath]);
}

ScopedStatesOfLastLook::ScopedStatesOfLastLook(Which which) : m_which(which), m_outer(s_scopeOfLastLook)
{
    s_scopeOfLastLook = this;
}

ScopedStatesOfLastLook::~ScopedStatesOfLastLook()
{
    s_scopeOfLastLook = m_outer;
}

namespace {

QList<quint64> ownStampsOf(const OwnChanges &own)
{
    QList<quint64> stamps;
    stamps.reserve(own.files.size());
    for (const OwnFile &file : own.files)
        stamps.append(file.stampAfter);
    return stamps;
}

// The folder's look from its tally: none unless it is whole (local, unchanged through the listing, no
// temporary file). It is settled when the folder and every item changed at least the margin before
// the look, the files of our own changes still holding what those changes left (and the folder as the
// last of them left it) aside.
std::optional<LastLook> lookOf(const QString &folderPath, const OpenedFolder &folder, const Tally &tally,
                               qint64 listedAtNs, const OwnChanges *own)
{
    if (!isSteadyLocalFolder(folder.descriptor(), folder.before(), tally.hasTemporaries))
        return std::nullopt;
    const qint64 marginNs = s_settledMarginNs.load();
    const quint64 folderStamp = stampDigest(folder.before());
    const bool isOwnIntact = own && !tally.isOwnBroken;
    const bool isFolderSettled =
        (isOwnIntact && folderStamp == own->folderAfter) || listedAtNs - newestChangeNs(folder.before()) >= marginNs;
    const qint64 newestNs = isOwnIntact ? tally.newestNs : tally.newestOfAllNs;
    const quint64 place = placeOf(folderPath);
    LastLook look;
    look.state = stateOf(tally.sum, tally.items, folderStamp, place);
    look.folderStamp = folderStamp;
    look.stateBefore = look.state;
    look.isSettled = isFolderSettled && newestNs <= listedAtNs - marginNs;
    if (isOwnIntact) {
        look.stateBefore = stateOf(tally.sumBefore, tally.itemsBefore, own->folderBefore, place);
        look.ownStamps = ownStampsOf(*own);
    }
    return look;
}

// What the folder's last look found, as the scope asks for it.
std::optional<quint64> stateOfLastLook(const QString &folderPath, ScopedStatesOfLastLook::Which which,
                                       QList<quint64> &stamps)
{
    const std::optional<LastLook> look = currentLastLook(folderPath);
    if (!look)
        return std::nullopt;
    stamps.append(look->ownStamps);
    return which == ScopedStatesOfLastLook::Which::AsFound ? look->state : look->stateBefore;
}

// The part the store's look found for the name; none when it found no such item.
std::optional<quint64> partOfBase(const StoreLookBase &base, std::string_view name)
{
    const quint64 hash = bytesHash(name);
    const auto found =
        std::lower_bound(base.partsByName.cbegin(), base.partsByName.cend(), std::pair<quint64, quint64>(hash, 0));
    if (found == base.partsByName.cend() || found->first != hash)
        return std::nullopt;
    return found->second;
}

// Adds our changes to the base's sum and count: false unless each file held what the store's look
// found when we changed it (or was not there), and still holds what the change left.
bool addOwnChanges(const QString &folderPath, const StoreLookBase &base, const OwnChanges &own, Tally &tally)
{
    const QByteArray folder = QFile::encodeName(folderPath);
    for (auto file = own.files.cbegin(); file != own.files.cend(); ++file) {
        const std::string_view name(file.key().constData(), size_t(file.key().size()));
        struct stat status = {};
        if (partOfBase(base, name) != file->partBefore ||
            ::lstat((folder + '/' + file.key()).constData(), &status) != 0 || stampDigest(status) != file->stampAfter ||
            itemPart(name, status) != file->partAfter)
            return false;
        tally.sum += file->partAfter - file->partBefore.value_or(0);
        tally.items += file->partBefore ? 0 : 1;
    }
    return true;
}

// The folder's look from the store's own look and our changes since, without stating its files: the
// folder's status must have moved since that look only through our noted changes. An edit another
// program makes in place after the store's look leaves the folder's status as it was and is not seen
// here; the state this gives (the one a sync keeps for the next run) is then the store's look's, so the
// next run's own stat pass finds a state that differs from it and lists the folder and sends the edit:
// one sync later, never lost. Any other change of the folder's names, a file of ours changed again, a
// change of ours not noted, falls back to a whole look.
std::optional<LastLook> lookFromStoreLook(const QString &folderPath, const StoreLookBase &base,
                                          const std::optional<OwnChanges> &own)
{
    const bool hasOwnFiles = own && !own->files.isEmpty();
    struct stat now = {};
    if ((own && own->isUnsure) || (hasOwnFiles && own->folderBefore != base.folderStamp) ||
        ::stat(QFile::encodeName(folderPath).constData(), &now) != 0 ||
        stampDigest(now) != (hasOwnFiles ? own->folderAfter : base.folderStamp))
        return std::nullopt;
    Tally tally;
    tally.sum = base.sum;
    tally.items = base.items;
    if (hasOwnFiles && !addOwnChanges(folderPath, base, *own, tally))
        return std::nullopt;
    const quint64 place = placeOf(folderPath);
    LastLook look;
    look.folderStamp = stampDigest(now);
    look.state = stateOf(tally.sum, tally.items, look.folderStamp, place);
    look.stateBefore = stateOf(base.sum, base.items, base.folderStamp, place);
    look.isSettled = true;
    if (hasOwnFiles)
        look.ownStamps = ownStampsOf(*own);
    return look;
}

// The state from the store's own look at the folder in this run, taken once; none when there is none
// or it cannot stand for the folder now.
std::optional<quint64> stateFromStoreLook(const QString &folderPath)
{
    std::optional<StoreLookBase> base;
    std::optional<OwnChanges> own;
    {
        LastLooks &looks = lastLooks();
        const std::lock_guard lock(looks.mutex);
        if (const auto found = looks.storeLooksByPath.find(folderPath); found != looks.storeLooksByPath.end()) {
            base = std::move(*found);
            looks.storeLooksByPath.erase(found);
        }
        if (const auto found = looks.ownChangesByPath.constFind(folderPath); found != looks.ownChangesByPath.cend())
            own = *found;
    }
    const std::optional<LastLook> look = base ? lookFromStoreLook(folderPath, *base, own) : std::nullopt;
    if (!look)
        return std::nullopt;
    noteLook(folderPath, look, own && !own->isUnsure ? &*own : nullptr);
    return look->state;
}

} // namespace

StoreLook::StoreLook(const QString &folderPath, int descriptor)
    : m_folderPath(folderPath), m_descriptor(descriptor), m_listedAtNs(realTimeNs()), m_parts(std::make_unique<Parts>())
{
    m_isWhole = ::fstat(descriptor, &m_before) == 0;
}

StoreLook::~StoreLook()
{
    if (m_isOffered)
        return;
    noteMissed();
    offer(false);
}

struct StoreLook::Parts
{
    StoreLookBase base;
    qint64 newestNs = 0;
};

void StoreLook::add(std::string_view name, const struct stat &status)
{
    // The name's hash is made once, for its part and its place among the parts.
    const quint64 nameHash = bytesHash(name);
    const quint64 part = itemPartOfHash(nameHash, status);
    m_parts->base.sum += part;
    ++m_parts->base.items;
    m_parts->base.partsByName.emplace_back(nameHash, part);
    m_parts->newestNs = std::max(m_parts->newestNs, newestChangeNs(status));
}

// A look that cannot be offered takes back one offered before: the folder's state is no longer its.
void StoreLook::offer(bool hasTemporaries)
{
    m_isOffered = true;
    StoreLookBase &base = m_parts->base;
    const bool isTrusted = m_isWhole && isSettledFolder(m_descriptor, m_before, m_listedAtNs, hasTemporaries) &&
                           m_parts->newestNs <= m_listedAtNs - s_settledMarginNs.load();
    base.folderStamp = stampDigest(m_before);
    std::sort(base.partsByName.begin(), base.partsByName.end());
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    const auto own = looks.ownChangesByPath.constFind(m_folderPath);
    const bool isOwnPending = own != looks.ownChangesByPath.cend() && (own->isUnsure || !own->files.isEmpty());
    if (isTrusted && !isOwnPending)
        looks.storeLooksByPath.insert(m_folderPath, std::move(base));
    else
        looks.storeLooksByPath.remove(m_folderPath);
}

Result<std::optional<quint64>> fingerprint(const QString &folderPath, const NameTests &names)
{
    if (ScopedStatesOfLastLook *scope = s_scopeOfLastLook)
        return stateOfLastLook(folderPath, scope->m_which, scope->m_stamps);
    if (const std::optional<quint64> state = stateFromStoreLook(folderPath))
        return state;
    // Taken before the first item is looked at: a change that follows an item's look by less than
    // the margin may share its tick with the change before, and only the oldest look is sure to
    // come after every change it saw.
    const qint64 listedAtNs = realTimeNs();
    OpenedFolder folder;
    if (const Status opened = folder.open(folderPath); !opened) {
        noteLook(folderPath, std::nullopt);
        return opened.error();
    }
    countDiskLook(folderPath);
    const std::optional<OwnChanges> own = ownChangesOf(folderPath);
    const OwnChanges *const ownChanges = own ? &*own : nullptr;
    Tally tally;
    const std::optional<LastLook> look = tallyItems(folder, names, ownChanges, tally)
                                             ? lookOf(folderPath, folder, tally, listedAtNs, ownChanges)
                                             : std::nullopt;
    noteLook(folderPath, look, ownChanges);
    return look && look->isSettled ? std::optional(look->state) : std::nullopt;
}

quint64 diskLookCount(const QString &folderPath)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    return looks.diskLooksByPath.value(folderPath);
}

std::optional<quint64> lastFingerprint(const QString &folderPath)
{
    const std::optional<LastLook> look = currentLastLook(folderPath);
    return look && look->isSettled ? std::optional(look->state) : std::nullopt;
}

} // namespace platform::folderstate
