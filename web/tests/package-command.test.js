// The npm package's midi0 command against the native command line: the same
// files left behind, the same success line, messages and exit status, case
// by case, each run in a folder of its own holding the same files.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { cli, damagedExamples, examples, goodExamples, repairable, scratch } from "./support.js";
import { manyNotes, packageCommand, project, version } from "./package-support.js";

const good = goodExamples.find((name) => name.startsWith("mma__twinkle"));
const damaged = Object.keys(damagedExamples)[0];

// What every case's folder starts with.
const fixtures = {
  "song.mid": readFileSync(join(examples, good)),
  "damaged.mid": readFileSync(join(examples, damaged)),
  "repairable.mid": repairable["high-velocity.mid"],
  "tune.txt": Buffer.from("speed=1.25\nchannelVolume9=0.5\nbrightness=2\n"),
  "bad-tune.txt": Buffer.from("speed=fast\n"),
};

const undated = (text) => text.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /gm, "DATE ");

// Every file in the folder and below, by path, with its permissions: what a
// run left behind.
function filesIn(folder, prefix = "") {
  const files = {};
  for (const name of readdirSync(folder).sort()) {
    const path = join(folder, name);
    const status = statSync(path);
    if (status.isDirectory()) Object.assign(files, filesIn(path, `${prefix}${name}/`));
    else files[prefix + name] = { mode: (status.mode & 0o7777).toString(8), bytes: readFileSync(path) };
  }
  return files;
}

// Runs one command in a new folder set up with the fixtures (and `before`:
// more files by name, a folder for null; `modes`: permissions by name), from
// inside that folder.
let runs = 0;
function runIn(command, args, { before = {}, modes = {}, stdin } = {}) {
  const folder = join(scratch, `run-${runs++}`);
  mkdirSync(folder);
  for (const [name, bytes] of Object.entries({ ...fixtures, ...before })) {
    if (bytes === null) mkdirSync(join(folder, name));
    else writeFileSync(join(folder, name), bytes);
  }
  for (const [name, mode] of Object.entries(modes)) chmodSync(join(folder, name), mode);
  // argv[0] "midi0", as from the PATH, for the usage line.
  const run = spawnSync(command, args, { cwd: folder, argv0: "midi0", input: stdin ?? "", env: { ...process.env } });
  return {
    status: run.status,
    signal: run.signal,
    stdout: undated(run.stdout.toString("latin1")),
    stderr: undated(run.stderr.toString()),
    files: filesIn(folder),
  };
}

const old = Buffer.from("an earlier output\n");
const cases = [
  ...goodExamples.concat(Object.keys(damagedExamples)).map((name) => ({
    label: name, args: [name, "out.mid"], before: { [name]: readFileSync(join(examples, name)) },
  })),
  { label: "karaoke, end and --max", args: ["song.mid", "out.mid", "--keep", "karaoke,end", "--max"] },
  { label: "settings with an unknown key", args: ["song.mid", "out.mid", "--metadata", "tune.txt"] },
  { label: "keep all and settings", args: ["song.mid", "out.mid", "--keep", "all", "--metadata", "tune.txt"] },
  { label: "in place", args: ["song.mid", "song.mid", "--max"] },
  { label: "a damaged file in place", args: ["damaged.mid", "damaged.mid"] },
  { label: "a damaged file over an earlier output", args: ["damaged.mid", "out.mid"], before: { "out.mid": old } },
  { label: "a missing file over an earlier output", args: ["missing.mid", "out.mid"], before: { "out.mid": old } },
  { label: "a missing settings file", args: ["song.mid", "out.mid", "--metadata", "none.txt"], before: { "out.mid": old } },
  { label: "a bad settings value", args: ["song.mid", "out.mid", "--metadata", "bad-tune.txt"], before: { "out.mid": old } },
  { label: "an unknown keep item", args: ["song.mid", "out.mid", "--keep", "lyrics,chords"] },
  { label: "keep without a list", args: ["song.mid", "out.mid", "--keep"] },
  { label: "keep after the adjustment", args: ["song.mid", "out.mid", "--max", "--keep", "all"] },
  { label: "a damaged file repaired", args: ["repairable.mid", "out.mid", "--repair"] },
  { label: "a damaged file repaired in place", args: ["repairable.mid", "repairable.mid", "--repair"] },
  { label: "repair before keep and the adjustment", args: ["repairable.mid", "out.mid", "--repair", "--keep", "all", "--max"] },
  { label: "repair after keep, before settings", args: ["repairable.mid", "out.mid", "--keep", "all", "--repair", "--metadata", "tune.txt"] },
  { label: "repair of a good file", args: ["song.mid", "out.mid", "--repair"] },
  { label: "repair after the adjustment", args: ["song.mid", "out.mid", "--max", "--repair"] },
  { label: "repair and keep after the adjustment", args: ["song.mid", "out.mid", "--metadata", "tune.txt", "--keep", "all", "--repair"] },
  { label: "repair of standard input", args: ["-", "-", "--repair"], stdin: fixtures["repairable.mid"] },
  { label: "an unknown option", args: ["song.mid", "out.mid", "--loud"] },
  { label: "--metadata without a file", args: ["song.mid", "out.mid", "--metadata"] },
  { label: "a folder as input", args: ["folder", "out.mid"], before: { folder: null } },
  { label: "an output in a missing folder", args: ["song.mid", "nowhere/out.mid"] },
  { label: "an output that is a folder", args: ["song.mid", "folder"], before: { folder: null } },
  { label: "standard input to standard output", args: ["-", "-"], stdin: fixtures["song.mid"] },
  { label: "standard input to a file", args: ["-", "out.mid", "--max"], stdin: fixtures["song.mid"] },
  { label: "a file to standard output", args: ["song.mid", "-"] },
  { label: "a damaged standard input", args: ["-", "out.mid"], stdin: fixtures["damaged.mid"] },
  { label: "no arguments", args: [] },
  { label: "one argument", args: ["song.mid"] },
  { label: "--help", args: ["--help"] },
  { label: "-h", args: ["-h", "song.mid"] },
  { label: "--version", args: ["--version"] },
  { label: "-V", args: ["-V"] },
  { label: "an input named like an option", args: ["./--help", "out.mid"], before: { "--help": fixtures["song.mid"] } },
  { label: "an option in the output's place", args: ["song.mid", "--max"] },
  { label: "an option in the input's place", args: ["--max", "song.mid", "out.mid"] },
  { label: "a third file name", args: ["song.mid", "out.mid", "other.mid"] },
  { label: "a name with a control character", args: ["so\tng.mid", "out.mid"] },
  { label: "the input's name spelt another way as the output", args: ["song.mid", "./song.mid", "--max"] },
  { label: "in place, a file only its owner reads", args: ["song.mid", "song.mid"], modes: { "song.mid": 0o600 } },
];

test("each case leaves the native command line's files, output and exit status", () => {
  for (const { label, args, ...setUp } of cases) {
    const expected = runIn(cli, args, setUp);
    const actual = runIn(packageCommand, args, setUp);
    assert.deepEqual(actual, expected, `${label}: midi0 ${args.join(" ")}`);
  }
});

test("--repair converts a damaged file, with its repair line in the log", () => {
  const run = runIn(packageCommand, ["repairable.mid", "out.mid", "--repair"]);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stderr, /^DATE warning: repaired: .*\n$/);
  assert.ok(run.files["out.mid"], "no output");
});

test("the version is the package's", () => {
  assert.equal(runIn(packageCommand, ["--version"]).stdout, `midi0 ${version}\n`);
});

test("npx runs it, and its log line has Node.js's local time", () => {
  // A zone 5 hours 45 minutes from UTC, so that a stamp in UTC or any other
  // whole-hour zone shows.
  const zone = "Asia/Kathmandu";
  const run = spawnSync("npx", ["--offline", "midi0", "missing.mid", "out.mid"],
    { cwd: project, env: { ...process.env, TZ: zone } });
  const parts = Object.fromEntries(new Intl.DateTimeFormat("en-CA", {
    timeZone: zone, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  }).formatToParts(new Date()).map(({ type, value }) => [type, value]));
  const now = Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second);
  const line = /^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d) (.*)\n$/.exec(run.stderr.toString());
  assert.ok(line, run.stderr.toString());
  const [, year, month, day, hour, minute, second, message] = line;
  const stamp = Date.UTC(year, month - 1, day, hour, minute, second);
  assert.ok(Math.abs(stamp - now) < 60_000, `${line[0]} against ${JSON.stringify(parts)}`);
  assert.equal(message, "open missing.mid: no such file or directory");
  assert.equal(run.status, 1);
});

test("a standard output closed early ends the command with the write's message and status 1", async () => {
  // Node.js ignores SIGPIPE, which ends the native command line silently: the
  // write fails instead, as the native one does with SIGPIPE ignored.
  const input = join(scratch, "many-notes.mid");
  writeFileSync(input, manyNotes(1 << 17)); // 2 MB, past any pipe's buffer
  const child = spawn(packageCommand, [input, "-"], { stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.destroy();
  let stderr = "";
  child.stderr.on("data", (bytes) => (stderr += bytes));
  const status = await new Promise((resolve) => child.on("close", resolve));
  assert.equal(undated(stderr), "DATE write -: broken pipe\n");
  assert.equal(status, 1);
  const native = spawnSync("sh", ["-c", 'trap "" PIPE; exec "$0" "$1" - | head -c 1 >/dev/null', cli, input]);
  assert.equal(undated(native.stderr.toString()), undated(stderr));
});

test("on a terminal, standard output or a terminal named as the output is refused as natively", () => {
  // script(1) gives the command a pseudo-terminal for its standard streams.
  const onTerminal = (command, output) => {
    const line = `${JSON.stringify(command)} song.mid ${output}; echo "status $?"`;
    const run = spawnSync("script", ["-qec", line, "/dev/null"], { cwd: project, input: "" });
    return undated(run.stdout.toString());
  };
  writeFileSync(join(project, "song.mid"), fixtures["song.mid"]);
  for (const output of ["-", "/dev/tty"]) {
    const expected = onTerminal(cli, output);
    assert.match(expected, /refusing to write MIDI data to a terminal.*\r?\nstatus 1/s);
    assert.equal(onTerminal(packageCommand, output), expected, output);
  }
});
