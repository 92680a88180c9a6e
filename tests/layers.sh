#!/usr/bin/env bash
# The layers of src/ (ARCHITECTURE.md), one folder each, bottom first. A unit
# (NAME.h with NAME.cpp) includes only units of its own layer or of a layer
# below it, each include naming its folder ("codec/parse.h"), and no units
# include each other in a cycle, however long. Prints each fault; exit 1 on any.
#
# Usage: tests/layers.sh SRC_DIR
set -euo pipefail
src="${1:?usage: layers.sh SRC_DIR}"
layers=(base codec merge adjust threads lib cli)

rank() { # LAYER: its place from the bottom, or -1
  local at
  for at in "${!layers[@]}"; do
    [ "${layers[$at]}" = "$1" ] && { echo "$at"; return; }
  done
  echo -1
}

faults=0
fault() { echo "$*"; faults=$((faults + 1)); }
edges="$(mktemp)"
loop="$(mktemp)"
trap 'rm -f "$edges" "$loop"' EXIT

shopt -s nullglob
for file in "$src"/*.h "$src"/*.cpp; do
  fault "${file#"$src"/}: in no layer's folder (${layers[*]})"
done
for file in "$src"/*/*.h "$src"/*/*.cpp; do
  name="${file#"$src"/}"
  layer="${name%%/*}"
  unit="${name%.*}"
  from="$(rank "$layer")"
  if [ "$from" -lt 0 ]; then
    fault "$name: $layer is no layer (${layers[*]})"
    continue
  fi
  echo "$unit $unit" >>"$edges"
  while read -r included; do
    to="$(rank "${included%%/*}")"
    if [[ $included != */* ]] || [ "$to" -lt 0 ]; then
      fault "$name includes \"$included\", which names no layer's folder"
    elif [ "$to" -gt "$from" ]; then
      fault "$name includes \"$included\": $layer is below ${included%%/*}"
    elif [ "${included%.*}" != "$unit" ]; then
      echo "$unit ${included%.*}" >>"$edges"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done

# tsort names the units of a cycle when there is one.
if ! tsort "$edges" >/dev/null 2>"$loop"; then
  fault "units that include each other in a cycle: $(sed -n 's/^tsort: //p' "$loop" | grep -v 'input contains a loop' | tr '\n' ' ')"
fi
[ "$faults" -eq 0 ] || { echo "layers.sh: $faults fault(s) in $src"; exit 1; }
