#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds from
# the seed corpus. Any finding (crash, sanitizer report, failed check, leak, an
# input slower than 10 s, one allocation above 64 MB) fails the script; the
# input that caused it is kept in the findings directory.
#
#   fuzz/run.sh SECONDS
# Environment: MIDI0_FUZZ_BUILD (build directory, default build-fuzz),
# MIDI0_FUZZ_JOBS (fuzzing processes per target, default: one per CPU, at most 8),
# MIDI0_FUZZ_SANITIZE (default address,undefined).
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIDI0_FUZZ_BUILD:-$root/build-fuzz}
jobs=${MIDI0_FUZZ_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DMIDI0_FUZZ=ON -DMIDI0_TESTS=OFF \
  -DMIDI0_BENCHMARKS=OFF -DMIDI0_FUZZ_SANITIZE="${MIDI0_FUZZ_SANITIZE:-address,undefined}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target pipeline_fuzz metadata_fuzz capi_fuzz >/dev/null

findings=$build/fuzz-findings
mkdir -p "$findings"

# run NAME SEED_DIR... : the first directory collects what the run discovers,
# so later local runs start from there; the seed directories are only read.
run() {
  local name=$1
  shift
  local corpus=$build/fuzz-corpus/$name log=$build/fuzz-$name.log
  mkdir -p "$corpus"
  local status=0
  # Fork mode leaves out inputs that fail while it loads them, so every known
  # input first runs once on its own, where a failure is a finding too.
  "$build/fuzz/$name" -runs=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -artifact_prefix="$findings/$name-" "$corpus" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    "$build/fuzz/$name" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$findings/$name-" \
      -dict="$root/fuzz/${name%_fuzz}.dict" "$corpus" "$@" >>"$log" 2>&1 || status=$?
  fi
  local runs
  # Fork mode reports the executions of all its processes as "#N: cov: ...".
  runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  if [ "$status" -eq 72 ]; then # libFuzzer's exit status when interrupted
    echo "$name: interrupted after ${runs:-?} executions" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$name: FINDING after ${runs:-?} executions (exit $status); input in $findings" >&2
    return 1
  fi
  echo "$name: ${runs:-?} executions in $seconds s, no finding ($(ls "$corpus" | wc -l) inputs in corpus)"
}

run pipeline_fuzz "$root/fuzz/corpus/pipeline" "$root/examples" "$root/tests/data/test-midi-files"
run metadata_fuzz "$root/fuzz/corpus/metadata"
run capi_fuzz "$root/fuzz/corpus/pipeline" "$root/examples" "$root/tests/data/test-midi-files"
