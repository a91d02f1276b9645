// The browser controller page against the real companion, flown by Debian's
// Chromium emulating a landscape phone with multi-touch.
//
//   node controller.test.mjs BUILD_DIR
//
// Starts BUILD_DIR/ostrel-companion on free loopback ports with an isolated
// configuration folder that enables the page and holds a pairing token,
// opens the demo page link (pairing keys in the fragment), and checks: the
// grant; control packets at about 100 a second that follow two simultaneous
// thumb drags (throttle stays, the other axes spring back); the arm switch's
// throttle interlock and the armed state coming back in telemetry; the HUD's
// altitude and horizon from real UDP telemetry frames; a second phone taking
// over (the first stops sending and does not fight back); reconnecting after
// the companion restarts. Screenshots go to $OSTREL_SHOT_DIR (default
// /tmp/ostrel-controller-shots). With OSTREL_BROWSER_STANDIN=1 the Python
// stand-in (standin_companion.py) serves web/controller instead.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { controlMsgs, drag, lastSent, openPhone, pads, touch } from "./phone.mjs";
import { freePort, sleep, until } from "./support.mjs";

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SOURCE = path.resolve(HERE, "../..");
const BUILD = path.resolve(process.argv[2] || path.join(SOURCE, "build"));
const STANDIN = process.env.OSTREL_BROWSER_STANDIN === "1";
const SHOTS = process.env.OSTREL_SHOT_DIR || path.join(os.tmpdir(), "ostrel-controller-shots");
const CHROMIUM = process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

let failures = 0;
function check(cond, what) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${what}`);
  if (!cond) failures++;
  return cond;
}
const near = (a, b, tol) => typeof a === "number" && Math.abs(a - b) <= tol;

const ports = { ws: await freePort("tcp"), http: await freePort("tcp"), udp: await freePort("udp") };
while (ports.http === ports.ws) ports.http = await freePort("tcp");
const TOKEN = crypto.randomBytes(16).toString("base64url");
const configDir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-cfg-"));
fs.writeFileSync(path.join(configDir, "settings.json"), JSON.stringify({
  version: 2, http_enabled: true, require_pair_token: true, pair_token: TOKEN,
}));
fs.mkdirSync(SHOTS, { recursive: true });

let companion = null;
let companionLog = "";
function startCompanion() {
  const cmd = STANDIN
    ? ["/usr/bin/python3", [path.join(HERE, "standin_companion.py"), "--static",
        path.join(SOURCE, "web/controller"), "--ws-port", ports.ws, "--http-port", ports.http,
        "--udp-port", ports.udp, `--token=${TOKEN}`].map(String)]
    : [path.join(BUILD, "ostrel-companion"), ["--gamepad", "mock", "--no-mdns", "--no-usb", "--no-gui",
        "--no-panel", "--no-update-check", "--ws-port", ports.ws, "--http-port", ports.http,
        "--udp-port", ports.udp].map(String)];
  if (!fs.existsSync(cmd[0])) throw new Error(`no companion at ${cmd[0]}: build it first`);
  const child = spawn(cmd[0], cmd[1], {
    env: { ...process.env, OSTREL_CONFIG_DIR: configDir, XDG_CONFIG_HOME: configDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (d) => (companionLog += d));
  child.stderr.on("data", (d) => (companionLog += d));
  child.on("error", (err) => (companionLog += `cannot start ${cmd[0]}: ${err.message}\n`));
  child.exited = new Promise((r) => child.on("close", (code, sig) => r({ code, sig })));
  return child;
}
async function companionReady() {
  await until("the companion's page server and control port", async () => {
    if (companion.exitCode !== null || companion.pid === undefined) throw new Error("the companion exited early");
    try {
      const res = await fetch(`http://127.0.0.1:${ports.http}/config.json`);
      if (!res.ok) return false;
      const ok = await new Promise((r) => {
        const s = net.connect(ports.ws, "127.0.0.1", () => (s.end(), r(true)));
        s.on("error", () => r(false));
      });
      return ok;
    } catch {
      return false;
    }
  }, 15000);
}
async function stopCompanion() {
  if (!companion || companion.exitCode !== null || companion.pid === undefined) return;
  companion.kill("SIGTERM");
  const t = setTimeout(() => companion.kill("SIGKILL"), 5000);
  await companion.exited;
  clearTimeout(t);
}

// ---- telemetry frames, as the simulator sends them ----
const udp = dgram.createSocket("udp4");
function frame({ ts, alt, q, inputs = [0, 0, 0, 0] }) {
  const b = Buffer.alloc(60);
  const v = [ts, 3.0, alt, -4.0, ...q, 0.1, 0.2, 0.3, ...inputs];
  v.forEach((x, i) => b.writeFloatLE(x, i * 4));
  return b;
}
// Unity-style attitude: intrinsic yaw (about y), then pitch (about x, nose
// down positive), then roll (about z, left positive): q = qy * qx * qz.
function qmul([ax, ay, az, aw], [bx, by, bz, bw]) {
  return [aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
    aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz];
}
function quatFrom({ yawDeg = 0, pitchUpDeg = 0, rollRightDeg = 0 }) {
  const half = (d) => (d * Math.PI) / 360;
  const qy = [0, Math.sin(half(yawDeg)), 0, Math.cos(half(yawDeg))];
  const qx = [Math.sin(half(-pitchUpDeg)), 0, 0, Math.cos(half(-pitchUpDeg))];
  const qz = [0, 0, Math.sin(half(-rollRightDeg)), Math.cos(half(-rollRightDeg))];
  return qmul(qmul(qy, qx), qz);
}
async function sendFrames(spec, seconds) {
  const n = Math.round(seconds * 60);
  for (let i = 0; i < n; i++) {
    udp.send(frame({ ts: 100 + i / 60, ...spec }), ports.udp, "127.0.0.1");
    await sleep(1000 / 60);
  }
}

// ---- the browser ----
const horizon = (page) => page.evaluate(() => {
  const g = document.getElementById("horizon-world");
  return { transform: g.getAttribute("transform"), roll: Number(g.dataset.roll), pitch: Number(g.dataset.pitch),
    alt: document.getElementById("alt").textContent, sim: document.getElementById("sim").dataset.alive };
});
const rotateOf = (transform) => Number((/rotate\(([-0-9.]+)\)/.exec(transform) || [])[1]);

// ---- the run ----
console.log(`companion: ${STANDIN ? "python stand-in" : path.join(BUILD, "ostrel-companion")}; ports ${JSON.stringify(ports)}`);
let browser = null;
try {
  companion = startCompanion();
  await companionReady();
  // launch() gives Chromium a fresh, empty profile folder of its own
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: 30000 });
  console.log(`chromium ${browser.version()}`);
  const link = `http://127.0.0.1:${ports.http}/#v=1&h=127.0.0.1&ws=${ports.ws}&http=${ports.http}&n=test+rig&t=${TOKEN}`;

  console.log("== pairing link, grant, switches from hello");
  const a = await openPhone(browser, "phone A");
  await a.page.goto(link);
  await until("the grant", () => controlMsgs(a).some((m) => m.granted === true));
  const hello = a.received.map((r) => r.msg).find((m) => m.type === "hello");
  check(a.lastUrl.includes(`token=${TOKEN}`) && a.lastUrl.startsWith(`ws://127.0.0.1:${ports.ws}/`),
    "the page dialled the control port from the fragment with the token in the query");
  check(await a.page.evaluate(() => document.getElementById("link").dataset.state) === "granted",
    "the page shows that it holds the sticks");
  const sw = await a.page.evaluate(() => [...document.querySelectorAll(".switch")].map((s) => ({
    name: s.querySelector(".name").textContent, positions: s.querySelectorAll("button").length })));
  check(JSON.stringify(sw.map((s) => s.positions)) === JSON.stringify(hello.aux.positions_per_channel) &&
    sw[0].name === "ARM" && sw[1].name === "RATE" && sw[4].name === "AUX 5",
    `switches follow the hello's aux block: ${JSON.stringify(sw)}`);

  console.log("== a phone without the token");
  const c = await openPhone(browser, "phone C");
  await c.page.goto(`http://127.0.0.1:${ports.http}/#v=1&h=127.0.0.1&ws=${ports.ws}&http=${ports.http}`);
  await until("phone C's refusal", () => controlMsgs(c).some((m) => m.granted === false));
  const refusal = controlMsgs(c).find((m) => m.granted === false);
  await sleep(500);
  const cView = await c.page.evaluate(() => ({ state: document.getElementById("link").dataset.state,
    message: document.getElementById("message").textContent, pairing: !document.getElementById("pairing").hidden }));
  check(refusal.cause === "unpaired" && cView.state === "refused" && cView.message.includes(refusal.detail) && cView.pairing,
    `refused with cause ${refusal.cause}: the page shows the detail and offers a pair code: "${cView.message}"`);
  check(c.sent.length === 0, "a refused page sends no control packets");
  check(c.console.length === 0, `phone C: no console errors${c.console.length ? ":\n    " + c.console.join("\n    ") : ""}`);
  await c.page.screenshot({ path: path.join(SHOTS, "refused.png") });
  await c.context.close();

  console.log("== packet rate at rest");
  await sleep(2500);
  // packets the browser sent in the last two whole seconds, by its own clock
  const tEnd = a.sentAt.at(-1), tStart = tEnd - 2.0;
  const rate = a.sentAt.filter((t) => t > tStart && t <= tEnd).length / 2.0;
  const nodeRate = a.sent.filter((s) => s.at > performance.now() - 2000).length / 2.0;
  const win = a.sentAt.filter((t) => t > tStart && t <= tEnd);
  const gaps = win.slice(1).map((t, i) => Math.round((t - win[i]) * 1000)).sort((x, y) => y - x);
  console.log(`  longest gaps between packets (ms): ${gaps.slice(0, 6).join(", ")}`);
  check(rate >= 80 && rate <= 120,
    `control packets at ${rate.toFixed(1)} per second over 2 s (80-120; ${nodeRate.toFixed(1)} as seen by the test process)`);
  const rest = lastSent(a);
  check(JSON.stringify(Object.keys(rest)) === JSON.stringify(["t", "y", "p", "r", "a"]) &&
    rest.t === 0 && rest.y === 0 && rest.p === 0 && rest.r === 0 && JSON.stringify(rest.a) === "[0,0,0,0,0]",
    `a packet at rest: ${JSON.stringify(rest)}`);

  console.log("== two thumbs at once");
  const P = await pads(a.page);
  const L = P["pad-left"], R = P["pad-right"];
  // left thumb: up one radius (half throttle travel) and right 0.3 (yaw);
  // right thumb: right 0.8 (roll) and up 0.4 (pitch); both move together
  const STEPS = 20;
  const dragStart = a.sent.length;
  await touch(a, "touchStart", [[L.x, L.y, 0], [R.x, R.y, 1]]);
  for (let i = 1; i <= STEPS; i++) {
    const f = i / STEPS;
    await touch(a, "touchMove", [[L.x + 0.3 * L.r * f, L.y - 1.0 * L.r * f, 0], [R.x + 0.8 * R.r * f, R.y - 0.4 * R.r * f, 1]]);
    await sleep(15);
  }
  await sleep(150);
  const held = lastSent(a);
  check(near(held.t, 0.5, 0.02) && near(held.y, 0.3, 0.02) && near(held.r, 0.8, 0.02) && near(held.p, 0.4, 0.02),
    `both sticks held: ${JSON.stringify(held)} (t 0.5, y 0.3, p 0.4, r 0.8)`);
  const during = a.sent.slice(dragStart).map((s) => s.msg);
  const together = during.filter((m) => m.t > 0.05 && m.t < 0.45 && m.r > 0.05 && m.r < 0.75).length;
  check(together >= 3, `${together} packets caught both sticks mid-travel together`);
  const monotone = (k) => during.every((m, i) => i === 0 || m[k] >= during[i - 1][k] - 1e-9);
  check(monotone("t") && monotone("r"), "throttle and roll rose steadily with the drags");
  await a.page.screenshot({ path: path.join(SHOTS, "sticks-held.png") });

  await touch(a, "touchEnd", [[L.x + 0.3 * L.r, L.y - L.r, 0]]); // left thumb lifts
  for (let i = 1; i <= 5; i++) await touch(a, "touchMove", [[R.x + 0.8 * R.r, R.y - 0.4 * R.r + i, 1]]);
  await sleep(150);
  const leftUp = lastSent(a);
  check(near(leftUp.t, 0.5, 0.02) && leftUp.y === 0 && near(leftUp.r, 0.8, 0.02),
    `left thumb lifted: throttle stays, yaw centres, roll still held: ${JSON.stringify(leftUp)}`);
  await touch(a, "touchEnd", []);
  await sleep(150);
  const bothUp = lastSent(a);
  check(near(bothUp.t, 0.5, 0.02) && bothUp.y === 0 && bothUp.p === 0 && bothUp.r === 0,
    `both lifted: roll and pitch centre, throttle stays: ${JSON.stringify(bothUp)}`);

  console.log("== arm interlock");
  await a.page.tap(".switch.arm button[data-pos='1']");
  await sleep(150);
  const toast = await a.page.evaluate(() => ({ hidden: document.getElementById("toast").hidden,
    text: document.getElementById("toast").textContent }));
  check(!toast.hidden && /throttle/.test(toast.text) && lastSent(a).a[0] === 0,
    `arming refused with the throttle at half: "${toast.text}"`);
  await drag(a, L, 0, 2.5); // throttle all the way down
  await sleep(100);
  check(lastSent(a).t === 0, "throttle pulled to 0");
  await a.page.tap(".switch.arm button[data-pos='1']");
  await a.page.tap(".switch:nth-child(2) button[data-pos='2']"); // rate, position 2
  await sleep(150);
  check(JSON.stringify(lastSent(a).a) === "[1,2,0,0,0]", `armed at zero throttle, rate 2: ${JSON.stringify(lastSent(a).a)}`);
  check(await a.page.evaluate(() => document.getElementById("toast").hidden), "the refusal note went away once armed");
  await until("telemetry showing the pad armed", () => a.received.some((r) => Array.isArray(r.msg.aux) && r.msg.aux[0] === 1), 3000)
    .catch(() => false);
  const armedBadge = await a.page.evaluate(() => document.getElementById("armed").dataset.armed);
  check(armedBadge === "true", "the companion's telemetry reports the pad armed and the page shows ARMED");

  // a second finger flips a switch while the right thumb holds roll
  const turtle = await a.page.evaluate(() => {
    const b = document.querySelector(".switch[data-channel='2'] button[data-pos='1']").getBoundingClientRect();
    return [b.x + b.width / 2, b.y + b.height / 2];
  });
  await touch(a, "touchStart", [[R.x, R.y, 3]]);
  for (let i = 1; i <= 6; i++) await touch(a, "touchMove", [[R.x - (0.6 * R.r * i) / 6, R.y, 3]]);
  await touch(a, "touchStart", [[R.x - 0.6 * R.r, R.y, 3], [turtle[0], turtle[1], 4]]);
  await touch(a, "touchEnd", [[turtle[0], turtle[1], 4]]);
  await sleep(150);
  const thumbAndSwitch = lastSent(a);
  check(near(thumbAndSwitch.r, -0.6, 0.02) && JSON.stringify(thumbAndSwitch.a) === "[1,2,1,0,0]",
    `switch tapped while the thumb holds roll left: ${JSON.stringify(thumbAndSwitch)}`);
  await touch(a, "touchEnd", []);
  await sleep(100);
  check(lastSent(a).r === 0, "roll centred when that thumb lifted");

  console.log("== telemetry HUD");
  await sendFrames({ alt: 12.5, q: quatFrom({ rollRightDeg: 30 }) }, 1.2);
  await sleep(150);
  const h1 = await horizon(a.page);
  check(h1.alt === "12.5" && h1.sim === "true", `altitude ${h1.alt} m, sim live ${h1.sim}`);
  check(near(h1.roll, 30, 0.5) && near(h1.pitch, 0, 0.5) && near(rotateOf(h1.transform), -30, 0.5),
    `rolled right 30: roll ${h1.roll}, pitch ${h1.pitch}, horizon ${h1.transform}`);
  // the rate is the companion's count of our frames; the HUD must show it
  let hudRate, lastRate;
  await until("the HUD's rate to match the telemetry", async () => {
    hudRate = await a.page.textContent("#rate");
    lastRate = a.received.map((r) => r.msg).filter((m) => m.type === undefined).at(-1).rate;
    return hudRate === lastRate.toFixed(1);
  }, 1000).catch(() => false);
  check(Number(hudRate) > 10 && hudRate === lastRate.toFixed(1),
    `sim link rate shown: ${hudRate} Hz (telemetry says ${lastRate}; frames sent at about 60 a second)`);
  await a.page.screenshot({ path: path.join(SHOTS, "hud-roll-right-30.png") });
  await sendFrames({ alt: 40.25, q: quatFrom({ yawDeg: 90, pitchUpDeg: 15, rollRightDeg: -20 }) }, 0.4);
  await sleep(150);
  const h2 = await horizon(a.page);
  const m2 = /translate\(0 ([-0-9.]+)\)/.exec(h2.transform);
  check(h2.alt === "40.3" && near(h2.roll, -20, 0.5) && near(h2.pitch, 15, 0.5) &&
    near(rotateOf(h2.transform), 20, 0.5) && m2 && Number(m2[1]) > 0,
    `heading 90, nose up 15, rolled left 20: alt ${h2.alt}, roll ${h2.roll}, pitch ${h2.pitch}, horizon ${h2.transform}`);

  console.log("== a second phone takes over");
  // phone B has only the token (a bookmark): it must ask /config.json for the port
  const b = await openPhone(browser, "phone B");
  await b.page.goto(`http://127.0.0.1:${ports.http}/#t=${TOKEN}`);
  await until("phone B's grant", () => controlMsgs(b).some((m) => m.granted === true));
  check(b.requests.some((u) => u.endsWith("/config.json")) && b.lastUrl.startsWith(`ws://127.0.0.1:${ports.ws}/`),
    "without a ws key the page took the control port from /config.json");
  await until("phone A told it was taken over", async () =>
    (await a.page.evaluate(() => document.getElementById("link").dataset.state)) === "taken");
  const aAfter = a.sent.length;
  await sleep(1000);
  check(a.sent.length === aAfter, "phone A stopped sending once taken over");
  check(a.sockets === 1, "phone A did not reconnect on its own to take the sticks back");
  check(controlMsgs(a).at(-1).reason === "control taken over by another client",
    "phone A got the taken-over message");
  const aArm = await a.page.evaluate(() => document.querySelector(".switch.arm button[data-pos='0']").getAttribute("aria-pressed"));
  check(aArm === "true", "phone A's arm switch went back to safe");
  const aBadge = await a.page.textContent("#armed");
  check(aBadge === "NO LINK", `phone A no longer claims a state it cannot see: "${aBadge}"`);
  await a.page.screenshot({ path: path.join(SHOTS, "taken-over.png") });

  console.log("== the companion restarts under phone B");
  const grantsBefore = controlMsgs(b).filter((m) => m.granted).length;
  b.companionDown = true;
  await stopCompanion();
  await until("phone B noticing the lost link", async () =>
    (await b.page.evaluate(() => document.getElementById("link").dataset.state)) === "lost");
  const lostText = await b.page.textContent("#message");
  check(/reconnecting/.test(lostText), `phone B says: "${lostText}"`);
  companion = startCompanion();
  await companionReady();
  await until("phone B's grant after the restart",
    () => controlMsgs(b).filter((m) => m.granted).length > grantsBefore, 12000);
  b.companionDown = false;
  check(b.sockets >= 2, `phone B reconnected by itself (${b.sockets} connections)`);
  await sleep(300);
  const bPkt = lastSent(b);
  check(bPkt && bPkt.a[0] === 0, "after the reconnect phone B flies with the arm switch on safe");

  console.log("== full screen on a tap");
  await b.page.tap("#fullscreen");
  const fs1 = await until("full screen", () => b.page.evaluate(() => !!document.fullscreenElement), 3000).catch(() => false);
  check(fs1, "the full-screen button takes the page full screen");
  await b.page.screenshot({ path: path.join(SHOTS, "fullscreen.png") });

  console.log("== portrait");
  await b.page.setViewportSize({ width: 360, height: 760 });
  await sleep(200);
  check(await b.page.evaluate(() => getComputedStyle(document.getElementById("rotate")).display) !== "none",
    "portrait shows the turn-your-phone hint");
  await b.page.screenshot({ path: path.join(SHOTS, "portrait.png") });

  for (const rec of [a, b]) {
    check(rec.requests.every((u) => !u.includes(TOKEN) && !u.includes("#")),
      `${rec.label}: no HTTP request carried the token or the fragment (${rec.requests.length} requests)`);
    check(rec.console.length === 0, `${rec.label}: no console errors or warnings${rec.console.length ? ":\n    " + rec.console.join("\n    ") : ""}`);
  }
  console.log(`screenshots in ${SHOTS}`);
} catch (err) {
  console.log(`  FAIL ${err.stack || err}`);
  failures++;
} finally {
  if (browser) await browser.close();
  udp.close();
  await stopCompanion();
  fs.rmSync(configDir, { recursive: true, force: true });
  if (failures) console.log(`companion output:\n${companionLog.replace(/^/gm, "  | ")}`);
}
console.log(failures ? `${failures} check(s) FAILED` : "all checks passed");
process.exit(failures ? 1 : 0);
