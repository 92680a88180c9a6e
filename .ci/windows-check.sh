#!/usr/bin/env bash
# midi0.exe: cross-built with mingw-w64 into its release archive
# (packaging/windows/build.sh), unpacked and run under Wine against
# build/midi0 (tests/windows_test.py, also ctest's windows_exe when
# MIDI0_WINDOWS_EXE is set). Installs mingw-w64 and wine64 when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || missing+=(wine wine64)
command -v zip >/dev/null || missing+=(zip)
install_missing "${missing[@]}"
[ -x build/midi0 ] || fail "build/midi0 is missing: build the native program first"

rm -rf build-windows-package
step "building the Windows archive"
bash packaging/windows/build.sh build-windows-package
archive=(build-windows-package/midi0-*-windows-x86_64.zip)
[ -f "${archive[0]}" ] || fail "packaging/windows/build.sh wrote no archive"
step "testing ${archive[0]} under Wine"
python3 tests/windows_test.py build/midi0 "${archive[0]}"
