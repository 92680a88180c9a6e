#!/usr/bin/env bash
# The layer check on a small tree of its own: it passes includes down and
# within a layer, and names exactly an include upward, an include without
# its folder, a file outside the layers and a cycle of three units.
# Usage: layers_test.sh REPOSITORY_ROOT
set -uo pipefail
repo=$(cd "$1" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{base,codec,merge,threads}
unit() { # NAME INCLUDED...: NAME.h including each
  local name=$1 included
  shift
  { echo '#pragma once'; for included in "$@"; do echo "#include \"$included.h\""; done; } >"$tree/$name.h"
  echo "#include \"$name.h\"" >"$tree/$name.cpp"
}
unit base/error
unit codec/midi base/error
unit codec/parse codec/midi base/error
unit merge/merge codec/parse
unit threads/plan merge/merge codec/midi
bash "$repo/tests/layers.sh" "$tree" >/dev/null || { echo "FAIL: a tree of downward includes was refused"; exit 1; }

unit codec/write threads/plan
unit merge/gather parse
touch "$tree/stray.cpp"
unit threads/a threads/b
unit threads/b threads/c
unit threads/c threads/a
expected='stray.cpp: in no layer'"'"'s folder (base codec merge adjust threads lib cli)
codec/write.h includes "threads/plan.h": codec is below threads
merge/gather.h includes "parse.h", which names no layer'"'"'s folder
units that include each other in a cycle: threads/a threads/b threads/c 
layers.sh: 4 fault(s) in '"$tree"
actual=$(bash "$repo/tests/layers.sh" "$tree")
status=$?
[ "$status" -eq 1 ] || { echo "FAIL: the check exited $status, expected 1"; exit 1; }
[ "$actual" = "$expected" ] || { printf 'FAIL: expected\n%s\ngot\n%s\n' "$expected" "$actual"; exit 1; }
echo "layer check: ok"
