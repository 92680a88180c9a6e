#!/usr/bin/env bash
# Files per second on the examples: the npm package against mido and the
# native command line. Converts every example file that midi0 and mido both
# convert to the same bytes (the damaged ones are left out; mido cannot read a
# key signature of mode 255), each round all of them, into a scratch folder,
# and prints the median of the rounds' files per second:
#   npm module    read, convert() with the module, write, in one Node.js process
#   npm command   a run of the package's midi0 per file (Node.js's start included)
#   command line  a run of the native command line per file (process start included)
#   mido          bench/mido_convert.py's conversion in one Python process
#
# Usage: bench/javascript.sh [BUILD_DIR [WEB_DIR]]   (default: build, build-web;
#        the native midi0 and web/build.sh's output with midi0-VERSION.tgz)
# Environment: ROUNDS=N  rounds of the module and the command line (default 10;
#        the npm command and mido, which take a second or so a round, run 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
web=$(realpath "${2:-build-web}")
rounds=${ROUNDS:-10}

/usr/bin/python3 -c 'import mido' 2>/dev/null ||
  { apt-get update -qq && apt-get install -y -qq python3-mido >/dev/null; }

version="$(sed -n 's/^project(midi0 VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package as a user installs it.
echo '{ "name": "bench", "private": true, "type": "module" }' >"$work/package.json"
(cd "$work" && npm install --offline --no-audit --no-fund "$web/midi0-$version.tgz" >/dev/null)

files=()
for file in examples/*.mid; do
  "$build/midi0" "$file" "$work/out.mid" >/dev/null 2>&1 &&
    /usr/bin/python3 bench/mido_convert.py "$file" "$work/mido.mid" >/dev/null 2>&1 &&
    cmp -s "$work/out.mid" "$work/mido.mid" && files+=("$(realpath "$file")")
done
printf '%s\n' "${files[@]}" >"$work/files.txt"
mkdir "$work/out"

cat >"$work/bench.js" <<'SCRIPT'
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { load } from "midi0";

const [filesList, out, cli, command, rounds] = process.argv.slice(2);
const files = readFileSync(filesList, "utf8").trim().split("\n");
const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
function filesPerSecond(convert, count) {
  const rates = [];
  for (let round = 0; round < count; ++round) {
    const start = performance.now();
    for (const path of files) convert(path, join(out, basename(path)));
    rates.push(files.length / ((performance.now() - start) / 1000));
  }
  return median(rates);
}
const run = (program, args) => (path, target) => {
  if (spawnSync(program, [...args, path, target], { stdio: "ignore" }).status !== 0) throw new Error(path);
};
const midi0 = await load();
console.log(JSON.stringify({
  "npm module": filesPerSecond((path, target) => writeFileSync(target, midi0.convert(readFileSync(path)).output), Number(rounds)),
  "npm command": filesPerSecond(run(process.execPath, [command]), 3),
  "command line": filesPerSecond(run(cli, []), Number(rounds)),
}));
SCRIPT
node "$work/bench.js" "$work/files.txt" "$work/out" "$build/midi0" "$work/node_modules/midi0/bin/midi0.js" "$rounds" >"$work/node.json"

/usr/bin/python3 - "$work/files.txt" "$work/out" "$work/node.json" "${#files[@]}" <<'SCRIPT'
import json, statistics, sys, time
from pathlib import Path
sys.path.insert(0, "bench")
import mido_convert

files = Path(sys.argv[1]).read_text().split()
out = Path(sys.argv[2])
rates = []
for _ in range(3):
    start = time.perf_counter()
    for path in files:
        mido_convert.convert(path, out / Path(path).name)
    rates.append(len(files) / (time.perf_counter() - start))
rate = json.loads(Path(sys.argv[3]).read_text())
rate["mido"] = statistics.median(rates)
print(f"| on the {sys.argv[4]} examples | files per second | against mido | against the command line |")
print("|---|--:|--:|--:|")
for name, value in rate.items():
    print(f"| {name} | {value:.0f} | {value / rate['mido']:.1f} × | {value / rate['command line']:.2f} × |")
SCRIPT
