// The control panel page in Debian's Chromium.
//
//   node panel.test.mjs BUILD_DIR
//
// Launches the panel with PANEL_COMMAND (a JSON array: program and
// arguments; default BUILD_DIR/tests/panel_demo --assets web/panel, the panel
// with made-up collaborators), reads its URL from the "panel: <url>" line it
// prints, and checks: the page renders with no console errors and no content
// security policy violations; the QR code in a screenshot decodes (zbarimg)
// to the pairing link the page shows; "pair a new phone" shows a countdown;
// a settings change saves and its problems appear beside the form; the live
// sticks move. Screenshots go to $OSTREL_SHOT_DIR (default
// /tmp/ostrel-panel-shots).
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SOURCE = path.resolve(HERE, "../..");
const BUILD = path.resolve(process.argv[2] || path.join(SOURCE, "build"));
const SHOTS = process.env.OSTREL_SHOT_DIR || path.join(os.tmpdir(), "ostrel-panel-shots");
const CHROMIUM = process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const COMMAND = process.env.PANEL_COMMAND
  ? JSON.parse(process.env.PANEL_COMMAND)
  : [path.join(BUILD, "tests", "panel_demo"), "--assets", path.join(SOURCE, "web", "panel")];

let failures = 0;
function check(cond, what) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${what}`);
  if (!cond) failures++;
  return cond;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startPanel() {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-panel-"));
  const child = spawn(COMMAND[0], [...COMMAND.slice(1), "--config-dir", config], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("panel printed no url: " + out)), 15000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/panel: (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], config });
      }
    });
    child.on("exit", (code) => reject(new Error("panel exited with " + code + ": " + out)));
  });
}

async function main() {
  fs.mkdirSync(SHOTS, { recursive: true });
  const { child, url, config } = await startPanel();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
  try {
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
    check(await page.locator("#link-pill-text").textContent() === "A device is flying", "link state in plain words");
    check((await page.locator("#st-sim-hint").textContent()).includes("telemetry"), "simulator hint shown");
    check(await page.locator("#update").isVisible(), "update notice shown");
    const pairUrl = await page.inputValue("#pair-url");
    check(pairUrl.startsWith("https://") && pairUrl.includes("#v=1"), "pairing link shown: " + pairUrl);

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
    const knob = page.locator("#knob-right");
    const before = await knob.evaluate((el) => el.style.left + "," + el.style.top);
    await sleep(700);
    const after = await knob.evaluate((el) => el.style.left + "," + el.style.top);
    check(before !== after && before !== ",", `right stick moved (${before} -> ${after})`);
    check(await page.locator("#switches .switch .pip.on").count() === 5, "five switches drawn with their positions");

    console.log("pairing window");
    await page.click("#btn-window");
    await page.waitForFunction(() => /Waiting for a phone… \d+ s/.test(document.querySelector("#btn-window").textContent), null, { timeout: 5000 });
    const first = await page.locator("#btn-window").textContent();
    await sleep(2100);
    const later = await page.locator("#btn-window").textContent();
    check(first !== later, `pairing window counts down (${first} -> ${later})`);
    check((await page.locator("#pair-message").textContent()).includes("pairing window open for 60 seconds"), "pairing window message");

    console.log("settings");
    await page.fill("#set-ws_port", "70000");
    await page.fill("#set-udp_port", "9100");
    await page.click("#btn-save");
    await page.waitForFunction(() => document.querySelector("#settings-message").textContent.startsWith("saved."));
    const msg = await page.locator("#settings-message").textContent();
    check(msg.includes("ws_port: out of range"), "save message names the problem: " + msg);
    await page.waitForFunction(() => document.querySelector('[data-key="ws_port"] .problem').textContent !== "");
    check((await page.locator('[data-key="ws_port"] .problem').textContent()).includes("out of range"), "problem shown beside its field");
    check((await page.locator("#problems li").count()) >= 1, "problem listed next to the form");
    const saved = JSON.parse(fs.readFileSync(path.join(config, "settings.json"), "utf8"));
    check(saved.udp_port === 9100 && saved.ws_port === 8765, "file saved with the change and the default for the bad port");
    await page.screenshot({ path: path.join(SHOTS, "panel.png"), fullPage: true });

    check(problems.length === 0, "no console errors or CSP violations" + (problems.length ? ": " + problems.join(" | ") : ""));

    console.log("security");
    const bad = await page.evaluate(async () => (await fetch("/api/pair/code", { method: "POST" })).status);
    check(bad === 403, "a POST without the token is refused");
  } finally {
    await browser.close();
    child.stdin.end();
    await new Promise((r) => { child.on("exit", r); setTimeout(r, 3000); });
    fs.rmSync(config, { recursive: true, force: true });
  }
  console.log(failures ? `${failures} check(s) failed` : "all checks passed");
  process.exit(failures ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
