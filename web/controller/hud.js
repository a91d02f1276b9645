// The telemetry HUD: artificial horizon, altitude, sim link rate, the
// aircraft's armed state as the pad holds it, and who is connected.

import { attitude, horizonTransform } from "./attitude.js";

const SVG_NS = "http://www.w3.org/2000/svg";
export const PX_PER_DEG = 2; // horizon user units per degree of pitch

function ladder(group) {
  for (let deg = -60; deg <= 60; deg += 10) {
    if (deg === 0) continue;
    const y = -deg * PX_PER_DEG;
    const half = deg % 20 === 0 ? 22 : 12;
    const line = document.createElementNS(SVG_NS, "line");
    line.setAttribute("x1", String(-half));
    line.setAttribute("x2", String(half));
    line.setAttribute("y1", String(y));
    line.setAttribute("y2", String(y));
    group.append(line);
    if (deg % 20 === 0) {
      for (const x of [-half - 12, half + 3]) {
        const label = document.createElementNS(SVG_NS, "text");
        label.setAttribute("x", String(x));
        label.setAttribute("y", String(y + 2.5));
        label.textContent = String(Math.abs(deg));
        group.append(label);
      }
    }
  }
}

// Bank marks on the rim, turning with the world; the fixed pointer at the
// top reads the bank angle off them.
function rollTicks(group) {
  for (const deg of [-60, -45, -30, -20, -10, 0, 10, 20, 30, 45, 60]) {
    const line = document.createElementNS(SVG_NS, "line");
    const long = deg % 30 === 0;
    line.setAttribute("x1", "0");
    line.setAttribute("x2", "0");
    line.setAttribute("y1", "-96");
    line.setAttribute("y2", long ? "-86" : "-90");
    line.setAttribute("transform", `rotate(${deg})`);
    group.append(line);
  }
}

// DOM writes only when something changed: most telemetry fields repeat from
// one message to the next, and every write costs a layout or a repaint.
function text(el, value) {
  if (el.textContent !== value) el.textContent = value;
}
function attr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
function data(el, key, value) {
  if (el.dataset[key] !== value) el.dataset[key] = value;
}

export class Hud {
  constructor(doc) {
    this.el = {
      horizon: doc.getElementById("horizon"),
      world: doc.getElementById("horizon-world"),
      rollScale: doc.getElementById("roll-scale"),
      alt: doc.getElementById("alt"),
      roll: doc.getElementById("roll"),
      pitch: doc.getElementById("pitch"),
      sim: doc.getElementById("sim"),
      simState: doc.getElementById("sim-state"),
      rate: doc.getElementById("rate"),
      clients: doc.getElementById("clients-n"),
      writer: doc.getElementById("writer"),
      armed: doc.getElementById("armed"),
    };
    const lad = doc.getElementById("ladder");
    lad.classList.add("ladder");
    ladder(lad);
    rollTicks(this.el.rollScale);
    this.myId = null;
  }

  // The link is down: nothing shown may pass for the present state.
  offline() {
    const e = this.el;
    e.horizon.classList.add("stale");
    data(e.sim, "alive", "false");
    text(e.simState, "no link");
    text(e.alt, "--");
    text(e.rate, "-");
    text(e.clients, "-");
    text(e.writer, "-");
    data(e.armed, "armed", "unknown");
    text(e.armed, "NO LINK");
  }

  // One telemetry message ({ts, alt, q, g, in, pos, rate, alive, clients,
  // writer, aux}).
  update(t) {
    const e = this.el;
    const alive = t.alive === true;
    const att = attitude(t.q);
    attr(e.world, "transform", horizonTransform(att, PX_PER_DEG));
    data(e.world, "roll", att.roll.toFixed(1));
    data(e.world, "pitch", att.pitch.toFixed(1));
    attr(e.rollScale, "transform", `rotate(${(-att.roll).toFixed(1)})`);
    e.horizon.classList.toggle("stale", !alive);
    text(e.roll, Math.round(att.roll).toString());
    text(e.pitch, Math.round(att.pitch).toString());

    const alt = Number(t.alt);
    text(e.alt, t.ts === null || !Number.isFinite(alt) ? "--" : alt.toFixed(1));

    data(e.sim, "alive", String(alive));
    text(e.simState, alive ? "live" : t.ts === null ? "no data" : "silent");
    const rate = Number(t.rate);
    text(e.rate, Number.isFinite(rate) ? rate.toFixed(1) : "0.0");

    text(e.clients, String(Number.isInteger(t.clients) ? t.clients : 0));
    const w = typeof t.writer === "string" ? t.writer : null;
    text(e.writer, w === null ? "none" : w === this.myId ? `${w} (you)` : w);

    // what the pad holds: the arm channel is non-zero only while armed
    const armed = Array.isArray(t.aux) && Number(t.aux[0]) > 0;
    data(e.armed, "armed", String(armed));
    text(e.armed, armed ? "ARMED" : "DISARMED");
  }
}
