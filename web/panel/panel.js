// The control panel page: reads /api/state every two seconds, /api/sticks
// several times a second, and calls the POST actions with the per-run CSRF
// token. Everything is drawn with DOM calls (no inline script or style), so
// the page works under the panel's content security policy.
"use strict";

const CSRF = (document.querySelector('meta[name="panel-csrf"]') || {}).content || "";
const STATE_MS = 2000;
const STICKS_MS = 150;
const READBACK_MS = 1000;

const SWITCH_NAMES = ["arm", "rate", "turtle", "beeper", "aux 5"];
const SWITCH_POSITIONS = [2, 3, 3, 2, 2];

// The settings form: every field the pilot may change, in the file's order.
const FIELDS = [
  { key: "ws_port", label: "Phone connection port", type: "port" },
  { key: "http_enabled", label: "Serve the browser controller page", type: "bool" },
  { key: "http_port", label: "Browser controller page port", type: "port" },
  { key: "udp_host", label: "Telemetry address (from the simulator)", type: "text", nullable: true },
  { key: "udp_port", label: "Telemetry port", type: "port" },
  { key: "pad_hz", label: "Game controller updates per second", type: "number" },
  { key: "gamepad", label: "Game controller", type: "choice", choices: ["auto", "vgamepad", "mock"] },
  { key: "mdns_enabled", label: "Let phones find this computer on the network", type: "bool" },
  { key: "mdns_name", label: "Name shown to phones", type: "text", nullable: true },
  { key: "mdns_interface", label: "Network adapter address (blank: automatic)", type: "text", nullable: true },
  { key: "gui", label: "Tray icon", type: "choice", choices: ["auto", "win32", "none"] },
  { key: "gui_enabled", label: "Show the tray icon", type: "bool" },
  { key: "panel_enabled", label: "Control panel", type: "bool" },
  { key: "panel_port", label: "Control panel port (0: any free)", type: "port" },
  { key: "panel_open_on_start", label: "Open this page when the companion starts", type: "bool" },
  { key: "require_pair_token", label: "Only paired phones may fly (recommended)", type: "bool" },
  { key: "update_check", label: "Check for a newer version at start", type: "bool" },
];

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const el = $(id);
  if (el && el.textContent !== text) el.textContent = text;
}
function show(id, visible) {
  const el = $(id);
  if (el) el.classList.toggle("hidden", !visible);
}
function setMessage(id, result) {
  const el = $(id);
  el.textContent = result.message || "";
  el.classList.toggle("ok", !!result.ok);
  el.classList.toggle("bad", !result.ok);
}

async function getJson(path) {
  const res = await fetch(path, { cache: "no-store", credentials: "same-origin" });
  return res.json();
}

async function post(path, body) {
  const init = {
    method: "POST",
    credentials: "same-origin",
    headers: { "X-Panel-Csrf": CSRF },
  };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    const res = await fetch(path, init);
    return await res.json();
  } catch (err) {
    return { ok: false, message: "the companion did not answer (" + err.message + ")" };
  }
}

// ---- Status ----

const LINK_WORDS = {
  controlling: "A device is flying",
  read_only: "Connected, but nothing is flying",
  discovered: "Waiting for a phone",
};

function describePeer(status, id) {
  const detail = (status.clients_detail || []).find((c) => c.id === id);
  return detail ? id + " (" + detail.peer + ")" : id;
}

function renderStatus(status) {
  const state = status.link_state || "unknown";
  const pill = $("link-pill");
  pill.dataset.state = state;
  setText("link-pill-text", LINK_WORDS[state] || "starting up…");
  setText("link-headline", LINK_WORDS[state] || "The companion is starting");
  setText("link-reason", status.link_reason ? capitalise(status.link_reason) + "." : "");

  if (status.writer) {
    const stale = status.control_stale ? " — no stick input arriving, the controller is held safe" : "";
    setText("st-writer", describePeer(status, status.writer) + " holds the sticks" + stale);
  } else {
    setText("st-writer", "nobody holds the sticks");
  }
  const clients = status.clients || 0;
  const watchers = status.watchers || 0;
  setText("st-clients", clients === 0 ? "none connected"
    : clients + " connected" + (watchers ? " (" + watchers + " watching only)" : ""));

  if (status.pad_backend !== undefined) {
    const pad = $("st-pad");
    pad.textContent = status.pad_ok && !status.pad_error
      ? status.pad_backend + " — working"
      : status.pad_backend + " — " + (status.pad_error || "not written yet");
    pad.className = status.pad_ok && !status.pad_error ? "ok" : "warn";
  }
  if (status.telem_alive !== undefined) {
    const telem = $("st-telem");
    if (status.telem_alive) {
      telem.textContent = "receiving (" + status.telem_rate + " frames a second)";
      telem.className = "ok";
    } else {
      const addr = Array.isArray(status.udp_addr) ? " on " + status.udp_addr.join(":") : "";
      telem.textContent = (status.telem_frames ? "stopped" : "nothing from the simulator yet") + addr;
      telem.className = "";
    }
  }
  if (status.mdns_active !== undefined) {
    setText("st-mdns", status.mdns_active
      ? (status.mdns_name || "advertised") + " — phones can find this computer"
      : "not advertised (" + (status.mdns_reason || "unknown") + ") — type the address " + (status.address || "") + " in the app");
  }
  const usb = status.usb;
  if (usb && typeof usb === "object") {
    const n = Array.isArray(usb.devices) ? usb.devices.length : 0;
    setText("st-usb", (usb.note || usb.daemon || "") + (n ? " (" + n + " phone" + (n > 1 ? "s" : "") + " attached)" : ""));
  }
  const sim = status.sim;
  if (sim && typeof sim === "object") {
    setText("st-sim", sim.name + " is running");
    const hint = [sim.telemetry_hint, sim.controls_path ? "Bind the controller in its settings: " + sim.controls_path : ""]
      .filter(Boolean).join(" ");
    setText("st-sim-hint", hint);
    show("st-sim-hint", !!hint);
  } else {
    setText("st-sim", status.sim === null ? "none detected — start your simulator" : "—");
    show("st-sim-hint", false);
  }
  if (status.ignored_reason) {
    setText("st-ignored", "Stick input is being ignored: " + status.ignored_reason + ".");
  }
  show("st-ignored", !!status.ignored_reason);
  if (status.last_refusal && state !== "controlling") {
    setText("st-refusal", "Last refused: " + status.last_refusal.peer + " — " + status.last_refusal.text);
    show("st-refusal", true);
  } else {
    show("st-refusal", false);
  }
}

function capitalise(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

// ---- Pairing ----

let lastQrUrl = null;
let codeDeadline = null;   // ms timestamp when the code dies
let windowDeadline = null; // ms timestamp when the pairing window closes
let windowPaired = null;
let windowOpenedAt = null; // ms timestamp of this page's own open action
const WINDOW_GRACE_MS = 3000;

function renderPairing(pairing, status) {
  if (pairing.url !== lastQrUrl) {
    const qr = $("qr");
    if (pairing.qr_svg) {
      qr.innerHTML = pairing.qr_svg; // SVG markup made by the companion itself
    } else {
      qr.textContent = "QR code unavailable (" + (pairing.qr_error || "no encoder") + "). Use the link below.";
    }
    lastQrUrl = pairing.url;
  }
  const input = $("pair-url");
  if (input.value !== pairing.url) input.value = pairing.url;
  if (pairing.demo_url) {
    setText("demo-row", "No app? Open " + pairing.demo_url + " on the phone to fly from its browser.");
  } else {
    setText("demo-row", "");
  }
  if (pairing.code) {
    setText("code", pairing.code_display);
    codeDeadline = Date.now() + 1000 * (pairing.code_expires_in || 0);
    setText("pair-intro", "Scan this code with the phone's camera, or open the link on the phone.");
  } else {
    setText("code", "not needed");
    codeDeadline = null;
    setText("code-expires", "pairing is off: anything on the network can fly");
    setText("pair-intro", "Pairing is switched off, so any phone on the network can connect.");
  }
  $("btn-unpair").disabled = !pairing.can_disconnect;
  const win = status.pairing_window;
  if (win) {
    // The status is a snapshot refreshed twice a second, so it can predate a
    // window this page has just opened and overstates the seconds left by up
    // to one: trust it for closing only after a grace period, and only move
    // a running countdown earlier (or to a clearly new window).
    const now = Date.now();
    if (!win.open) {
      if (windowOpenedAt === null || now - windowOpenedAt > WINDOW_GRACE_MS) windowDeadline = null;
    } else {
      const reported = now + 1000 * win.seconds_left;
      const running = windowDeadline !== null && windowDeadline > now;
      if (!running || reported < windowDeadline || reported > windowDeadline + WINDOW_GRACE_MS) {
        windowDeadline = reported;
      }
    }
    windowPaired = win.paired;
  }
  tickCountdowns();
}

function tickCountdowns() {
  if (codeDeadline !== null) {
    const left = Math.max(0, Math.round((codeDeadline - Date.now()) / 1000));
    setText("code-expires", left > 0 ? "this number changes in " + formatSeconds(left) : "getting a new number…");
  }
  const button = $("btn-window");
  const left = windowDeadline === null ? 0 : Math.ceil((windowDeadline - Date.now()) / 1000);
  if (left > 0) {
    button.textContent = "Waiting for a phone… " + left + " s";
    button.classList.add("counting");
    setText("window-state", "Open the app on the new phone and tap pair. One phone, one tap.");
  } else {
    button.textContent = "Pair a new phone";
    button.classList.remove("counting");
    setText("window-state", windowPaired ? "Paired " + windowPaired + "." : "");
  }
}

function formatSeconds(s) {
  const m = Math.floor(s / 60);
  const r = s % 60;
  return m > 0 ? m + " min " + String(r).padStart(2, "0") + " s" : r + " s";
}

// ---- Sticks ----

function place(knob, x, y) {
  // x, y in -1..1; y up.
  const cx = Math.max(-1, Math.min(1, x));
  const cy = Math.max(-1, Math.min(1, y));
  knob.style.left = (50 + cx * 45) + "%";
  knob.style.top = (50 - cy * 45) + "%";
}

function buildSwitches() {
  const box = $("switches");
  SWITCH_NAMES.forEach((name, i) => {
    const sw = document.createElement("div");
    sw.className = "switch" + (i === 0 ? " arm" : "");
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    const pos = document.createElement("span");
    pos.className = "pos";
    for (let p = 0; p < SWITCH_POSITIONS[i]; p++) {
      const pip = document.createElement("span");
      pip.className = "pip";
      pos.appendChild(pip);
    }
    sw.appendChild(label);
    sw.appendChild(pos);
    box.appendChild(sw);
  });
}

function renderSticks(s) {
  if (!s.available) {
    setText("sticks-state", "Not available: " + s.reason);
    return;
  }
  const words = s.writer
    ? (s.armed ? "Armed — " : "Disarmed — ") + s.writer + (s.stale ? ", no input arriving" : "")
    : "Nobody holds the sticks; the controller rests centred";
  setText("sticks-state", words);
  place($("knob-left"), s.yaw, s.throttle * 2 - 1);
  place($("knob-right"), s.roll, s.pitch);
  $("stick-left").classList.toggle("stale", !!s.stale);
  $("stick-right").classList.toggle("stale", !!s.stale);
  const aux = s.aux || [];
  document.querySelectorAll("#switches .switch").forEach((sw, i) => {
    sw.querySelectorAll(".pip").forEach((pip, p) => pip.classList.toggle("on", (aux[i] || 0) === p));
  });
}

async function pollSticks() {
  try {
    renderSticks(await getJson("/api/sticks"));
  } catch (err) {
    // The state poll shows the offline banner.
  }
  setTimeout(pollSticks, STICKS_MS);
}

async function pollReadback() {
  if (document.querySelector("details.readback").open) {
    try {
      const r = await getJson("/api/readback");
      setText("readback", r.available
        ? "axes " + JSON.stringify(r.axes) + ", buttons " + JSON.stringify(r.buttons) + " (" + r.source + ", " + r.age_ms + " ms old)"
        : r.reason);
    } catch (err) { /* retried on the next poll */ }
  }
  setTimeout(pollReadback, READBACK_MS);
}

// ---- Settings ----

let formBuilt = false;
let formDirty = false;

function buildForm(settings) {
  const box = $("settings-fields");
  for (const f of FIELDS) {
    const wrap = document.createElement("div");
    wrap.className = "field" + (f.type === "bool" ? " check" : "");
    wrap.dataset.key = f.key;
    const id = "set-" + f.key;
    let input;
    if (f.type === "choice") {
      input = document.createElement("select");
      for (const c of f.choices) {
        const o = document.createElement("option");
        o.value = c;
        o.textContent = c;
        input.appendChild(o);
      }
    } else {
      input = document.createElement("input");
      input.type = f.type === "bool" ? "checkbox" : "text";
      if (f.type === "port" || f.type === "number") input.inputMode = "numeric";
    }
    input.id = id;
    input.name = f.key;
    input.addEventListener("input", () => { formDirty = true; });
    input.addEventListener("change", () => { formDirty = true; });
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = f.label;
    const problem = document.createElement("span");
    problem.className = "problem";
    if (f.type === "bool") {
      wrap.appendChild(input);
      wrap.appendChild(label);
    } else {
      wrap.appendChild(label);
      wrap.appendChild(input);
    }
    wrap.appendChild(problem);
    box.appendChild(wrap);
  }
  formBuilt = true;
  fillForm(settings);
}

function fillForm(settings) {
  for (const f of FIELDS) {
    const input = $("set-" + f.key);
    const v = settings[f.key];
    if (f.type === "bool") input.checked = !!v;
    else input.value = v === null || v === undefined ? "" : String(v);
  }
  formDirty = false;
}

function readForm() {
  const patch = {};
  for (const f of FIELDS) {
    const input = $("set-" + f.key);
    if (f.type === "bool") {
      patch[f.key] = input.checked;
    } else if (f.type === "port" || f.type === "number") {
      const text = input.value.trim();
      const n = Number(text);
      // Anything that is not a number goes as typed: the companion says why.
      patch[f.key] = text !== "" && Number.isFinite(n) ? n : text;
    } else if (f.nullable) {
      patch[f.key] = input.value.trim() === "" ? null : input.value.trim();
    } else {
      patch[f.key] = input.value;
    }
  }
  return patch;
}

function renderProblems(problems) {
  const list = $("problems");
  list.replaceChildren();
  for (const p of problems) {
    const li = document.createElement("li");
    li.textContent = p;
    list.appendChild(li);
  }
  show("no-problems", problems.length === 0);
  // Each problem also shows beside its field ("field: what is wrong").
  document.querySelectorAll("#settings-fields .field").forEach((wrap) => {
    const mine = problems.filter((p) => p.startsWith(wrap.dataset.key + ":"));
    wrap.querySelector(".problem").textContent = mine.map((p) => p.slice(wrap.dataset.key.length + 1).trim()).join("; ");
    const input = wrap.querySelector("input, select");
    input.classList.toggle("invalid", mine.length > 0);
  });
}

// ---- State ----

async function refresh() {
  let state;
  try {
    state = await getJson("/api/state");
  } catch (err) {
    show("offline", true);
    $("link-pill").dataset.state = "offline";
    setText("link-pill-text", "companion not answering");
    return;
  }
  show("offline", false);
  const meta = state.meta || {};
  setText("version", "version " + meta.version);
  renderStatus(state.status || {});
  renderPairing(state.pairing, state.status || {});
  if (!formBuilt) buildForm(state.settings);
  else if (!formDirty) fillForm(state.settings);
  renderProblems(state.settings_problems || []);
  setText("config-path", "Saved in " + meta.config_path);
  $("autostart").checked = !!state.autostart.enabled;
  setText("autostart-backend", "(" + state.autostart.backend + ")");

  const update = meta.update;
  if (update && update.is_newer) {
    const banner = $("update");
    banner.replaceChildren();
    banner.appendChild(document.createTextNode("Version " + update.latest + " is available. "));
    const a = document.createElement("a");
    a.href = update.url;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    a.textContent = "Get it here";
    banner.appendChild(a);
    show("update", true);
  } else {
    show("update", false);
  }

  const notes = $("notes");
  notes.replaceChildren();
  for (const n of meta.notes || []) {
    const li = document.createElement("li");
    li.textContent = n;
    notes.appendChild(li);
  }
  show("no-notes", (meta.notes || []).length === 0);
  show("btn-quit", !meta.tray_offers_quit);
}

async function pollState() {
  await refresh();
  setTimeout(pollState, STATE_MS);
}

// ---- Actions ----

function wire() {
  $("btn-window").addEventListener("click", async () => {
    const r = await post("/api/pairing/open");
    setMessage("pair-message", r);
    if (r.ok && r.pairing_window) {
      windowOpenedAt = Date.now();
      windowDeadline = windowOpenedAt + 1000 * r.pairing_window.seconds_left;
      windowPaired = null;
      tickCountdowns();
    }
    refresh();
  });
  $("btn-copy").addEventListener("click", async () => {
    const input = $("pair-url");
    input.select();
    try {
      await navigator.clipboard.writeText(input.value);
      setMessage("pair-message", { ok: true, message: "link copied." });
    } catch (err) {
      setMessage("pair-message", { ok: false, message: "copy the selected link by hand." });
    }
  });
  $("btn-unpair").addEventListener("click", async () => {
    setMessage("pair-message", await post("/api/pair/unpair"));
    refresh();
  });
  $("btn-rotate").addEventListener("click", async () => {
    if (!window.confirm("Make a new pairing key? Every phone has to pair again, and connected devices are dropped.")) return;
    setMessage("pair-message", await post("/api/token/rotate"));
    lastQrUrl = null;
    refresh();
  });
  $("settings-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    $("btn-save").disabled = true;
    const r = await post("/api/settings", readForm());
    $("btn-save").disabled = false;
    setMessage("settings-message", r);
    if (r.ok) formDirty = false;
    refresh();
  });
  $("autostart").addEventListener("change", async (ev) => {
    setMessage("autostart-message", await post("/api/autostart", { enabled: ev.target.checked }));
    refresh();
  });
  $("btn-quit").addEventListener("click", async () => {
    if (!window.confirm("Quit the companion? The phone stops flying.")) return;
    setMessage("quit-message", await post("/api/quit"));
  });
}

document.addEventListener("DOMContentLoaded", () => {
  buildSwitches();
  wire();
  pollState();
  pollSticks();
  pollReadback();
  setInterval(tickCountdowns, 1000);
});
