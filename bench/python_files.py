#!/usr/bin/python3
"""Files per second on the examples: the Python module against mido and the command line.

Converts every example file that all three convert (the damaged ones are left
out), ROUNDS times over, into a scratch folder, and prints files per second:
  midi0   midi0.convert_file in this process
  mido    bench/mido_convert.py's conversion in this process (Debian: python3-mido)
  cli     a run of the native command line per file (process start included)
Needs the module installed (pip install .); run it with that Python.
Usage: python_files.py [--cli PATH] [--rounds R] [--tool midi0|mido|cli ...]
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import midi0

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))


def tools(cli):
    import mido_convert

    def run_cli(source, target):
        subprocess.run([cli, str(source), str(target)], check=True, stdout=subprocess.DEVNULL)
    return {"midi0": midi0.convert_file, "mido": mido_convert.convert, "cli": run_cli}


def convertible(files, every_tool, scratch):
    kept = []
    for path in files:
        try:
            for convert in every_tool.values():
                convert(path, scratch / "probe.mid")
        except Exception:  # each tool fails in its own way on a damaged file
            continue
        kept.append(path)
    return kept


def files_per_second(convert, files, scratch, rounds):
    rates = []
    for _ in range(rounds):
        start = time.perf_counter()
        for path in files:
            convert(path, scratch / path.name)
        rates.append(len(files) / (time.perf_counter() - start))
    return statistics.median(rates)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=str(REPO / "build" / "midi0"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--tool", action="append", choices=["midi0", "mido", "cli"])
    args = parser.parse_args()
    every_tool = tools(args.cli)
    with tempfile.TemporaryDirectory() as folder:
        scratch = Path(folder)
        examples = sorted((REPO / "examples").glob("*.mid"))
        files = convertible(examples, every_tool, scratch)
        size = sum(p.stat().st_size for p in files)
        print(f"{len(files)} example files ({size / 1000:.0f} KB), median of {args.rounds} rounds;"
              f" left out: {', '.join(p.name for p in examples if p not in files)}")
        rates = {}
        for name in args.tool or ["midi0", "mido", "cli"]:
            rates[name] = files_per_second(every_tool[name], files, scratch, args.rounds)
            print(f"  {name:6} {rates[name]:10.0f} files/s")
        if "midi0" in rates:
            for name in sorted(set(rates) - {"midi0"}):
                print(f"  midi0 is {rates['midi0'] / rates[name]:.1f} times as fast as {name}")


if __name__ == "__main__":
    main()
