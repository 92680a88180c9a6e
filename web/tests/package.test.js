// The npm package's module, installed from its tarball: the command line's
// bytes, warnings and messages through convert(), and the checks of its
// arguments.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import {
  commandLine, damagedExamples, root, examples, exampleFiles, goodExamples, repairable, repairableWithWords, scratch,
} from "./support.js";
import { manyNotes, packageModule, project, version } from "./package-support.js";

const midi0 = await packageModule();
const converter = await midi0.load();

// A settings text that changes velocities and the division, with a key the
// command line warns about.
const settings = "volume=0.8\nspeed=1.25\nchannelVolume9=0.5\nbrightness=2\n";
const settingsFile = join(scratch, "settings.txt");
writeFileSync(settingsFile, settings);

const adjustments = [
  { name: "none", options: {}, args: [] },
  { name: "max", options: { adjustment: "max" }, args: ["--max"] },
  { name: "settings", options: { adjustment: { settings } }, args: ["--metadata", settingsFile] },
];
const keepItems = [undefined, "lyrics", "text", "karaoke", "markers", "signatures", "names", "sysex", "end", "all"];

// Writes bytes to a scratch file for the command line.
let files = 0;
function scratchFile(bytes) {
  const path = join(scratch, `input-${files++}.mid`);
  writeFileSync(path, bytes);
  return path;
}

const wordsWarning = /^warning: the words are dropped \(lyric or text events: \d+\); --keep karaoke keeps them$/;

// The package's result against the command line's on the same input and options.
function assertSameAsCommandLine(path, options, args, label) {
  const expected = commandLine(path, args);
  if (expected.message !== undefined) {
    assert.throws(() => converter.convert(readFileSync(path), options),
      (error) => error instanceof midi0.Midi0Error && error.message === expected.message, label);
    return undefined;
  }
  const { output, report } = converter.convert(readFileSync(path), options);
  assert.ok(output instanceof Uint8Array, label);
  assert.deepEqual(Buffer.from(output), expected.output, label);
  // Every warning of the command line's, in its order, the words dropped too.
  assert.deepEqual(report.warnings, expected.warnings, label);
  return report;
}

test("the version is the one of CMakeLists.txt, in the module and in its core", () => {
  assert.equal(midi0.version, version);
  assert.equal(converter.version, version);
});

test("each example gives the command line's bytes and warnings, or its message, with every adjustment and keep item", () => {
  for (const name of exampleFiles) {
    const path = join(examples, name);
    for (const { name: adjustment, options, args } of adjustments) {
      const totals = new Set();
      for (const keep of keepItems) {
        const label = `${name}, ${adjustment}, keep ${keep}`;
        const report = assertSameAsCommandLine(path, { ...options, keep },
          keep ? ["--keep", keep, ...args] : args, label);
        if (!report) continue;
        assert.equal(report.tracksMerged, readFileSync(path).readUInt16BE(10), label);
        totals.add(report.eventsKept + report.eventsDropped);
      }
      // Every input event is either kept or dropped, whatever is kept.
      assert.ok(totals.size <= 1, `${name}, ${adjustment}: ${[...totals]}`);
    }
  }
});

test("damaged files, bad settings and bad keep lists fail with the command line's message; settings bytes warn as it does", () => {
  const good = readFileSync(join(examples, goodExamples[0]));
  const inputs = [
    ...Object.keys(damagedExamples).map((name) => [name, join(examples, name)]),
    ["empty", scratchFile(new Uint8Array(0))],
    ["a header cut short", scratchFile(good.subarray(0, 10))],
    ["a file cut in half", scratchFile(good.subarray(0, good.length >> 1))],
    ["no MIDI file", scratchFile(Buffer.from("RIFF\0\0\0\0WAVEfmt "))],
  ];
  for (const [label, path] of inputs) assertSameAsCommandLine(path, {}, [], label);

  const goodPath = join(examples, goodExamples[0]);
  const badSettings = ["speed=fast\n", "speed=1000\n", "volume=\n"];
  for (const text of badSettings) {
    const file = join(scratch, "bad-settings.txt");
    writeFileSync(file, text);
    assertSameAsCommandLine(goodPath, { adjustment: { settings: text } }, ["--metadata", file], text);
  }
  // Settings as bytes go in as read: a key in Latin-1 is warned about as the command line does.
  const latin1 = Buffer.from("speed=2\nbr\xe9\xe9=1\n", "latin1");
  writeFileSync(join(scratch, "latin1.txt"), latin1);
  assertSameAsCommandLine(goodPath, { adjustment: { settings: latin1 } }, ["--metadata", join(scratch, "latin1.txt")], "Latin-1");
  for (const keep of ["bogus", "lyrics,,end", " lyrics", "Lyrics"]) {
    assertSameAsCommandLine(goodPath, { keep }, ["--keep", keep], `keep ${keep}`);
  }
});

test("convert() awaits the same result, and rejects with the same Midi0Error", async () => {
  const input = readFileSync(join(examples, goodExamples[0]));
  assert.deepEqual(await midi0.convert(input, { adjustment: "max" }), converter.convert(input, { adjustment: "max" }));
  const damaged = join(examples, Object.keys(damagedExamples)[0]);
  await assert.rejects(midi0.convert(readFileSync(damaged)), (error) =>
    error instanceof midi0.Midi0Error && error instanceof Error && error.name === "Midi0Error" &&
    error.message === commandLine(damaged).message);
});

test("inputs, settings and keep lists of every accepted kind give the same bytes", () => {
  const input = readFileSync(join(examples, "mma__twinkle-kar.kar.mid"));
  const expected = converter.convert(input, { adjustment: { settings }, keep: "karaoke,end" }).output;
  const within = new Uint8Array(input.length + 7);
  within.set(input, 3);
  const inputs = {
    Buffer: input,
    Uint8Array: new Uint8Array(input),
    ArrayBuffer: new Uint8Array(input).buffer,
    DataView: new DataView(new Uint8Array(input).buffer),
    "a view into a larger buffer": within.subarray(3, 3 + input.length),
  };
  for (const [kind, bytes] of Object.entries(inputs)) {
    for (const options of [
      { adjustment: { settings }, keep: "karaoke,end" },
      { adjustment: { settings: new TextEncoder().encode(settings) }, keep: ["karaoke", "end"] },
      { adjustment: { settings }, keep: new Set(["karaoke", "end"]) },
    ]) {
      assert.deepEqual(converter.convert(bytes, options).output, expected, `${kind}, ${JSON.stringify(options)}`);
    }
  }
  // An empty list keeps nothing more, like no list at all.
  const plain = converter.convert(input).output;
  assert.deepEqual(converter.convert(input, { keep: "" }).output, plain);
  assert.deepEqual(converter.convert(input, { keep: [] }).output, plain);
  assert.deepEqual(converter.convert(input, { adjustment: "none", keep: null }).output, plain);
});

test("arguments of the wrong kind are a TypeError, before any conversion", () => {
  const input = readFileSync(join(examples, goodExamples[0]));
  const wrong = [
    ["a text as input", "MThd"],
    ["an array of numbers as input", [77, 84, 104, 100]],
    ["no input", undefined],
    ["an unknown adjustment", input, { adjustment: "loud" }],
    ["settings that are no text", input, { adjustment: { settings: 2 } }],
    ["an adjustment as a bare text", input, { adjustment: "speed=2" }],
    ["a keep list of numbers", input, { keep: [1, 2] }],
    ["a misspelt option", input, { kept: "all" }],
    ["repair that is no boolean", input, { repair: "yes" }],
    ["repair as a number", input, { repair: 1 }],
    ["options that are no object", input, "max"],
  ];
  for (const [label, ...args] of wrong) {
    assert.throws(() => converter.convert(...args), TypeError, label);
  }
});

test("repair: true reads what the normal reading refuses, with the command line's --repair bytes and warnings", () => {
  for (const [name, bytes] of Object.entries(repairable)) {
    const path = scratchFile(bytes);
    assert.ok(commandLine(path).message, `${name}: the normal reading accepts it`);
    assertSameAsCommandLine(path, {}, [], name);
    assertSameAsCommandLine(path, { repair: false }, [], name);
    const report = assertSameAsCommandLine(path, { repair: true }, ["--repair"], `${name}, repaired`);
    assert.equal(report?.warnings.length, 1, name);
    assert.match(report.warnings[0], /^warning: repaired: /, name);
  }
});

test("the repair lines follow the settings file's warnings, as the command line logs them", () => {
  const path = scratchFile(repairableWithWords);
  const args = ["--repair", "--metadata", settingsFile];
  const { warnings } = commandLine(path, args);
  // The command line's log: the settings file's, the repair, the words dropped.
  assert.equal(warnings?.length, 3, String(warnings));
  assert.match(warnings[0], /^warning: settings line 4: /);
  assert.match(warnings[1], /^warning: repaired: /);
  assert.match(warnings[2], wordsWarning);
  const report = assertSameAsCommandLine(path, { adjustment: { settings }, repair: true }, args, "settings and repair");
  assert.deepEqual(report.warnings, warnings);
});

test("name: a .kar counts its text events among the words dropped, as the command line's INPUT.mid does", () => {
  const bytes = readFileSync(join(examples, "mma__twinkle-kar.kar.mid"));
  const karaoke = join(scratch, "twinkle.KAR");
  writeFileSync(karaoke, bytes);
  const asKaraoke = assertSameAsCommandLine(karaoke, { name: "twinkle.KAR" }, [], "a .kar name");
  const asMidi = assertSameAsCommandLine(join(examples, "mma__twinkle-kar.kar.mid"), { name: "twinkle.mid" }, [], "a .mid name");
  assert.match(asKaraoke.warnings.at(-1), wordsWarning);
  assert.notDeepEqual(asKaraoke.warnings, asMidi.warnings);
  // No name is a name that is not .kar; --keep karaoke keeps the words, and nothing warns.
  assert.deepEqual(converter.convert(bytes).report.warnings, asMidi.warnings);
  assert.deepEqual(assertSameAsCommandLine(karaoke, { name: "twinkle.KAR", keep: "karaoke" }, ["--keep", "karaoke"],
    "kept").warnings, []);
  assert.throws(() => converter.convert(bytes, { name: 1 }), TypeError);
});

test("with repair every example is the command line's --repair, and one the normal reading accepts is the same as without", () => {
  for (const name of exampleFiles) {
    const path = join(examples, name);
    for (const [options, args] of [
      [{ repair: true }, ["--repair"]],
      [{ repair: true, keep: "all", adjustment: "max" }, ["--keep", "all", "--repair", "--max"]],
    ]) {
      const repaired = assertSameAsCommandLine(path, options, args, `${name} ${args}`);
      if (!(name in damagedExamples)) {
        assert.deepEqual(converter.convert(readFileSync(path), options),
          converter.convert(readFileSync(path), { ...options, repair: false }), `${name} ${args}`);
        assert.ok(repaired);
      }
    }
  }
});

test("a file larger than the core's first memory gives the command line's bytes, and the outputs before it stay", () => {
  const small = converter.convert(readFileSync(join(examples, goodExamples[0]))).output;
  const copy = Buffer.from(small);
  // 2 x 12 MB of notes: the memory grows during the call, which replaces its buffer.
  assertSameAsCommandLine(scratchFile(manyNotes(3 << 19)), { adjustment: "max" }, ["--max"], "many notes");
  assert.deepEqual(Buffer.from(small), copy);
});

test("an input beyond the core's memory fails with the command line's out-of-memory message", () => {
  // Zero pages that are never touched: the copy into the core is refused first.
  const huge = new Uint8Array(2 ** 31 + 2 ** 20);
  assert.throws(() => converter.convert(huge),
    (error) => error instanceof midi0.Midi0Error && error.message === "out of memory");
});

test("the module example of docs/javascript.md runs as printed, as convert.mjs beside a song.kar", () => {
  const page = readFileSync(join(root, "docs/javascript.md"), "utf8");
  const example = /## The module\n[^]*?```js\n([^]*?)```/.exec(page)[1];
  const folder = join(project, "docs-example");
  mkdirSync(folder);
  writeFileSync(join(folder, "convert.mjs"), example);
  writeFileSync(join(folder, "song.kar"), readFileSync(join(examples, "mma__twinkle-kar.kar.mid")));
  const printed = execFileSync("node", ["convert.mjs"], { cwd: folder, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  assert.match(printed, /^4 tracks merged, \d+ events kept\n$/);
  const expected = commandLine(join(folder, "song.kar"), ["--repair", "--keep", "karaoke,end", "--max"]);
  assert.deepEqual(readFileSync(join(folder, "song-format0.kar")), expected.output);
});
