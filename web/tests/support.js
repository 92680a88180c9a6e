// What the tests of the page and of the npm package share: where the built
// page and the command line are, the example files, the command line's own
// results to compare with, and the browser.
import { spawnSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, delimiter, join, resolve } from "node:path";

export const root = resolve(import.meta.dirname, "../..");
export const site = resolve(process.env.MIDI0_WEB_DIR ?? join(root, "build-web"));
export const cli = resolve(process.env.MIDI0_CLI ?? join(root, "build/midi0"));
export const examples = join(root, "examples");

export const scratch = mkdtempSync(join(tmpdir(), "midi0-web-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));

// The example files that convert, and the ones that stop with a message.
export const exampleFiles = readdirSync(examples).filter((name) => name.endsWith(".mid")).sort();
export const damagedExamples = {
  "npm-midifile__MIDIBadTrackLength.mid": "EOF",
};
export const goodExamples = exampleFiles.filter((name) => !(name in damagedExamples));

const undated = (line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, "");

// Runs the command line; returns { output, warnings } on success, or { message }:
// its log line with the date and time cut off.
let runs = 0;
export function commandLine(input, extraArguments = []) {
  const output = join(scratch, `cli-${runs++}-${basename(input)}`);
  const run = spawnSync(cli, [input, output, ...extraArguments], { stdio: ["ignore", "ignore", "pipe"] });
  const lines = run.stderr.toString().split("\n").filter((line) => line !== "").map(undated);
  if (run.status === 0) return { output: readFileSync(output), warnings: lines };
  if (run.status !== 1 || lines.length !== 1) throw new Error(`unexpected end of the command line: ${run.stderr}`);
  return { message: lines[0] };
}

// Chromium as installed on this machine: $CHROMIUM, or chromium on the PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(folder, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error("chromium not found on the PATH (or set CHROMIUM)");
}

// A format-1 file of these tracks' events (arrays of bytes), 96 ticks per quarter note.
export function smf(...tracks) {
  const chunks = tracks.map((events) => {
    const head = Buffer.from("MTrk\0\0\0\0");
    head.writeUInt32BE(events.length, 4);
    return Buffer.concat([head, Buffer.from(events)]);
  });
  const header = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, tracks.length, 0, 0x60]);
  return Buffer.concat([header, ...chunks]);
}

const noteOff = [0x60, 0x80, 0x3c, 0x00];
const end = [0x00, 0xff, 0x2f, 0x00];
// Files that the normal reading refuses and the lenient reading of --repair
// reads, by name: a note-on's velocity byte 0x81 (byte 25 of the file), and
// two bytes after the end of track inside its chunk.
export const repairable = {
  "high-velocity.mid": smf([0x00, 0x90, 0x3c, 0x81, ...noteOff, ...end]),
  "after-the-end.mid": smf([0x00, 0x90, 0x3c, 0x40, ...noteOff, ...end, 0x00, 0x00]),
};
// A lyric (dropped, with the words warning) before a velocity byte 0x81.
export const repairableWithWords = smf(
  [0x00, 0xff, 0x05, 0x03, 0x6c, 0x61, 0x61, 0x00, 0x90, 0x3c, 0x81, ...noteOff, ...end],
  [0x00, 0x91, 0x40, 0x50, 0x60, 0x81, 0x40, 0x00, ...end]);
