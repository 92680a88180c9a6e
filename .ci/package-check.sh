#!/usr/bin/env bash
# Packaging check: `cmake --install` into a temporary prefix, the manual page
# read by groff and man without warnings, and the three Debian packages built
# with CPack (midi0, libmidi0-1, libmidi0-dev): their fields, files and control
# files, lintian without errors or warnings, their copyright and changelog,
# and midi0 installed into a scratch dpkg root and run from there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh


# dpkg-shlibdeps computes the package's dependencies; man and groff read the page.
missing=()
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v man >/dev/null || missing+=(man-db)
command -v groff >/dev/null || missing+=(groff-base)
command -v gzip >/dev/null || missing+=(gzip)
command -v lintian >/dev/null || missing+=(lintian)
install_missing "${missing[@]}"

version=$(sed -n 's/^project(midi0 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project() of CMakeLists.txt"
arch=$(dpkg --print-architecture)
example=examples/npm-midifile__MIDIOkFormat0.mid

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Configured as the packages are built (README, "As Debian packages").
build=build-package
rm -rf "$build"
cmake -S . -B "$build" -DMIDI0_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DMIDI0_HARDENING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# Debian's multiarch library directory, lib/<triplet>, for the prefix /usr.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ "$libdir" = "lib/$(gcc -print-multiarch)" ] || fail "the library directory for /usr is $libdir"

# A converted file is format 0 with one track: bytes 8-11 are 00 00 00 01.
check_format0() {
  [ "$(od -An -tx1 -j8 -N4 "$1" | tr -d ' \n')" = 00000001 ] || fail "$1 is not format 0 with one track"
}

# Runs a midi0 on the example and checks the exit status, the success line and the result.
check_runs() {
  local midi0=$1 out="$scratch/out-$RANDOM.mid" line
  line=$("$midi0" "$example" "$out") || fail "$midi0 exited $? on $example"
  [ "$line" = "Processed file $example and saved it to $out" ] || fail "$midi0 printed: $line"
  check_format0 "$out"
}

# The manual page reads cleanly and carries the version and every section.
check_manual() {
  local page=$1 text
  local warnings
  # groff reads plain roff only; man -l unpacks the packaged .gz itself.
  warnings=$(gzip -dcf "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null) || fail "man -l failed on $page"
  [ -z "$warnings" ] || fail "man -l warns on $page: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS EXAMPLES; do
    grep -qx "$section" <<<"$text" || fail "$page has no section $section"
  done
  grep -q "midi0 $version" <<<"$text" || fail "$page does not show version $version"
  ! grep -q '@' <<<"$text" || fail "$page holds an unconfigured @VARIABLE@"
}

step "cmake --install into a temporary prefix"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
# The program and its page, and the library's files (.ci/library-check.sh builds against them).
library_files="./include/midi0.h ./include/midi0.hpp ./$libdir/cmake/midi0/midi0Config.cmake \
./$libdir/cmake/midi0/midi0ConfigVersion.cmake ./$libdir/cmake/midi0/midi0Targets-release.cmake \
./$libdir/cmake/midi0/midi0Targets.cmake ./$libdir/libmidi0.a ./$libdir/libmidi0.so.$version ./$libdir/pkgconfig/midi0.pc"
[ "$installed" = "./bin/midi0 $library_files ./share/man/man1/midi0.1 " ] || fail "cmake --install gave: $installed"
check_runs "$prefix/bin/midi0"
check_manual "$prefix/share/man/man1/midi0.1"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB >/dev/null)
major=${version%%.*}
lib=libmidi0-$major
for package in midi0 "$lib" libmidi0-dev; do
  [ -f "$build/${package}_${version}_${arch}.deb" ] || fail "no ${package}_${version}_${arch}.deb; found: $(ls "$build"/*.deb 2>/dev/null)"
done
deb=$build/midi0_${version}_${arch}.deb
lib_deb=$build/${lib}_${version}_${arch}.deb
dev_deb=$build/libmidi0-dev_${version}_${arch}.deb
[ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" = 3 ] || fail "cpack made more than three packages: $(ls "$build"/*.deb)"

field() { dpkg-deb --field "$1" "$2"; }
# files DEB: the files and links a package holds, sorted, on one line.
files() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '; }
docs() { echo "./usr/share/doc/$1/changelog.gz ./usr/share/doc/$1/copyright"; }
maintainer=$(sed -n 's/^MIDI0_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
for package_deb in "$deb" "$lib_deb" "$dev_deb"; do
  name=$(field "$package_deb" Package)
  [ "$(field "$package_deb" Version)" = "$version" ] || fail "$name: Version $(field "$package_deb" Version), expected $version"
  [ "$(field "$package_deb" Architecture)" = "$arch" ] || fail "$name: Architecture $(field "$package_deb" Architecture)"
  [ "$(field "$package_deb" Maintainer)" = "$maintainer" ] || fail "$name: Maintainer is not MIDI0_PACKAGE_MAINTAINER"
  for name_of_field in Description Section Priority; do
    [ -n "$(field "$package_deb" "$name_of_field")" ] || fail "$name has no $name_of_field field"
  done
  # Debian packages run ldconfig by a trigger, never from maintainer scripts.
  scripts=$(dpkg-deb --info "$package_deb" | grep -Eo '(pre|post)(inst|rm)' || true)
  [ -z "$scripts" ] || fail "$name has maintainer scripts: $scripts"
done

depends=$(field "$deb" Depends)
# The C++ runtime is linked into the program: only the C library is a dependency.
grep -q "libc6" <<<"$depends" || fail "midi0's Depends lacks libc6: $depends"
if grep -Eq "libstdc\+\+|libgcc|libmidi0" <<<"$depends"; then
  fail "midi0's Depends names a library that is linked in: $depends"
fi
for package in libc6 libstdc++6; do
  grep -q "$package" <<<"$(field "$lib_deb" Depends)" || fail "$lib's Depends lacks $package: $(field "$lib_deb" Depends)"
done
[ "$(field "$dev_deb" Depends)" = "$lib (= $version)" ] || fail "libmidi0-dev's Depends: $(field "$dev_deb" Depends)"

[ "$(files "$deb")" = "./usr/bin/midi0 $(docs midi0) ./usr/share/man/man1/midi0.1.gz " ] ||
  fail "midi0 holds: $(files "$deb")"
[ "$(files "$lib_deb")" = "./usr/$libdir/libmidi0.so.$major ./usr/$libdir/libmidi0.so.$version $(docs "$lib") " ] ||
  fail "$lib holds: $(files "$lib_deb")"
[ "$(files "$dev_deb")" = "./usr/include/midi0.h ./usr/include/midi0.hpp \
./usr/$libdir/cmake/midi0/midi0Config.cmake ./usr/$libdir/cmake/midi0/midi0ConfigVersion.cmake \
./usr/$libdir/cmake/midi0/midi0Targets-release.cmake ./usr/$libdir/cmake/midi0/midi0Targets.cmake \
./usr/$libdir/libmidi0.a ./usr/$libdir/libmidi0.so ./usr/$libdir/pkgconfig/midi0.pc $(docs libmidi0-dev) " ] ||
  fail "libmidi0-dev holds: $(files "$dev_deb")"
# The library package says which package provides libmidi0.so.1 (for the
# dependencies of programs linked against it) and triggers ldconfig.
control=$scratch/control
dpkg-deb --control "$lib_deb" "$control"
[ "$(cat "$control/shlibs")" = "libmidi0 $major $lib (>= $version)" ] || fail "$lib's shlibs: $(cat "$control/shlibs")"
[ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "$lib's triggers: $(cat "$control/triggers")"

step "lintian"
# Its notes (I:) are shown; its remark on running as root is not.
lintian_out=$(lintian --fail-on error,warning "$deb" "$lib_deb" "$dev_deb" 2>"$scratch/lintian-errors") ||
  fail "lintian reports errors or warnings: $lintian_out $(cat "$scratch/lintian-errors")"
[ -z "$lintian_out" ] || echo "$lintian_out"

step "each package's copyright and changelog"
for package_deb in "$deb" "$lib_deb" "$dev_deb"; do
  name=$(field "$package_deb" Package)
  unpacked=$scratch/unpacked-$name
  dpkg-deb --extract "$package_deb" "$unpacked"
  doc=$unpacked/usr/share/doc/$name
  head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name's copyright file is not in the machine-readable format"
  # The licence text in the package is LICENSE's, word for word.
  [ "$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ \.$//; s/^ //')" = \
    "$(sed '1,/^Copyright/d' LICENSE | sed '1{/^$/d}')" ] || fail "$name's copyright file's licence differs from LICENSE"
  gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^midi0 ($version)" ||
    fail "$name's changelog.gz does not start with version $version"
  gzip -dc "$doc/changelog.gz" | grep -qF -- " -- $maintainer  " || fail "$name's changelog is not signed by the maintainer"
done

step "dpkg --root: install midi0 into a scratch root, run, remove"
root="$scratch/root"
# shellcheck disable=SC2046 # one word per package name
scratch_dpkg_root "$root" $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//; s/ //g')
dpkg --root="$root" --install "$deb" >/dev/null
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" --show --showformat='${Status} ${Version}' midi0)" = \
  "install ok installed $version" ] || fail "dpkg does not list midi0 $version as installed"
check_runs "$root/usr/bin/midi0"
gzip -t "$root/usr/share/man/man1/midi0.1.gz" || fail "the packaged manual page is not valid gzip"
check_manual "$root/usr/share/man/man1/midi0.1.gz"
dpkg --root="$root" --remove midi0 >/dev/null
[ ! -e "$root/usr/bin/midi0" ] && [ ! -e "$root/usr/share/man/man1/midi0.1.gz" ] &&
  [ ! -e "$root/usr/share/doc/midi0/copyright" ] || fail "dpkg --remove left files behind"

step "ok: $deb $lib_deb $dev_deb"
