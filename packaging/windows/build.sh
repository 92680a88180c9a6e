#!/usr/bin/env bash
# Builds midi0.exe for 64-bit Windows with Debian's mingw-w64 (installed with
# apt-get when missing) and writes OUTDIR/midi0-VERSION-windows-x86_64.zip:
# the .exe, LICENSE.txt and README.txt (packaging/windows/README.txt).
#   packaging/windows/build.sh OUTDIR     (default build-windows-package/)
# The build folder is OUTDIR/build; MIDI0_BUILD_JOBS=N builds on N CPUs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(realpath -m "${1:-$root/build-windows-package}")"
# shellcheck source=../../.ci/common.sh
. "$root/.ci/common.sh"

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v cmake >/dev/null || missing+=(cmake)
command -v zip >/dev/null || missing+=(zip)
install_missing "${missing[@]}"

version="$(sed -n 's/^project(midi0 VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "build.sh: no version in CMakeLists.txt" >&2; exit 1; }

build="$out/build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DMIDI0_TESTS=OFF >/dev/null
cmake --build "$build" --target midi0 -j"${MIDI0_BUILD_JOBS:-$(nproc)}"
x86_64-w64-mingw32-strip -o "$out/midi0.exe" "$build/midi0.exe"

# Windows' own line ends in the text files, for Notepad.
staging="$out/staging/midi0-$version-windows-x86_64"
rm -rf "$out/staging"
mkdir -p "$staging"
cp "$out/midi0.exe" "$staging/"
sed 's/$/\r/' "$root/LICENSE" > "$staging/LICENSE.txt"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$root/packaging/windows/README.txt" > "$staging/README.txt"
archive="$out/midi0-$version-windows-x86_64.zip"
rm -f "$archive"
(cd "$out/staging" && TZ=UTC zip -q -X -r "$archive" "midi0-$version-windows-x86_64")
rm -rf "$out/staging"
echo "build.sh: $archive"
