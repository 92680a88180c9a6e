#!/usr/bin/env bash
# Library check: the installed library as another program meets it.
# - `cmake --install` into a scratch prefix: libmidi0.so.1 exports only the
#   API; the example programs in examples/library are built against the
#   prefix with find_package (C and C++), with pkg-config (shared) and with
#   pkg-config --static (a static C program); midi0.h compiles as strict C99.
# - the Debian packages midi0, libmidi0-1 and libmidi0-dev, installed into a
#   scratch dpkg root, and the C example built against them with CMake and
#   pkg-config.
# Every build of the example converts an example file plainly, with --max and
# with a settings file, and must give the command line's bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh


missing=()
command -v pkg-config >/dev/null || missing+=(pkgconf)
command -v cc >/dev/null || missing+=(gcc)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v readelf >/dev/null || missing+=(binutils)
install_missing "${missing[@]}"

version=$(sed -n 's/^project(midi0 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project() of CMakeLists.txt"
major=${version%%.*}
arch=$(dpkg --print-architecture)
example=$repo/examples/freedoom__freedoom2_D_ADRIAN.mid
failing=$repo/examples/npm-midifile__MIDIBadTrackLength.mid

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'speed = 1.5\nvolume=0.5\nchannelVolume9 = 0.25\n' > "$scratch/settings.txt"

build=build-library
rm -rf "$build"
# Configured as the packages are built (README, "As Debian packages").
cmake -S . -B "$build" -DMIDI0_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DMIDI0_HARDENING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# Debian's multiarch library directory, lib/<triplet>.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
midi0=$repo/$build/midi0

# compare NAME CONVERT [ENV...]: CONVERT gives midi0's bytes with each
# adjustment, and midi0's message (without date and time) on a damaged file.
compare() {
  local name=$1 convert=$2 out=$scratch/out
  local -a args
  for adjustment in plain max settings; do
    case $adjustment in
      plain) args=() ;;
      max) args=(--max) ;;
      settings) args=(--metadata "$scratch/settings.txt") ;;
    esac
    "$convert" "$example" "$out.lib.mid" "${args[@]}" || fail "$name exited $? ($adjustment)"
    "$midi0" "$example" "$out.cli.mid" "${args[@]}" >/dev/null || fail "midi0 failed ($adjustment)"
    cmp -s "$out.lib.mid" "$out.cli.mid" || fail "$name's bytes differ from the command line's ($adjustment)"
  done
  local message log
  message=$("$convert" "$failing" "$out.lib.mid" 2>&1) && fail "$name converted $failing"
  log=$("$midi0" "$failing" "$out.cli.mid" 2>&1) && fail "midi0 converted $failing"
  [ "${log:20}" = "$message" ] || fail "$name printed \"$message\", midi0 logged \"$log\""
  step "  $name: the command line's bytes and message"
}

# needs BINARY LIBRARY: whether BINARY loads LIBRARY (its NEEDED entries).
needs() { readelf -d "$1" | grep -q "(NEEDED).*\[$2\]"; }

step "cmake --install into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
so=$prefix/$libdir/libmidi0.so.$major
[ -L "$so" ] && [ -f "$prefix/$libdir/libmidi0.so.$version" ] && [ -L "$prefix/$libdir/libmidi0.so" ] ||
  fail "libmidi0.so, libmidi0.so.$major and libmidi0.so.$version are not all installed"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libmidi0.so.$major" ] || fail "SONAME is \"$soname\""
# Exported: the four C functions and the functions of namespace midi0, nothing else.
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | c++filt)
others=$(grep -v -e '^midi0_' -e '^midi0::' <<<"$exported" || true)
[ -z "$others" ] || fail "libmidi0.so exports more than the API: $others"
for symbol in midi0_convert midi0_convert_keep midi0_free midi0_version; do
  grep -qx "$symbol" <<<"$exported" || fail "libmidi0.so does not export $symbol"
done
for function in "midi0::convert(" "midi0::version()" "midi0::read(" "midi0::adjust(" "midi0::write("; do
  grep -qF "$function" <<<"$exported" || fail "libmidi0.so does not export $function"
done

step "the C99 check of midi0.h"
printf '#include <midi0.h>\nint main(void) { return midi0_version()[0] == 0; }\n' > "$scratch/c99.c"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -c "$scratch/c99.c" -o "$scratch/c99.o" ||
  fail "midi0.h does not compile as C99"

step "find_package(midi0) against the prefix"
cmake -S examples/library -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
needs "$scratch/cmake-build/convert" "libmidi0.so.$major" || fail "midi0::midi0 is not the shared library"
compare "convert (find_package)" "$scratch/cmake-build/convert"
compare "convert++ (find_package)" "$scratch/cmake-build/convert++"

step "pkg-config against the prefix"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion midi0)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion midi0)"
# shellcheck disable=SC2046 # the flags are words
cc -o "$scratch/convert-pc" examples/library/convert.c $(pkg-config --cflags --libs midi0) \
  -Wl,-rpath,"$prefix/$libdir"
needs "$scratch/convert-pc" "libmidi0.so.$major" || fail "pkg-config --libs does not link the shared library"
compare "convert (pkg-config)" "$scratch/convert-pc"
# shellcheck disable=SC2046
cc -static -o "$scratch/convert-static" examples/library/convert.c $(pkg-config --static --cflags --libs midi0) ||
  fail "pkg-config --static does not name what libmidi0.a needs"
! readelf -d "$scratch/convert-static" | grep -q NEEDED || fail "the static program loads shared libraries"
compare "convert (pkg-config --static)" "$scratch/convert-static"
unset PKG_CONFIG_PATH

step "the Debian packages in a scratch dpkg root"
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
lib=libmidi0-$major
debs=()
for package in midi0 "$lib" libmidi0-dev; do
  debs+=("$build/${package}_${version}_${arch}.deb")
  [ -f "${debs[-1]}" ] || fail "cpack made: $(ls "$build"/*.deb 2>/dev/null)"
done
# .ci/package-check.sh checks each package's fields and files.

root=$scratch/root
# The scratch root records this host's packages that ours depend on (the
# library package itself is installed from its .deb).
# shellcheck disable=SC2046 # one word per package name
scratch_dpkg_root "$root" $(for deb in "${debs[@]}"; do dpkg-deb --field "$deb" Depends; echo ,; done |
  tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g' | grep -v "^$lib\$" | sort -u)
# libmidi0-1 activates the ldconfig trigger, which nothing in the scratch root
# is interested in; the packages have no maintainer scripts to run.
dpkg --root="$root" --install "${debs[@]}" >/dev/null
for package in midi0 "$lib" libmidi0-dev; do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" --show --showformat='${Status} ${Version}' "$package")" = \
    "install ok installed $version" ] || fail "dpkg does not list $package $version as installed"
done
midi0=$root/usr/bin/midi0
# libmidi0-dev cannot be installed without the library package of its version.
dpkg --root="$root" --remove "$lib" >/dev/null 2>&1 && fail "dpkg removed $lib while libmidi0-dev needs it"

# The packaged files name /usr; CMake finds the package relative to where it
# is, pkg-config through its sysroot.
cmake -S examples/library -B "$scratch/deb-cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/deb-cmake-build" >/dev/null
(export LD_LIBRARY_PATH=$root/usr/$libdir; compare "convert (find_package, packages)" "$scratch/deb-cmake-build/convert")
# shellcheck disable=SC2046
cc -o "$scratch/convert-deb-pc" examples/library/convert.c \
  $(PKG_CONFIG_LIBDIR=$root/usr/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs midi0)
(export LD_LIBRARY_PATH=$root/usr/$libdir; compare "convert (pkg-config, packages)" "$scratch/convert-deb-pc")

dpkg --root="$root" --remove libmidi0-dev "$lib" midi0 >/dev/null
leftovers=$(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print | sort | tr '\n' ' ')
[ -z "$leftovers" ] || fail "dpkg --remove left: $leftovers"

step "ok"
