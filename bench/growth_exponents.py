#!/usr/bin/env python3
"""How our syncs' costs grow with the records, each figure beside the floor of the same work.

For each case and each size, in one run: our first sync and two syncs with no change after it (processor
time, bytes written, peak memory; the first of them reads what the first sync wrote), and beside them the floors measured on the same stores in the same
round: for the first sync, bench/first_sync_floor creating the files that sync created and reading the
files it read ("durable": renamed into place, one disk sync at the end); for the no-change sync, starting
a process with the client's libraries plus listing and looking at every file of its folders
(bench/no_change_floor.py); for the peak, the program's own peak after start (--help).
Then the exponent b of value = a * n^b fitted by least squares on logarithms over every run of every
size, for ours and for the floor, and the end-to-end ratio (largest size against smallest) of each.
The peak is also fitted less the program's peak after start: what the records add.

The sizes run interleaved (smallest, largest, next smallest, next largest, ...) and, with --repeat N,
N times with the order reversed every other time, so that a drift of the machine's load during the run
does not pass for growth. The load averages are printed beside each run.

The cases (--cases):
- phone-to-desktop, desktop-to-phone: N contacts and N events shaped like real stores
  (bench/realistic_data.py), all on one side; --sizes are record counts per conduit;
- the cases of bench/sync_pathological.py (contacts, photos, series-phone, series-desktop,
  foreign-series): --shares of their full size.

Needs a Release build with the targets hm_sync_once and phone_peer, and a C and a C++ compiler.

Usage: bench/growth_exponents.py [--build build-release] [--cases phone-to-desktop,desktop-to-phone]
                                 [--sizes 2000,5000,10000,20000,50000] [--shares 0.1,0.3,1] [--repeat 1]
                                 [--settle 61]
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_sync_floor  # noqa: E402
import no_change_floor  # noqa: E402
import sync_comparison  # noqa: E402
import sync_pathological  # noqa: E402

REALISTIC = ("phone-to-desktop", "desktop-to-phone")
FIGURES = ("cpu", "written_mb", "peak_mb")
# The no-change sync right after the first sync reads the desktop stores the first sync wrote; the one
# after it finds them as the last sync left them, as a user's syncs do from then on.
SYNCS = ("first sync", "no-change sync after the first", "no-change sync")


def interleaved(sizes, repeat):
    """The sizes smallest, largest, next smallest, next largest, ..., repeat times, reversed every other time."""
    ordered = sorted(sizes)
    once = []
    while ordered:
        once.append(ordered.pop(0))
        if ordered:
            once.append(ordered.pop())
    return [size for turn in range(repeat) for size in (once if turn % 2 == 0 else once[::-1])]


def case_items(name, size):
    if name in REALISTIC:
        return first_sync_floor.case_items(name, size)
    return sync_pathological.CASES[name][1](size)


def case_sizes(arguments, name):
    if name in REALISTIC:
        return [int(size) for size in arguments.sizes.split(",")]
    full = sync_pathological.CASES[name][0]
    return sorted({max(1, int(round(full * float(share)))) for share in arguments.shares.split(",")})


class Programs:
    """The floor programs, each built once against the libraries the client names."""

    def __init__(self, root, client):
        self.client = client
        self.writer = first_sync_floor.floor_program(root, client)
        self.start = no_change_floor.compiled(root, "start", "int main(void) { return 0; }\n",
                                              no_change_floor.needed_libraries(client))
        self.listing = no_change_floor.compiled(root, "listing", no_change_floor.LISTING_SOURCE)


def synced_side(build, folder, items):
    """A first sync and two no-change syncs of items by our client in folder: their runs, the side and
    the first sync's manifest of created and read files."""
    os.makedirs(folder)
    side = sync_comparison.ShapedOurSide(build, folder, items)
    try:
        side.prepare()
        before = first_sync_floor.file_states(folder)
        sync_comparison.settle_disk()
        first = side.sync()
        if side.record_counts() != side.expected_counts():
            sys.exit("%s: the first sync left %s records, not %s" % (folder, side.record_counts(),
                                                                     side.expected_counts()))
        files = first_sync_floor.written_files(before, first_sync_floor.file_states(folder))
        reads = first_sync_floor.store_files(side, before)
        no_change_floor.settle_after_first_sync()
        after_first = sync_comparison.flushed_sync(side)
        no_change_floor.settle_after_first_sync()
        no_change = sync_comparison.flushed_sync(side)
    finally:
        side.stop()
    return {"first sync": first, SYNCS[1]: after_first, SYNCS[2]: no_change}, side, (files, reads)


def floors(programs, side, manifest_files, folder):
    """The floors of the same round's syncs: the durable writes of the first sync's files, and the
    start plus the listing of the folders for the no-change sync; the peak after start for both."""
    manifest = folder + ".manifest"
    first_sync_floor.write_manifest(manifest, *manifest_files)
    os.sync()
    writes = sync_comparison.measure([programs.writer, manifest, folder + "-floor", "durable"], os.environ, side.log)
    folders = [side.contacts_folder] + no_change_floor.event_folders(side.calendars_folder)
    os.sync()
    start = sync_comparison.measure([programs.start], os.environ, side.log)
    listing = sync_comparison.measure([programs.listing] + folders, os.environ, side.log)
    started = sync_comparison.measure([side.client, "--help"], side.env, side.log).peak_mb
    no_change = sync_comparison.Run(start.cpu + listing.cpu, started, start.written_mb + listing.written_mb,
                                    start.wall + listing.wall)
    return {"first sync": sync_comparison.Run(writes.cpu, started, writes.written_mb, writes.wall),
            SYNCS[1]: no_change, SYNCS[2]: no_change}


def one_run(arguments, root, programs, name, size, index):
    """Our syncs of the case at size and their floors, printed as one line each with the load.
    programs: the floor programs by client, built on first need."""
    folder = os.path.join(root, "%s-%d-%d" % (name, size, index))
    ours, side, manifest_files = synced_side(arguments.build, folder, case_items(name, size))
    if side.client not in programs:
        programs[side.client] = Programs(root, side.client)
    floor = floors(programs[side.client], side, manifest_files, folder)
    for sync in ours:
        run, low = ours[sync], floor[sync]
        print("| %s | %s | %d | %.3f s | %.3f s | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %s |" % (
            name, sync, size, run.cpu, low.cpu, run.written_mb, low.written_mb, run.peak_mb, low.peak_mb,
            sync_comparison.load_text().split(" ", 2)[2]), flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(folder + "-floor", ignore_errors=True)
    return ours, floor


def exponent_line(points, figure, less=None):
    """The fitted exponent and the end-to-end ratio of figure over points [(size, run)]; less, when
    given, maps a size to what to take off each value first."""
    values = [(size, getattr(run, figure) - (less(size) if less else 0)) for size, run in points]
    if any(value <= 0 for _, value in values):
        return "- (a value of 0)"
    smallest, largest = min(size for size, _ in values), max(size for size, _ in values)

    def mean_at(size):
        at = [value for n, value in values if n == size]
        return sum(at) / len(at)

    growth = mean_at(largest) / mean_at(smallest) if mean_at(smallest) > 0 else float("nan")
    return "%.2f (x%.1f for x%.1f records)" % (sync_comparison.fitted_exponent(values), growth, largest / smallest)


def print_exponents(name, runs):
    """runs: [(size, ours, floor)]. One table line a sync and a figure, ours beside the floor."""
    print("\n| %s | figure | our exponent (end to end) | floor's exponent (end to end) |" % name)
    print("|---|---|---|---|")
    for sync in SYNCS:
        ours = [(size, our[sync]) for size, our, _ in runs]
        floor = [(size, low[sync]) for size, _, low in runs]
        for figure in FIGURES:
            print("| %s | %s | %s | %s |" % (sync, figure, exponent_line(ours, figure), exponent_line(floor, figure)))
        started = {size: low[sync].peak_mb for size, _, low in runs}
        print("| %s | peak less the program after start | %s | |" % (
            sync, exponent_line(ours, "peak_mb", lambda size: started[size])))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-release", help="the Release build folder")
    parser.add_argument("--cases", default=",".join(REALISTIC),
                        help="comma-separated, of: %s" % ", ".join(REALISTIC + tuple(sync_pathological.CASES)))
    parser.add_argument("--sizes", default="2000,5000,10000,20000,50000", help="records per conduit, realistic cases")
    parser.add_argument("--shares", default="0.1,0.3,1", help="shares of the full size, pathological cases")
    parser.add_argument("--repeat", type=int, default=1, help="passes over the sizes, every other one reversed")
    parser.add_argument("--settle", type=int, default=None, help="seconds on a flushed disk before each first sync")
    arguments = parser.parse_args()
    arguments.build = os.path.abspath(arguments.build)
    arguments.cases = first_sync_floor.checked_cases(parser, arguments.cases, REALISTIC + tuple(sync_pathological.CASES))
    if arguments.settle is not None:
        sync_comparison.SETTLE_SECONDS = arguments.settle
    return arguments


def main():
    arguments = parse_arguments()
    header = ("\n| case | sync | records | our CPU | floor CPU | we wrote | floor wrote | our peak | peak after start "
              "| load |\n|---|---|---|---|---|---|---|---|---|---|")
    with sync_comparison.work_folder("hm-growth-", keep=False) as root:
        programs = {}
        for name in arguments.cases:
            print(header, flush=True)
            runs = []
            for index, size in enumerate(interleaved(case_sizes(arguments, name), arguments.repeat)):
                ours, floor = one_run(arguments, root, programs, name, size, index)
                runs.append((size, ours, floor))
            print_exponents(name, runs)


if __name__ == "__main__":
    main()
