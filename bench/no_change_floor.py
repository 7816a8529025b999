#!/usr/bin/env python3
"""What a sync with nothing new cannot cost less than, next to what ours costs.

A sync in a process of its own, over folders that other programs write too, must at least start a
process with the client's libraries, list its folders and look at every file's size and time (an
edit written in place changes neither the folder nor the file's name). This script measures those
floors on the same stores our client syncs, with two small C programs compiled here:
- start: an empty main linked against the libraries hm_sync_once names, in its order;
- listing: readdir and fstatat of every entry of the contacts and calendar folders, as the stores do;
and our client's own no-change sync, on the realistic data of bench/sync_comparison.py or on the
foreign-series case of bench/sync_pathological.py (--data), beside the same sync made to read the
calendar folders (the states the last sync kept of them removed before each run). With the realistic data it also measures,
beside the same floor, a sync after 1 % of the phone's records changed (each run changes them again,
to their changed form and back), and the peak memory of the no-change sync beside the program's own
resident size after start (its peak running --help).

The no-change runs start once the first sync's writes are a little over two seconds old, as a user's
next sync would: a store keeps the state a sync read only once it has settled that long.
Each figure is the median processor time (user + system) of --repeat runs, flushed disk before each.
Compare them with vdirsyncer's no-change CPU from bench/sync_comparison.py, run in the same session.

Needs a Release build with the targets hm_sync_once and phone_peer, and a C compiler (cc).

Usage: bench/no_change_floor.py [--build build-release] [--data realistic|foreign-series] [--records 10000]
                               [--repeat 7]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_comparison  # noqa: E402
import sync_pathological  # noqa: E402

SETTLED_SECONDS = 2.5

LISTING_SOURCE = r"""
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
int main(int argc, char **argv)
{
    long files = 0;
    for (int i = 1; i < argc; i++) {
        DIR *folder = opendir(argv[i]);
        if (!folder)
            return 1;
        struct dirent *entry;
        struct stat status;
        while ((entry = readdir(folder)))
            files += fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
        closedir(folder);
    }
    printf("%ld\n", files);
    return 0;
}
"""


def compiled(work, name, source, libraries=()):
    """Compiles source into work/name, linked against the libraries given even if it calls none."""
    path = os.path.join(work, name)
    with open(path + ".c", "w") as file:
        file.write(source)
    subprocess.run(["cc", "-O2", "-o", path, path + ".c", "-Wl,--no-as-needed", *libraries], check=True)
    return path


def needed_libraries(binary):
    """The libraries binary names itself, in its order (the dynamic linker aside): linked in that order,
    they load the same libraries in the same lookup order as binary does."""
    dynamic = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    return ["-l:" + name for name in names if not name.startswith("ld-linux")]


def loaded_count(binary):
    lines = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout.splitlines()
    return sum(1 for line in lines if "=>" in line)


def median_cpu(command, repeat, log):
    """The median processor time of running command repeat times, with the disk flushed before each,
    measured as the client's own syncs are."""
    def flushed_run():
        os.sync()
        return sync_comparison.measure(command, os.environ, log).cpu
    return statistics.median(flushed_run() for _ in range(repeat))


def event_folders(calendars):
    return [os.path.join(calendars, name) for name in sorted(os.listdir(calendars))
            if os.path.isdir(os.path.join(calendars, name))]


def median_runs(runs):
    """The median processor time and the median peak memory of the runs."""
    return statistics.median(run.cpu for run in runs), statistics.median(run.peak_mb for run in runs)


def forget_calendar_states(root):
    """Removes the states of the calendar and the reminder lists that the last sync kept beside their
    identifier graphs ("<profile>_D.idgraph.sentstate", "_T"): the next sync reads those folders, as
    every sync did before a sync could leave an unchanged calendar folder unread."""
    for folder, _, names in os.walk(root):
        for name in names:
            if re.search(r"_[DT]\.(m\w+\.)?idgraph\.sentstate$", name):
                os.remove(os.path.join(folder, name))


def calendar_reading_syncs(side, root, repeat):
    """No-change syncs that read the calendar folders, the contacts' left unread as before."""
    runs = []
    for _ in range(repeat):
        forget_calendar_states(root)
        runs.append(sync_comparison.flushed_sync(side))
    return runs


def median_written(runs):
    """The median megabytes the runs wrote to the disk."""
    return statistics.median(run.written_mb for run in runs)


def changed_syncs(side, repeat):
    """Syncs each after 1 % of the phone's records changed, to their changed form and back in turn."""
    runs = []
    for index in range(repeat):
        side.change_one_percent(revision=1 - index % 2)
        runs.append(sync_comparison.flushed_sync(side))
    return runs


def print_table(title, floors, ours):
    floor = sum(floors.values())
    print("\n| %s | CPU | against the floor |" % title)
    print("|---|---|---|")
    for name, cpu in floors.items():
        print("| %s | %.3f s | |" % (name, cpu))
    print("| the floor: both | %.3f s | 1.00 |" % floor)
    for name, cpu in ours.items():
        print("| %s | %.3f s | %.2f |" % (name, cpu, cpu / floor if floor > 0 else float("nan")))


def settle_after_first_sync():
    """Waits until the first sync's writes are older than the two seconds a folder's state must be
    settled for our client to keep it (a change within the tick of a coarse file clock may leave a
    file's status as it was): a user's next sync comes minutes later, not within the second."""
    os.sync()
    time.sleep(SETTLED_SECONDS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-release", help="the Release build folder")
    parser.add_argument("--data", choices=["realistic", "foreign-series"], default="realistic",
                        help="the realistic contacts and events, or only series written by other programs")
    parser.add_argument("--records", type=int, default=10000, help="contacts and events each, or series")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each measure; the figure is their median")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="hm-no-change-floor-", dir="/var/tmp")
    items = (sync_comparison.Items.realistic(args.records) if args.data == "realistic"
             else sync_pathological.CASES[args.data][1](args.records))
    side = sync_comparison.ShapedOurSide(build, root, items)
    ours = {}
    try:
        start = compiled(root, "start", "int main(void) { return 0; }\n", needed_libraries(side.client))
        listing = compiled(root, "listing", LISTING_SOURCE)
        side.prepare()
        side.sync()
        settle_after_first_sync()
        folders = [side.contacts_folder] + event_folders(side.calendars_folder)
        no_change_runs = [sync_comparison.flushed_sync(side) for _ in range(args.repeat)]
        no_change_cpu, no_change_peak = median_runs(no_change_runs)
        ours["our client's no-change sync"] = no_change_cpu
        ours["our client's no-change sync, calendar folders read"] = median_runs(
            calendar_reading_syncs(side, root, args.repeat))[0]
        if args.data == "realistic":
            ours["our client's sync after 1 % changed"] = median_runs(changed_syncs(side, args.repeat))[0]
        floors = {"start with the client's %d libraries" % loaded_count(side.client): median_cpu([start], args.repeat, side.log),
                  "list and stat every file of the folders": median_cpu([listing] + folders, args.repeat, side.log)}
        started_peak = median_runs([sync_comparison.measure([side.client, "--help"], side.env, side.log)
                                    for _ in range(args.repeat)])[1]
    finally:
        side.stop()
        shutil.rmtree(root, ignore_errors=True)
    print_table("%s, %d, no-change and 1 %% changed" % (args.data, args.records), floors, ours)
    print("\n| peak memory | MB | against the program after start |")
    print("|---|---|---|")
    print("| the program after start (--help) | %.1f | 1.00 |" % started_peak)
    print("| our client's no-change sync | %.1f | %.2f |" % (no_change_peak, no_change_peak / started_peak))
    print("\nwritten by our client's no-change sync: %.2f MB" % median_written(no_change_runs))


if __name__ == "__main__":
    main()
