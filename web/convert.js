// The C API of the WebAssembly build (midi0_convert_options, midi0_free) for
// JavaScript: bytes and texts in, converted bytes and the report or the
// failure message out. Used by the worker, the npm package and the Node.js
// smoke test.

export const Adjustment = Object.freeze({ plain: 0, max: 1, settings: 2 });

const encoder = new TextEncoder();

export function converter(module) {
  // struct midi0_report as the compiler laid it out: size, then the offsets
  // of tracks_merged (size_t), events_kept, events_dropped (unsigned long
  // long) and warnings (char*); size_t and pointers are 32 bits in wasm32.
  const layoutAt = module._midi0_web_report_layout();
  const [reportSize, tracksAt, keptAt, droppedAt, warningsAt] =
    new Uint32Array(module.HEAPU8.buffer, layoutAt, 5).slice();
  // struct midi0_options likewise: size, then the offsets of adjustment
  // (an enum, 32 bits), settings, settings_size, keep, keep_size, threads
  // (unsigned), repair (int) and input_name (char*).
  const optionsLayoutAt = module._midi0_web_options_layout();
  const [optionsSize, adjustmentAt, settingsField, settingsSizeAt, keepField, keepSizeAt, threadsAt, repairAt,
    nameField] = new Uint32Array(module.HEAPU8.buffer, optionsLayoutAt, 9).slice();

  // Memory may grow during any call, which replaces the buffer: take a fresh view each time.
  const view = () => new DataView(module.HEAPU8.buffer);

  // Copies bytes into a new allocation (at least one byte, so never NULL).
  // Memory that cannot grow enough fails the conversion as the core does.
  const outOfMemory = { ok: false, message: "out of memory" };
  function copyIn(bytes) {
    const at = module._malloc(Math.max(bytes.length, 1));
    if (!at) throw outOfMemory;
    module.HEAPU8.set(bytes, at);
    return at;
  }

  function takeText(at) {
    if (!at) return "";
    const text = module.UTF8ToString(at);
    module._midi0_free(at);
    return text;
  }

  // input: Uint8Array; settings: Uint8Array or string (used with Adjustment.settings);
  // keep: the --keep list ("lyrics,sysex"), empty for none; repair: as
  // --repair; threads: 0 or 1, the calling thread alone (this build has no
  // others); name: the input's file name, empty for none (a .kar counts its
  // text events among the words dropped). Returns { ok: true, output, report }
  // or { ok: false, message }; the report's warnings are the command line's,
  // in its order.
  function convert(input, { adjustment = Adjustment.plain, settings = "", keep = "", repair = false, threads = 0,
    name = "" } = {}) {
    if (threads !== 0 && threads !== 1) throw new RangeError(`midi0: threads must be 0 or 1 here, not ${threads}`);
    const settingsBytes = typeof settings === "string" ? encoder.encode(settings) : settings;
    const keepBytes = encoder.encode(keep);
    // NUL-terminated; a NUL inside a name ends it there, as in C.
    const nameBytes = name ? encoder.encode(`${name}\0`) : null;
    const allocations = [];
    const allocate = (bytes) => {
      const at = copyIn(bytes);
      allocations.push(at);
      return at;
    };
    try {
      const inputAt = allocate(input);
      const settingsAt = adjustment === Adjustment.settings ? allocate(settingsBytes) : 0;
      const keepAt = keepBytes.length ? allocate(keepBytes) : 0;
      const nameAt = nameBytes ? allocate(nameBytes) : 0;
      // output pointer, output size, message pointer: three 32-bit words.
      const resultsAt = allocate(new Uint8Array(12));
      const reportAt = allocate(new Uint8Array(reportSize));
      const optionsAt = allocate(new Uint8Array(optionsSize));
      let memory = view();
      memory.setUint32(optionsAt + adjustmentAt, adjustment, true);
      memory.setUint32(optionsAt + settingsField, settingsAt, true);
      memory.setUint32(optionsAt + settingsSizeAt, settingsAt ? settingsBytes.length : 0, true);
      memory.setUint32(optionsAt + keepField, keepAt, true);
      memory.setUint32(optionsAt + keepSizeAt, keepBytes.length, true);
      memory.setUint32(optionsAt + threadsAt, threads, true);
      memory.setInt32(optionsAt + repairAt, repair ? 1 : 0, true);
      memory.setUint32(optionsAt + nameField, nameAt, true);
      const failed = module._midi0_convert_options(
        inputAt, input.length, optionsAt, resultsAt, resultsAt + 4, resultsAt + 8, reportAt);
      memory = view();
      if (failed) {
        return { ok: false, message: takeText(memory.getUint32(resultsAt + 8, true)) };
      }
      const outputAt = memory.getUint32(resultsAt, true);
      const outputSize = memory.getUint32(resultsAt + 4, true);
      const output = module.HEAPU8.slice(outputAt, outputAt + outputSize);
      module._midi0_free(outputAt);
      const report = {
        tracksMerged: memory.getUint32(reportAt + tracksAt, true),
        eventsKept: Number(memory.getBigUint64(reportAt + keptAt, true)),
        eventsDropped: Number(memory.getBigUint64(reportAt + droppedAt, true)),
        warnings: takeText(memory.getUint32(reportAt + warningsAt, true))
          .split("\n").filter((line) => line !== ""),
      };
      return { ok: true, output, report };
    } catch (error) {
      if (error === outOfMemory) return { ...outOfMemory };
      throw error;
    } finally {
      for (const at of allocations) module._free(at);
    }
  }

  return { convert, version: module.UTF8ToString(module._midi0_version()) };
}
