// A phone in Chromium for the browser tests: a landscape Pixel 7 context
// with five touch points, the page's control socket frames recorded, and
// thumb drags on the controller page's stick pads sent as raw touch events.
import { devices } from "playwright-core";

export async function openPhone(browser, label) {
  const context = await browser.newContext({ ...devices["Pixel 7 landscape"] });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  // a real phone reports several touch points; Playwright's default is 1
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 5 });
  const rec = { label, sent: [], received: [], sockets: 0, console: [], page, context, cdp, sentAt: [] };
  // the browser's own send times of the same frames, free of this process's
  // scheduling delays (Playwright's frame events carry no time)
  await cdp.send("Network.enable");
  cdp.on("Network.webSocketFrameSent", (e) => rec.sentAt.push(e.timestamp));
  page.on("console", (m) => {
    // while a test holds the companion down, Chromium itself reports each
    // refused reconnect attempt; anything else is a fault of the page
    if (rec.companionDown && /WebSocket connection .* failed/.test(m.text())) return;
    if (m.type() === "error" || m.type() === "warning") rec.console.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => rec.console.push(`pageerror: ${e.message}`));
  page.on("requestfailed", (r) => rec.console.push(`requestfailed: ${r.url()}`));
  rec.requests = [];
  page.on("request", (r) => rec.requests.push(r.url()));
  page.on("websocket", (ws) => {
    rec.sockets++;
    rec.lastUrl = ws.url();
    ws.on("framesent", (f) => rec.sent.push({ at: performance.now(), msg: JSON.parse(f.payload) }));
    ws.on("framereceived", (f) => rec.received.push({ at: performance.now(), msg: JSON.parse(f.payload) }));
  });
  return rec;
}

export const lastSent = (rec) => rec.sent.at(-1)?.msg;
export const controlMsgs = (rec) => rec.received.map((r) => r.msg).filter((m) => m.type === "control");

export const touch = (rec, type, points) => rec.cdp.send("Input.dispatchTouchEvent", {
  type, touchPoints: points.map(([x, y, id]) => ({ x, y, id, radiusX: 10, radiusY: 10, force: 1 })),
});

// the centres and radii of the two stick pads, in page pixels
export async function pads(page) {
  return page.evaluate(() => Object.fromEntries(["pad-left", "pad-right"].map((id) => {
    const el = document.getElementById(id);
    const b = el.getBoundingClientRect();
    return [id, { x: b.x + b.width / 2, y: b.y + b.height / 2, r: Number(el.dataset.radius) }];
  })));
}

// one finger drags a pad from its centre by (dx, dy) radii and lifts;
// onStep (optional) runs after each move
export async function drag(rec, pad, dx, dy, steps = 8, onStep = null) {
  await touch(rec, "touchStart", [[pad.x, pad.y, 7]]);
  for (let i = 1; i <= steps; i++) {
    await touch(rec, "touchMove", [[pad.x + (dx * pad.r * i) / steps, pad.y + (dy * pad.r * i) / steps, 7]]);
    if (onStep) await onStep(i);
  }
  await touch(rec, "touchEnd", []);
}
