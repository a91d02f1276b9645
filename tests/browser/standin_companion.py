#!/usr/bin/python3
"""A stand-in for the companion, for working on the controller page without
the C++ build: the same ports and the same link protocol, kept small.

    standin_companion.py --static DIR --ws-port N --http-port N --udp-port N [--token T]

HTTP (threaded): GET /config.json -> {"ws_port": N}; other paths are files
under DIR. WebSocket: the query's token is checked when --token is given;
hello, then the granted or refused control message; the newest controlling
connection takes the sticks (the old one gets the taken-over message and
close 4001); arming is accepted only with the throttle at or below 0.05 on
the disarmed-to-armed edge. UDP: 60-byte telemetry frames; every client gets
the telemetry message 30 times a second. Prints "READY" once listening.
"""
import argparse
import asyncio
import functools
import http.server
import json
import struct
import threading
import time
import urllib.parse

import websockets

AUX = {"channels": 5, "positions": 3, "positions_per_channel": [2, 3, 3, 2, 2],
       "functions": ["arm", "rate", "turtle", "beeper", ""]}
NO_TOKEN = "pairing token required -- scan the qr code in the companion window"
TAKEN = "control taken over by another client"
DETAIL = {
    "unpaired": "this device sent no pairing credential at all. it has never been paired with this "
                "computer, or it was paired before the token was rotated",
    "bad_token": "this device sent a pairing token this computer does not recognise. almost always "
                 "a token left over from before the last rotation",
}


class Static(http.server.SimpleHTTPRequestHandler):
    ws_port = 0
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".webmanifest": "application/manifest+json", ".js": "text/javascript",
                      ".svg": "image/svg+xml", ".png": "image/png"}

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        if self.path.split("?")[0] == "/config.json":
            body = json.dumps({"ws_port": self.ws_port}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class Companion:
    def __init__(self, token):
        self.token = token
        self.clients = {}
        self.counter = 0
        self.writer = None
        self.state = {"armed": False, "aux": [0] * 5}
        self.last_rx = None
        self.frame = None
        self.frame_at = None
        self.win_start, self.win_count, self.rate = time.monotonic(), 0, 0.0

    async def session(self, ws, path=None):
        path = path if path is not None else ws.path
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        first = lambda k: (query.get(k) or [""])[0]
        self.counter += 1
        cid = f"c{self.counter}"
        role = "watch" if first("role") == "watch" else "control"
        refusal = None
        if role == "control" and self.token is not None and first("token") != self.token:
            refusal = "bad_token" if first("token") else "unpaired"
        self.clients[cid] = ws
        await ws.send(json.dumps({"type": "hello", "id": cid, "role": "watch" if refusal else role,
                                  "proto": 1, "aux": AUX}))
        if refusal:
            await ws.send(json.dumps({"type": "control", "granted": False, "reason": NO_TOKEN,
                                      "cause": refusal, "detail": DETAIL[refusal]}))
        elif role == "control":
            old, self.writer = self.writer, cid
            self.state, self.last_rx = {"armed": False, "aux": [0] * 5}, None
            await ws.send(json.dumps({"type": "control", "granted": True}))
            if old in self.clients:
                try:
                    await self.clients[old].send(json.dumps({"type": "control", "granted": False,
                                                             "reason": TAKEN}))
                    await self.clients[old].close(4001, TAKEN)
                except websockets.ConnectionClosed:
                    pass
        try:
            async for raw in ws:
                try:
                    pkt = json.loads(raw)
                except ValueError:
                    continue
                if isinstance(pkt, dict) and cid == self.writer:
                    self.apply(pkt)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.pop(cid, None)
            if self.writer == cid:
                self.writer, self.state = None, {"armed": False, "aux": [0] * 5}

    def apply(self, pkt):
        now = time.monotonic()
        stale = self.last_rx is None or now - self.last_rx > 0.5
        aux = [int(v) if isinstance(v, (int, float)) else 0 for v in (pkt.get("a") or [])][:5]
        aux += [0] * (5 - len(aux))
        was_armed = self.state["armed"] and not stale
        if aux[0] == 1 and not was_armed and float(pkt.get("t", 0)) > 0.05:
            aux[0] = 0
        self.state = {"armed": aux[0] == 1, "aux": aux}
        self.last_rx = now

    def datagram(self, data):
        if len(data) != 60:
            return
        now = time.monotonic()
        self.frame, self.frame_at = struct.unpack("<15f", data), now
        self.win_count += 1
        if now - self.win_start >= 1.0:
            self.rate, self.win_start, self.win_count = self.win_count / (now - self.win_start), now, 0

    def telemetry(self):
        f = self.frame
        alive = f is not None and time.monotonic() - self.frame_at <= 1.0
        live = self.writer is not None and self.last_rx is not None and time.monotonic() - self.last_rx <= 0.5
        aux = self.state["aux"] if self.state["armed"] and live else [0] * 5
        return {"ts": f[0] if f else None, "alt": f[2] if f else 0.0,
                "q": [round(v, 5) for v in f[4:8]] if f else [0.0, 0.0, 0.0, 1.0],
                "g": [round(v, 2) for v in f[8:11]] if f else [0.0] * 3,
                "in": [round(v, 3) for v in f[11:15]] if f else [0.0] * 4,
                "pos": list(f[1:4]) if f else [0.0] * 3, "rate": round(self.rate, 1),
                "alive": alive, "clients": len(self.clients), "writer": self.writer, "aux": aux}

    async def broadcast(self):
        while True:
            await asyncio.sleep(1 / 30)
            if self.clients:
                text = json.dumps(self.telemetry())
                for ws in list(self.clients.values()):
                    try:
                        await ws.send(text)
                    except websockets.ConnectionClosed:
                        pass


class Udp(asyncio.DatagramProtocol):
    def __init__(self, companion):
        self.companion = companion

    def datagram_received(self, data, addr):
        self.companion.datagram(data)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--static", required=True)
    ap.add_argument("--ws-port", type=int, required=True)
    ap.add_argument("--http-port", type=int, required=True)
    ap.add_argument("--udp-port", type=int, required=True)
    ap.add_argument("--token")
    args = ap.parse_args()
    Static.ws_port = args.ws_port
    httpd = http.server.ThreadingHTTPServer(
        ("0.0.0.0", args.http_port), functools.partial(Static, directory=args.static))
    threading.Thread(target=httpd.serve_forever, name="http", daemon=True).start()
    comp = Companion(args.token)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Udp(comp), local_addr=("127.0.0.1", args.udp_port))
    async with websockets.serve(comp.session, "0.0.0.0", args.ws_port, ping_interval=None):
        print("READY", flush=True)
        await comp.broadcast()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
