#!/usr/bin/env python3
"""Two builds of our client taking turns on syncs after 1 % changed, beside the floor of the same run.

Each build syncs a copy of its own of the realistic data of bench/sync_comparison.py (the phone's
contacts and events, the desktop's vCard and calendar folders). After one first sync each and the
settling time of bench/no_change_floor.py, the builds take turns, round after round, the first of
each round changing sides: a no-change sync each, then 1 % of the phone's records changed on both
copies (to their changed form and back, in turn) and a sync each. Each copy thus goes through the
same journal growth and the same folds of its identifier graphs at the same rounds. The floor is
that of bench/no_change_floor.py (a process started with the client's libraries, and every file of
the folders listed and looked at), measured in the same run; each figure is the median CPU (user +
system) of the rounds, and the peak memory of the no-change syncs is given beside that of the
program started with --help.

Usage: bench/paired_changed_floor.py --builds BEFORE,AFTER [--records 10000] [--rounds 9]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


def rounds_of(sides, rounds):
    """The runs of each side, by kind: no-change and after 1 % changed."""
    runs = [{"no change": [], "1 % changed": []} for _ in sides]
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
            runs[index]["1 % changed"].append(sync_comparison.flushed_sync(sides[index]))
            sides[index].stop()
    return runs


def floors_of(side, root, repeat):
    start = floor.compiled(root, "start", "int main(void) { return 0; }\n", floor.needed_libraries(side.client))
    listing = floor.compiled(root, "listing", floor.LISTING_SOURCE)
    folders = [side.contacts_folder] + floor.event_folders(side.calendars_folder)
    return (floor.median_cpu([start], repeat, side.log) + floor.median_cpu([listing] + folders, repeat, side.log),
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
        runs = rounds_of(sides, args.rounds)
        cpu_floor, started_peak = floors_of(sides[-1], root, args.rounds)
    finally:
        for side in locals().get("sides", []):
            side.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("\n| %d records, %d rounds | no-change CPU | against the floor | 1 %% changed CPU | against the floor "
          "| no-change peak | against the program after start |" % (args.records, args.rounds))
    print("|---|---|---|---|---|---|---|")
    print("| the floor | %.3f s | 1.00 | %.3f s | 1.00 | %.1f MB | 1.00 |" % (cpu_floor, cpu_floor, started_peak))
    for build, kinds in zip(builds, runs):
        no_change = statistics.median(run.cpu for run in kinds["no change"])
        changed = statistics.median(run.cpu for run in kinds["1 % changed"])
        peak = statistics.median(run.peak_mb for run in kinds["no change"])
        print("| %s | %.3f s | %.2f | %.3f s | %.2f | %.1f MB | %.2f |" % (
            build, no_change, no_change / cpu_floor, changed, changed / cpu_floor, peak, peak / started_peak))
    for build, kinds in zip(builds, runs):
        print("%s 1 %% changed, each round: %s" % (build, " ".join("%.3f" % run.cpu for run in kinds["1 % changed"])))


if __name__ == "__main__":
    main()
