#!/usr/bin/env bash
# Builds the browser page: the core compiled to WebAssembly with the C API
# (include/midi0.h), and the static site around it, into OUTDIR (default build-web/);
# and from the same core the npm package, OUTDIR/midi0-VERSION.tgz (web/npm/).
# Needs Debian's emscripten (apt-get install emscripten) and npm.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-web}")"
web="$root/web"

# Debian's emscripten looks for its JavaScript helpers (acorn, ...) through
# NODE_PATH when /usr/bin/node is not Debian's own nodejs.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

version="$(sed -n 's/^project(midi0 VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "build.sh: no version in CMakeLists.txt" >&2; exit 1; }

# The sources as CMakeLists.txt lists them: the library's (midi0core) for the
# page, and the command line's (midi0cli, and the program's own source with
# its main) for the npm package's command line only.
listed() { # TARGET: the sources of add_library(TARGET STATIC ...)
  sed -n "/^add_library($1 STATIC/,/)/p" "$root/CMakeLists.txt" | grep -o 'src/[A-Za-z0-9_/]*\.cpp'
}
mapfile -t core_sources < <(listed midi0core)
mapfile -t cli_sources < <(listed midi0cli)
if [ "${#core_sources[@]}" -eq 0 ] || [ "${#cli_sources[@]}" -eq 0 ]; then
  echo "build.sh: no midi0core or midi0cli sources in CMakeLists.txt" >&2
  exit 1
fi
program="$(sed -n 's|^add_executable(midi0 \(src/[A-Za-z0-9_/]*\.cpp\))$|\1|p' "$root/CMakeLists.txt")"
[ -n "$program" ] || { echo "build.sh: no add_executable(midi0 ...) in CMakeLists.txt" >&2; exit 1; }
cli_sources+=("$program")

# fflate as web/package-lock.json pins it; npm ci only when node_modules lacks that version.
wanted="$(cd "$web" && node -p 'require("./package-lock.json").packages["node_modules/fflate"].version')"
installed="$(cd "$web" && node -p 'require("./node_modules/fflate/package.json").version' 2>/dev/null || true)"
[ "$installed" = "$wanted" ] || (cd "$web" && npm ci --no-audit --no-fund)

# The folder is emptied first: only a new one or an earlier build of the page.
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -f "$out/midi0.wasm" ]; then
  echo "build.sh: $out is not empty and holds no earlier build of the page; choose another OUTDIR" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out/vendor"
# Each source compiled on its own, all at once, then linked into the module.
objects="$(mktemp -d)"
trap 'rm -rf "$objects"' EXIT
mkdir "$objects/core" "$objects/driver"
compile=(emcc -std=c++20 -O2 -fwasm-exceptions -Wall -Wextra -Wpedantic
  -I"$root/include" -I"$root/src" -DMIDI0_VERSION="\"$version\"")
pids=()
core=() cli=()
for source in "${core_sources[@]}"; do
  core+=("$objects/core/$(basename "$source" .cpp).o")
  "${compile[@]}" -c "$root/$source" -o "${core[-1]}" &
  pids+=($!)
done
for source in "${cli_sources[@]}"; do
  cli+=("$objects/driver/$(basename "$source" .cpp).o")
  "${compile[@]}" -c "$root/$source" -o "${cli[-1]}" &
  pids+=($!)
done
"${compile[@]}" -c "$web/layout.cpp" -o "$objects/layout.o" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
# The page's module: the library's core and the page's layout.cpp.
emcc -O2 -fwasm-exceptions "${core[@]}" "$objects/layout.o" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createMidi0 \
  -sENVIRONMENT=web,worker -sFILESYSTEM=0 -sALLOW_MEMORY_GROWTH=1 \
  -sEXPORTED_FUNCTIONS=_midi0_convert_keep,_midi0_convert_options,_midi0_free,_midi0_version,_midi0_web_report_layout,_midi0_web_options_layout,_malloc,_free \
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString \
  -o "$out/midi0.js"

cp "$web"/{index.html,style.css,app.js,worker.js,convert.js,sw.js} "$out/"
cp "$web/node_modules/fflate/esm/browser.js" "$out/vendor/fflate.js"
cp "$web/node_modules/fflate/LICENSE" "$out/vendor/fflate-LICENSE"
# The service worker's cache is named for this build, so that a new build replaces it.
build="$version-$(cd "$out" && find . -type f ! -name sw.js -print0 | sort -z | xargs -0 cat | sha256sum | cut -c1-12)"
sed -i "s/@BUILD@/$build/" "$out/sw.js"
echo "build.sh: the page is in $out"

# The npm package: the page's module and its C API adapter for the library
# (web/npm/), and the command line: the core and the driver's sources, the
# program's main and all, with direct access to the file system under Node.js.
package="$objects/package"
mkdir -p "$package/wasm" "$package/cli" "$objects/cli"
cp -r "$web/npm/." "$package/"
rm "$package/cli-library.js"
cp "$out"/{midi0.js,midi0.wasm,convert.js} "$package/wasm/"
cp "$root/LICENSE" "$package/"
sed -i "s/@VERSION@/$version/" "$package/package.json"
printf '// Written by web/build.sh from CMakeLists.txt.\nexport const version = "%s";\n' "$version" > "$package/version.js"
emcc -O2 -fwasm-exceptions "${core[@]}" "${cli[@]}" \
  -sNODERAWFS=1 -sENVIRONMENT=node -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1 \
  -sMODULARIZE=1 -sEXPORT_NAME=runMidi0 \
  --js-library "$web/npm/cli-library.js" \
  -o "$objects/cli/midi0.js"
# The package is ES modules; Emscripten's module for Node.js is CommonJS.
mv "$objects/cli/midi0.js" "$package/cli/midi0.cjs"
mv "$objects/cli/midi0.wasm" "$package/cli/"
chmod +x "$package/bin/midi0.js"
(cd "$package" && npm pack --silent --pack-destination "$out" >/dev/null)
[ -f "$out/midi0-$version.tgz" ] || { echo "build.sh: npm pack wrote no midi0-$version.tgz" >&2; exit 1; }
echo "build.sh: the npm package is $out/midi0-$version.tgz"
