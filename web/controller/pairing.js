// Pairing keys and the control link address.
//
// The pairing link puts everything in the URL fragment (v, h, ws, http, n, t,
// form-encoded), which a browser never sends to a web server. This module
// reads it locally and builds the WebSocket address; the token goes only to
// the companion's control port, in the query of the WebSocket request.

const TOKEN_SHAPE = /^[A-Za-z0-9_-]{16,128}$/;
const STORED_TOKEN_KEY = "varnel.pair_token";

function formDecode(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, " "));
  } catch {
    return null; // a broken % escape: treat the piece as unreadable
  }
}

// Splits a fragment ("#v=1&h=...&t=...", with or without the "#") into its
// keys. A later piece with the same key replaces an earlier one; pieces
// without "=" are ignored.
export function parseFragment(fragment) {
  const keys = new Map();
  const body = String(fragment || "").replace(/^#/, "");
  for (const piece of body.split("&")) {
    const eq = piece.indexOf("=");
    if (eq < 0) continue;
    const value = formDecode(piece.slice(eq + 1));
    if (value !== null) keys.set(piece.slice(0, eq), value);
  }
  return keys;
}

export function validToken(value) {
  return typeof value === "string" && TOKEN_SHAPE.test(value);
}

// A port number from text, or null when the text is not a decimal 1..65535.
export function parsePort(text) {
  if (typeof text !== "string" || !/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

// What the page learns from its own URL: { token, wsPort, name, badToken }.
export function pairingFromFragment(fragment) {
  const keys = parseFragment(fragment);
  const t = keys.get("t");
  return {
    token: validToken(t) ? t : null,
    badToken: t !== undefined && t !== "" && !validToken(t),
    wsPort: parsePort(keys.get("ws")),
    name: keys.get("n") || null,
  };
}

// The WebSocket control link address. `cred` holds at most one of each of
// token, code and pair; empty values are left out.
export function controlUrl(loc, port, cred = {}) {
  const scheme = loc.protocol === "https:" ? "wss" : "ws";
  let host = loc.hostname || "127.0.0.1";
  if (host.includes(":") && !host.startsWith("[")) host = `[${host}]`;
  const query = new URLSearchParams();
  if (cred.token) query.set("token", cred.token);
  if (cred.code) query.set("code", cred.code);
  if (cred.pair) query.set("pair", "1");
  const qs = query.toString();
  return `${scheme}://${host}:${port}/${qs ? "?" + qs : ""}`;
}

// Asks the page server which port the control link is on; null when it
// cannot say (an old server, a 404, a network error).
export async function fetchControlPort(fetchFn = fetch) {
  try {
    const res = await fetchFn("/config.json", { cache: "no-store" });
    if (!res.ok) return null;
    const body = await res.json();
    const port = Number(body && body.ws_port);
    return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
  } catch {
    return null;
  }
}

// A nine-digit pair code from what the pilot typed (spaces and dashes
// allowed), or null.
export function normalisePairCode(raw) {
  const digits = String(raw || "").replace(/[^0-9]/g, "");
  return digits.length === 9 ? digits : null;
}

// The token a code or one-tap pairing bought is kept for this companion's
// origin, so that the next visit needs no pairing again.
export function loadStoredToken(storage) {
  try {
    const t = storage && storage.getItem(STORED_TOKEN_KEY);
    return validToken(t) ? t : null;
  } catch {
    return null;
  }
}

export function storeToken(storage, token) {
  try {
    if (storage && validToken(token)) storage.setItem(STORED_TOKEN_KEY, token);
  } catch {
    /* private mode: the token lives for this page only */
  }
}
