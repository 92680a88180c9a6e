// The npm package's TypeScript declarations, as a TypeScript project that
// installed it sees them: a correct use compiles, and each wrong one is an
// error on its own line.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { project } from "./package-support.js";

const compile = (file) => spawnSync("tsc", ["--noEmit", "--strict", "--target", "es2022",
  "--module", "nodenext", "--moduleResolution", "nodenext", file], { cwd: project });

test("a correct use of every export compiles", () => {
  writeFileSync(join(project, "uses.ts"), `
import { convert, load, Midi0Error, version, type Converted, type KeepItem, type Report } from "midi0";
const input = new Uint8Array(0);
const converted: Converted = await convert(input, { adjustment: "max", keep: ["karaoke", "end"] });
const output: Uint8Array = converted.output;
const report: Report = converted.report;
const figures: number = report.tracksMerged + report.eventsKept + report.eventsDropped;
const warnings: string[] = report.warnings;
await convert(input.buffer, { adjustment: { settings: "speed=2\\n" }, keep: "all", repair: true });
await convert(new DataView(input.buffer), { adjustment: { settings: input }, keep: [] });
const items: KeepItem[] = ["lyrics", "sysex"];
const converter = await load();
const versions: string = converter.version + version;
try {
  converter.convert(input, { adjustment: "none", keep: items });
} catch (error) {
  if (error instanceof Midi0Error) console.log(error.message, error.name);
}
export { output, figures, warnings, versions };
`);
  const run = compile("uses.ts");
  assert.equal(run.stdout.toString() + run.stderr.toString(), "");
  assert.equal(run.status, 0);
});

test("wrong uses are type errors", () => {
  const wrong = [
    'await convert(input, { adjustment: "loud" });',
    'await convert("MThd");',
    'await convert(input, { kept: "all" });',
    "await convert(input, { keep: 2 });",
    'await convert(input, { repair: "yes" });',
    "const text: string = (await convert(input)).output;",
    "(await load()).convert(input).then(() => {});",
  ];
  writeFileSync(join(project, "misuses.ts"),
    `import { convert, load } from "midi0";\nconst input = new Uint8Array(0);\n${wrong.join("\n")}\nexport {};\n`);
  const errors = compile("misuses.ts").stdout.toString();
  const lines = new Set([...errors.matchAll(/^misuses\.ts\((\d+),\d+\): error/gm)].map((match) => Number(match[1])));
  wrong.forEach((use, index) => assert.ok(lines.has(index + 3), `no error for ${use}:\n${errors}`));
});
