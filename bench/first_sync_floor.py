#!/usr/bin/env python3
"""What a first sync cannot cost less than, next to what ours costs, in the same run.

A first sync must at least start a process with the client's libraries, read the desktop stores'
files it sends, and create the files it leaves behind: the desktop stores' files and its own
bookkeeping, each whole. This script runs our client's first sync on the realistic data of
bench/sync_comparison.py over the folder stores, lists every file the sync created or rewrote (its size
and its folder) and the store files it found, and times bench/first_sync_floor reading those and
creating the same files in the same folders, built here against the libraries hm_sync_once names so
that its start is the client's. The floor is measured with five disciplines of writing:
- plain: create and write each file;
- renamed: each file written as a temporary file in its folder and renamed into place;
- unnamed: each file written unnamed in its folder and linked at its name, as our stores write new
  files (the link never replaces a file another program made meanwhile);
- durable: renamed, then one sync of the file system at the end, as our stores keep files whole and
  reach the disk once per save: the fair floor of a sync that promises its files survive a crash;
- flushed: renamed with each file synced before its rename, then one sync (what a writer that syncs
  every file pays; an upper reference, not a floor).
Beside them, in the same round, a second floor: bench/first_sync_read_floor (a target of the first
build) reading every store file the sync read and parsing it with the readers the client uses (libical
for calendar files, our vCard reader for cards), and nothing else. Where that alone costs more than a
multiple of the floor of creating the files, no first sync can come within that multiple.

The cases (--cases): phone-to-desktop (every record on the phone, the desktop folders empty),
desktop-to-phone (every record in the desktop folders, the phone empty) and both (every other record
on each side). Each round makes fresh stores, runs our first sync from a settled disk (see
sync_comparison.settle_disk) and then each floor on a flushed disk into a fresh folder; each figure is
the median of --repeat rounds. It also prints the first sync's peak memory beside the program's own
resident size after start (its peak running --help).

Needs a Release build with the targets hm_sync_once, phone_peer and first_sync_read_floor, and a C++
compiler (c++). With several builds (--builds), each round runs each build's first sync in turn (a
different one first in each round), then the floors of the files the first build's sync created and read.

Usage: bench/first_sync_floor.py [--builds /var/tmp/before,build-release] [--records 10000] [--repeat 3]
                                 [--cases phone-to-desktop,desktop-to-phone] [--settle 61]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_change_floor  # noqa: E402
import realistic_data  # noqa: E402
import sync_comparison  # noqa: E402

DISCIPLINES = ("plain", "renamed", "unnamed", "durable", "flushed")
FAIR_DISCIPLINE = "durable"
READ_FLOOR = "read and parse"
FLOORS = DISCIPLINES + (READ_FLOOR,)
# The phone peer's own store lives beside the client's files; it is the peer's work, not the client's.
PEER_FILES = ("phone.json", "log.txt")


def case_items(name, count):
    contacts, events = realistic_data.make_contacts(count), realistic_data.make_events(count)
    if name == "phone-to-desktop":
        return sync_comparison.Items(server_contacts=contacts, server_events=events)
    if name == "desktop-to-phone":
        return sync_comparison.Items(desktop_contacts=contacts, desktop_events=events)
    return sync_comparison.Items.realistic(count)


def file_states(folder):
    """Every regular file under folder (links not followed): relative path -> (inode, size, mtime)."""
    states = {}
    for top, folders, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if relative.split(os.sep)[0].startswith(PEER_FILES):
                continue
            status = os.lstat(path)
            if os.path.isfile(path) and not os.path.islink(path):
                states[relative] = (status.st_ino, status.st_size, status.st_mtime_ns)
    return states


def written_files(before, after):
    """The files the sync created or rewrote, as (size, relative path)."""
    return [(state[1], path) for path, state in sorted(after.items()) if before.get(path) != state]


def store_prefixes(side):
    """The desktop stores' folders, relative to the side's folder, each ending in a separator."""
    return tuple(os.path.relpath(store, side.folder) + os.sep for store in (side.contacts_folder, side.calendars_folder))


def store_files(side, before):
    """The desktop stores' files before the sync, which a sync sending them reads."""
    prefixes = store_prefixes(side)
    return [os.path.join(side.folder, relative) for relative in sorted(before) if relative.startswith(prefixes)]


def write_manifest(path, files, reads):
    with open(path, "w") as manifest:
        for read in reads:
            manifest.write("read %s\n" % read)
        for size, relative in files:
            manifest.write("%d %s\n" % (size, relative))


def floor_program(root, client):
    """bench/first_sync_floor.cpp built against the libraries the client names, in its order."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_sync_floor.cpp")
    program = os.path.join(root, "first_sync_floor")
    subprocess.run(["c++", "-std=c++20", "-O2", "-o", program, source, "-Wl,--no-as-needed",
                    *no_change_floor.needed_libraries(client)], check=True)
    return program


def read_floor_program(build):
    """bench/first_sync_read_floor of the build: the store files read and parsed with the client's readers."""
    program = os.path.join(build, "bench", "first_sync_read_floor")
    if not os.access(program, os.X_OK):
        sys.exit("%s is missing: build the target first_sync_read_floor first" % program)
    return program


def floor_run(programs, manifest, root, log):
    """The CPU and wall time of each discipline creating the manifest's files in a fresh folder of root
    (kept until the end: removing tens of thousands of files slows the next creations on ext4), and of
    reading and parsing the files the manifest names. programs: the writing floor's and the reading one's."""
    program, read_program = programs
    os.makedirs(root, exist_ok=True)
    runs = {}
    for discipline in DISCIPLINES:
        os.sync()
        runs[discipline] = sync_comparison.measure([program, manifest, os.path.join(root, discipline), discipline],
                                                   os.environ, log)
    runs[READ_FLOOR] = sync_comparison.measure([read_program, manifest], os.environ, log)
    return runs


def first_sync(arguments, build, folder, name):
    """One first sync of the case by the build into fresh stores: its run, the files it created, and
    the program's peak after start."""
    os.makedirs(folder)
    side = sync_comparison.ShapedOurSide(build, folder, case_items(name, arguments.records))
    try:
        side.prepare()
        before = file_states(folder)
        sync_comparison.settle_disk()
        ours = side.sync()
        if side.record_counts() != side.expected_counts():
            sys.exit("%s: the first sync left %s records, not %s" % (name, side.record_counts(), side.expected_counts()))
    finally:
        side.stop()
    started = sync_comparison.measure([side.client, "--help"], side.env, side.log).peak_mb
    return ours, (written_files(before, file_states(folder)), store_files(side, before)), started, side


def one_round(arguments, folder, name, program_for, round_index):
    """Each build's first sync of the case, then the floor of creating the files the first build's
    sync created. The builds take turns at going first: the disk drifts within a round too."""
    count = len(arguments.builds)
    order = [(round_index + turn) % count for turn in range(count)]
    syncs = [None] * count
    for index in order:
        syncs[index] = first_sync(arguments, arguments.builds[index], "%s-build%d" % (folder, index), name)
    _, (files, reads), _, side = syncs[0]
    manifest = folder + ".manifest"
    write_manifest(manifest, files, reads)
    programs = (program_for(side.client), read_floor_program(arguments.builds[0]))
    floors = floor_run(programs, manifest, folder + "-floors", side.log)
    return [(ours, started) for ours, _, started, _ in syncs], floors, (files, reads)


def median_run(runs):
    median = statistics.median
    return sync_comparison.Run(median(run.cpu for run in runs), median(run.peak_mb for run in runs),
                               median(run.written_mb for run in runs), median(run.wall for run in runs))


def measure_case(arguments, root, name, program_for):
    """Each build's first syncs of the case and, after them in the same round, the floor of creating
    their files: the medians of --repeat rounds (the cost of creating files drifts with what the disk
    did lately)."""
    rounds = [one_round(arguments, os.path.join(root, "%s-%d" % (name, index)), name, program_for, index)
              for index in range(arguments.repeat)]
    ours = [(median_run([syncs[index][0] for syncs, _, _ in rounds]),
             statistics.median(syncs[index][1] for syncs, _, _ in rounds)) for index in range(len(arguments.builds))]
    floors = {discipline: (statistics.median(floor[discipline].cpu for _, floor, _ in rounds),
                           statistics.median(floor[discipline].wall for _, floor, _ in rounds))
              for discipline in FLOORS}
    return ours, floors, rounds[0][2]


def print_case(name, records, builds, ours, floors, files_and_reads):
    files, reads = files_and_reads
    fair_cpu, fair_wall = floors[FAIR_DISCIPLINE]
    read_cpu = floors[READ_FLOOR][0]
    print("\n| %s, %d + %d: %d files read, %d files, %.1f MB written | CPU | against the floor | against reading | wall "
          "| against the floor | peak | against the program after start |" % (
              name, records, records, len(reads), len(files), sum(size for size, _ in files) / 1e6))
    print("|---|---|---|---|---|---|---|---|")
    for discipline, (cpu, wall) in floors.items():
        mark = {FAIR_DISCIPLINE: " (the floor)", READ_FLOOR: " (reading the input)"}.get(discipline, "")
        print("| floor: %s%s | %.3f s | %.2f | %.2f | %.3f s | %.2f | | |" % (
            discipline, mark, cpu, cpu / fair_cpu, cpu / read_cpu, wall, wall / fair_wall))
    for build, (run, started) in zip(builds, ours):
        print("| first sync: %s | %.3f s | %.2f | %.2f | %.3f s | %.2f | %.1f MB | %.2f (%.1f MB) |" % (
            os.path.relpath(build), run.cpu, run.cpu / fair_cpu, run.cpu / read_cpu, run.wall, run.wall / fair_wall,
            run.peak_mb, run.peak_mb / started, started))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", default="build-release",
                        help="Release build folders, comma-separated: each round runs each one's first sync")
    parser.add_argument("--records", type=int, default=10000, help="contacts and events each")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds of a first sync and its floors; each figure is the median of the rounds")
    parser.add_argument("--cases", default="phone-to-desktop,desktop-to-phone",
                        help="comma-separated: phone-to-desktop, desktop-to-phone, both")
    parser.add_argument("--settle", type=int, default=None, help="seconds on a flushed disk before each first sync")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    arguments = parser.parse_args()
    arguments.builds = [os.path.abspath(build) for build in arguments.builds.split(",") if build]
    arguments.cases = checked_cases(parser, arguments.cases, ("phone-to-desktop", "desktop-to-phone", "both"))
    return arguments


def checked_cases(parser, text, known):
    """The comma-separated cases of text, each one of known (else the parser's error)."""
    cases = [case for case in text.split(",") if case]
    unknown = set(cases) - set(known)
    if unknown:
        parser.error("unknown cases: %s" % ", ".join(sorted(unknown)))
    return cases


def main():
    arguments = parse_arguments()
    if arguments.settle is not None:
        sync_comparison.SETTLE_SECONDS = arguments.settle
    root = tempfile.mkdtemp(prefix="hm-first-sync-floor-", dir=os.environ.get("HM_BENCH_DIR", "/var/tmp"))
    programs = {}
    try:
        print("realistic records; %s before" % sync_comparison.load_text())
        for name in arguments.cases:
            def program_for(client):
                if client not in programs:
                    programs[client] = floor_program(root, client)
                return programs[client]
            figures = measure_case(arguments, root, name, program_for)
            print_case(name, arguments.records, arguments.builds, *figures)
        print(sync_comparison.load_text())
    finally:
        if arguments.keep:
            print("\nwork folder: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
