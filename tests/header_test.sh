#!/bin/bash
# midi0.hpp under an older C++ stops with one error that names the flag to
# use, and compiles cleanly under C++20.
# Usage: header_test.sh CXX_COMPILER INCLUDE_DIR
set -u
cxx=$1 include=$2
compile() { printf '#include <midi0.hpp>\n' | "$cxx" "$1" -fsyntax-only -x c++ -I"$include" - 2>&1; }

if out=$(compile -std=c++17); then
  echo "midi0.hpp compiled under C++17"; exit 1
fi
printf '%s\n' "$out"
errors=$(printf '%s\n' "$out" | grep -c 'error:')
[ "$errors" = 1 ] || { echo "expected one error, got $errors"; exit 1; }
printf '%s\n' "$out" | grep -q -- '-std=c++20' || { echo "the error does not name -std=c++20"; exit 1; }

out=$(compile -std=c++20) || { printf '%s\n' "$out"; echo "midi0.hpp failed under C++20"; exit 1; }
[ -z "$out" ] || { printf '%s\n' "$out"; exit 1; }
