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
});
$("#settings-text").addEventListener("input", () => {
  settingsFileBytes = null;
  $("#settings-file-name").textContent = "";
});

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
  convertAll(chosenFiles(event.target.files));
  event.target.value = "";
});
$("#pick-folder").addEventListener("change", (event) => {
  convertAll(folderFiles(event.target.files));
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
  convertAll(await droppedFiles(event.dataTransfer));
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

// Reads one file and has the worker convert it.
async function convertOne(file, path, options) {
  try {
    const input = await file.arrayBuffer();
    // The name as the command line's INPUT.mid: a .kar's text events are its words.
    return await ask("convert", { input, ...options, name: file.name }, [input]);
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

async function convertAll(files) {
  const thisBatch = ++batch;
  lastFiles = files;
  for (const { url } of converted) URL.revokeObjectURL(url);
  converted = [];
  $("#results").replaceChildren();
  $("#download-all").disabled = true;
  $("#convert-again").disabled = files.length === 0;
  converting = files.length > 0;
  if (files.length === 0) {
    setStatus("done", "No .mid, .midi, .kar or .smf files found.");
    return;
  }

  const options = chosenOptions();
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
  item.append(element("span", "name", path), " ");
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
  const { tracksMerged, eventsKept, eventsDropped, warnings } = reply.report;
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
  const link = element("a", "", `Download ${file.name}`);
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
