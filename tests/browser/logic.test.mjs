// The controller page's pure logic, run under node:test: the attitude the
// horizon draws, the pairing keys read from the fragment and the control
// link address, and the switch layout taken from the hello's aux block.
import assert from "node:assert/strict";
import fs from "node:fs";
import test from "node:test";

// The page's modules are plain .js files with no package.json around them,
// which a Node without module detection (Debian's 18) would read as
// CommonJS; load their text as ES modules instead. These three import
// nothing themselves.
const page = (name) => import("data:text/javascript;base64," +
  fs.readFileSync(new URL(`../../web/controller/${name}`, import.meta.url)).toString("base64"));
const { attitude, horizonTransform } = await page("attitude.js");
const { controlUrl, normalisePairCode, pairingFromFragment } = await page("pairing.js");
const { auxLayout } = await page("switches.js");

// Unity-style attitude built independently of the page: intrinsic yaw about
// y, then pitch about x (nose down positive), then roll about z (left
// positive); quaternions in x, y, z, w order.
function qmul([ax, ay, az, aw], [bx, by, bz, bw]) {
  return [aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
    aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz];
}
const axis = (i, deg) => {
  const q = [0, 0, 0, Math.cos((deg * Math.PI) / 360)];
  q[i] = Math.sin((deg * Math.PI) / 360);
  return q;
};
const pose = ({ yaw = 0, up = 0, right = 0 }) => qmul(qmul(axis(1, yaw), axis(0, -up)), axis(2, -right));

test("roll and pitch from the x, y, z, w quaternion", () => {
  const cases = [
    { name: "level", q: [0, 0, 0, 1], roll: 0, pitch: 0 },
    { name: "rolled right 30", q: pose({ right: 30 }), roll: 30, pitch: 0 },
    { name: "rolled left 45", q: pose({ right: -45 }), roll: -45, pitch: 0 },
    { name: "nose up 20", q: pose({ up: 20 }), roll: 0, pitch: 20 },
    { name: "heading 90, nose up 15, rolled left 20", q: pose({ yaw: 90, up: 15, right: -20 }), roll: -20, pitch: 15 },
    { name: "heading -135, nose down 30, rolled right 60", q: pose({ yaw: -135, up: -30, right: 60 }), roll: 60, pitch: -30 },
    { name: "inverted", q: pose({ right: 180 }), roll: 180, pitch: 0 },
    { name: "not unit length", q: pose({ up: 10, right: 25 }).map((v) => v * 3), roll: 25, pitch: 10 },
  ];
  for (const c of cases) {
    const a = attitude(c.q);
    assert.ok(a.valid, c.name);
    const off = ((a.roll - c.roll + 540) % 360) - 180; // 180 and -180 are the same roll
    assert.ok(Math.abs(off) < 1e-6, `${c.name}: roll ${a.roll}`);
    assert.ok(Math.abs(a.pitch - c.pitch) < 1e-6, `${c.name}: pitch ${a.pitch}`);
  }
  // the same numbers read w first describe another attitude altogether
  const q = pose({ up: 10, right: 25 });
  const wFirst = attitude([q[3], q[0], q[1], q[2]]);
  assert.ok(Math.abs(wFirst.roll - 25) > 5 || Math.abs(wFirst.pitch - 10) > 5);
});

test("unusable quaternions draw level flight", () => {
  for (const q of [[0, 0, 0, 0], [NaN, 0, 0, 1], [0, 0, 1], null, "q"]) {
    assert.deepEqual(attitude(q), { roll: 0, pitch: 0, valid: false });
  }
});

test("the horizon turns against the roll and sinks as the nose rises", () => {
  assert.equal(horizonTransform({ roll: 30, pitch: 0 }, 2), "rotate(-30) translate(0 0)");
  assert.equal(horizonTransform({ roll: -12.34, pitch: 10 }, 2), "rotate(12.3) translate(0 20)");
  assert.equal(horizonTransform({ roll: 0, pitch: -5 }, 2), "rotate(0) translate(0 -10)");
});

test("pairing keys come from the fragment", () => {
  const token = "AbCdEfGhIjKlMnOpQrSt_-";
  assert.deepEqual(pairingFromFragment(`#v=1&h=192.168.1.20&ws=8765&http=8080&n=deck+pc&t=${token}`),
    { token, badToken: false, wsPort: 8765, name: "deck pc" });
  // no port in the fragment: the page asks /config.json instead
  assert.equal(pairingFromFragment(`#t=${token}`).wsPort, null);
  assert.equal(pairingFromFragment(`#t=${token}`).token, token);
  const cases = [
    { fragment: "", token: null, badToken: false, wsPort: null },
    { fragment: "#v=1&h=x&ws=70000&t=short", token: null, badToken: true, wsPort: null },
    { fragment: "#ws=0&t=", token: null, badToken: false, wsPort: null },
    { fragment: "#ws=1&ws=2", token: null, badToken: false, wsPort: 2 }, // a later key wins
    { fragment: "#ws=8765x&%zz=1&t", token: null, badToken: false, wsPort: null },
  ];
  for (const c of cases) {
    const got = pairingFromFragment(c.fragment);
    assert.deepEqual([got.token, got.badToken, got.wsPort], [c.token, c.badToken, c.wsPort], c.fragment);
  }
});

test("the control link address carries the credential in its query", () => {
  const loc = { protocol: "http:", hostname: "192.168.1.20" };
  assert.equal(controlUrl(loc, 8765, { token: "tok_tok_tok_tok_1" }), "ws://192.168.1.20:8765/?token=tok_tok_tok_tok_1");
  assert.equal(controlUrl(loc, 8765, { token: null, code: "004112900" }), "ws://192.168.1.20:8765/?code=004112900");
  assert.equal(controlUrl(loc, 8765, { pair: true }), "ws://192.168.1.20:8765/?pair=1");
  assert.equal(controlUrl(loc, 8765, {}), "ws://192.168.1.20:8765/");
  assert.equal(controlUrl({ protocol: "https:", hostname: "fe80::1" }, 1, {}), "wss://[fe80::1]:1/");
  assert.equal(normalisePairCode("004-112 900"), "004112900");
  assert.equal(normalisePairCode("12345678"), null);
});

test("switches follow the aux block, up to the page's five channels", () => {
  const hello = { channels: 5, positions: 3, positions_per_channel: [2, 3, 3, 2, 2],
    functions: ["arm", "rate", "turtle", "beeper", ""] };
  assert.deepEqual(auxLayout(hello).map((s) => [s.positions, s.fn]),
    [[2, "arm"], [3, "rate"], [3, "turtle"], [2, "beeper"], [2, ""]]);
  assert.equal(auxLayout({ ...hello, channels: 3 }).length, 3);
  assert.equal(auxLayout({ ...hello, channels: 8, positions_per_channel: [2, 3, 3, 2, 2, 2, 2, 2] }).length, 5);
  assert.deepEqual(auxLayout({ channels: 2, positions: 3 }).map((s) => s.positions), [3, 3]);
  assert.deepEqual(auxLayout(undefined), []);
});
