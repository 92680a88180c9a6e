// The WebAssembly build under Node.js, without a browser: the examples give the
// command line's bytes and messages through the C API.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { commandLine, damagedExamples, examples, exampleFiles, repairable, scratch, site } from "./support.js";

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
    const result = midi0.convert(readFileSync(path), { adjustment: Adjustment.plain });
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

test("the options reach the C API: repair reads what the normal reading refuses, as --repair does", () => {
  for (const [name, bytes] of Object.entries(repairable)) {
    const path = join(scratch, name);
    writeFileSync(path, bytes);
    assert.deepEqual(midi0.convert(bytes), { ok: false, message: commandLine(path).message }, name);
    const expected = commandLine(path, ["--repair", "--keep", "all", "--max"]);
    const result = midi0.convert(bytes, { adjustment: Adjustment.max, keep: "all", repair: true, threads: 1 });
    assert.equal(result.ok, true, `${name}: ${result.message}`);
    assert.deepEqual(Buffer.from(result.output), expected.output, name);
    assert.deepEqual(result.report.warnings, expected.warnings, name);
  }
  // The name reaches it too: a .kar's text events are words, and the warnings are all the command line's.
  const karaoke = join(scratch, "twinkle.kar");
  writeFileSync(karaoke, readFileSync(join(examples, "mma__twinkle-kar.kar.mid")));
  const named = midi0.convert(readFileSync(karaoke), { name: "twinkle.kar" });
  assert.deepEqual(named.report.warnings, commandLine(karaoke).warnings);
  assert.equal(named.report.warnings.length, 1);
  // The build has no threads of its own.
  assert.throws(() => midi0.convert(repairable["high-velocity.mid"], { threads: 2 }), RangeError);
});
