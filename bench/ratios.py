#!/usr/bin/env python3
"""Runs codec_bench and prints lumet's throughput as a ratio to OpenSSL's, same run.

usage: bench/ratios.py BUILD_DIR/bench/codec_bench [repetitions] [extra benchmark args...]
Build first: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMET_BENCH=ON
             && ninja -C build-bench codec_bench
The repetitions run in random order, so each of lumet's is set against OpenSSL's of the same
number; the ratio is given as the median of those, with the lowest and highest in brackets.
"""
import json
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "7"
    args = [binary, "--benchmark_format=json", "--benchmark_repetitions=" + reps,
            "--benchmark_enable_random_interleaving=true"]
    out = subprocess.run(args + sys.argv[3:], check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b["bytes_per_second"])
    rows = []
    for name, rates in runs.items():
        direction, peer, size = name.split("/")
        base = runs.get(f"{direction}/openssl/{size}")
        if peer == "openssl" or not base:
            continue
        ratios = [a / b for a, b in zip(rates, base)]
        rows.append((direction, int(size), statistics.median(rates), statistics.median(base), ratios))
    rows.sort(key=lambda r: (r[0] != "encrypt", r[1]))
    print(f"{'direction':<9} {'size':>6} {'lumet MB/s':>10} {'OpenSSL MB/s':>12} {'ratio (min-max)':>20}")
    for direction, size, rate, base, ratios in rows:
        spread = f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
        print(f"{direction:<9} {size:>6} {rate / 1e6:>10.1f} {base / 1e6:>12.1f} {spread:>20}")


if __name__ == "__main__":
    main()
