#!/usr/bin/python3
"""Latency of the panel's /api/sticks at 20 requests a second while a writer
flies at 100 packets a second, and the pad writer's tick rate meanwhile.

    bench/panel_sticks_latency.py BUILD_DIR [SECONDS]

Starts the built ostrel-companion on free loopback ports with a throw-away
configuration folder, flies it with Python's websockets, polls /api/sticks
with http.client (one kept-alive connection), and prints the figures."""

import asyncio
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websockets

TOKEN = "BenchTokenBenchToken01"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    cfg = tempfile.mkdtemp(prefix="ostrel-bench-")
    with open(os.path.join(cfg, "settings.json"), "w") as f:
        json.dump({"version": 2, "pair_token": TOKEN, "require_pair_token": True,
                   "panel_open_on_start": False}, f)
    ws_port, panel_port, udp_port = free_port(), free_port(), free_port()
    proc = subprocess.Popen(
        [os.path.join(build, "ostrel-companion"), "--gamepad", "mock", "--no-mdns", "--no-usb",
         "--no-gui", "--no-update-check", "--ws-port", str(ws_port), "--udp-port", str(udp_port),
         "--panel-port", str(panel_port)],
        env=dict(os.environ, OSTREL_CONFIG_DIR=cfg), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", panel_port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        stop = threading.Event()

        async def fly():
            async with websockets.connect(f"ws://127.0.0.1:{ws_port}/?token={TOKEN}") as ws:
                await ws.recv(), await ws.recv()
                loop = asyncio.get_running_loop()
                nxt = loop.time()
                i = 0
                while not stop.is_set():
                    t = 0.0 if i < 50 else 0.5 + 0.4 * ((i % 100) / 100)
                    await ws.send(json.dumps({"t": t, "y": 0.1, "p": -0.2, "r": 0.3, "a": [1]}))
                    i += 1
                    nxt += 0.01
                    await asyncio.sleep(max(0.0, nxt - loop.time()))

        flyer = threading.Thread(target=lambda: asyncio.run(fly()))
        flyer.start()
        time.sleep(1.0)
        conn = http.client.HTTPConnection("127.0.0.1", panel_port, timeout=5)

        def get(path):
            conn.request("GET", path, headers={"Host": f"127.0.0.1:{panel_port}"})
            r = conn.getresponse()
            return json.loads(r.read())

        ticks0, t0 = get("/api/state")["status"]["pad_ticks"], time.monotonic()
        latencies, armed = [], 0
        nxt = time.monotonic()
        end = nxt + seconds
        while time.monotonic() < end:
            start = time.perf_counter()
            sample = get("/api/sticks")
            latencies.append((time.perf_counter() - start) * 1000)
            armed += bool(sample.get("armed"))
            nxt += 0.05
            time.sleep(max(0.0, nxt - time.monotonic()))
        time.sleep(0.6)  # the status snapshot is refreshed twice a second
        ticks1, t1 = get("/api/state")["status"]["pad_ticks"], time.monotonic()
        stop.set()
        flyer.join()
        latencies.sort()
        print(f"/api/sticks: {len(latencies)} requests at 20/s over {seconds:.0f} s, "
              f"median {statistics.median(latencies):.2f} ms, "
              f"p99 {latencies[int(len(latencies) * 0.99) - 1]:.2f} ms, "
              f"max {latencies[-1]:.2f} ms; armed in {armed} of them")
        print(f"pad writer: {(ticks1 - ticks0) / (t1 - t0):.1f} ticks/s while polled "
              "(snapshot and report loops running)")
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
