// The aux switches, laid out from the companion's capability block.
//
// The hello message's "aux" block says how many channels there are, how many
// positions each has and what each is for. This page draws at most
// OWN_CHANNELS of them (the smaller of that and "channels"), each as a row of
// position buttons. The "arm" switch is a safety switch: it moves to armed
// only while the throttle is at or below ARM_THROTTLE_MAX, and it drops back
// to safe whenever control is (re)gained or lost.

export const OWN_CHANNELS = 5;
export const ARM_THROTTLE_MAX = 0.05;

const LABELS = { arm: "ARM", rate: "RATE", turtle: "TURTLE", beeper: "BEEPER" };

// Channel layout from an aux block: [{ channel, positions, fn }], or [] when
// the block is missing or unreadable (a companion without switches).
export function auxLayout(aux) {
  if (!aux || typeof aux !== "object") return [];
  const count = Math.min(OWN_CHANNELS, Number.isInteger(aux.channels) ? aux.channels : 0);
  const per = Array.isArray(aux.positions_per_channel) ? aux.positions_per_channel : [];
  const fns = Array.isArray(aux.functions) ? aux.functions : [];
  const fallback = Number.isInteger(aux.positions) && aux.positions >= 2 ? aux.positions : 2;
  const layout = [];
  for (let ch = 0; ch < count; ch++) {
    const p = Number.isInteger(per[ch]) && per[ch] >= 2 ? Math.min(per[ch], 6) : fallback;
    layout.push({ channel: ch, positions: p, fn: typeof fns[ch] === "string" ? fns[ch] : "" });
  }
  return layout;
}

function positionLabels(fn, positions) {
  if (fn === "arm" && positions === 2) return ["SAFE", "ARM"];
  if (positions === 2) return ["OFF", "ON"];
  return Array.from({ length: positions }, (_, i) => (i === 0 ? "OFF" : String(i)));
}

export class SwitchBank {
  // left, right: containers; throttle(): the present throttle 0..1;
  // onRefuse(text): shows why a switch did not move; onMove(): a switch moved.
  constructor(left, right, { throttle, onRefuse, onMove = () => {} }) {
    this.left = left;
    this.right = right;
    this.throttle = throttle;
    this.onRefuse = onRefuse;
    this.onMove = onMove;
    this.layout = [];
    this.positions = [];
    this._buttons = [];
  }

  // Builds the switches for an aux block (each hello). After a reconnect to
  // the same layout the switches keep their places, except arm, which always
  // starts on safe; a new layout starts every switch at 0.
  configure(aux) {
    const layout = auxLayout(aux);
    const same = JSON.stringify(layout) === JSON.stringify(this.layout);
    this.layout = layout;
    this.positions = layout.map((sw, ch) => (same && sw.fn !== "arm" ? this.positions[ch] : 0));
    this._buttons = [];
    this.left.replaceChildren();
    this.right.replaceChildren();
    const split = Math.ceil(this.layout.length / 2);
    for (const sw of this.layout) {
      const box = document.createElement("div");
      box.className = "switch" + (sw.fn === "arm" ? " arm" : "");
      box.dataset.channel = String(sw.channel);
      const name = document.createElement("div");
      name.className = "name";
      name.textContent = LABELS[sw.fn] || (sw.fn ? sw.fn.toUpperCase() : `AUX ${sw.channel + 1}`);
      const seg = document.createElement("div");
      seg.className = "seg";
      const buttons = positionLabels(sw.fn, sw.positions).map((label, pos) => {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.dataset.pos = String(pos);
        // on touch down, not click: a phone makes no click of a tap while
        // another finger is on the glass, and a thumb is always on a stick
        b.addEventListener("pointerdown", (e) => {
          if (e.pointerType !== "mouse" || e.button === 0) this.set(sw.channel, pos);
        });
        b.addEventListener("click", (e) => {
          if (e.detail === 0) this.set(sw.channel, pos); // keyboard activation
        });
        seg.append(b);
        return b;
      });
      this._buttons.push(buttons);
      box.append(name, seg);
      (sw.channel < split ? this.left : this.right).append(box);
    }
    this._render();
  }

  get armChannel() {
    return this.layout.findIndex((sw) => sw.fn === "arm");
  }

  get armed() {
    const ch = this.armChannel;
    return ch >= 0 && this.positions[ch] > 0;
  }

  // Moves a switch; returns whether it moved. Arming with the throttle up is
  // refused here (the companion refuses it too).
  set(channel, pos) {
    const sw = this.layout[channel];
    if (!sw || pos < 0 || pos >= sw.positions || this.positions[channel] === pos) return false;
    if (sw.fn === "arm" && pos > 0 && this.throttle() > ARM_THROTTLE_MAX) {
      this.onRefuse(`throttle must be at or below ${Math.round(ARM_THROTTLE_MAX * 100)}% to arm -- lower it first`);
      return false;
    }
    this.positions[channel] = pos;
    this._render();
    this.onMove();
    return true;
  }

  // Safety: back to safe (arm channel only; the others keep their place).
  disarm() {
    const ch = this.armChannel;
    if (ch >= 0 && this.positions[ch] !== 0) {
      this.positions[ch] = 0;
      this._render();
    }
  }

  _render() {
    this._buttons.forEach((buttons, ch) => {
      buttons.forEach((b, pos) => b.setAttribute("aria-pressed", String(this.positions[ch] === pos)));
    });
  }
}
