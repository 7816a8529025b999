#!/usr/bin/env python3
"""The files a first sync leaves in the desktop folders, compared between builds, and its instructions.

Each build runs the same first sync (bench/first_sync_floor.py's cases, realistic data, folder stores)
into fresh stores. The script then compares every file of the contacts and calendar folders the syncs
left, byte for byte once the values each run makes anew are masked: identifiers a run generates
(UUIDs, which also name the files) and the stamps of the moment it wrote (DTSTAMP, CREATED,
LAST-MODIFIED, REV). Each folder's files are compared as a sorted list of their masked texts, so the
generated names do not pair them. The other files of the data folder are compared by their masked
names. With --callgrind each first sync runs under valgrind's callgrind and the script prints the
instructions it ran.

Needs Release builds with the targets hm_sync_once and phone_peer (and valgrind for --callgrind).
Usage: bench/first_sync_files.py --builds /var/tmp/before,build-release [--records 2000]
                                 [--case phone-to-desktop] [--callgrind] [--keep]
"""

import argparse
import glob
import os
import re
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_sync_floor  # noqa: E402
import sync_comparison  # noqa: E402

UUID = re.compile(rb"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")
GENERATED_ID = re.compile(rb"(X-HM-ID=)[0-9A-F]{8}|(?<=/)[0-9a-f]{32}(?=\.index)")
STAMP_LINE = re.compile(rb"^((?:[A-Za-z0-9-]+\.)?(?:DTSTAMP|CREATED|LAST-MODIFIED|REV))([;:][^\r\n]*)", re.M)


def masked(data):
    data = GENERATED_ID.sub(lambda found: (found.group(1) or b"") + b"<id>", UUID.sub(b"<uuid>", data))
    return STAMP_LINE.sub(rb"\1:<stamp>", data)


def callgrind_client(folder, client):
    path = os.path.join(folder, "callgrind-client")
    with open(path, "w") as script:
        script.write('#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=%s/callgrind.%%p "%s" "$@"\n'
                     % (folder, client))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def instructions(folder):
    total = 0
    for path in glob.glob(os.path.join(folder, "callgrind.*")):
        with open(path, errors="replace") as lines:
            for line in lines:
                if line.startswith("totals:") or line.startswith("summary:"):
                    total += int(line.split()[1])
                    break
    return total


def first_sync(arguments, build, folder):
    os.makedirs(folder)
    side = sync_comparison.ShapedOurSide(build, folder, first_sync_floor.case_items(arguments.case, arguments.records))
    try:
        side.prepare()
        if arguments.callgrind:
            side.client = callgrind_client(folder, os.path.realpath(side.client))
        run = side.sync()
        if side.record_counts() != side.expected_counts():
            sys.exit("%s: the first sync left %s records, not %s" % (build, side.record_counts(), side.expected_counts()))
    finally:
        side.stop()
    return run, side


def folder_texts(folder):
    """Masked relative folder -> the sorted masked texts of its regular files. The folders' own
    indexes (hidden files) hold file times and inodes: they are left out."""
    texts = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if name.startswith(".") or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                texts.setdefault(masked(os.path.relpath(top, folder).encode()), []).append(masked(file.read()))
    return {key: sorted(value) for key, value in texts.items()}


def other_names(side):
    home = side.env["HOME"]
    names = set()
    for top, _, files in os.walk(home):
        for name in files:
            names.add(masked(os.path.relpath(os.path.join(top, name), home).encode()))
    return names


def compare_sides(first, second):
    """The differences between the two syncs' folders, as lines for a person."""
    differences = []
    for what in ("contacts_folder", "calendars_folder"):
        left, right = folder_texts(getattr(first, what)), folder_texts(getattr(second, what))
        for key in sorted(set(left) | set(right)):
            a, b = left.get(key, []), right.get(key, [])
            if a != b:
                unequal = sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))
                differences.append("%s/%s: %d of %d files differ" % (what, key, unequal, max(len(a), len(b))))
                sample = next(((x, y) for x, y in zip(a, b) if x != y), None)
                if sample:
                    differences.append("  first:  %r\n  second: %r" % (sample[0][:600], sample[1][:600]))
    if other_names(first) != other_names(second):
        differences.append("data folder names: %s" % sorted(other_names(first) ^ other_names(second)))
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", required=True, help="two Release build folders, comma-separated")
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--case", default="phone-to-desktop", choices=("phone-to-desktop", "desktop-to-phone", "both"))
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--keep", action="store_true")
    arguments = parser.parse_args()
    builds = [os.path.abspath(build) for build in arguments.builds.split(",") if build]
    with sync_comparison.work_folder("hm-first-sync-files-", arguments.keep) as root:
        sides = []
        for index, build in enumerate(builds):
            folder = os.path.join(root, "build%d" % index)
            run, side = first_sync(arguments, build, folder)
            sides.append(side)
            counted = " %.3f G instructions" % (instructions(folder) / 1e9) if arguments.callgrind else ""
            print("%s: CPU %.3f s, peak %.1f MB%s" % (os.path.relpath(build), run.cpu, run.peak_mb, counted))
        differences = [line for side in sides[1:] for line in compare_sides(sides[0], side)]
        print("\n".join(differences) if differences else "the desktop folders are identical but for generated ids and stamps")
        return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
