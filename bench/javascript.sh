#!/usr/bin/env bash
# Files per second on the examples that midi0 and mido both convert: the npm package's module (one
# Node.js process converting them all, ROUNDS times over) and its midi0
# command (one process a file) against the native command line and against
# mido (bench/mido_convert.py), both one process a file. Prints a Markdown
# table of hyperfine's mean times.
#
# Usage: bench/javascript.sh [BUILD_DIR [WEB_DIR]]   (default: build, build-web;
#        the native midi0 and web/build.sh's output with midi0-VERSION.tgz)
# Environment: ROUNDS=N  the module's rounds over the examples (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
web=$(realpath "${2:-build-web}")
rounds=${ROUNDS:-100}

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
/usr/bin/python3 -c 'import mido' 2>/dev/null || missing+=(python3-mido)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

version="$(sed -n 's/^project(midi0 VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package as a user installs it.
echo '{ "name": "bench", "private": true, "type": "module" }' >"$work/package.json"
(cd "$work" && npm install --offline --no-audit --no-fund "$web/midi0-$version.tgz" >/dev/null)

# The examples that midi0 and mido both convert, to the same bytes (the damaged
# ones stop at once; mido cannot read a key signature of mode 255).
files=()
for file in examples/*.mid; do
  "$build/midi0" "$file" "$work/out.mid" >/dev/null 2>&1 &&
    /usr/bin/python3 bench/mido_convert.py "$file" "$work/mido.mid" >/dev/null 2>&1 &&
    cmp -s "$work/out.mid" "$work/mido.mid" && files+=("$(realpath "$file")")
done
printf '%s\n' "${files[@]}" >"$work/files.txt"

cat >"$work/module.js" <<'SCRIPT'
import { readFileSync } from "node:fs";
import { load } from "midi0";
const files = readFileSync(process.argv[2], "utf8").trim().split("\n").map((path) => readFileSync(path));
const midi0 = await load();
for (let round = 0; round < Number(process.argv[3]); ++round) for (const file of files) midi0.convert(file);
SCRIPT

each() { # COMMAND...: the command on every file, one process a file
  local command
  printf -v command '%q ' "$@"
  # shellcheck disable=SC2016 # $f is the loop's, in hyperfine's shell
  printf 'while read -r f; do %s"$f" %q >/dev/null; done <%q' "$command" "$work/out.mid" "$work/files.txt"
}
hyperfine --style none --warmup 1 --runs 10 --export-json "$work/times.json" \
  -n native "$(each "$build/midi0")" \
  -n "npm command" "$(each node "$work/node_modules/midi0/bin/midi0.js")" \
  -n "npm module" "node $work/module.js $work/files.txt $rounds" \
  -n mido "$(each /usr/bin/python3 bench/mido_convert.py)" >/dev/null

/usr/bin/python3 - "$work/times.json" "${#files[@]}" "$rounds" <<'SCRIPT'
import json, sys
times = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
count, rounds = int(sys.argv[2]), int(sys.argv[3])
print(f"| {count} examples | mean s | files/s | × mido | ÷ native |\n|---|--:|--:|--:|--:|")
per_second = {name: count * (rounds if name == "npm module" else 1) / mean for name, mean in times.items()}
for name, rate in per_second.items():
    print(f"| {name} | {times[name]:.3f} | {rate:.0f} | {rate / per_second['mido']:.1f} | {per_second['native'] / rate:.1f} |")
SCRIPT
