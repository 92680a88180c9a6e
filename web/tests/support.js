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
  "freedink-data__104.mid": "Could not read data",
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
