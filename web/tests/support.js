// What both test files share: where the built page and the command line are,
// the example files, and the command line's own results to compare with.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";

export const root = resolve(import.meta.dirname, "../..");
export const site = resolve(process.env.MIDI0_WEB_DIR ?? join(root, "build-web"));
export const cli = resolve(process.env.MIDI0_CLI ?? join(root, "build/midi0"));
export const examples = join(root, "examples");

export const scratch = mkdtempSync(join(tmpdir(), "midi0-web-"));

// The example files that convert, and the ones that stop with a message.
export const exampleFiles = readdirSync(examples).filter((name) => name.endsWith(".mid")).sort();
export const damagedExamples = {
  "npm-midifile__MIDIBadTrackLength.mid": "EOF",
  "freedink-data__104.mid": "Could not read data",
};
export const goodExamples = exampleFiles.filter((name) => !(name in damagedExamples));

// Runs the command line; returns { output } on success or { message } with the
// log line's date and time cut off.
let runs = 0;
export function commandLine(input, extraArguments = []) {
  const output = join(scratch, `cli-${runs++}-${basename(input)}`);
  try {
    execFileSync(cli, [input, output, ...extraArguments], { stdio: ["ignore", "ignore", "pipe"] });
    return { output: readFileSync(output) };
  } catch (error) {
    const line = error.stderr.toString().replace(/\n$/, "");
    const dated = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (.*)$/s.exec(line);
    if (!dated) throw new Error(`unexpected output of the command line: ${line}`);
    return { message: dated[1] };
  }
}
