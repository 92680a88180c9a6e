// The WebAssembly build under Node.js, without a browser: the examples give the
// command line's bytes and messages through the C API.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { commandLine, damagedExamples, examples, exampleFiles, site } from "./support.js";

const { default: createMidi0 } = await import(join(site, "midi0.js"));
const { Adjustment, converter } = await import(join(site, "convert.js"));
const midi0 = converter(await createMidi0({ wasmBinary: readFileSync(join(site, "midi0.wasm")) }));


test("the version is the one of CMakeLists.txt", () => {
  const cmake = readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8");
  assert.equal(midi0.version, /^project\(midi0 VERSION ([0-9.]+)/m.exec(cmake)[1]);
});

test("each example gives the command line's bytes or message", () => {
  for (const name of exampleFiles) {
    const path = join(examples, name);
    const expected = commandLine(path);
    const result = midi0.convert(readFileSync(path), Adjustment.plain);
    if (name in damagedExamples) {
      assert.equal(result.ok, false, name);
      assert.equal(result.message, expected.message, name);
    } else {
      assert.equal(result.ok, true, `${name}: ${result.message}`);
      assert.deepEqual(Buffer.from(result.output), expected.output, name);
      assert.equal(result.report.tracksMerged, readFileSync(path).readUInt16BE(10), name);
    }
  }
});
