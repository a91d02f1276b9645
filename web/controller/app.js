// Varnel transmitter: the browser controller page.
//
// Reads the pairing keys from the URL fragment, opens the control link to
// the companion, and while the companion grants control sends a control
// packet {"t", "y", "p", "r", "a"} every 10 ms from the two thumb sticks and
// the aux switches. Telemetry from the companion drives the HUD.

import { Hud } from "./hud.js";
import { ControlLink, CLOSE_TAKEOVER } from "./link.js";
import {
  controlUrl,
  fetchControlPort,
  loadStoredToken,
  normalisePairCode,
  pairingFromFragment,
  storeToken,
} from "./pairing.js";
import { Stick } from "./sticks.js";
import { SwitchBank } from "./switches.js";

const SEND_PERIOD_MS = 10; // 100 packets a second
const PORT_RETRY_MS = 3000;
const $ = (id) => document.getElementById(id);

const ui = {
  link: $("link"),
  linkText: $("link-text"),
  message: $("message"),
  pairing: $("pairing"),
  code: $("code"),
  oneTap: $("one-tap"),
  retake: $("retake"),
  toast: $("toast"),
  fullscreen: $("fullscreen"),
  padLeft: $("pad-left"),
  padRight: $("pad-right"),
};

// ---- pairing keys: from the fragment, else what an earlier pairing left ----
let storage = null;
try {
  storage = window.localStorage;
} catch {
  storage = null; // storage blocked: pairing lasts for this page only
}
const fragment = pairingFromFragment(location.hash);
if (fragment.token) storeToken(storage, fragment.token);
let token = fragment.token || loadStoredToken(storage);
let wsPort = fragment.wsPort;

// ---- status texts ----
function setLink(state, text) {
  ui.link.dataset.state = state;
  ui.linkText.textContent = text;
}

function say(kind, text) {
  ui.message.dataset.kind = kind;
  ui.message.textContent = text;
}

let toastTimer = null;
function toast(text) {
  ui.toast.textContent = text;
  ui.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (ui.toast.hidden = true), 3000);
}

function hideToast() {
  clearTimeout(toastTimer);
  ui.toast.hidden = true;
}

function showPairing(show) {
  ui.pairing.hidden = !show;
  ui.pairing.parentElement.classList.toggle("pairing", show);
}

function showRetake(label) {
  ui.retake.hidden = !label;
  if (label) ui.retake.textContent = label;
}

// ---- sticks and switches ----
let renderQueued = false;
const queueRender = () => {
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(renderSticks);
  }
};
const left = new Stick(ui.padLeft, { throttle: true, onChange: queueRender });
const right = new Stick(ui.padRight, { onChange: queueRender });
const switches = new SwitchBank($("sw-left"), $("sw-right"), {
  throttle: () => left.v,
  onRefuse: toast,
  onMove: hideToast, // a refusal is old news once a switch moves
});

const sign = (v) => (v >= 0 ? "+" : "") + v.toFixed(2);
function renderSticks() {
  renderQueued = false;
  for (const [stick, pad] of [
    [left, ui.padLeft],
    [right, ui.padRight],
  ]) {
    const r = stick.radius;
    const vy = stick.throttle ? stick.v * 2 - 1 : stick.v;
    pad.querySelector(".knob").style.transform = `translate(${(stick.x * r).toFixed(1)}px, ${(-vy * r).toFixed(1)}px)`;
  }
  ui.padLeft.querySelector(".v1").textContent = `${Math.round(left.v * 100)}%`;
  ui.padLeft.querySelector(".v2").textContent = sign(left.x);
  ui.padRight.querySelector(".v1").textContent = sign(right.v);
  ui.padRight.querySelector(".v2").textContent = sign(right.x);
}

function layoutSticks() {
  for (const [stick, pad] of [
    [left, ui.padLeft],
    [right, ui.padRight],
  ]) {
    const box = pad.getBoundingClientRect();
    const side = Math.max(90, Math.min(box.width - 16, box.height - 40, 300));
    pad.style.setProperty("--gimbal", `${Math.round(side)}px`);
    stick.setRadius(side / 2 - 14);
    pad.dataset.radius = String(stick.radius);
  }
  queueRender();
}
// the pads change size with the window and when the switch rows fill in
new ResizeObserver(layoutSticks).observe(ui.padLeft);
new ResizeObserver(layoutSticks).observe(ui.padRight);
layoutSticks();

// ---- the control link ----
const hud = new Hud(document);
const link = new ControlLink((cred) => controlUrl(location, wsPort, cred), {
  onOpen() {
    setLink("connecting", "waiting for the companion");
  },
  onHello(msg) {
    hud.myId = link.id;
    switches.configure(msg.aux);
    setLink("watch", `${link.id} connected`);
  },
  onControl(msg) {
    // every change of control starts with the arm switch on safe
    switches.disarm();
    if (msg.granted) {
      if (typeof msg.token === "string") {
        token = msg.token;
        storeToken(storage, token);
      }
      setLink("granted", `${link.id} has control`);
      say("ok", typeof msg.token === "string" ? "paired and in control -- this phone will remember the companion" : "you have the sticks");
      showPairing(false);
      showRetake(null);
    } else if (msg.cause === "watch") {
      setLink("watch", "watching");
      say("info", msg.reason || "watch-only connection");
    } else if (msg.cause) {
      setLink("refused", "no control");
      say("bad", `${msg.reason || "control refused"}. ${msg.detail || ""}`.trim());
      showPairing(true);
    } else if (msg.reason === "control taken over by another client") {
      setLink("taken", "taken over");
      say("bad", `${msg.reason} -- tap take control to fly from this phone again`);
      showRetake("take control");
    } else {
      setLink("dropped", "disconnected");
      say("bad", msg.reason || "control withdrawn");
      showRetake("connect again");
    }
  },
  onTelemetry(msg) {
    hud.update(msg);
  },
  onClosed({ code, reason, retryInMs }) {
    switches.disarm();
    hud.offline();
    if (retryInMs === null) {
      if (code === CLOSE_TAKEOVER) {
        setLink("taken", "taken over");
        say("bad", `${reason || "control taken over by another client"} -- tap take control to fly from this phone again`);
        showRetake("take control");
      } else {
        setLink("dropped", "disconnected");
        say("bad", "disconnected from the companion window -- pair again to fly");
        showRetake("connect again");
      }
      return;
    }
    const secs = (retryInMs / 1000).toFixed(1);
    setLink("lost", `lost, retry in ${secs}s`);
    say("warn", `connection to the companion lost -- reconnecting in ${secs} s`);
  },
});

async function start() {
  if (fragment.badToken) say("bad", "the pairing link holds a malformed token -- scan the qr code again");
  if (wsPort === null) {
    setLink("connecting", "asking for the port");
    wsPort = await fetchControlPort();
    if (wsPort === null) {
      setLink("lost", "no control port");
      say("bad", "the companion did not say which port its control link is on -- retrying");
      setTimeout(start, PORT_RETRY_MS);
      return;
    }
  }
  setLink("connecting", "connecting");
  if (!fragment.badToken) say("info", "connecting to the companion…");
  link.connect({ token });
}

ui.pairing.addEventListener("submit", (e) => {
  e.preventDefault();
  const code = normalisePairCode(ui.code.value);
  if (!code) {
    toast("the pair code has nine digits");
    return;
  }
  ui.code.value = "";
  ui.code.blur();
  say("info", "pairing with the code…");
  link.connect({ token, code });
});
ui.oneTap.addEventListener("click", () => {
  say("info", "asking the companion's pairing window…");
  link.connect({ token, pair: true });
});
ui.retake.addEventListener("click", () => {
  showRetake(null);
  say("info", "connecting to the companion…");
  link.connect({ token });
});

// ---- the send loop: a fixed 100 Hz, only while granted and on screen ----
function packet() {
  const r4 = (v) => Math.round(v * 10000) / 10000;
  const p = { t: r4(left.v), y: r4(left.x), p: r4(right.v), r: r4(right.x) };
  if (switches.layout.length) p.a = switches.positions.slice();
  return p;
}
// A fixed-rate schedule: a packet is due every 10 ms. A timer that fires
// late sends what fell due since (at most MAX_BURST, each with the sticks as
// they are now), so the companion keeps seeing 100 a second on a busy
// phone; after a long stall (a hidden tab, a frozen page) the schedule starts
// afresh instead of bursting.
const MAX_BURST = 3;
let next = performance.now() + SEND_PERIOD_MS;
function tick() {
  const now = performance.now();
  if (now - next > 250) next = now;
  for (let n = 0; next <= now && n < MAX_BURST; n++) {
    if (document.visibilityState === "visible") link.send(packet());
    next += SEND_PERIOD_MS;
  }
  setTimeout(tick, Math.max(0, next - performance.now()));
}
setTimeout(tick, SEND_PERIOD_MS);

// Off screen nothing is sent, so the companion fails the pad safe; the
// sticks let go and the arm switch goes to safe for when the pilot returns.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "visible") {
    left.release();
    right.release();
    switches.disarm();
  }
});

// ---- full screen and landscape ----
async function goFullscreen() {
  const el = document.documentElement;
  if (!document.fullscreenElement && el.requestFullscreen) {
    try {
      await el.requestFullscreen({ navigationUI: "hide" });
    } catch {
      return; // not allowed here (an embedded view, an old browser)
    }
  }
  try {
    await screen.orientation.lock("landscape");
  } catch {
    /* orientation lock is only offered in full screen on some phones */
  }
}
ui.fullscreen.addEventListener("click", () => {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else goFullscreen();
});
// the first tap away from the sticks takes the page full screen once
let autoFullscreenTried = false;
document.addEventListener(
  "pointerup",
  (e) => {
    if (autoFullscreenTried || e.pointerType === "mouse") return;
    if (e.target.closest && (e.target.closest(".pad") || e.target.closest("#fullscreen"))) return;
    autoFullscreenTried = true;
    goFullscreen();
  },
  true,
);
// no context menu or long-press selection on a transmitter
document.addEventListener("contextmenu", (e) => e.preventDefault());

start();
