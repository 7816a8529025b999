// A new run's first look at a calendar folder of many files from the index kept beside it: the
// processor time (user and system) and the minor page faults of the index's load alone, and of the
// whole first look (the load, then the status of every file). Each round runs in a process of its
// own, as a run does: a page the allocator already holds costs no fault, and a first look finds none.
// The folder's index (and the note of its entries) is made first, by a look, when it has none.
//
// Usage: calendar_index_bench <calendar folder> [rounds]   (11 rounds unless told)
// A folder of 10,000 realistic events:
//   python3 -c 'import sys; sys.path.insert(0, "bench"); import realistic_data as r
//   [open("%s/event-%d.ics" % (sys.argv[1], e.index), "w").write(r.ics(e)) for e in r.make_events(10000)]' DIR
#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/ICalendarFolderIndex.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using platform::ICalendarFolder;
namespace icalindex = platform::icalindex;

struct RoundFigures
{
    double cpuMs = 0;
    long minorFaults = 0;
    long long files = -1;
};

double cpuMsOf(const struct rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The figures of one round, in this process: the load alone ("load"), or the whole first look ("look").
RoundFigures measureRound(const QByteArray &kind, const QString &folderPath)
{
    struct rusage before = {};
    getrusage(RUSAGE_SELF, &before);
    std::optional<icalindex::LoadedIndex> index;
    std::optional<ICalendarFolder> folder;
    bool isLooked = false;
    if (kind == "load") {
        index = icalindex::loadIndex(folderPath);
    } else {
        folder.emplace(folderPath);
        isLooked = folder->refresh(ICalendarFolder::Rescan::Now).ok();
    }
    struct rusage after = {};
    getrusage(RUSAGE_SELF, &after);
    const long long files = index ? index->files.size() : isLooked ? folder->describedFiles().size() : -1;
    return {cpuMsOf(after) - cpuMsOf(before), after.ru_minflt - before.ru_minflt, files};
}

// Runs a round of the kind in a process of its own (this program again), and reads its figures.
RoundFigures spawnRound(const char *kind, const char *folderPath)
{
    RoundFigures figures;
    int output[2] = {-1, -1};
    if (pipe(output) != 0)
        return figures;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char self[] = "/proc/self/exe";
    char round[] = "--round";
    std::vector<char *> argv{self, round, const_cast<char *>(kind), const_cast<char *>(folderPath), nullptr};
    pid_t child = 0;
    const bool isSpawned = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    char text[256] = {};
    const ssize_t got = isSpawned ? read(output[0], text, sizeof(text) - 1) : -1;
    close(output[0]);
    int status = 0;
    if (isSpawned)
        waitpid(child, &status, 0);
    if (got > 0)
        std::sscanf(text, "%lf %ld %lld", &figures.cpuMs, &figures.minorFaults, &figures.files);
    return figures;
}

void reportRounds(const char *name, const char *kind, const char *folderPath, int rounds)
{
    std::vector<double> times;
    std::vector<long> faults;
    long long files = -1;
    for (int round = 0; round < rounds; ++round) {
        const RoundFigures figures = spawnRound(kind, folderPath);
        times.push_back(figures.cpuMs);
        faults.push_back(figures.minorFaults);
        files = figures.files;
    }
    std::sort(times.begin(), times.end());
    std::sort(faults.begin(), faults.end());
    std::printf("%-10s CPU median %7.2f ms  min %7.2f ms   minor faults median %6ld  min %6ld   (%lld files)\n", name,
                times[times.size() / 2], times.front(), faults[faults.size() / 2], faults.front(), files);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--round") {
        const RoundFigures figures = measureRound(argv[2], QString::fromLocal8Bit(argv[3]));
        std::printf("%.3f %ld %lld\n", figures.cpuMs, figures.minorFaults, figures.files);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: calendar_index_bench <calendar folder> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
    if (icalindex::indexStatusOf(QString::fromLocal8Bit(argv[1])).size == 0)
        spawnRound("look", argv[1]);
    if (icalindex::indexStatusOf(QString::fromLocal8Bit(argv[1])).size == 0) {
        std::fprintf(stderr, "%s: no index was made\n", argv[1]);
        return 1;
    }
    reportRounds("index load", "load", argv[1], rounds);
    reportRounds("first look", "look", argv[1], rounds);
    return 0;
}
