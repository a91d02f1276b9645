// The control panel page in Debian's Chromium, against the real companion.
//
//   node panel.test.mjs BUILD_DIR
//
// Starts BUILD_DIR/ostrel-companion (mock pad, no mDNS/cable/tray) on free
// loopback ports with an isolated configuration folder holding a pairing
// token, reads the panel's URL from the "control panel: <url>" line it logs,
// and checks: the page renders with no console errors and no content
// security policy violations; the QR code in a screenshot decodes (zbarimg)
// to the pairing link the page shows; while a Python client flies
// (fly_client.py), the live sticks move; "pair a new phone" shows a
// countdown; a settings change saves and the settings rules' problem appears
// beside its field. End to end: the controller page opened in a second,
// phone-emulated context from the demo page link the panel shows gets the
// sticks, arms with the throttle low and drags the throttle up, and the
// panel's /api/sticks follows (armed, throttle above 0.5).
//
// With PANEL_COMMAND (a JSON array: program and arguments, e.g.
// ["BUILD/tests/panel_demo", "--assets", "web/panel"]) the page is checked
// against that program instead, which gets "--config-dir DIR" appended and
// must print "panel: <url>"; the demo driver fakes a flying phone, a
// simulator hint and an update notice, and the end-to-end part is skipped.
// Screenshots go to $OSTREL_SHOT_DIR (default /tmp/ostrel-panel-shots).
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openPhone, controlMsgs, lastSent, pads, drag } from "./phone.mjs";
import { freePort, sleep, until } from "./support.mjs";

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SOURCE = path.resolve(HERE, "../..");
const BUILD = path.resolve(process.argv[2] || path.join(SOURCE, "build"));
const SHOTS = process.env.OSTREL_SHOT_DIR || path.join(os.tmpdir(), "ostrel-panel-shots");
const CHROMIUM = process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const DEMO = process.env.PANEL_COMMAND ? JSON.parse(process.env.PANEL_COMMAND) : null;
const TOKEN = crypto.randomBytes(16).toString("base64url"); // 22 characters

let failures = 0;
function check(cond, what) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${what}`);
  if (!cond) failures++;
  return cond;
}

// Starts the panel's program; resolves once it has logged the panel's URL.
async function startPanel() {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-panel-"));
  let cmd, env = process.env, ports = null;
  if (DEMO) {
    cmd = [...DEMO, "--config-dir", config];
  } else {
    ports = {};
    const taken = new Set();
    for (const name of ["ws", "http", "panel"]) {
      let p;
      do p = await freePort("tcp"); while (taken.has(p));
      taken.add(p);
      ports[name] = p;
    }
    ports.udp = await freePort("udp");
    fs.writeFileSync(path.join(config, "settings.json"), JSON.stringify({
      version: 2, pair_token: TOKEN, require_pair_token: true, panel_open_on_start: false,
      http_enabled: true,
    }));
    cmd = [path.join(BUILD, "ostrel-companion"), "--gamepad", "mock", "--no-mdns", "--no-usb", "--no-gui",
      "--no-update-check", "--ws-port", ports.ws, "--http-port", ports.http, "--udp-port", ports.udp,
      "--panel-port", ports.panel].map(String);
    env = { ...process.env, OSTREL_CONFIG_DIR: config, XDG_CONFIG_HOME: config };
  }
  if (!fs.existsSync(cmd[0])) throw new Error(`no program at ${cmd[0]}: build it first`);
  const child = spawn(cmd[0], cmd.slice(1), { env, stdio: ["pipe", "pipe", "pipe"] });
  child.log = "";
  child.exited = new Promise((r) => child.on("close", (code, sig) => r({ code, sig })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no panel url logged: " + child.log)), 15000);
    const seen = (chunk) => {
      child.log += chunk;
      const m = child.log.match(/panel: (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on("data", seen);
    child.stderr.on("data", seen);
    child.on("exit", (code) => reject(new Error("panel program exited with " + code + ": " + child.log)));
  });
  return { child, url, config, ports };
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.stdin.end();
  if (!DEMO || child.flyer) child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), 5000);
  await child.exited;
  clearTimeout(t);
}

// The Python phone-app stand-in, flying until stopped.
async function startFlyer(ports) {
  // "--token=..." keeps a token that starts with "-" from reading as an option
  const child = spawn("/usr/bin/python3", [path.join(HERE, "fly_client.py"), "--ws-port", String(ports.ws),
    `--token=${TOKEN}`, "--hz", "50"], { stdio: ["pipe", "pipe", "pipe"] });
  child.flyer = true;
  child.log = "";
  child.exited = new Promise((r) => child.on("close", (code, sig) => r({ code, sig })));
  child.stdout.on("data", (d) => (child.log += d));
  child.stderr.on("data", (d) => (child.log += d));
  await until("the flying client's grant", () => {
    if (child.exitCode !== null) throw new Error("fly_client.py exited: " + child.log);
    return child.log.includes("granted");
  }, 10000);
  return child;
}

async function main() {
  fs.mkdirSync(SHOTS, { recursive: true });
  const { child, url, config, ports } = await startPanel();
  console.log(`panel at ${url} (${DEMO ? DEMO[0] : "ostrel-companion, ports " + JSON.stringify(ports)})`);
  let flyer = null;
  let browser = null;
  try {
    if (!DEMO) flyer = await startFlyer(ports);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, timeout: 30000 });
    const page = await browser.newPage({ viewport: { width: 1280, height: 1100 } });
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push("console: " + msg.text());
    });
    page.on("pageerror", (err) => problems.push("page error: " + err.message));
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
      });
    });

    console.log("render");
    await page.goto(url);
    await page.waitForSelector("#qr svg", { timeout: 10000 });
    await page.waitForFunction(() => document.querySelector("#code").textContent.match(/^\d{3} \d{3} \d{3}$/));
    await page.waitForFunction(() => document.querySelector("#link-pill-text").textContent === "A device is flying",
      null, { timeout: 5000 }).catch(() => {});
    check(await page.locator("#link-pill-text").textContent() === "A device is flying", "link state in plain words");
    if (DEMO) {
      check((await page.locator("#st-sim-hint").textContent()).includes("telemetry"), "simulator hint shown");
      check(await page.locator("#update").isVisible(), "update notice shown");
    }
    const pairUrl = await page.inputValue("#pair-url");
    check(pairUrl.startsWith("https://") && pairUrl.includes("#v=1"), "pairing link shown: " + pairUrl);
    if (!DEMO) check(pairUrl.includes(`t=${TOKEN}`) && pairUrl.includes(`ws=${ports.ws}`),
      "the pairing link carries the configured token and the control port");

    console.log("qr");
    const shot = path.join(SHOTS, "qr.png");
    await page.locator("#qr").screenshot({ path: shot });
    let decoded = "";
    try {
      decoded = execFileSync("zbarimg", ["--raw", "-q", shot], { encoding: "utf8" }).trim();
    } catch (err) {
      decoded = "zbarimg failed: " + err.message;
    }
    check(decoded === pairUrl, "QR screenshot decodes to the pairing link");

    console.log("live sticks");
    const knobs = () => page.evaluate(() => ["knob-left", "knob-right"].map((id) => {
      const el = document.getElementById(id);
      return el.style.left + "," + el.style.top;
    }).join(" "));
    const seen = new Set();
    for (let i = 0; i < 8; i++) {
      seen.add(await knobs());
      await sleep(150);
    }
    const positions = [...seen];
    check(positions.length >= 3 && !positions.some((p) => p.startsWith(",")),
      `both sticks moved while the client flies (${positions.length} positions in 1.2 s: ${positions.slice(0, 3).join(" | ")} ...)`);
    check(await page.locator("#switches .switch .pip.on").count() === 5, "five switches drawn with their positions");
    if (!DEMO) {
      const words = await page.locator("#sticks-state").textContent();
      check(words.startsWith("Armed"), `the stick read-out says the pad is armed: "${words}"`);
    }
    await page.screenshot({ path: path.join(SHOTS, "panel-flying.png"), fullPage: true });

    console.log("pairing window");
    await page.click("#btn-window");
    await page.waitForFunction(() => /Waiting for a phone… \d+ s/.test(document.querySelector("#btn-window").textContent), null, { timeout: 5000 });
    // across a state poll or two: the count only goes down and never falls
    // back to the idle label while the window is open
    const counts = [];
    for (let i = 0; i < 15; i++) {
      const m = /Waiting for a phone… (\d+) s/.exec(await page.locator("#btn-window").textContent());
      counts.push(m ? Number(m[1]) : null);
      await sleep(250);
    }
    check(counts.every((c, i) => c !== null && (i === 0 || c <= counts[i - 1])) && counts.at(-1) < counts[0],
      `pairing window counts down over 3.5 s: ${counts.join(" ")}`);
    check((await page.locator("#pair-message").textContent()).includes("pairing window open for 60 seconds"), "pairing window message");

    console.log("settings");
    await page.fill("#set-ws_port", "70000");
    await page.fill("#set-udp_port", "9100");
    await page.click("#btn-save");
    await page.waitForFunction(() => document.querySelector("#settings-message").textContent.startsWith("saved."));
    const msg = await page.locator("#settings-message").textContent();
    // the real settings rules' words; the demo's store has its own
    const want = DEMO ? "ws_port: out of range" : "ws_port: out of range 1-65535; using default 8765";
    check(msg.includes(want), "save message names the problem: " + msg);
    await page.waitForFunction(() => document.querySelector('[data-key="ws_port"] .problem').textContent !== "");
    const beside = await page.locator('[data-key="ws_port"] .problem').textContent();
    check(DEMO ? beside.includes("out of range") : beside === "out of range 1-65535; using default 8765",
      `problem shown beside its field: "${beside}"`);
    check((await page.locator("#problems li").count()) >= 1, "problem listed next to the form");
    const saved = JSON.parse(fs.readFileSync(path.join(config, "settings.json"), "utf8"));
    check(saved.udp_port === 9100 && saved.ws_port === 8765, "file saved with the change and the default for the bad port");
    if (!DEMO) check(saved.pair_token === TOKEN, "saving the form kept the pairing token");
    await page.screenshot({ path: path.join(SHOTS, "panel.png"), fullPage: true });

    console.log("security");
    const quiet = problems.length; // Chromium logs the refused request itself
    const bad = await page.evaluate(async () => (await fetch("/api/pair/code", { method: "POST" })).status);
    check(bad === 403, "a POST without the token is refused");
    problems.length = quiet;

    if (!DEMO) await endToEnd(browser, page, url, flyer);
    flyer = null;

    check(problems.length === 0, "no console errors or CSP violations" + (problems.length ? ": " + problems.join(" | ") : ""));
  } catch (err) {
    check(false, err.stack || String(err));
  } finally {
    if (browser) await browser.close();
    await stopChild(flyer);
    await stopChild(child);
    fs.rmSync(config, { recursive: true, force: true });
    if (failures) console.log(`panel program output:\n${child.log.replace(/^/gm, "  | ")}`);
  }
  console.log(failures ? `${failures} check(s) failed` : "all checks passed");
  process.exit(failures ? 1 : 0);
}

// The controller page on a phone, opened from the demo page link the panel
// shows, flies the real companion; the panel's /api/sticks follows.
async function endToEnd(browser, panelPage, panelUrl, flyer) {
  console.log("end to end: a phone flies from the panel's demo page link");
  await stopChild(flyer); // the phone is the only pilot from here on
  const state = await (await fetch(panelUrl + "api/state")).json();
  const demoUrl = state.pairing.demo_url;
  const shown = await panelPage.locator("#demo-row").textContent();
  check(typeof demoUrl === "string" && shown.includes(demoUrl), `the panel shows the demo page link: "${shown}"`);
  const sticks = async () => (await fetch(panelUrl + "api/sticks")).json();
  await until("the panel to see the sticks released", async () => (await sticks()).writer === null, 3000);

  const phone = await openPhone(browser, "phone");
  await phone.page.goto(demoUrl);
  await until("the phone's grant", () => controlMsgs(phone).some((m) => m.granted === true), 10000);
  await until("the phone's first packets", () => phone.sent.length >= 5);
  const held = await until("the panel to see the phone holding the sticks", async () => {
    const s = await sticks();
    return s.writer !== null ? s : null;
  });
  // disarmed, the pad holds the neutral rest whatever the phone sends
  check(held.armed === false && held.throttle === 0.5 && lastSent(phone).t === 0,
    `the phone holds the sticks; disarmed, the pad rests with the throttle centred: ${JSON.stringify(held)}`);

  await phone.page.tap(".switch.arm button[data-pos='1']");
  const armed = await until("the panel to see the pad armed", async () => {
    const s = await sticks();
    return s.armed ? s : null;
  }, 3000).catch(() => null);
  check(armed && armed.throttle <= 0.05, `armed with the throttle low: ${JSON.stringify(armed)}`);

  const P = await pads(phone.page);
  const seenThrottle = [];
  await drag(phone, P["pad-left"], 0, -1.7, 12, async () => {
    await sleep(40);
    seenThrottle.push((await sticks()).throttle);
  });
  const raised = await until("the panel's throttle above 0.5", async () => {
    const s = await sticks();
    return s.throttle > 0.5 ? s : null;
  }, 3000).catch(() => null);
  check(raised && raised.armed === true, `throttle raised while armed: ${JSON.stringify(raised)} (sent ${JSON.stringify(lastSent(phone))})`);
  const rising = seenThrottle.every((t, i) => i === 0 || t >= seenThrottle[i - 1] - 1e-9);
  check(rising && seenThrottle.filter((t) => t > 0 && t < 0.8).length >= 3,
    `the panel's throttle rose with the drag: ${seenThrottle.map((t) => t.toFixed(2)).join(" ")}`);
  await sleep(800);
  check(await panelPage.locator("#sticks-state").textContent().then((w) => w.startsWith("Armed")),
    "the panel page shows the phone's armed sticks");
  await panelPage.screenshot({ path: path.join(SHOTS, "panel-phone.png"), fullPage: true });
  await phone.page.screenshot({ path: path.join(SHOTS, "phone.png") });
  check(phone.console.length === 0, `phone: no console errors or warnings${phone.console.length ? ": " + phone.console.join(" | ") : ""}`);
  await phone.context.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
