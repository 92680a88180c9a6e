#!/usr/bin/env bash
# End to end: the batch recipes of docs/batch.md, run as printed on a small
# tree of real files whose names hold spaces, a quote, a leading dash and each
# extension the recipes take in mixed case, and a damaged one whose name holds
# a backslash; with xargs, a karaoke file whose dropped words draw a warning,
# which the recipes show behind its name.
# Usage: batch_test.sh DIR_OF_MIDI0 REPOSITORY_ROOT [xargs|parallel]
# xargs (the default) runs the two xargs recipes; parallel the two GNU
# parallel recipes with their progress bar, on a pseudo-terminal (skipped,
# exit 77, without parallel or script).
set -euo pipefail
bin_dir=$(cd "$1" && pwd)
repo=$(cd "$2" && pwd)
mode=${3:-xargs}
examples="$repo/examples"
source "$repo/tests/batch_music.sh"
if [ "$mode" = parallel ]; then
  for tool in parallel script; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
fi

# The recipes exactly as docs/batch.md prints them; the test fails when the
# page's text drifts from what is run here.
keep_structure=$(cat <<'EOF'
dst="$PWD/music-format0"
(cd music && find . -type f \( -iname '*.mid' -o -iname '*.midi' -o -iname '*.kar' -o -iname '*.smf' \) -print0 |
  xargs -0 -n 1 -P "$(nproc)" sh -c '
    dst=$1 file=$2
    msg=$(mkdir -p "$dst/${file%/*}" 2>&1 && midi0 "$file" "$dst/$file" 2>&1 >/dev/null); status=$?
    [ -z "$msg" ] || printf "%s\n" "$msg" | while IFS= read -r line; do printf "%s: %s\n" "$file" "$line"; done >&2
    exit $status' sh "$dst")
EOF
)
in_place=$(cat <<'EOF'
find music -type f \( -iname '*.mid' -o -iname '*.midi' -o -iname '*.kar' -o -iname '*.smf' \) -print0 |
  xargs -0 -n 1 -P "$(nproc)" sh -c '
    msg=$(midi0 "$1" "$1" 2>&1 >/dev/null); status=$?
    [ -z "$msg" ] || printf "%s\n" "$msg" | while IFS= read -r line; do printf "%s: %s\n" "$1" "$line"; done >&2
    exit $status' sh
EOF
)
parallel_keep_structure=$(cat <<'EOF'
export dst="$PWD/music-format0"
bar=$(printf '\r\033[K')   # a failure line clears the bar's line and takes it
(cd music && find . -type f \( -iname '*.mid' -o -iname '*.midi' -o -iname '*.kar' -o -iname '*.smf' \) -print0 |
  parallel -0 --bar --tagstring "$bar{}" 'mkdir -p "$dst"/{//} && midi0 {} "$dst"/{} > /dev/null')
EOF
)
parallel_in_place=$(cat <<'EOF'
bar=$(printf '\r\033[K')
find music -type f \( -iname '*.mid' -o -iname '*.midi' -o -iname '*.kar' -o -iname '*.smf' \) -print0 |
  parallel -0 --bar --tagstring "$bar{}" 'midi0 {} {} > /dev/null'
EOF
)
page=$(<"$repo/docs/batch.md")
for recipe in keep_structure in_place parallel_keep_structure parallel_in_place; do
  [[ $page == *"${!recipe}"* ]] || fail "docs/batch.md no longer holds the recipe $recipe"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A karaoke file whose words the conversion drops, with a warning.
if [ "$mode" = xargs ]; then
  sung='karaoke/twinkle "sung".kar'
  source_of["$sung"]=mma__twinkle-kar.kar.mid
fi
make_music "$examples" "$bin_dir" .

# A single-track format-0 file: "MThd", then format 00 00 and track count 00 01.
check_format0() {
  [ -f "$1" ] || fail "missing output: $1"
  [ "$(head -c 4 "$1")" = MThd ] || fail "not a MIDI file: $1"
  local words
  words=$(od -An -tx1 -j8 -N4 "$1" | tr -d ' \n')
  [ "$words" = 00000001 ] || fail "$1: format and track count are $words, not 0000 0001"
}

# check_outputs DIR: every file of the collection converted into DIR, the
# same bytes as a direct conversion, and the file of another kind untouched.
check_outputs() {
  local name
  for name in "${!source_of[@]}"; do
    check_format0 "$1/$name"
    cmp -s "$1/$name" "expected-${name##*/}" || fail "$1/$name differs from a direct conversion"
  done
  [ "$(cat "music/a b/notes.txt")" = "not a MIDI file" ] || fail "a file of another kind was touched"
  cmp -s "music/$other_extension" "$examples/${source_of_other_extension}" ||
    fail "music/$other_extension, of another extension, was converted"
  if [ "$1" != music ]; then
    local outputs
    outputs=$(find "$1" -type f | wc -l)
    [ "$outputs" -eq "${#source_of[@]}" ] || fail "$outputs files in $1, expected ${#source_of[@]}"
  fi
}

# Run as a user would, with a POSIX shell and the built midi0 on PATH.
run_recipe() { PATH="$bin_dir:$PATH" sh -c "$1" > stdout.txt 2> stderr.txt; }

bad='music/x/bad \n one.mid'

if [ "$mode" = parallel ]; then
  # On a terminal, as a user watches the bar, with one damaged file: the
  # others are converted, the damaged one is left as it was, and its line (its
  # name, a tab, midi0's log line) clears the bar's line before it, so that it
  # stands on a line of its own. GNU parallel keeps its files in a home of
  # its own here.
  mkdir -p home/.parallel music/x
  : > home/.parallel/will-cite
  cp "$examples/npm-midifile__MIDIBadTrackLength.mid" "$bad"
  # on_terminal RECIPE: runs it on a pseudo-terminal; what it showed is in screen.txt.
  on_terminal() {
    printf '%s\n' "$1" > recipe.sh
    local status=0
    HOME=$PWD/home PATH="$bin_dir:$PATH" script -q -e -c 'sh recipe.sh' screen.txt > /dev/null || status=$?
    [ "$status" -eq 1 ] || fail "GNU parallel exited $status, expected 1 (one failed file): $(cat -v screen.txt)"
  }
  # check_failure_shown NAME: NAME's line is shown once, right after a
  # carriage return and the erase-line code.
  check_failure_shown() {
    local lines line
    lines=$(grep -a -F "$1"$'\t' screen.txt || true)
    [ "$(wc -l <<<"$lines")" -eq 1 ] || fail "the failure is not shown once: $(cat -v screen.txt)"
    line=${lines%$'\r'}
    [[ $line == *$'\r\e[K'"$1"$'\t'* ]] || fail "the failure line does not clear the bar's line: $(cat -v <<<"$line")"
    line=${line##*$'\r\e[K'}
    is_eof_log_line "${line#"$1"$'\t'}" || fail "not midi0's message after the name: $(cat -v <<<"$line")"
  }
  on_terminal "$parallel_keep_structure"
  check_outputs music-format0
  check_failure_shown "./${bad#music/}"
  [ ! -e "music-format0/${bad#music/}" ] || fail "the failed file has an output"
  on_terminal "$parallel_in_place"
  check_outputs music
  check_failure_shown "$bad"
  cmp -s "$bad" "$examples/npm-midifile__MIDIBadTrackLength.mid" || fail "the failed file was changed"
  echo "batch recipes with GNU parallel: ok"
  exit 0
fi

# The lines on stderr about NAME: each its name, ": ", and one of midi0's
# log lines (date, time, message).
line_of() {
  grep -a -F -- "$1: " stderr.txt || true
}

# The warning of the karaoke file, behind its name, and nothing else about it.
check_words_warning() {
  local line
  line=$(line_of "$1")
  [ "$(wc -l <<<"$line")" -eq 1 ] && [ -n "$line" ] || fail "no one warning for $1: $(cat stderr.txt)"
  [[ ${line#"$1: "} =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ warning:\ the\ words\ are\ dropped\  ]] ||
    fail "not midi0's words warning after the name: $line"
}

# Into another folder, keeping the structure: every input gets its output, the
# same bytes as a direct conversion, and nothing is printed but the warning
# of the file whose words are dropped.
run_recipe "$keep_structure" || fail "folder-structure recipe exited $?: $(cat stderr.txt)"
[ "$(wc -l < stderr.txt)" -eq 1 ] || fail "folder-structure recipe wrote more than the warning: $(cat stderr.txt)"
check_words_warning "./$sung"
[ ! -s stdout.txt ] || fail "folder-structure recipe wrote to stdout: $(cat stdout.txt)"
check_outputs music-format0

# One line per failed file: its name, ": ", and midi0's log line (date,
# time, message); besides it, WARNED lines of warnings.
check_failure_line() {
  local expected="$1: " line
  [ "$(wc -l < stderr.txt)" -eq $((1 + ${2:-0})) ] || fail "expected $((1 + ${2:-0})) lines on stderr, got: $(cat stderr.txt)"
  line=$(line_of "$1")
  [ "$(wc -l <<<"$line")" -eq 1 ] && [ -n "$line" ] || fail "failure not named as $expected: $(cat stderr.txt)"
  is_eof_log_line "${line:${#expected}}" ||
    fail "not midi0's message after the name: $line"
}

# In place, with one damaged file among them: the others are converted, the
# damaged one is named on one line with midi0's message and left as it was,
# and xargs reports the failure.
mkdir music/x
cp "$examples/npm-midifile__MIDIBadTrackLength.mid" "$bad"
status=0
run_recipe "$in_place" || status=$?
[ "$status" -eq 123 ] || fail "in-place recipe exited $status, expected 123 from xargs"
check_failure_line "$bad" 1
check_words_warning "music/$sung"
[ ! -s stdout.txt ] || fail "in-place recipe wrote to stdout: $(cat stdout.txt)"
cmp -s "$bad" "$examples/npm-midifile__MIDIBadTrackLength.mid" || fail "the failed file was changed"
check_outputs music

# The folder-structure recipe names its failures the same way.
rm -rf music-format0
status=0
run_recipe "$keep_structure" || status=$?
[ "$status" -eq 123 ] || fail "folder-structure recipe exited $status, expected 123 from xargs"
check_failure_line "./${bad#music/}"
[ ! -e "music-format0/${bad#music/}" ] || fail "the failed file has an output"

echo "batch recipes: ok"
