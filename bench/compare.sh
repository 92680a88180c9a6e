#!/usr/bin/env bash
# Times whole conversions of the generated benchmark inputs: midi0 against cp of
# the same file (the floor: a plain copy) and against the same conversion done
# with Python's mido library (bench/mido_convert.py). midi0 runs each file on
# all the CPUs it is given and pinned to one (taskset -c 0). Prints a Markdown
# table of medians: wall time, ratio to cp, MB/s, nanoseconds per event and
# peak memory (of one further run under /usr/bin/time).
#
# Usage: bench/compare.sh [BUILD_DIR]        (default: build-bench)
# Environment:
#   RUNS=N  rounds, at least 5 (default 5). Each round runs cp and midi0 (and
#           the baseline) in turn, so a drift in the machine's speed touches
#           them alike; mido's rounds come after them.
#   MIDO=0  leave mido out (it takes about four minutes a run on the large file).
#   BASELINE=PATH  also time another midi0 binary (an older build, say) in the
#           same rounds, on all CPUs and on one, as the rows "baseline".
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
runs=${RUNS:-5}
with_mido=${MIDO:-1}
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 5)); then
  echo "RUNS must be a number of at least 5" >&2
  exit 2
fi

# Public tools from Debian's packages; install what is missing.
# shellcheck source=SCRIPTDIR/../.ci/common.sh
. .ci/common.sh
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
if [ "$with_mido" != 0 ] && ! /usr/bin/python3 -c 'import mido' 2>/dev/null; then
  missing+=(python3-mido)
fi
install_missing "${missing[@]}" >/dev/null

cmake -S . -B "$build" -DMIDI0_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target midi0 midi0_generate >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/midi0_generate" "$work/in" >"$work/inputs.txt"

baseline=${BASELINE:-}
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
  echo "BASELINE is not an executable: $baseline" >&2
  exit 2
fi

# Timed in turns; mido, when asked for, in rounds of its own (see below).
# TOOL-1cpu is TOOL pinned to the first CPU.
native=(cp midi0 midi0-1cpu)
[ -n "$baseline" ] && native+=(baseline baseline-1cpu)
all_tools=("${native[@]}" mido)

# Where TOOL writes its conversion of INPUT.
output_for() { # TOOL INPUT
  printf '%s' "$work/out-$1-$(basename "$2")"
}

# One command line, its paths quoted as a shell would read them (so does hyperfine).
command_for() { # TOOL INPUT
  case $1 in
    cp) printf 'cp %q %q' "$2" "$(output_for cp "$2")" ;;
    midi0 | midi0-1cpu) printf '%q %q %q' "$build/midi0" "$2" "$(output_for "$1" "$2")" ;;
    baseline | baseline-1cpu) printf '%q %q %q' "$baseline" "$2" "$(output_for "$1" "$2")" ;;
    mido) printf '/usr/bin/python3 bench/mido_convert.py %q %q' "$2" "$(output_for mido "$2")" ;;
  esac
}

# What a TOOL-1cpu round runs under: the timer itself is pinned, and the runs
# it starts inherit its CPU (a taskset per run would add its own start-up to
# every small file's time).
pin_for() { # TOOL
  case $1 in
    *-1cpu) echo "taskset -c 0" ;;
  esac
}

# A run of a small file takes about a millisecond, so each round times several.
runs_per_round() { # TOOL BYTES
  if [ "$1" = mido ] || (($2 > 10000000)); then
    echo 1
  elif (($2 > 1000000)); then
    echo 5
  else
    echo 20
  fi
}

: >"$work/times.tsv"
: >"$work/memory.tsv"
# time_runs TOOL NAME INPUT BYTES: one round of TOOL, appended to times.tsv.
time_runs() {
  # Each run writes a new file, as a conversion into a fresh folder does: every
  # tool's earlier output of this input is removed first, its dirty pages
  # dropped unwritten, so no run pays for the writeback of another's output.
  # (A sync before each run would do that too, but leaves the processor idle
  # for a moment, and the run after it starts slower: 5 to 8 ms more on every
  # short run here.)
  local outputs=() tool
  for tool in "${all_tools[@]}"; do
    outputs+=("$(printf %q "$(output_for "$tool" "$3")")")
  done
  # shellcheck disable=SC2046 # the pin is words to split, or none
  if ! $(pin_for "$1") hyperfine -N --style none --prepare "rm -f ${outputs[*]}" \
    --runs "$(runs_per_round "$1" "$4")" \
    --export-json "$work/round.json" "$(command_for "$1" "$3")" \
    >/dev/null 2>"$work/hyperfine.log"; then
    cat "$work/hyperfine.log" >&2
    exit 1
  fi
  python3 -c 'import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]:
    print(sys.argv[2], sys.argv[3], t, sep="\t")' "$work/round.json" "$2" "$1" >>"$work/times.tsv"
}

# memory_run TOOL NAME INPUT: peak RSS of one untimed run, which also warms
# the page cache and the program files. What the run logs (a warning about
# the words it drops, say) is left out of the script's own lines.
memory_run() {
  eval "$(pin_for "$1") /usr/bin/time -f %M -o $(printf %q "$work/rss") $(command_for "$1" "$3")" >/dev/null 2>&1
  printf '%s\t%s\t%s\n' "$2" "$1" "$(cat "$work/rss")" >>"$work/memory.tsv"
}

# cp, midi0 and the baseline take turns, round by round, so that a drift in
# the machine's speed touches them alike. mido is timed in rounds of its own
# afterwards: its process of several gigabytes slows whatever runs right after
# it, cp most of all, and would distort every ratio.
while read -r name events bytes; do
  input="$work/in/$name"
  echo "timing $name ($events events, $bytes bytes)" >&2
  for tool in "${native[@]}"; do
    memory_run "$tool" "$name" "$input"
  done
  # midi0's output, kept to compare the others' with: the timed runs remove it.
  cp "$(output_for midi0 "$input")" "$work/expected-$name"
  for tool in "${native[@]}"; do
    if [ "$tool" != cp ] && ! cmp -s "$work/expected-$name" "$(output_for "$tool" "$input")"; then
      echo "warning: midi0 and $tool disagree on $name" >&2
    fi
  done
  for ((round = 1; round <= runs; round++)); do
    for tool in "${native[@]}"; do
      time_runs "$tool" "$name" "$input" "$bytes"
    done
  done
done <"$work/inputs.txt"
if [ "$with_mido" != 0 ]; then
  while read -r name events bytes; do
    input="$work/in/$name"
    echo "timing mido on $name" >&2
    memory_run mido "$name" "$input"
    if ! cmp -s "$work/expected-$name" "$(output_for mido "$input")"; then
      echo "warning: midi0 and mido disagree on $name" >&2
    fi
    for ((round = 1; round <= runs; round++)); do
      time_runs mido "$name" "$input" "$bytes"
    done
  done <"$work/inputs.txt"
fi

python3 - "$work/inputs.txt" "$work/times.tsv" "$work/memory.tsv" <<'EOF'
import statistics, sys
from collections import defaultdict

inputs = [line.split() for line in open(sys.argv[1])]
times, memory = defaultdict(list), {}
for line in open(sys.argv[2]):
    name, tool, seconds = line.split("\t")
    times[name, tool].append(float(seconds))
for line in open(sys.argv[3]):
    name, tool, kilobytes = line.split("\t")
    memory[name, tool] = int(kilobytes) * 1024

print("| input | tool | CPUs | runs | wall (ms) | × cp | MB/s | ns per event | peak RSS (MB) | RSS per input byte |")
print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|")
for name, events, size in inputs:
    events, size = int(events), int(size)
    floor = statistics.median(times[name, "cp"])
    label = f"{name} ({events / 1e6:.2f} M events, {size / 1e6:.2f} MB)"
    for tool in ("cp", "midi0", "midi0-1cpu", "baseline", "baseline-1cpu", "mido"):
        if (name, tool) not in times:
            continue
        wall = statistics.median(times[name, tool])
        rss = memory[name, tool]
        shown, cpus = (tool[:-5], "1") if tool.endswith("-1cpu") else (tool, "all")
        print(f"| {label} | {shown} | {cpus} | {len(times[name, tool])} | {wall * 1e3:.1f} | {wall / floor:.1f} | "
              f"{size / 1e6 / wall:.3g} | {wall / events * 1e9:.1f} | "
              f"{rss / 1e6:.1f} | {rss / size:.2f} |")
        label = ""
EOF
