#!/usr/bin/env python3
"""Runs codec_bench and prints lumet's throughput as a ratio to OpenSSL's, same run.

usage: bench/ratios.py BUILD_DIR/bench/codec_bench [repetitions] [extra benchmark args...]
Build first: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DLUMET_BENCH=ON && ninja -C build-bench codec_bench
Medians over the repetitions are compared, so one noisy run doesn't decide.
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "7"
    args = [binary, "--benchmark_format=json", "--benchmark_repetitions=" + reps,
            "--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true"]
    out = subprocess.run(args + sys.argv[3:], check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    rates = {}
    for b in report["benchmarks"]:
        # With one repetition there are no aggregates, only the runs themselves.
        if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
            rates[b["run_name"]] = b["bytes_per_second"]
    rows = []
    for name, rate in rates.items():
        direction, peer, size = name.split("/")
        if peer == "openssl":
            continue
        base = rates.get(f"{direction}/openssl/{size}")
        if base:
            rows.append((direction, int(size), peer, rate, base))
    rows.sort(key=lambda r: (r[0] != "encrypt", r[1], r[2]))
    print(f"{'direction':<9} {'size':>6} {'peer':<12} {'MB/s':>8} {'OpenSSL MB/s':>12} {'ratio':>6}")
    for direction, size, peer, rate, base in rows:
        print(f"{direction:<9} {size:>6} {peer:<12} {rate / 1e6:>8.1f} {base / 1e6:>12.1f} {rate / base:>6.2f}")


if __name__ == "__main__":
    main()
