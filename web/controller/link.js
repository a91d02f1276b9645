// The WebSocket control link to the companion.
//
// One connection at a time. Messages with a "type" are the companion's
// hello and control messages; messages without one are telemetry. A link
// that drops on its own is reopened with back-off; one closed by the
// companion on purpose (4001: another device took control, 4002: the pilot
// dropped every device) stays closed until the pilot asks again, so two
// phones never fight over the sticks.

export const CLOSE_TAKEOVER = 4001;
export const CLOSE_UNPAIRED = 4002;
const BACKOFF_MIN_MS = 500;
const BACKOFF_MAX_MS = 8000;

export class ControlLink {
  // urlFor(cred): the WebSocket address for a credential set;
  // handlers: onHello(msg), onControl(msg), onTelemetry(msg),
  // onClosed({code, reason, retryInMs}) with retryInMs null when the link
  // will not reopen by itself, onOpen().
  constructor(urlFor, handlers) {
    this.urlFor = urlFor;
    this.h = handlers;
    this.ws = null;
    this.granted = false;
    this.id = null;
    this._backoff = BACKOFF_MIN_MS;
    this._timer = null;
    this._cred = {};
  }

  // Opens (or reopens) the link with these credentials. A pair code and a
  // one-tap request are spent by one connection; later reconnects send only
  // the token.
  connect(cred) {
    this._cred = { ...cred };
    clearTimeout(this._timer);
    this._timer = null;
    this._closeQuietly();
    this._open();
  }

  // Sends a JSON object while the companion has granted control; false when
  // it was not sent.
  send(obj) {
    if (!this.granted || !this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(obj));
    return true;
  }

  _open() {
    this.granted = false;
    this.id = null;
    let ws;
    try {
      ws = new WebSocket(this.urlFor(this._cred));
    } catch (err) {
      this._lost(0, String(err && err.message ? err.message : err));
      return;
    }
    this.ws = ws;
    // the code and the pairing request are good for one attempt only
    this._cred = { token: this._cred.token };
    ws.addEventListener("open", () => ws === this.ws && this.h.onOpen && this.h.onOpen());
    ws.addEventListener("message", (e) => ws === this.ws && this._message(e.data));
    ws.addEventListener("close", (e) => ws === this.ws && this._closed(e.code, e.reason));
  }

  _message(data) {
    if (typeof data !== "string") return;
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return; // the companion sends JSON only; ignore anything else
    }
    if (!msg || typeof msg !== "object" || Array.isArray(msg)) return;
    if (msg.type === "hello") {
      this.id = typeof msg.id === "string" ? msg.id : null;
      this._backoff = BACKOFF_MIN_MS;
      this.h.onHello(msg);
    } else if (msg.type === "control") {
      this.granted = msg.granted === true;
      if (this.granted && typeof msg.token === "string") this._cred = { token: msg.token };
      this.h.onControl(msg);
    } else if (msg.type === undefined) {
      this.h.onTelemetry(msg);
    }
  }

  _closed(code, reason) {
    this.ws = null;
    this.granted = false;
    if (code === CLOSE_TAKEOVER || code === CLOSE_UNPAIRED) {
      this.h.onClosed({ code, reason, retryInMs: null });
      return;
    }
    this._lost(code, reason);
  }

  _lost(code, reason) {
    this.ws = null;
    this.granted = false;
    const delay = this._backoff;
    this._backoff = Math.min(BACKOFF_MAX_MS, this._backoff * 2);
    this.h.onClosed({ code, reason, retryInMs: delay });
    this._timer = setTimeout(() => {
      this._timer = null;
      this._open();
    }, delay);
  }

  _closeQuietly() {
    const ws = this.ws;
    this.ws = null;
    this.granted = false;
    if (ws) {
      try {
        ws.close(1000);
      } catch {
        /* already closing */
      }
    }
  }
}
