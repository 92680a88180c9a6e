#!/usr/bin/env bash
# Packaging check: `cmake --install` into a temporary prefix, the manual page
# read by groff and man without warnings, and the Debian package built with
# CPack, inspected, checked by lintian (no errors), installed into a scratch
# dpkg root and run from there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
step() { echo "package-check: $*"; }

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

build=build-package
rm -rf "$build"
cmake -S . -B "$build" -DMIDI0_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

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
library_files="./include/midi0.h ./include/midi0.hpp ./lib/cmake/midi0/midi0Config.cmake \
./lib/cmake/midi0/midi0ConfigVersion.cmake ./lib/cmake/midi0/midi0Targets-release.cmake \
./lib/cmake/midi0/midi0Targets.cmake ./lib/libmidi0.a ./lib/libmidi0.so.$version ./lib/pkgconfig/midi0.pc"
[ "$installed" = "./bin/midi0 $library_files ./share/man/man1/midi0.1 " ] || fail "cmake --install gave: $installed"
check_runs "$prefix/bin/midi0"
check_manual "$prefix/share/man/man1/midi0.1"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/midi0_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; found: $(ls "$build"/*.deb 2>/dev/null)"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = midi0 ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for name in Maintainer Description Section Priority; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
depends=$(field Depends)
# The C++ runtime is linked into the program: only the C library is a dependency.
grep -q "libc6" <<<"$depends" || fail "Depends lacks libc6: $depends"
if grep -Eq "libstdc\+\+|libgcc" <<<"$depends"; then
  fail "Depends names the C++ runtime, which is linked in: $depends"
fi

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$contents" = "./usr/bin/midi0 ./usr/share/doc/midi0/changelog.Debian.gz ./usr/share/doc/midi0/copyright ./usr/share/man/man1/midi0.1.gz " ] ||
  fail "package holds: $contents"

step "lintian"
# Errors fail the check; warnings are shown. The one expected: the changelog
# is named changelog.Debian.gz although the package is native (no revision).
lintian_out=$(lintian --fail-on error "$deb" 2>/dev/null) || fail "lintian reports errors: $lintian_out"
[ -z "$lintian_out" ] || echo "$lintian_out"

step "dpkg --root: install into a scratch root, run, remove"
root="$scratch/root"
# shellcheck disable=SC2046 # one word per package name
scratch_dpkg_root "$root" $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//; s/ //g')
dpkg --root="$root" --install "$deb" >/dev/null
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" --show --showformat='${Status} ${Version}' midi0)" = \
  "install ok installed $version" ] || fail "dpkg does not list midi0 $version as installed"
check_runs "$root/usr/bin/midi0"
gzip -t "$root/usr/share/man/man1/midi0.1.gz" || fail "the packaged manual page is not valid gzip"
docs="$root/usr/share/doc/midi0"
head -n 1 "$docs/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
# The licence text in the package is LICENSE's, word for word.
[ "$(sed -n '/^License: Expat$/,$p' "$docs/copyright" | tail -n +2 | sed 's/^ \.$//; s/^ //')" = \
  "$(sed '1,/^Copyright/d' LICENSE | sed '1{/^$/d}')" ] || fail "the copyright file's licence differs from LICENSE"
gzip -dc "$docs/changelog.Debian.gz" | head -n 1 | grep -q "^midi0 ($version)" ||
  fail "changelog.Debian.gz does not start with version $version"
check_manual "$root/usr/share/man/man1/midi0.1.gz"
dpkg --root="$root" --remove midi0 >/dev/null
[ ! -e "$root/usr/bin/midi0" ] && [ ! -e "$root/usr/share/man/man1/midi0.1.gz" ] && [ ! -e "$docs/copyright" ] ||
  fail "dpkg --remove left files behind"

step "ok: $deb"
