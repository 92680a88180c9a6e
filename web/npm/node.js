// midi0 for Node.js: the WebAssembly file is read from the package's folder.
import { readFile } from "node:fs/promises";

import createMidi0 from "./wasm/midi0.js";
import { faces } from "./api.js";

export { Midi0Error, version } from "./api.js";
export const { convert, load } = faces(async () =>
  createMidi0({ wasmBinary: await readFile(new URL("./wasm/midi0.wasm", import.meta.url)) }));
