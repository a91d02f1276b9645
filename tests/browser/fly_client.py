#!/usr/bin/python3
"""A phone app stand-in that flies the companion: connects to the control
port with the pairing token, arms with the throttle low, then moves all four
sticks in slow circles, about 50 packets a second.

    fly_client.py --ws-port N --token T [--hz 50]

Prints "granted" once the companion hands it the sticks (or "refused: ..."
and exits 1), then flies until its standard input closes or it is stopped.
"""
import argparse
import asyncio
import json
import math
import sys

import websockets


async def fly(args):
    url = f"ws://127.0.0.1:{args.ws_port}/?token={args.token}"
    async with websockets.connect(url) as ws:
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("type") == "control":
                break
        if not msg.get("granted"):
            print(f"refused: {msg}", flush=True)
            return 1
        print("granted", flush=True)

        loop = asyncio.get_running_loop()
        stdin_closed = loop.create_future()

        def on_stdin():
            if not sys.stdin.buffer.read1(4096) and not stdin_closed.done():
                stdin_closed.set_result(None)

        loop.add_reader(sys.stdin.fileno(), on_stdin)
        period = 1.0 / args.hz
        nxt = loop.time()
        i = 0
        while not stdin_closed.done():
            s = i * period
            if s < 0.4:  # disarmed, then armed, both with the throttle at zero
                pkt = {"t": 0.0, "y": 0.0, "p": 0.0, "r": 0.0, "a": [0 if s < 0.2 else 1]}
            else:
                w = 2 * math.pi * 0.5 * s
                pkt = {"t": round(0.4 + 0.3 * math.sin(w), 4), "y": round(0.6 * math.cos(w), 4),
                       "p": round(0.7 * math.sin(w), 4), "r": round(0.7 * math.cos(w), 4),
                       "a": [1, 1, 0, 0, 0]}
            await ws.send(json.dumps(pkt))
            i += 1
            nxt += period
            await asyncio.sleep(max(0.0, nxt - loop.time()))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ws-port", type=int, required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--hz", type=float, default=50.0)
    sys.exit(asyncio.run(fly(ap.parse_args())))


if __name__ == "__main__":
    main()
