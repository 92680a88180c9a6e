#!/usr/bin/env bash
# The README's quick start on a machine without GoogleTest (hidden from CMake
# with CMAKE_DISABLE_FIND_PACKAGE_GTest): its first command builds midi0 and
# converts the example, with CMake's one line on what to install; its second
# fails, with the test that says what to install, rather than pass with no
# tests. Both run as printed, in a copy of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh

# The commands of the quick start's one shell block.
commands=$(sed -n '/^## Quick start/,/^## [^Q]/p' README.md | sed -n '/^```sh$/,/^```$/p' | grep -v '^```')
[ "$(wc -l <<<"$commands")" -eq 2 ] || fail "the quick start is not two commands: $commands"
configure='cmake -S . -B build'
hidden="$configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
first=$(sed -n 1p <<<"$commands")
second=$(sed -n 2p <<<"$commands")
for command in "$first" "$second"; do
  [[ $command == "$configure "* ]] || fail "a quick-start command does not start with \"$configure\": $command"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tar --exclude='./build*' --exclude=./web/node_modules --exclude=./.git -cf - . | tar -xf - -C "$scratch"
cd "$scratch"

step "the first command, without GoogleTest"
sh -c "$hidden${first#"$configure"}" > first.log 2>&1 || fail "the first command failed: $(tail -n 20 first.log)"
grep -q "GoogleTest not found.*apt-get install libgtest-dev" first.log ||
  fail "CMake does not say that the tests are not built and what to install"
[ "$(od -An -tx1 -j8 -N4 bwv-846-format0.mid | tr -d ' \n')" = 00000001 ] ||
  fail "the first command did not write a format-0 file"

step "the second command, without GoogleTest, fails"
sh -c "$hidden${second#"$configure"}" > second.log 2>&1 && fail "the second command passed without the tests"
grep -q "googletest_missing" second.log && grep -q "apt-get install libgtest-dev" second.log ||
  fail "the failing run does not say what to install: $(tail -n 20 second.log)"

step "ok"
