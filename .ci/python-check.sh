#!/usr/bin/env bash
# Python check: the module as its users install it, offline with Debian's
# Python and packages, into a fresh virtual environment; its tests
# (tests/python) against the command line built in build/ (or MIDI0_BINARY);
# and `pip wheel` makes a wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=SCRIPTDIR/common.sh
. .ci/common.sh


binary=${MIDI0_BINARY:-$repo/build/midi0}
[ -x "$binary" ] || fail "no command line at $binary (build it first, or set MIDI0_BINARY)"

python=/usr/bin/python3
missing=()
for package in python3-venv python3-pip python3-setuptools python3-pybind11 pybind11-dev python3-dev python3-pytest; do
  dpkg-query --show --showformat='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
    missing+=("$package")
done
install_missing "${missing[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step "installing into a fresh virtual environment"
"$python" -m venv --system-site-packages "$scratch/venv"
# The README's command, from the repository's root.
"$scratch/venv/bin/pip" install --no-build-isolation . > "$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "pip install"; }
"$scratch/venv/bin/python" -c 'import midi0' || fail "the installed module does not import"

step "tests against $binary"
# From the scratch folder, so that nothing of the source tree is imported.
(cd "$scratch" && MIDI0_BINARY=$binary "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider \
  --rootdir "$repo/tests/python" "$repo/tests/python")

step "pip wheel"
"$scratch/venv/bin/pip" wheel --no-build-isolation --no-deps --wheel-dir "$scratch/wheels" . > "$scratch/wheel.log" 2>&1 ||
  { cat "$scratch/wheel.log"; fail "pip wheel"; }
wheel=$(find "$scratch/wheels" -name 'midi0-*.whl')
[ -n "$wheel" ] || fail "pip wheel made no wheel"
# The wheel holds the extension, the stub and the typing marker.
"$python" -m zipfile -l "$wheel" > "$scratch/contents"
for member in 'midi0/__init__.py' 'midi0/_midi0\.cpython-.*\.so' 'midi0/_midi0\.pyi' 'midi0/py\.typed'; do
  grep -q "^$member " "$scratch/contents" || fail "the wheel lacks $member"
done
step "passed ($(basename "$wheel"))"
