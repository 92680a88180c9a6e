// midi0 for browsers, workers and bundlers: the WebAssembly file is found
// beside the module (new URL("midi0.wasm", import.meta.url)) and fetched.
import createMidi0 from "./wasm/midi0.js";
import { faces } from "./api.js";

export { Midi0Error, version } from "./api.js";
export const { convert, load } = faces(() => createMidi0());
