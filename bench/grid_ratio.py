#!/usr/bin/env python3
"""Throughput grid of two decode_bench builds, alternating whole runs.

Usage: bench/grid_ratio.py OLD/decode_bench NEW/decode_bench [rounds [filter]]

Runs the BM_Decode grid of each build in turn, `rounds` times (old, new,
old, new, ...), and prints per row the median of the per-round ratios of
CPU time new/old (lower is faster).
"""
import json
import statistics
import subprocess
import sys


def run(binary, filt):
    out = subprocess.run(
        [binary, "--benchmark_filter=" + filt, "--benchmark_min_time=0.1",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["cpu_time"] for b in json.loads(out)["benchmarks"]}


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    filt = sys.argv[4] if len(sys.argv) > 4 else "BM_Decode/"
    ratios = {}
    for r in range(rounds):
        first, second = (old, new) if r % 2 == 0 else (new, old)
        a = run(first, filt)
        b = run(second, filt)
        times_old, times_new = (a, b) if first == old else (b, a)
        for name, t in times_new.items():
            ratios.setdefault(name, []).append(t / times_old[name])
    print("| row | new/old |\n|---|---:|")
    for name, values in ratios.items():
        print(f"| {name} | {statistics.median(values):.2f} |")


if __name__ == "__main__":
    main()
