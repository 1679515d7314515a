"""Where a build's time went, from the .ninja_log of each build tree: the steps that wrote their
output since a given time (so an incremental build counts only what it did), summed by kind of
step and by target. Each step's time is its wall time, which with one step per core is about its
processor time. scripts/ci_time.sh prints it after the stage times.

Usage: python3 scripts/ninja_times.py SINCE_EPOCH_SECONDS BUILD_DIR...
"""

import collections
import os
import sys


def steps(build_dir, since_ns):
    """(seconds, output) of each step in the log that wrote its output at or after since_ns."""
    log = os.path.join(build_dir, ".ninja_log")
    if not os.path.exists(log):
        return []
    found = []
    with open(log) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if line.startswith("#") or len(fields) < 4:
                continue
            start, end, mtime, output = fields[:4]
            if int(mtime) >= since_ns:
                found.append(((int(end) - int(start)) / 1000, output))
    return found


def kind(output):
    if output.endswith(".gch") or "cmake_pch" in output:
        return "precompiled headers"
    if output.startswith("bench/"):
        return "benchmarks"
    if "_tests" in output or "_fuzz" in output or "test_support" in output:
        return "test code" if output.endswith(".o") else "test and fuzz links"
    if output.endswith(".o"):
        return "library objects"
    if output.endswith(".a"):
        return "archives"
    return "links and other"


def target(output):
    # CMake's object paths: AREA/CMakeFiles/TARGET.dir/...
    if "/CMakeFiles/" in output or output.startswith("CMakeFiles/"):
        return output.split("CMakeFiles/")[1].split(".dir/")[0]
    return output


def main():
    since_ns = int(float(sys.argv[1]) * 1e9)
    for build_dir in sys.argv[2:]:
        found = steps(build_dir, since_ns)
        if not found:
            continue
        by_kind = collections.Counter()
        by_target = collections.Counter()
        for seconds, output in found:
            by_kind[kind(output)] += seconds
            by_target[target(output)] += seconds
        total = sum(by_kind.values())
        print(f"{os.path.basename(build_dir)}: {len(found)} steps, {total:.0f} s of steps")
        print("  by kind: " + ", ".join(f"{k} {v:.0f}" for k, v in by_kind.most_common()))
        print("  longest targets: " + ", ".join(f"{k} {v:.0f}" for k, v in by_target.most_common(8)))


if __name__ == "__main__":
    main()
