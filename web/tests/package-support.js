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
