"""The WebSocket control link, driven with Python's websockets as the phone."""

import asyncio
import json
import re
import struct

import pytest
import websockets

from conftest import TOKEN

AUX = {"channels": 5, "positions": 3, "positions_per_channel": [2, 3, 3, 2, 2],
       "functions": ["arm", "rate", "turtle", "beeper", ""]}
TEXTS = {
    "unpaired": "this device sent no pairing credential at all. it has never been paired with "
                "this computer, or it was paired before the token was rotated",
    "bad_token": "this device sent a pairing token this computer does not recognise. almost "
                 "always a token left over from before the last rotation",
    "bad_code": "this device sent a numeric pairing code that is wrong, already used, or "
                "expired. read the current code off the pairing page and try again",
    "pairing_closed": "this device asked for one-tap pairing while no pairing window was open, "
                      "or another phone had already taken the one that was. press pair a new "
                      "phone on the companion and try again",
    "watch": "this device asked for a watch-only connection. it is reading telemetry by its "
             "own choice and was never going to fly",
}
NO_TOKEN = "pairing token required -- scan the qr code in the companion window"
PAIRING_CLOSED = "pairing window is not open -- press pair a new phone on the companion"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def pairs(text):
    """A message as a list of (key, value) pairs, so key order is checked too."""
    return json.loads(text, object_pairs_hook=lambda kv: [list(p) for p in kv])


async def next_control(ws):
    """The next message that is not telemetry."""
    while True:
        msg = json.loads(await ws.recv())
        if "type" in msg:
            return msg


async def next_telemetry(ws):
    while True:
        text = await ws.recv()
        if '"type"' not in text:
            return text


async def wait_aux(ws, want, timeout=3.0):
    """Waits until the telemetry reports the pad holding `want` aux positions."""
    async def loop():
        while True:
            msg = json.loads(await next_telemetry(ws))
            if msg["aux"] == want:
                return msg
    return await asyncio.wait_for(loop(), timeout)


def test_hello_grant_and_watch_messages_exact(companion):
    c = companion()

    async def body():
        async with websockets.connect(c.ws_url(f"?token={TOKEN}")) as ws:
            hello = pairs(await ws.recv())
            assert hello == [["type", "hello"], ["id", "c1"], ["role", "control"], ["proto", 1],
                             ["aux", [[k, v] for k, v in AUX.items()]]]
            assert pairs(await ws.recv()) == [["type", "control"], ["granted", True]]
        async with websockets.connect(c.ws_url("?role=watch")) as ws:
            assert json.loads(await ws.recv())["role"] == "watch"
            assert pairs(await ws.recv()) == [
                ["type", "control"], ["granted", False], ["reason", "watch-only connection"],
                ["cause", "watch"], ["detail", TEXTS["watch"]]]
            # A watcher still gets telemetry.
            assert "alive" in json.loads(await next_telemetry(ws))

    run(body())


@pytest.mark.parametrize("query,cause", [
    ("", "unpaired"),
    ("?token=", "unpaired"),  # an empty value counts as no token
    ("?token=WrongTokenWrongToken00", "bad_token"),
    ("?code=123456789", "bad_code"),
    (f"?token=WrongTokenWrongToken00&code=000-000-000", "bad_code"),
    ("?pair=1", "pairing_closed"),
])
def test_refusals(companion, query, cause):
    c = companion()

    async def body():
        async with websockets.connect(c.ws_url(query)) as ws:
            hello = json.loads(await ws.recv())
            assert hello["role"] == "watch"
            reason = PAIRING_CLOSED if cause == "pairing_closed" else NO_TOKEN
            assert pairs(await ws.recv()) == [["type", "control"], ["granted", False],
                                              ["reason", reason], ["cause", cause],
                                              ["detail", TEXTS[cause]]]
            # A refused client stays connected as a watcher and cannot move the pad.
            await ws.send(json.dumps({"t": 0.0, "a": [1]}))
            msg = json.loads(await next_telemetry(ws))
            assert msg["writer"] is None and msg["aux"] == [0, 0, 0, 0, 0]

    run(body())
    assert f"refused control: {cause}" in c.output(0.2)


def test_gate_off_grants_without_token(companion):
    c = companion(extra=["--no-pair-token"])

    async def body():
        async with websockets.connect(c.ws_url()) as ws:
            await ws.recv()
            assert pairs(await ws.recv()) == [["type", "control"], ["granted", True]]

    run(body())


def test_wrong_token_with_right_code_is_admitted_with_the_token(companion):
    # The code is printed only to a terminal, as a pilot at the console sees it.
    c = companion(terminal=True)
    out = c.wait_for_line("=" * 62 + "\n", timeout=5)
    out = c.wait_for_line("\n" + "=" * 62, timeout=5) if out.count("=" * 62) < 2 else out
    code = re.search(r"(\d{3} \d{3} \d{3})", out)
    assert code, out
    digits = code.group(1).replace(" ", "-")

    async def body():
        async with websockets.connect(
                c.ws_url(f"?token=WrongTokenWrongToken00&code={digits}")) as ws:
            await ws.recv()
            assert pairs(await ws.recv()) == [["type", "control"], ["granted", True],
                                              ["token", TOKEN]]
        # The code is spent: the same digits now cost an attempt and are refused.
        async with websockets.connect(c.ws_url(f"?code={digits}")) as ws:
            await ws.recv()
            assert json.loads(await ws.recv())["cause"] == "bad_code"

    run(body())


def test_eviction_tells_then_closes_4001_and_fails_the_pad_safe(companion):
    c = companion()

    async def body():
        first = await websockets.connect(c.ws_url(f"?token={TOKEN}"))
        await first.recv(), await first.recv()
        await first.send(json.dumps({"t": 0.0, "a": [1, 2]}))  # armed, rate 2
        await wait_aux(first, [1, 2, 0, 0, 0])
        second = await websockets.connect(c.ws_url(f"?token={TOKEN}"))
        assert json.loads(await second.recv())["id"] == "c2"
        assert json.loads(await second.recv())["granted"] is True
        assert await next_control(first) == {
            "type": "control", "granted": False,
            "reason": "control taken over by another client"}
        await first.wait_closed()
        assert first.close_code == 4001
        assert first.close_reason == "control taken over by another client"
        # The new writer has sent nothing: the pad rests disarmed.
        msg = await wait_aux(second, [0, 0, 0, 0, 0])
        assert msg["writer"] == "c2"
        await second.close()

    run(body())
    out = c.output(0.2)
    assert "[ctrl] c2 took control from c1" in out
    assert "[ctrl] writer c1 -> c2 (pad failsafed)" in out


def test_frames_that_are_not_objects_are_skipped_and_odd_encodings_read(companion):
    c = companion()

    async def body():
        async with websockets.connect(c.ws_url(f"?token={TOKEN}")) as ws:
            await ws.recv(), await ws.recv()
            for junk in ["not json", "[1,2]", "42", '{"t": 1e999}', b"\xff\xfe\x00"]:
                await ws.send(junk)
            # NaN throttle reads as 0.0, so arming is allowed.
            await ws.send('{"t": NaN, "a": [1]}')
            await wait_aux(ws, [1, 0, 0, 0, 0])
            await ws.send('{"t": 0.0, "a": [0]}')
            await wait_aux(ws, [0, 0, 0, 0, 0])
            # Infinity throttle is full throttle: the arm is refused.
            await ws.send('{"t": Infinity, "a": [1]}')
            await asyncio.sleep(0.2)
            assert json.loads(await next_telemetry(ws))["aux"] == [0, 0, 0, 0, 0]
            # Binary frames in UTF-16 and UTF-8 are read as JSON text.
            await ws.send('{"t": 0.0, "a": [1, 1]}'.encode("utf-16"))
            await wait_aux(ws, [1, 1, 0, 0, 0])
            await ws.send('{"t": 0.0, "a": [1, 2, 1]}'.encode("utf-8"))
            await wait_aux(ws, [1, 2, 1, 0, 0])

    run(body())


def frame(ts=1.5, pos=(1.0, 12.25, -3.0), quat=(0.123456789, 0.2, 0.3, 0.9),
          gyro=(12.3456, -1.0, 0.5), inputs=(0.5, 0.0, 0.1234, -0.9876)):
    return struct.pack("<15f", ts, *pos, *quat, *gyro, *inputs)


def test_telemetry_body_rate_and_bad_datagrams(companion):
    c = companion()
    import socket as so
    udp = so.socket(so.AF_INET, so.SOCK_DGRAM)

    async def body():
        async with websockets.connect(c.ws_url("?role=watch")) as ws:
            await ws.recv(), await ws.recv()
            first = await next_telemetry(ws)
            assert first == ('{"ts": null, "alt": 0.0, "q": [0.0, 0.0, 0.0, 1.0], '
                             '"g": [0.0, 0.0, 0.0], "in": [0.0, 0.0, 0.0, 0.0], '
                             '"pos": [0.0, 0.0, 0.0], "rate": 0.0, "alive": false, '
                             '"clients": 1, "writer": null, "aux": [0, 0, 0, 0, 0]}')
            udp.sendto(frame(), ("127.0.0.1", c.udp_port))
            for bad in (56, 64):
                udp.sendto(b"\x00" * bad, ("127.0.0.1", c.udp_port))
            while True:
                msg = pairs(await next_telemetry(ws))
                if dict(msg)["alive"]:
                    break
            assert [k for k, _ in msg] == ["ts", "alt", "q", "g", "in", "pos", "rate", "alive",
                                           "clients", "writer", "aux"]
            m = dict(msg)
            assert m["ts"] == 1.5 and m["alt"] == 12.25
            assert m["q"] == [0.12346, 0.2, 0.3, 0.9]
            assert m["g"] == [12.35, -1.0, 0.5]
            assert m["in"] == [0.5, 0.0, 0.123, -0.988]
            assert m["pos"] == [1.0, 12.25, -3.0]
            # The bad datagrams changed nothing.
            await asyncio.sleep(0.3)
            assert dict(pairs(await next_telemetry(ws)))["q"] == [0.12346, 0.2, 0.3, 0.9]
            # About 30 messages a second (counted from an empty receive queue).
            while True:
                try:
                    await asyncio.wait_for(ws.recv(), 0.005)
                except asyncio.TimeoutError:
                    break
            loop = asyncio.get_running_loop()
            start, n = loop.time(), 0
            while loop.time() - start < 2.0:
                await next_telemetry(ws)
                n += 1
            assert 40 <= n <= 62, n  # a little under 30 a second; less on a loaded machine

    run(body())
    udp.close()


def test_disconnect_on_signal_ends_cleanly(companion):
    c = companion()

    async def body():
        async with websockets.connect(c.ws_url(f"?token={TOKEN}")) as ws:
            await ws.recv(), await ws.recv()
            c.proc.send_signal(2)
            await ws.wait_closed()
            assert ws.close_code == 1001

    run(body())
    assert c.stop() == 0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_long_session_does_not_grow_the_process(companion):
    # Regression: a session once kept every packet's parse memory for its life.
    c = companion()
    packet = json.dumps({"t": 0.42, "y": -0.1, "p": 0.25, "r": 0.0, "a": [1, 2, 0, 0, 1]})

    async def body():
        async with websockets.connect(c.ws_url(f"?token={TOKEN}")) as ws:
            await ws.recv(), await ws.recv()
            for _ in range(2000):
                await ws.send(packet)
            await asyncio.sleep(0.3)
            before = rss_kb(c.proc.pid)
            for _ in range(30000):
                await ws.send(packet)
            await ws.send(json.dumps({"t": 0.0, "a": [1, 1]}))
            await wait_aux(ws, [1, 1, 0, 0, 0], timeout=20)  # all of them were read
            return before, rss_kb(c.proc.pid)

    before, after = run(body())
    assert after - before < 4096, (before, after)
