// The package's functions over one WebAssembly core, whichever way it was
// loaded: the options checked and turned into the C API's arguments, the
// failure message into a Midi0Error.
import { Adjustment, converter } from "./wasm/convert.js";

export { version } from "./version.js";

// A conversion that failed; the message is the command line's, without the date and time.
export class Midi0Error extends Error {
  constructor(message) {
    super(message);
    this.name = "Midi0Error";
  }
}

const tag = (value) => Object.prototype.toString.call(value);

// Any view of bytes or a whole buffer, as a Uint8Array over the same memory.
function inputBytes(input) {
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (tag(input) === "[object ArrayBuffer]" || tag(input) === "[object SharedArrayBuffer]") {
    return new Uint8Array(input);
  }
  throw new TypeError("midi0: the input must be a Uint8Array, another ArrayBuffer view or an ArrayBuffer");
}

// "none", "max" or { settings }: the settings file's text, or its bytes as read.
function adjustmentOf(adjustment) {
  if (adjustment === undefined || adjustment === "none") return { adjustment: Adjustment.plain };
  if (adjustment === "max") return { adjustment: Adjustment.max };
  if (adjustment !== null && typeof adjustment === "object" && !ArrayBuffer.isView(adjustment)) {
    const { settings } = adjustment;
    if (typeof settings === "string") return { adjustment: Adjustment.settings, settings };
    if (ArrayBuffer.isView(settings)) return { adjustment: Adjustment.settings, settings: inputBytes(settings) };
  }
  throw new TypeError('midi0: adjustment must be "none", "max" or { settings: the settings text }');
}

// The --keep list: a comma-separated text or a list of items; none keeps nothing more.
function keepListOf(keep) {
  if (keep === undefined || keep === null) return "";
  if (typeof keep === "string") return keep;
  if (typeof keep === "object" && typeof keep[Symbol.iterator] === "function") {
    const items = [...keep];
    if (items.every((item) => typeof item === "string")) return items.join(",");
  }
  throw new TypeError('midi0: keep must be a text such as "karaoke,end" or a list of items');
}

// As --repair: true reads a file that the normal reading refuses again, leniently.
function repairOf(repair) {
  if (repair === undefined || typeof repair === "boolean") return repair === true;
  throw new TypeError("midi0: repair must be true or false");
}

// The input's file name: a .kar counts its text events among the words dropped, as the command line does.
function nameOf(name) {
  if (name === undefined || typeof name === "string") return name ?? "";
  throw new TypeError("midi0: name must be a text, the input's file name");
}

const optionNames = new Set(["adjustment", "keep", "repair", "name"]);

function checkedOptions(options) {
  if (options === undefined) return {};
  if (options === null || typeof options !== "object") throw new TypeError("midi0: the options must be an object");
  for (const name of Object.keys(options)) {
    if (!optionNames.has(name)) {
      throw new TypeError(`midi0: unknown option ${JSON.stringify(name)} (options: ${[...optionNames].join(", ")})`);
    }
  }
  return options;
}

// The synchronous face over a loaded core.
function facade(core) {
  return {
    version: core.version,
    convert(input, options) {
      const { adjustment, keep, repair, name } = checkedOptions(options);
      const bytes = inputBytes(input);
      const chosen = adjustmentOf(adjustment);
      const result = core.convert(bytes, {
        ...chosen, keep: keepListOf(keep), repair: repairOf(repair), name: nameOf(name),
      });
      if (!result.ok) throw new Midi0Error(result.message);
      return { output: result.output, report: result.report };
    },
  };
}

// load: () => Promise of the Emscripten module. The core is loaded on first
// use and kept; a load that failed is tried again on the next call.
export function faces(load) {
  let loading;
  const loaded = () => {
    loading ??= load().then((module) => facade(converter(module)), (error) => {
      loading = undefined;
      throw error;
    });
    return loading;
  };
  return {
    load: loaded,
    convert: async (input, options) => (await loaded()).convert(input, options),
  };
}
