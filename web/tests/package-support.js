// What the npm package's tests share: the package installed from its tarball
// into a scratch project, offline, as a user installs it.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { root, scratch, site } from "./support.js";

export const version = /^project\(midi0 VERSION ([0-9.]+)/m.exec(readFileSync(join(root, "CMakeLists.txt"), "utf8"))[1];
export const tarball = join(site, `midi0-${version}.tgz`);

// --offline: the package has no dependencies, so nothing may need downloading.
export const project = join(scratch, "project");
mkdirSync(project);
writeFileSync(join(project, "package.json"), JSON.stringify({ name: "scratch", private: true, type: "module" }));
execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", tarball], { cwd: project, stdio: "pipe" });

// Imported from inside the project, so that Node.js resolves "midi0" through
// the package's exports as it would for the project's own code.
writeFileSync(join(project, "entry.js"), 'export * from "midi0";\n');
export const packageModule = () => import(join(project, "entry.js"));
export const packageCommand = join(project, "node_modules/.bin/midi0");

// A format-1 file of two tracks of notes, each `notes` long (8 bytes a note).
export function manyNotes(notes) {
  const track = (channel) => {
    const events = Buffer.alloc(notes * 8 + 4);
    for (let at = 0; at < notes * 8; at += 8) {
      events.set([0x01, 0x90 | channel, 60 + (at % 24), 100, 0x01, 0x80 | channel, 60 + (at % 24), 0], at);
    }
    events.set([0x00, 0xff, 0x2f, 0x00], notes * 8);
    const head = Buffer.from("MTrk\0\0\0\0");
    head.writeUInt32BE(events.length, 4);
    return Buffer.concat([head, events]);
  };
  return Buffer.concat([Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xe0]), track(0), track(9)]);
}
