#!/usr/bin/env bash
# The refusal of a merged track longer than a track chunk can hold, for real:
# generates two tracks taking turns (3.36 GB, 560 million events each) whose
# merged track is 4.48 GB, past the 4294967295 bytes a chunk's length can
# say, converts it over an existing output, and checks that midi0 refuses it
# (its message, exit status 1), that the output keeps its bytes and that no
# temporary file is left. Prints the time of the run and its message. Needs
# about 8 GB free beside the files (the input, and the temporary output
# until the refusal) and about 8 GB of memory. Not part of ctest.
#
# Usage: bench/huge-track.sh [BUILD_DIR [WORK_DIR]]
#   (defaults: build-bench, and a new folder under /tmp; the generated
#   files are deleted at the end, however the script ends)
# Environment: EVENTS=N  events per track (default 560000000).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
events=${EVENTS:-560000000}
work=${2:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/midi0-huge-track-XXXXXX)
  made=$work
else
  mkdir -p "$work"
  made=
fi
cleanup() {
  rm -f "$work/taking-turns.mid" "$work/out.mid" "$work"/.out.mid.midi0-*
  [ -z "$made" ] || rmdir "$made" 2>/dev/null || true
}
trap cleanup EXIT

need=$(( events * 2 * 3 * 24 / 10 / 1024 ))   # KiB: the input and a temporary output past 4 GiB
free=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if (( free < need )); then
  echo "$work: $((free / 1048576)) GiB free, about $((need / 1048576)) GiB needed" >&2
  exit 1
fi

cmake -S . -B "$build" -DMIDI0_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target midi0 midi0_generate >/dev/null

echo "generating $work/taking-turns.mid ($events events a track)"
"$build/bench/midi0_generate" "$work" --taking-turns "$events"
track=$(( events * 2 * 4 + 4 ))   # every event with its status byte again, and the end of track
old='old bytes'
printf '%s' "$old" > "$work/out.mid"

start=$(date +%s%N)
status=0
"$build/midi0" "$work/taking-turns.mid" "$work/out.mid" >"$work/stdout" 2>"$work/stderr" || status=$?
end=$(date +%s%N)
message=$(cut -d' ' -f3- "$work/stderr")
rm -f "$work/stdout" "$work/stderr"
tenths=$(( (end - start) / 100000000 ))
printf 'exit status %d after %d.%d s: %s\n' "$status" $((tenths / 10)) $((tenths % 10)) "$message"

failed=0
expected="write $work/out.mid: the merged track is $track bytes, more than the 4294967295 a track chunk can hold"
if (( status != 1 )); then echo "FAIL: exit status $status, not 1"; failed=1; fi
if [ "$message" != "$expected" ]; then echo "FAIL: the message is not: $expected"; failed=1; fi
if ! printf '%s' "$old" | cmp -s - "$work/out.mid"; then echo "FAIL: out.mid changed"; failed=1; fi
if compgen -G "$work/.out.mid.midi0-*" >/dev/null; then echo "FAIL: a temporary file is left"; failed=1; fi
(( failed == 0 )) && echo "ok: refused, out.mid as it was, no temporary file left"
exit "$failed"
