#!/usr/bin/python3
"""How much faster the Python module converts with 8 threads than with 1.

Converts the same inputs in a thread pool of 1 and of N threads (default 8),
ROUNDS times each in turn, and prints the median wall time of each and their
ratio. The inputs are 32 generated files of two tracks of notes (1.6 million
events, 2.4 MB each), or with --examples every example file 50 times.
Needs the module installed (pip install .); run it with that Python.
With --only N it converts the inputs once in a pool of N threads and prints
nothing, for timing whole runs from outside (hyperfine, /usr/bin/time).
Usage: python_threads.py [--threads N] [--rounds R] [--examples] [--only N]
"""
import argparse
import statistics
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import midi0

REPO = Path(__file__).resolve().parents[1]


def generated_song(key, notes=400_000):
    def track(note):
        body = bytes([0x00, 0x90, note, 0x40]) + bytes([0x01, note, 0x00, 0x00, note, 0x40]) * notes
        body += bytes([0x01, note, 0x00, 0x00, 0xFF, 0x2F, 0x00])
        return b"MTrk" + len(body).to_bytes(4, "big") + body
    return b"MThd" + bytes([0, 0, 0, 6, 0, 1, 0, 2, 0, 96]) + track(key) + track(key + 4)


def converts(data):
    try:
        return len(midi0.convert(data))
    except midi0.Error:
        return 0


def wall(pool, inputs):
    start = time.perf_counter()
    list(pool.map(converts, inputs))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--examples", action="store_true")
    parser.add_argument("--only", type=int)
    args = parser.parse_args()
    if args.examples:
        inputs = [p.read_bytes() for p in sorted((REPO / "examples").glob("*.mid"))] * 50
        what = f"{len(inputs)} conversions of the examples"
    else:
        inputs = [generated_song(40 + i % 40) for i in range(32)]
        what = f"{len(inputs)} generated files of 1.6 M events"
    if args.only:
        with ThreadPoolExecutor(args.only) as pool:
            wall(pool, inputs)
        return
    times = {1: [], args.threads: []}
    with ThreadPoolExecutor(1) as one, ThreadPoolExecutor(args.threads) as many:
        wall(one, inputs[:2]), wall(many, inputs[:2 * args.threads])  # warm-up
        for _ in range(args.rounds):
            times[1].append(wall(one, inputs))
            times[args.threads].append(wall(many, inputs))
    one_thread, threads = statistics.median(times[1]), statistics.median(times[args.threads])
    print(f"{what}, median of {args.rounds} rounds:")
    print(f"  1 thread:   {one_thread * 1000:8.1f} ms")
    print(f"  {args.threads} threads: {threads * 1000:8.1f} ms")
    print(f"  {one_thread / threads:.2f} times as fast with {args.threads} threads")


if __name__ == "__main__":
    main()
