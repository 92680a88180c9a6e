#!/usr/bin/env node
// The midi0 command line, wherever Node.js runs: the native program's own
// driver compiled to WebAssembly with direct access to the file system
// (Emscripten's NODERAWFS), so arguments, messages, the log line, the exit
// status and the file rules are the native ones. Its main runs on load and
// ends the process with its exit status.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

// Required, not imported: an import would first scan the whole file for the
// names it exports, a tenth of a short run.
const runMidi0 = createRequire(import.meta.url)("../cli/midi0.cjs");

runMidi0({
  thisProgram: "midi0",
  arguments: process.argv.slice(2),
  wasmBinary: readFileSync(new URL("../cli/midi0.wasm", import.meta.url)),
});
