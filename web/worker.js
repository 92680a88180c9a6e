// Converts and zips away from the page, so that it stays responsive: loads the
// WebAssembly build once, then answers each message in the order it came.
import createMidi0 from "./midi0.js";
import { converter } from "./convert.js";
import { zipSync } from "./vendor/fflate.js";

const midi0 = createMidi0().then(converter);

const tasks = {
  version: (converter) => ({ ok: true, version: converter.version }),
  convert: (converter, { input, adjustment, settings, keep, repair, name }) =>
    converter.convert(new Uint8Array(input), { adjustment, settings, keep, repair, name }),
  // files: [{ path, bytes }]; the paths keep the folders.
  zip: (_, { files }) => ({
    ok: true,
    output: zipSync(Object.fromEntries(files.map(({ path, bytes }) => [path, bytes]))),
  }),
};

self.onmessage = async ({ data }) => {
  let reply;
  try {
    reply = tasks[data.task](await midi0, data);
  } catch (error) {
    reply = { ok: false, message: `internal error: ${error?.message ?? error}` };
  }
  self.postMessage({ id: data.id, ...reply }, reply.output ? [reply.output.buffer] : []);
};
