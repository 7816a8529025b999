#include "platform/foundation/FolderState.h"

#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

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
constexpr quint64 kFnvOffset = 14695981039346656037ULL;
constexpr quint64 kFnvPrime = 1099511628211ULL;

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
};

// Tallies every item the folder lists (each name once, so the loop ends with the folder's names);
// false when one went away while listed, which leaves the tally short, or changed after
// unsettledFromNs, which leaves the state untrusted whatever the other items hold: a run that has
// just written a few files then stats a few of the folder's, not all of them.
bool tallyItems(const OpenedFolder &folder, const NameTests &names, qint64 unsettledFromNs, Tally &tally)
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
        tally.sum += mixed(mixed(bytesHash(name) ^ quint64(status.st_mode & S_IFMT)) + stampDigest(status));
        ++tally.items;
        tally.newestNs = std::max(tally.newestNs, newestChangeNs(status));
        if (tally.newestNs > unsettledFromNs)
            return false;
    }
    return true;
}

// The last number fingerprint() gave for each folder, with the folder's own status at that look.
struct LastLook
{
    quint64 state = 0;
    quint64 folderStamp = 0;
};

struct LastLooks
{
    std::mutex mutex;
    QHash<QString, LastLook> byPath;
};

LastLooks &lastLooks()
{
    // Never destroyed: a queue may still take a state while the process exits.
    static auto &looks = *new LastLooks;
    return looks;
}

void noteLook(const QString &folderPath, std::optional<LastLook> look)
{
    LastLooks &looks = lastLooks();
    const std::lock_guard lock(looks.mutex);
    if (look)
        looks.byPath.insert(folderPath, *look);
    else
        looks.byPath.remove(folderPath);
}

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
    quint64 hash = kFnvOffset;
    for (const char byte : bytes)
        hash = (hash ^ quint8(byte)) * kFnvPrime;
    return hash;
}

bool isTemporaryName(std::string_view name)
{
    return name.size() > 7 && name.front() == '.' && name.substr(name.size() - 6) == ".hmtmp" &&
           isTemporaryFileName(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

bool isSettledFolder(int descriptor, const struct stat &before, qint64 listedAtNs, bool hasTemporaries)
{
    struct stat after = {};
    struct statfs fileSystem = {};
    if (hasTemporaries || ::fstat(descriptor, &after) != 0 || stampDigest(after) != stampDigest(before) ||
        ::fstatfs(descriptor, &fileSystem) != 0 || !isLocalFileSystem(long(fileSystem.f_type)))
        return false;
    return listedAtNs - newestChangeNs(before) >= s_settledMarginNs.load();
}

Result<std::optional<quint64>> fingerprint(const QString &folderPath, const NameTests &names)
{
    // Taken before the first item is looked at: a change that follows an item's look by less than
    // the margin may share its tick with the change before, and only the oldest look is sure to
    // come after every change it saw.
    const qint64 listedAtNs = realTimeNs();
    OpenedFolder folder;
    if (const Status opened = folder.open(folderPath); !opened) {
        noteLook(folderPath, std::nullopt);
        return opened.error();
    }
    const qint64 unsettledFromNs = listedAtNs - s_settledMarginNs.load();
    Tally tally;
    // A folder that changed within the margin (a file renamed into it, or removed) gives no state:
    // its items are not listed at all.
    const bool isWhole = newestChangeNs(folder.before()) <= unsettledFromNs &&
                         tallyItems(folder, names, unsettledFromNs, tally);
    if (!isWhole || !isSettledFolder(folder.descriptor(), folder.before(), listedAtNs, tally.hasTemporaries)) {
        noteLook(folderPath, std::nullopt);
        return std::optional<quint64>();
    }
    const QByteArray path = QFile::encodeName(folderPath);
    const quint64 place = bytesHash(std::string_view(path.constData(), size_t(path.size())));
    const quint64 folderStamp = stampDigest(folder.before());
    const quint64 state = mixed(tally.sum ^ mixed(tally.items + mixed(folderStamp + place)));
    noteLook(folderPath, LastLook{state, folderStamp});
    return std::optional(state);
}

std::optional<quint64> lastFingerprint(const QString &folderPath)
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
    return look->state;
}

} // namespace platform::folderstate
