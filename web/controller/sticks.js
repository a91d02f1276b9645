// Thumb sticks on a touch screen.
//
// Each stick owns one pad element and follows exactly one pointer at a time
// (by its pointer id), so two thumbs drive the two sticks independently; a
// second finger landing on a pad that is already held is ignored. Movement
// is relative to where the finger landed: touching a pad never makes a value
// jump, which matters most for the throttle.
//
// Vertical axis of a "throttle" stick: 0..1, stays where the thumb leaves it.
// Every other axis: -1..1, springs back to 0 when the finger lifts or the
// touch is cancelled (a system gesture, the page losing focus).

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export class Stick {
  // pad: the element that takes touches; throttle: whether the vertical axis
  // holds its position; onChange(stick) after every value change.
  constructor(pad, { throttle = false, onChange = () => {} } = {}) {
    this.pad = pad;
    this.throttle = throttle;
    this.onChange = onChange;
    this.x = 0; // -1..1, right positive
    this.v = 0; // throttle 0..1, else -1..1 (up positive)
    this._pointer = null;
    this._start = null;
    this._radius = 100;

    pad.addEventListener("pointerdown", (e) => this._down(e));
    pad.addEventListener("pointermove", (e) => this._move(e));
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
      pad.addEventListener(type, (e) => this._up(e));
    }
  }

  get active() {
    return this._pointer !== null;
  }

  // Full deflection in CSS pixels (half the gimbal's side).
  get radius() {
    return this._radius;
  }

  setRadius(px) {
    this._radius = Math.max(30, px);
  }

  // Lets go of the stick as if the finger had lifted.
  release() {
    if (this._pointer !== null) {
      try {
        this.pad.releasePointerCapture(this._pointer);
      } catch {
        /* capture already gone */
      }
    }
    this._finish();
  }

  // Moves the throttle stick to a value (used to reset it at start).
  setThrottle(value) {
    if (this.throttle) {
      this.v = clamp(value, 0, 1);
      this.onChange(this);
    }
  }

  _down(e) {
    if (this._pointer !== null || (e.pointerType === "mouse" && e.button !== 0)) return;
    e.preventDefault();
    this._pointer = e.pointerId;
    this._start = { px: e.clientX, py: e.clientY, x: this.x, v: this.v };
    try {
      this.pad.setPointerCapture(e.pointerId);
    } catch {
      /* synthetic pointer: events still reach the pad while over it */
    }
    this.pad.classList.add("active");
  }

  _move(e) {
    if (e.pointerId !== this._pointer) return;
    e.preventDefault();
    const dx = (e.clientX - this._start.px) / this._radius;
    const dy = (this._start.py - e.clientY) / this._radius; // up positive
    this.x = clamp(this._start.x + dx, -1, 1);
    // the throttle's whole 0..1 travel is the gimbal's full height (2 radii)
    this.v = this.throttle ? clamp(this._start.v + dy / 2, 0, 1) : clamp(this._start.v + dy, -1, 1);
    this.onChange(this);
  }

  _up(e) {
    if (e.pointerId !== this._pointer) return;
    this._finish();
  }

  _finish() {
    this._pointer = null;
    this._start = null;
    this.pad.classList.remove("active");
    this.x = 0;
    if (!this.throttle) this.v = 0;
    this.onChange(this);
  }
}
