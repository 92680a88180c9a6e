#!/usr/bin/env bash
# The browser page and the npm package from a fresh clone: installs what is
# missing (Debian's emscripten, chromium and TypeScript, the npm packages of
# web/package-lock.json), builds the command line, the page and the package,
# and runs their tests: the WebAssembly build under Node.js, the page in
# headless Chromium, and the package installed from its tarball (its module
# under Node.js and in Chromium, its declarations, its midi0 command), each
# compared with the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/../.ci/common.sh
. .ci/common.sh

missing=()
command -v emcc >/dev/null || missing+=(emscripten)
command -v chromium >/dev/null || missing+=(chromium)
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v tsc >/dev/null || missing+=(node-typescript)
install_missing "${missing[@]}"
(cd web && npm ci --no-audit --no-fund)

cmake -S . -B build-web-cli -DMIDI0_TESTS=OFF >/dev/null
cmake --build build-web-cli -j"$(nproc)" --target midi0
bash web/build.sh build-web

MIDI0_CLI=build-web-cli/midi0 MIDI0_WEB_DIR=build-web \
  node --test --test-concurrency=1 web/tests/smoke.test.js web/tests/page.test.js \
  web/tests/package.test.js web/tests/package-command.test.js web/tests/package-types.test.js \
  web/tests/package-browser.test.js
