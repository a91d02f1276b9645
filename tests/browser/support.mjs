// Small helpers shared by the browser tests.
import dgram from "node:dgram";
import net from "node:net";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` every 25 ms until it returns something truthy; throws after
// `timeoutMs`, naming `what`.
export async function until(what, fn, timeoutMs = 5000) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - t0 > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A port nobody is using right now ("tcp" or "udp").
export async function freePort(kind) {
  if (kind === "udp") {
    const s = dgram.createSocket("udp4");
    await new Promise((r) => s.bind(0, "127.0.0.1", r));
    const p = s.address().port;
    s.close();
    return p;
  }
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "0.0.0.0", r));
  const p = s.address().port;
  await new Promise((r) => s.close(r));
  return p;
}
