#!/usr/bin/env bash
# End to end: the batch recipes of docs/batch.md (xargs), run as printed on a small
# tree of real files whose names hold spaces, a quote, a leading dash and an
# upper-case extension, and a damaged one whose name holds a backslash.
# Usage: batch_test.sh DIR_OF_MIDI0 REPOSITORY_ROOT
set -euo pipefail
bin_dir=$(cd "$1" && pwd)
repo=$(cd "$2" && pwd)
examples="$repo/examples"
source "$repo/tests/batch_music.sh"

# The two recipes exactly as docs/batch.md prints them; the test fails when
# the page's text drifts from what is run here.
keep_structure=$(cat <<'EOF'
dst="$PWD/music-format0"
(cd music && find . -type f -iname '*.mid' -print0 |
  xargs -0 -n 1 -P "$(nproc)" sh -c '
    dst=$1 file=$2
    msg=$(mkdir -p "$dst/${file%/*}" 2>&1 && midi0 "$file" "$dst/$file" 2>&1 >/dev/null) ||
      { printf "%s: %s\n" "$file" "$msg" >&2; exit 1; }' sh "$dst")
EOF
)
in_place=$(cat <<'EOF'
find music -type f -iname '*.mid' -print0 |
  xargs -0 -n 1 -P "$(nproc)" sh -c '
    msg=$(midi0 "$1" "$1" 2>&1 >/dev/null) || { printf "%s: %s\n" "$1" "$msg" >&2; exit 1; }' sh
EOF
)
page=$(<"$repo/docs/batch.md")
[[ $page == *"$keep_structure"* ]] || fail "docs/batch.md no longer holds the folder-structure recipe"
[[ $page == *"$in_place"* ]] || fail "docs/batch.md no longer holds the in-place recipe"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

make_music "$examples" "$bin_dir" .

# A single-track format-0 file: "MThd", then format 00 00 and track count 00 01.
check_format0() {
  [ -f "$1" ] || fail "missing output: $1"
  [ "$(head -c 4 "$1")" = MThd ] || fail "not a MIDI file: $1"
  local words
  words=$(od -An -tx1 -j8 -N4 "$1" | tr -d ' \n')
  [ "$words" = 00000001 ] || fail "$1: format and track count are $words, not 0000 0001"
}

# Run as a user would, with a POSIX shell and the built midi0 on PATH.
run_recipe() { PATH="$bin_dir:$PATH" sh -c "$1" > stdout.txt 2> stderr.txt; }

# Into another folder, keeping the structure: every input gets its output, the
# same bytes as a direct conversion, and nothing else is written or printed.
run_recipe "$keep_structure" || fail "folder-structure recipe exited $?: $(cat stderr.txt)"
[ ! -s stderr.txt ] || fail "folder-structure recipe wrote to stderr: $(cat stderr.txt)"
[ ! -s stdout.txt ] || fail "folder-structure recipe wrote to stdout: $(cat stdout.txt)"
for name in "${!source_of[@]}"; do
  check_format0 "music-format0/$name"
  cmp -s "music-format0/$name" "expected-${name##*/}" ||
    fail "music-format0/$name differs from a direct conversion"
done
outputs=$(find music-format0 -type f | wc -l)
[ "$outputs" -eq "${#source_of[@]}" ] || fail "$outputs files in music-format0, expected ${#source_of[@]}"

# One line per failed file: its name, ": ", and midi0's log line (date, time, message).
check_failure_line() {
  local expected="$1: " line
  [ "$(wc -l < stderr.txt)" -eq 1 ] || fail "expected one line on stderr, got: $(cat stderr.txt)"
  line=$(cat stderr.txt)
  [ "${line:0:${#expected}}" = "$expected" ] || fail "failure not named as $expected: $line"
  is_eof_log_line "${line:${#expected}}" ||
    fail "not midi0's message after the name: $line"
}

# In place, with one damaged file among them: the others are converted, the
# damaged one is named on one line with midi0's message and left as it was,
# and xargs reports the failure.
mkdir music/x
bad='music/x/bad \n one.mid'
cp "$examples/npm-midifile__MIDIBadTrackLength.mid" "$bad"
status=0
run_recipe "$in_place" || status=$?
[ "$status" -eq 123 ] || fail "in-place recipe exited $status, expected 123 from xargs"
check_failure_line "$bad"
[ ! -s stdout.txt ] || fail "in-place recipe wrote to stdout: $(cat stdout.txt)"
cmp -s "$bad" "$examples/npm-midifile__MIDIBadTrackLength.mid" || fail "the failed file was changed"
for name in "${!source_of[@]}"; do
  check_format0 "music/$name"
  cmp -s "music/$name" "expected-${name##*/}" || fail "music/$name differs from a direct conversion"
done
[ "$(cat "music/a b/notes.txt")" = "not a MIDI file" ] || fail "a file that is not *.mid was touched"

# The folder-structure recipe names its failures the same way.
rm -rf music-format0
status=0
run_recipe "$keep_structure" || status=$?
[ "$status" -eq 123 ] || fail "folder-structure recipe exited $status, expected 123 from xargs"
check_failure_line "./${bad#music/}"
[ ! -e "music-format0/${bad#music/}" ] || fail "the failed file has an output"

echo "batch recipes: ok"
