// The npm package's module in headless Chromium, loaded as a bundler or a
// browser loads it (the "default" entry of its exports, the WebAssembly file
// fetched beside it): the command line's bytes and messages.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { serve } from "./serve.js";
import { commandLine, damagedExamples, examples, findChromium, goodExamples } from "./support.js";
import { project } from "./package-support.js";

const installed = join(project, "node_modules/midi0");
const entry = JSON.parse(readFileSync(join(installed, "package.json"), "utf8")).exports["."].default;

let server, browser, page;

before(async () => {
  writeFileSync(join(project, "index.html"), "<!doctype html><title>midi0</title>\n");
  server = await serve(project);
  browser = await chromium.launch({ executablePath: findChromium(), args: ["--headless", "--disable-gpu"] });
  page = await browser.newPage();
  await page.goto(`${server.origin}/index.html`);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Converts in the page; gives { output } as an array of bytes, or { name, message }.
const convertInPage = (bytes, options) => page.evaluate(async ([url, bytes, options]) => {
  const midi0 = await import(url);
  try {
    const { output } = await midi0.convert(new Uint8Array(bytes), options);
    return { output: Array.from(output) };
  } catch (error) {
    return { name: error.name, isMidi0Error: error instanceof midi0.Midi0Error, message: error.message };
  }
}, [`/node_modules/midi0/${entry.replace(/^\.\//, "")}`, Array.from(bytes), options]);

test("the examples give the command line's bytes and messages in the browser", async () => {
  for (const name of [...goodExamples.slice(0, 4), ...Object.keys(damagedExamples)]) {
    const path = join(examples, name);
    const expected = commandLine(path, ["--keep", "all", "--max"]);
    const result = await convertInPage(readFileSync(path), { keep: ["all"], adjustment: "max" });
    if (expected.message !== undefined) {
      assert.deepEqual(result, { name: "Midi0Error", isMidi0Error: true, message: expected.message }, name);
    } else {
      assert.deepEqual(Buffer.from(result.output), expected.output, name);
    }
  }
});
