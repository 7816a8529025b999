// The floor of a first sync's writes: creates the files a manifest lists (their sizes and their folders)
// under a fresh root, the way a store that keeps every file whole would, and nothing else: no
// encoding, no reading, no bookkeeping. bench/first_sync_floor.py lists the files a first sync of
// ours created and times this program on them beside it, linked against the client's libraries so
// that its start costs what the client's does.
//
// Usage: first_sync_floor MANIFEST ROOT plain|renamed|unnamed|durable|flushed
//   MANIFEST  one line per file to write: "<bytes> <path relative to ROOT>", and one per file the sync
//             reads: "read <path>" (read whole first, as a sync sending it must; links not followed)
//   plain     create each file and write it
//   renamed   write each file as a temporary file in its folder, then rename it into place
//   unnamed   write each file unnamed in its folder (O_TMPFILE), then link it at its name, as our
//             stores write a new file (the link fails rather than replace a file made meanwhile)
//   durable   renamed, then one sync of the file system at the end (what our stores do per save)
//   flushed   renamed with each file synced to disk before its rename, then one sync at the end
// It prints the files and bytes written. ROOT must not exist yet; folders are made 0700, files 0600.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMaxManifestBytes = 256u << 20;
constexpr size_t kMaxFileBytes = 256u << 20;

enum class Discipline { Plain, Renamed, Unnamed, Durable, Flushed };

struct PlannedFile {
    size_t bytes = 0;
    std::string path;
};

struct Manifest {
    std::vector<std::string> reads;
    std::vector<PlannedFile> writes;
};

bool readManifest(const char *path, std::string &text)
{
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return false;
    char chunk[65536];
    ssize_t count = 0;
    while ((count = ::read(descriptor, chunk, sizeof chunk)) > 0 && text.size() + size_t(count) <= kMaxManifestBytes)
        text.append(chunk, size_t(count));
    ::close(descriptor);
    return count == 0;
}

// A path of the manifest stays inside the root: relative, without "." or ".." parts.
bool isInsideRoot(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool parseManifest(const std::string &text, Manifest &manifest)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("read ", 0) == 0) {
            manifest.reads.push_back(line.substr(5));
            continue;
        }
        const size_t space = line.find(' ');
        char *parsedEnd = nullptr;
        const unsigned long long bytes = std::strtoull(line.c_str(), &parsedEnd, 10);
        if (space == std::string::npos || parsedEnd != line.c_str() + space || bytes > kMaxFileBytes)
            return false;
        PlannedFile file{size_t(bytes), line.substr(space + 1)};
        if (!isInsideRoot(file.path))
            return false;
        manifest.writes.push_back(std::move(file));
    }
    return true;
}

bool ensureFolder(const std::string &path, std::unordered_set<std::string> &made)
{
    if (made.count(path))
        return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !ensureFolder(path.substr(0, slash), made))
        return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    made.insert(path);
    return true;
}

bool writeAll(int descriptor, const std::vector<char> &content, size_t bytes)
{
    size_t written = 0;
    while (written < bytes) {
        const ssize_t chunk = ::write(descriptor, content.data() + written, bytes - written);
        if (chunk < 0 && errno == EINTR)
            continue;
        if (chunk <= 0)
            return false;
        written += size_t(chunk);
    }
    return true;
}

bool createFile(const std::string &path, size_t bytes, Discipline discipline, const std::vector<char> &content)
{
    if (discipline == Discipline::Plain) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool isWritten = descriptor >= 0 && writeAll(descriptor, content, bytes);
        return descriptor >= 0 && ::close(descriptor) == 0 && isWritten;
    }
    const size_t slash = path.rfind('/');
    if (discipline == Discipline::Unnamed) {
        const int descriptor = ::open(path.substr(0, slash).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        const bool isWritten = descriptor >= 0 && writeAll(descriptor, content, bytes) &&
                               ::linkat(descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
        return descriptor >= 0 && ::close(descriptor) == 0 && isWritten;
    }
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        return false;
    bool isWritten = writeAll(descriptor, content, bytes);
    if (isWritten && discipline == Discipline::Flushed)
        isWritten = ::fsync(descriptor) == 0;
    isWritten = ::close(descriptor) == 0 && isWritten;
    return isWritten && ::rename(temporary.c_str(), path.c_str()) == 0;
}

bool parseDiscipline(std::string_view name, Discipline &discipline)
{
    const std::pair<std::string_view, Discipline> names[] = {{"plain", Discipline::Plain},
                                                             {"renamed", Discipline::Renamed},
                                                             {"unnamed", Discipline::Unnamed},
                                                             {"durable", Discipline::Durable},
                                                             {"flushed", Discipline::Flushed}};
    for (const auto &[text, value] : names) {
        if (text == name) {
            discipline = value;
            return true;
        }
    }
    return false;
}

bool syncFileSystem(const std::string &root)
{
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool isSynced = folder >= 0 && ::syncfs(folder) == 0;
    if (folder >= 0)
        ::close(folder);
    return isSynced;
}

// Reads the file whole, as a sync sending it must; answers the bytes read.
size_t readFile(const std::string &path)
{
    const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status = {};
    if (opened < 0 || ::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (opened >= 0)
            ::close(opened);
        return 0;
    }
    size_t total = 0;
    char chunk[65536];
    ssize_t count = 0;
    while ((count = ::read(opened, chunk, sizeof chunk)) > 0)
        total += size_t(count);
    ::close(opened);
    return total;
}

int fail(const char *what)
{
    std::fprintf(stderr, "first_sync_floor: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    Discipline discipline = Discipline::Plain;
    if (argc != 4 || !parseDiscipline(argv[3], discipline)) {
        std::fprintf(stderr, "usage: first_sync_floor MANIFEST ROOT plain|renamed|unnamed|durable|flushed\n");
        return 2;
    }
    std::string text;
    Manifest manifest;
    if (!readManifest(argv[1], text) || !parseManifest(text, manifest))
        return fail("cannot read the manifest");
    size_t read = 0;
    for (const std::string &path : manifest.reads)
        read += readFile(path);
    const std::vector<PlannedFile> &files = manifest.writes;
    const std::string root = argv[2];
    if (::mkdir(root.c_str(), 0700) != 0)
        return fail("cannot make the root");
    size_t largest = 0;
    for (const PlannedFile &file : files)
        largest = std::max(largest, file.bytes);
    const std::vector<char> content(largest, 'x');
    std::unordered_set<std::string> made{root};
    size_t total = 0;
    for (const PlannedFile &file : files) {
        const std::string path = root + "/" + file.path;
        if (!ensureFolder(path.substr(0, path.rfind('/')), made) || !createFile(path, file.bytes, discipline, content))
            return fail(path.c_str());
        total += file.bytes;
    }
    const bool needsSync = discipline == Discipline::Durable || discipline == Discipline::Flushed;
    if (needsSync && !syncFileSystem(root))
        return fail("cannot sync the file system");
    std::printf("%zu bytes read; %zu files, %zu bytes written\n", read, files.size(), total);
    return 0;
}
