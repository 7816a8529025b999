#!/usr/bin/env python3
"""What a sync's peak memory is made of: a wrapper for HM_BENCH_WRAP (bench/sync_comparison.py).

The peak that /usr/bin/time reports is one number. This wrapper starts the command it is given, reads
its /proc status every 10 ms and, at each new high of its resident size, keeps that moment's parts:
the heap and other anonymous memory (RssAnon), the pages of the program and its libraries (RssFile)
and, where /proc/<pid>/smaps is readable, the resident size of each mapping grouped by name. When the
command ends it appends one line per run to the file named by HM_PEAK_PARTS (default
/var/tmp/peak-parts.txt) and exits with the command's status. Only the client's syncs are sampled
(hm_sync_once with --port); any other command is run as it is.

Usage: HM_BENCH_WRAP=bench/peak_parts.py bench/first_sync_floor.py --repeat 1 ...
"""

import collections
import os
import subprocess
import sys
import time

SAMPLE_SECONDS = 0.01
TOP_MAPPINGS = 6


def status_of(pid):
    """VmRSS, RssAnon and RssFile in kB, or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except OSError:
        return None
    return {name: int(fields.get(name, "0 kB").split()[0]) for name in ("VmRSS", "RssAnon", "RssFile")}


def mappings_of(pid):
    """Resident kB by mapping name: [heap], [anon], [stack] or the file's base name."""
    parts = collections.Counter()
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as smaps:
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and not line.startswith(tuple("ABCDEFGHIJKLMNOPQRSTUVWXYZ")):
                    name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                elif fields[0] == "Rss:" and name is not None:
                    parts[name] += int(fields[1])
    except OSError:
        return collections.Counter()
    return parts


def sample(process):
    """The parts at the highest resident size seen, and when (seconds from the start)."""
    started = time.monotonic()
    best, best_parts, best_at = None, collections.Counter(), 0.0
    while process.poll() is None:
        status = status_of(process.pid)
        if status and (best is None or status["VmRSS"] > best["VmRSS"]):
            best, best_at = status, time.monotonic() - started
            best_parts = mappings_of(process.pid)
        time.sleep(SAMPLE_SECONDS)
    return best, best_parts, best_at, time.monotonic() - started


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    if not command[0].endswith("hm_sync_once") or "--port" not in command:
        os.execvp(command[0], command)
    process = subprocess.Popen(command)
    best, parts, at, took = sample(process)
    if best:
        top = ", ".join("%s %.1f" % (name, kb / 1024.0) for name, kb in parts.most_common(TOP_MAPPINGS))
        line = "peak %.1f MB at %.2f s of %.2f s: anonymous %.1f MB, files %.1f MB; by mapping (MB): %s\n" % (
            best["VmRSS"] / 1024.0, at, took, best["RssAnon"] / 1024.0, best["RssFile"] / 1024.0, top)
        with open(os.environ.get("HM_PEAK_PARTS", "/var/tmp/peak-parts.txt"), "a") as out:
            out.write(line)
    sys.exit(process.returncode)


if __name__ == "__main__":
    main()
