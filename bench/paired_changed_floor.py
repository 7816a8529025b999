#!/usr/bin/env python3
"""Two builds of our client taking turns on syncs after 1 % changed, beside the floor of the same run.

Each build syncs a copy of its own of the realistic data of bench/sync_comparison.py (the phone's
contacts and events, the desktop's vCard and calendar folders). After one first sync each and the
settling time of bench/no_change_floor.py, the builds take turns, round after round, the first of
each round changing sides: a no-change sync each, then 1 % of the phone's records changed on both
copies (to their changed form and back, in turn) and a sync each. Each copy thus goes through the
same journal growth and the same folds of its identifier graphs at the same rounds. The floor of a
no-change sync is that of bench/no_change_floor.py (a process started with the client's libraries,
and every file of the folders listed and looked at), measured in the same run. A sync after 1 %
changed must do that too, and also read and parse each desktop file it replaces and write the new
one whole and durably: its floor adds, measured in the same run on the desktop files the last
build's sync replaced or created, bench/first_sync_read_floor reading and parsing the
replaced files and bench/first_sync_floor writing files of the new sizes under temporary names,
renamed into place and synced once (each of them less its start, which the floor counts once). Our
own bookkeeping is not in the floor. Each figure is the median CPU (user + system) of the rounds, and
the peak memory of the no-change syncs is given beside that of the program started with --help.

Needs Release builds with the targets hm_sync_once, phone_peer and first_sync_read_floor, and a C++
compiler (c++).

Usage: bench/paired_changed_floor.py --builds BEFORE,AFTER [--records 10000] [--rounds 9]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_sync_floor  # noqa: E402
import no_change_floor as floor  # noqa: E402
import sync_comparison  # noqa: E402


def prepared_sides(builds, root, records):
    sides = []
    for number, build in enumerate(builds):
        side = sync_comparison.ShapedOurSide(os.path.abspath(build), os.path.join(root, "side-%d" % number),
                                             sync_comparison.Items.realistic(records))
        side.prepare()
        side.sync()
        side.stop()
        sides.append(side)
    floor.settle_after_first_sync()
    return sides


def desktop_states(side):
    """The desktop stores' files of the side: relative path -> (inode, size, mtime). Our own
    bookkeeping beside them (hidden files, such as a calendar folder's index) is not theirs."""
    states = first_sync_floor.file_states(side.folder)
    stores = first_sync_floor.store_prefixes(side)
    return {path: state for path, state in states.items()
            if path.startswith(stores) and not os.path.basename(path).startswith(".")}


def replaced_files(side, before):
    """What the last sync did to the side's desktop files: the files it wrote (size, relative path),
    and the files it replaced, which it had to read first (their paths as they stand)."""
    after = desktop_states(side)
    written = first_sync_floor.written_files(before, after)
    read = [os.path.join(side.folder, path) for path in sorted(before) if path in after and before[path] != after[path]]
    return written, read


def rounds_of(sides, rounds):
    """The runs of each side, by kind: no-change and after 1 % changed; and what the last side's
    first sync after 1 % changed did to its desktop files (see replaced_files)."""
    runs = [{"no change": [], "1 % changed": []} for _ in sides]
    replaced = None
    for number in range(rounds):
        order = list(range(len(sides)))
        if number % 2:
            order.reverse()
        # A user's no-change sync comes minutes after the last: the folders it wrote have settled.
        floor.settle_after_first_sync()
        for index in order:
            runs[index]["no change"].append(sync_comparison.flushed_sync(sides[index]))
        for side in sides:
            side.change_one_percent(revision=1 - number % 2)
        for index in order:
            before = desktop_states(sides[index]) if replaced is None and index == len(sides) - 1 else None
            runs[index]["1 % changed"].append(sync_comparison.flushed_sync(sides[index]))
            sides[index].stop()
            if before is not None:
                replaced = replaced_files(sides[index], before)
    return runs, replaced


def replacing_floor(side, root, replaced, repeat, build):
    """The median CPU of reading and parsing the replaced files and of writing the new ones durably,
    each program's start included; and how many files each reads or writes."""
    written, read = replaced
    writes, reads = os.path.join(root, "writes.manifest"), os.path.join(root, "reads.manifest")
    first_sync_floor.write_manifest(writes, written, [])
    first_sync_floor.write_manifest(reads, [], read)
    writer = first_sync_floor.floor_program(root, side.client)
    reader = first_sync_floor.read_floor_program(build)
    # Each run writes into a fresh folder of its own, as first_sync_floor asks.
    write_cpu = statistics.median(
        sync_comparison.measure([writer, writes, os.path.join(root, "written-%d" % number),
                                 first_sync_floor.FAIR_DISCIPLINE], os.environ, side.log).cpu for number in range(repeat))
    read_cpu = floor.median_cpu([reader, reads], repeat, side.log)
    return write_cpu, read_cpu, len(written), len(read)


def floors_of(side, root, repeat, replaced, build):
    """The no-change floor, the 1 % changed floor (and the counts of files it writes and reads), and
    the program's peak after start."""
    start = floor.compiled(root, "start", "int main(void) { return 0; }\n", floor.needed_libraries(side.client))
    listing = floor.compiled(root, "listing", floor.LISTING_SOURCE)
    folders = [side.contacts_folder] + floor.event_folders(side.calendars_folder)
    start_cpu = floor.median_cpu([start], repeat, side.log)
    no_change = start_cpu + floor.median_cpu([listing] + folders, repeat, side.log)
    write_cpu, read_cpu, writes, reads = replacing_floor(side, root, replaced, repeat, build)
    changed = no_change + max(0.0, write_cpu - start_cpu) + max(0.0, read_cpu - start_cpu)
    return (no_change, (changed, writes, reads),
            floor.median_runs([sync_comparison.measure([side.client, "--help"], side.env, side.log)
                               for _ in range(repeat)])[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", required=True, help="two comma-separated Release build folders")
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    builds = args.builds.split(",")
    root = tempfile.mkdtemp(prefix="hm-paired-changed-", dir="/var/tmp")
    try:
        sides = prepared_sides(builds, root, args.records)
        runs, replaced = rounds_of(sides, args.rounds)
        cpu_floor, (changed_floor, writes, reads), started_peak = floors_of(sides[-1], root, args.rounds, replaced,
                                                                            builds[-1])
    finally:
        for side in locals().get("sides", []):
            side.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("\n| %d records, %d rounds | no-change CPU | against the floor | 1 %% changed CPU | against the floor "
          "| no-change peak | against the program after start |" % (args.records, args.rounds))
    print("|---|---|---|---|---|---|---|")
    print("| the floor | %.3f s | 1.00 | %.3f s | 1.00 | %.1f MB | 1.00 |" % (cpu_floor, changed_floor, started_peak))
    for build, kinds in zip(builds, runs):
        no_change = statistics.median(run.cpu for run in kinds["no change"])
        changed = statistics.median(run.cpu for run in kinds["1 % changed"])
        peak = statistics.median(run.peak_mb for run in kinds["no change"])
        print("| %s | %.3f s | %.2f | %.3f s | %.2f | %.1f MB | %.2f |" % (
            build, no_change, no_change / cpu_floor, changed, changed / changed_floor, peak, peak / started_peak))
    print("The 1 %% changed floor: the no-change floor (%.3f s), %d desktop files read and parsed, %d written"
          % (cpu_floor, reads, writes))
    for build, kinds in zip(builds, runs):
        print("%s 1 %% changed, each round: %s" % (build, " ".join("%.3f" % run.cpu for run in kinds["1 % changed"])))


if __name__ == "__main__":
    main()
