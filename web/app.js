// The page: gathers the files and the options, has the worker convert each
// file in turn, lists the results and offers them for download.
import { Adjustment } from "./convert.js";

const $ = (selector) => document.querySelector(selector);
const MidiName = /\.(mid|midi|kar|smf)$/i;
const KeepOrder = ["lyrics", "text", "karaoke", "markers", "signatures", "names", "sysex", "end", "all"];

// The worker answers in order; each request waits for the answer with its id.
const worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
const waiting = new Map();
let nextId = 0;
function ask(task, message = {}, transfer = []) {
  return new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    worker.postMessage({ task, id, ...message }, transfer);
  });
}
worker.onmessage = ({ data }) => {
  waiting.get(data.id)?.(data);
  waiting.delete(data.id);
};
worker.onerror = (event) => {
  event.preventDefault();
  for (const resolve of waiting.values())
    resolve({ ok: false, message: "the converter could not be loaded" });
  waiting.clear();
  setStatus("failed", "The converter could not be loaded in this browser.");
};

ask("version").then((reply) => {
  if (reply.ok) $("#version").textContent = reply.version;
});

// --- Options -------------------------------------------------------------

// Labelled as instruments count channels, 1 to 16; the settings keys count from 0.
for (let channel = 0; channel < 16; channel++) {
  const label = document.createElement("label");
  const input = document.createElement("input");
  Object.assign(input, { id: `channel${channel}`, type: "text", value: "1", autocomplete: "off" });
  input.inputMode = "decimal";
  label.append(`Channel ${channel + 1}${channel === 9 ? " (drums)" : ""}`, input);
  $("#channels").append(label);
}

const checked = (name) => document.querySelector(`input[name="${name}"]:checked`).value;

function showSettingsPanels() {
  $("#settings").hidden = checked("adjustment") !== "settings";
  const fromFields = checked("settings-source") === "fields";
  $("#settings-fields").hidden = !fromFields;
  $("#settings-text-panel").hidden = fromFields;
}
for (const radio of document.querySelectorAll('input[name="adjustment"], input[name="settings-source"]'))
  radio.addEventListener("change", showSettingsPanels);
showSettingsPanels();

// A loaded settings file goes to the converter byte for byte, as the command
// line reads it; once the text is edited, the edited text goes instead.
let settingsFileBytes = null;
$("#settings-file").addEventListener("change", async (event) => {
  const file = event.target.files[0];
  if (!file) return;
  settingsFileBytes = new Uint8Array(await file.arrayBuffer());
  $("#settings-text").value = new TextDecoder("utf-8", { ignoreBOM: true }).decode(settingsFileBytes);
  $("#settings-file-name").textContent = `Loaded ${file.name}.`;
  event.target.value = "";
  recheckWaitingFiles(); // once read: the change event came before
});
$("#settings-text").addEventListener("input", () => {
  settingsFileBytes = null;
  $("#settings-file-name").textContent = "";
});

// Files waiting for a valid settings text convert as soon as there is one.
let settingsEdited;
function recheckWaitingFiles() {
  clearTimeout(settingsEdited);
  if (waitingForSettings) settingsEdited = setTimeout(() => convertAll(lastFiles), 400);
}
for (const control of [$("#settings"), ...document.querySelectorAll('input[name="adjustment"]')]) {
  control.addEventListener("input", recheckWaitingFiles);
  control.addEventListener("change", recheckWaitingFiles);
}

// The settings text as a settings file would hold it.
function settingsFromFields() {
  const lines = [`volume=${$("#volume").value}`, `speed=${$("#speed").value}`];
  for (let channel = 0; channel < 16; channel++)
    lines.push(`channelVolume${channel}=${$(`#channel${channel}`).value}`);
  return lines.join("\n") + "\n";
}

function chosenOptions() {
  const adjustment = Adjustment[checked("adjustment")];
  let settings = "";
  if (adjustment === Adjustment.settings)
    settings = checked("settings-source") === "fields" ? settingsFromFields()
      : settingsFileBytes ?? $("#settings-text").value;
  const keep = KeepOrder.filter((item) => $(`input[name="keep"][value="${item}"]`).checked).join(",");
  return { adjustment, settings, keep, repair: $("#repair").checked };
}

// --- Files ---------------------------------------------------------------

// Each file to convert: { file, path }, path keeping the folders it came in.
const chosenFiles = (files) => Array.from(files, (file) => ({ file, path: file.name }));
const folderFiles = (files) =>
  Array.from(files, (file) => ({ file, path: file.webkitRelativePath || file.name }))
    .filter(({ path }) => MidiName.test(path));

$("#pick-files").addEventListener("change", (event) => {
  convertAll(chosenFiles(event.target.files), { scroll: true });
  event.target.value = "";
});
$("#pick-folder").addEventListener("change", (event) => {
  convertAll(folderFiles(event.target.files), { scroll: true });
  event.target.value = "";
});

// A dropped folder is read entry by entry; readEntries gives its entries in batches.
async function filesInEntry(entry) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    return [{ file, path: entry.fullPath.replace(/^\//, "") }];
  }
  const reader = entry.createReader();
  const found = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const child of batch) {
      const files = await filesInEntry(child);
      found.push(...(child.isFile ? files.filter(({ path }) => MidiName.test(path)) : files));
    }
  }
  return found;
}

async function droppedFiles(dataTransfer) {
  // The entries must be taken before the first await: the items expire with the event.
  const entries = Array.from(dataTransfer.items, (item) => item.webkitGetAsEntry?.());
  if (entries.length === 0 || entries.some((entry) => !entry)) return chosenFiles(dataTransfer.files);
  const found = await Promise.all(entries.map(filesInEntry));
  return found.flat();
}

let dragDepth = 0;
document.addEventListener("dragenter", (event) => {
  event.preventDefault();
  dragDepth++;
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    document.body.classList.remove("dragging");
  }
});
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", async (event) => {
  event.preventDefault();
  dragDepth = 0;
  document.body.classList.remove("dragging");
  convertAll(await droppedFiles(event.dataTransfer), { scroll: true });
});

// --- Converting ----------------------------------------------------------

const counted = (n, one, many = `${one}s`) => `${n.toLocaleString("en")} ${n === 1 ? one : many}`;

function setStatus(state, text) {
  $("#status").dataset.state = state;
  $("#status").textContent = text;
}

let lastFiles = [];
let converted = []; // { path, name, bytes, url }
let batch = 0;
let converting = false; // while a batch goes on, its end tells the totals
let waitingForSettings = false; // the files wait for the settings to be mended

// A file of one empty track: converted with the settings, it shows their own
// mistakes once, before any file.
const SettingsProbe = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60,
  0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, 4, 0, 0xff, 0x2f, 0];
const encoder = new TextEncoder();

// The settings' mistakes: { message } for a value that stops every file, and
// the warnings about lines ignored. Every value is read before the speed
// scales a division, so a speed refused for the probe's division means the
// values are good, and the speed each file's matter (its division decides);
// the probe then goes again under a last line of speed=1, for the warnings.
async function settingsProblems(options) {
  if (options.adjustment !== Adjustment.settings) return { warnings: [] };
  const probe = async (settings) => {
    const input = new Uint8Array(SettingsProbe).buffer;
    return ask("convert", { input, adjustment: options.adjustment, settings, keep: "", repair: false }, [input]);
  };
  let reply = await probe(options.settings);
  if (!reply.ok && reply.message.startsWith("speed ")) {
    const text = typeof options.settings === "string" ? encoder.encode(options.settings) : options.settings;
    const speedOne = encoder.encode("\nspeed=1\n");
    const settings = new Uint8Array(text.length + speedOne.length);
    settings.set(text);
    settings.set(speedOne, text.length);
    reply = await probe(settings);
  }
  if (!reply.ok) return { message: reply.message, warnings: [] };
  return { warnings: reply.report.warnings };
}

// The settings' mistakes once, above the results.
function showSettingsProblems({ message, warnings }) {
  const panel = $("#settings-problems");
  panel.replaceChildren();
  panel.hidden = !message && warnings.length === 0;
  if (panel.hidden) return;
  panel.append(element("strong", "", message ? "The settings have a mistake:" : "The settings ignore some lines:"));
  const list = element("ul", "warnings");
  for (const line of message ? [message] : warnings) list.append(element("li", "message", line));
  panel.append(list);
  const hint = message ? failureHint(message) : "Each setting is written key=value, as speed=1.25; keys " +
    "are speed, volume and channelVolume0 to channelVolume15, with that case.";
  if (hint) panel.append(element("span", "hint", hint));
  if (message) panel.append(element("span", "hint", "The files convert as soon as the settings are mended."));
}

// On a phone the results lie far below the buttons: bring them into view.
const narrow = matchMedia("(max-width: 40rem)");
function showResults() {
  if (narrow.matches) $("#results-heading").scrollIntoView({ block: "start" });
}

// Reads one file and has the worker convert it.
async function convertOne(file, path, options) {
  try {
    const input = await file.arrayBuffer();
    // The name as the command line's INPUT.mid: a .kar's text events are its words.
    const { adjustment, settings, keep, repair } = options;
    return await ask("convert", { input, adjustment, settings, keep, repair, name: file.name }, [input]);
  } catch (error) {
    return { ok: false, message: `read ${path}: ${error.message}` };
  }
}

function showDone() {
  const done = $("#results").querySelectorAll(":scope > li.ok").length;
  const failures = $("#results").querySelectorAll(":scope > li.failed").length;
  setStatus("done", `Done: ${counted(done, "file")} converted` + (failures ? `, ${failures} failed.` : "."));
  $("#download-all").disabled = converted.length === 0;
}

async function convertAll(files, { scroll = false } = {}) {
  const thisBatch = ++batch;
  lastFiles = files;
  waitingForSettings = false;
  clearTimeout(settingsEdited);
  for (const { url } of converted) URL.revokeObjectURL(url);
  converted = [];
  $("#results").replaceChildren();
  $("#download-all").disabled = true;
  $("#convert-again").disabled = files.length === 0;
  converting = files.length > 0;
  if (scroll) showResults();
  if (files.length === 0) {
    showSettingsProblems({ warnings: [] });
    setStatus("done", "No .mid, .midi, .kar or .smf files found.");
    return;
  }

  const options = chosenOptions();
  const problems = await settingsProblems(options);
  if (thisBatch !== batch) return;
  showSettingsProblems(problems);
  if (problems.message) {
    waitingForSettings = true;
    converting = false;
    $("#progress-panel").hidden = true;
    setStatus("failed", `${counted(files.length, "file")} waiting for the settings to be mended.`);
    return;
  }
  options.settingsWarnings = problems.warnings;
  // Progress by bytes, so that one large file counts for what it weighs; the
  // bar shows from the first file on.
  $("#progress-panel").hidden = false;
  const progress = $("#progress");
  progress.max = files.reduce((sum, { file }) => sum + file.size + 1, 0);
  progress.value = 0;
  for (const [index, { file, path }] of files.entries()) {
    setStatus("busy", `Converting ${index + 1} of ${files.length}: ${path}`);
    const reply = await convertOne(file, path, options);
    if (thisBatch !== batch) return;
    $("#results").append(resultItem(file, path, reply, options));
    progress.value += file.size + 1;
  }
  converting = false;
  showDone();
}

// Converts one failed file again with repair on, in place of its entry.
async function repairOne(item, file, path, options) {
  const thisBatch = batch;
  const button = item.querySelector("button.repair");
  button.disabled = true;
  button.textContent = "Repairing\u2026";
  const repairOptions = { ...options, repair: true };
  const reply = await convertOne(file, path, repairOptions);
  if (thisBatch !== batch) return;
  item.replaceWith(resultItem(file, path, reply, repairOptions));
  if (!converting) showDone();
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A file name that may break after "_", "-", "/", a dot before the extension's
// own, or between a word and what follows it (bwvPart2), so that a long one
// wraps there on a phone rather than inside a word; the extension stays on.
function breakableName(className, text) {
  const node = element("span", className);
  for (const part of text.split(/(?<=[_\-/])|(?<=\.)(?=[^.]*\.)|(?<=[a-z])(?=[A-Z0-9])/)) {
    if (node.childNodes.length) node.append(document.createElement("wbr"));
    node.append(part);
  }
  return node;
}

// What a failure means, in a musician's words; the message itself stays as
// the command line prints it.
const FailureHints = [
  [/^(EOF|unexpected EOF)$/,
    "The file ends too early: it may be cut short, from an unfinished download or copy, so get it again. " +
    "If it is whole, open and save it once in a sequencer."],
  [/^Could not read data$/,
    "The file ends inside an event's data: it is cut short, from an unfinished download or copy (get it " +
    "again), or an event's length is wrong. If it is whole, open and save it once in a sequencer."],
  [/^Invalid midi header 52494646$/,
    "This is a RIFF MIDI (.rmi) file: the MIDI data inside starts at byte 21."],
  [/^Invalid midi header length /,
    "The file's header is damaged, or longer than the usual 6 bytes, which the format allows but midi0 " +
    "does not read. Saving it again from a sequencer writes the usual header."],
  [/^Invalid midi header /, "This is not a Standard MIDI File, whatever its name says."],
  [/^Invalid track header$/,
    "Where a track should begin there is something else: a block of another kind, which the format allows " +
    "but midi0 does not read, or the track before it has a wrong length. Saving it again from a sequencer " +
    "usually mends it."],
  [/^(Invalid midi type|Running event|Invalid metadata chunk|Data had high bit set)/,
    "The file is damaged or breaks the MIDI file format; saving it again from a sequencer usually mends it."],
  [/^parseFloat: /, "A settings value is not a plain decimal number: write 0.8, not 0,8 or 80%."],
  [/^speed /, "That speed would give the file an impossible tempo setting; choose a factor nearer to 1."],
  [/^out of memory$/, "The file is too large for the memory this browser allows."],
];
const failureHint = (message) => FailureHints.find(([pattern]) => pattern.test(message))?.[1];

// The reading's messages about a damaged file, which the lenient reading of
// --repair may get past; the settings' and the memory's it cannot.
const DamageMessage = new RegExp("^(EOF|unexpected EOF|Could not read data|Invalid midi header|Invalid midi type|" +
  "Invalid track header|Running event with no previous midi event|Invalid metadata chunk|Data had high bit set)");

// What a warning means on this page, where --keep is a box to tick.
const WarningHints = [
  [/^warning: the words are dropped /,
    "To keep the words for a karaoke player or a keyboard that shows them, tick \u201cKaraoke\u201d under " +
    "\u201cAlso keep\u201d and convert again."],
];

function resultItem(file, path, reply, options) {
  const item = element("li", reply.ok ? "ok" : "failed");
  item.dataset.path = path;
  item.append(breakableName("name", path), " ");
  if (!reply.ok) {
    item.append(element("span", "outcome", "failed: "), element("span", "message", reply.message));
    const hint = failureHint(reply.message);
    if (hint) item.append(element("span", "hint", hint));
    if (!options.repair && DamageMessage.test(reply.message)) {
      const button = element("button", "repair", "Try to repair");
      button.type = "button";
      button.addEventListener("click", () => repairOne(item, file, path, options));
      item.append(button);
    }
    return item;
  }
  const { tracksMerged, eventsKept, eventsDropped } = reply.report;
  // The settings' own warnings show once, above the results; each file's
  // report begins with them.
  const warnings = reply.report.warnings.slice(options.settingsWarnings?.length ?? 0);
  item.append(
    element("span", "outcome", "converted"),
    element("span", "figures",
      `${counted(tracksMerged, "track")} merged, ${counted(eventsKept, "event")} kept, ` +
      `${eventsDropped.toLocaleString("en")} dropped; ` +
      `${counted(file.size, "byte")} before, ${counted(reply.output.length, "byte")} after`),
  );
  if (warnings.length) {
    const list = element("ul", "warnings");
    for (const warning of warnings) list.append(element("li", "", warning));
    item.append(list);
  }
  for (const [pattern, hint] of WarningHints)
    if (warnings.some((warning) => pattern.test(warning))) item.append(element("span", "hint", hint));
  const url = URL.createObjectURL(new Blob([reply.output], { type: "audio/midi" }));
  // The name is beside it already; a screen reader hears it with the link.
  const link = element("a", "", "Download");
  link.setAttribute("aria-label", `Download ${file.name}`);
  link.href = url;
  link.download = file.name;
  item.append(link);
  converted.push({ path, bytes: reply.output, url });
  return item;
}

$("#convert-again").addEventListener("click", () => convertAll(lastFiles));

$("#download-all").addEventListener("click", async () => {
  const button = $("#download-all");
  button.disabled = true;
  const files = converted.map(({ path, bytes }) => ({ path, bytes }));
  const reply = await ask("zip", { files });
  button.disabled = false;
  if (!reply.ok) {
    setStatus("failed", `The .zip could not be made: ${reply.message}`);
    return;
  }
  const url = URL.createObjectURL(new Blob([reply.output], { type: "application/zip" }));
  const link = element("a");
  link.href = url;
  link.download = "midi0-format0.zip";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
});

// --- Offline -------------------------------------------------------------

// The service worker keeps the page's files for use without a network.
if ("serviceWorker" in navigator)
  navigator.serviceWorker.register("./sw.js").catch(() => {});
