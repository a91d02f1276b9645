"""The control panel of the running binary, with Python's http.client as the
browser and websockets as the phones."""

import asyncio
import http.client
import json
import os
import re
import socket
import subprocess
import time

import pytest
import websockets

from conftest import TOKEN, free_port, start_companion

CSP = ("default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
       "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'")
HEADERS = {"cache-control": "no-store", "x-content-type-options": "nosniff",
           "x-frame-options": "DENY", "referrer-policy": "no-referrer",
           "content-security-policy": CSP, "server": "ostrel-companion-panel"}


def with_panel(binary, tmp_path, settings=None, extra=()):
    port = free_port()
    base = {"http_enabled": False, "pair_token": TOKEN, "require_pair_token": True,
            "panel_open_on_start": False}
    base.update(settings or {})
    run = start_companion(binary, tmp_path, base, ["--panel-port", str(port), *extra], panel=True)
    run.panel_port = port
    return run


def request(port, method, path, body=None, headers=None, host=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host or f"127.0.0.1:{port}")
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    data = json.dumps(body).encode() if body is not None else b""
    if body is not None or method == "POST":
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    resp = conn.getresponse()
    payload = resp.read()
    conn.close()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload


def csrf(port):
    status, _, body = request(port, "GET", "/api/state")
    assert status == 200
    return json.loads(body)["meta"]["csrf"]


def state(port):
    return json.loads(request(port, "GET", "/api/state")[2],
                      object_pairs_hook=lambda kv: dict(kv))


def test_security_checks_and_headers(binary, tmp_path):
    c = with_panel(binary, tmp_path)
    p = c.panel_port
    try:
        token = csrf(p)
        cross = {"ok": False, "message": "refused: cross-origin request"}
        stale = {"ok": False, "message": "refused: stale panel, reload the page"}
        for host in ["127.0.0.2:%d" % p, "LOCALHOST:%d" % p, "evil.example"]:
            status, headers, body = request(p, "GET", "/api/state", host=host)
            assert (status, json.loads(body)) == (403, cross), host
        # A LAN origin is refused before the CSRF check, even with the right token.
        status, _, body = request(p, "POST", "/api/pair/code",
                                  headers={"Origin": "http://192.168.1.20:8080",
                                           "X-Panel-Csrf": token})
        assert (status, json.loads(body)) == (403, cross)
        status, _, body = request(p, "POST", "/api/pair/code")
        assert (status, json.loads(body)) == (403, stale)
        status, _, body = request(p, "POST", "/api/pair/code", headers={"X-Panel-Csrf": "x" + token})
        assert (status, json.loads(body)) == (403, stale)
        status, _, body = request(p, "POST", "/api/pair/code", headers={"X-Panel-Csrf": token})
        assert (status, json.loads(body)) == (200, {"ok": True, "message": "new number."})
        # Every answer carries the fixed header set, errors and HEAD included, and
        # never a CORS grant.
        for method, path, host in [("GET", "/", None), ("HEAD", "/api/state", None),
                                   ("GET", "/nope", None), ("POST", "/api/none", None),
                                   ("GET", "/api/sticks", "127.0.0.2")]:
            status, headers, body = request(p, method, path, host=host)
            for k, v in HEADERS.items():
                assert headers.get(k) == v, (method, path, k)
            assert "access-control-allow-origin" not in headers
            if method == "HEAD":
                assert body == b"" and int(headers["content-length"]) > 0
    finally:
        assert c.stop() == 0


def test_status_keys_link_states_and_token_rotation(binary, tmp_path):
    c = with_panel(binary, tmp_path)
    p = c.panel_port
    try:
        st = state(p)["status"]
        assert list(st)[:6] == ["clients", "client_ids", "clients_detail", "watchers",
                                "link_state", "link_reason"]
        assert list(st)[-3:] == ["sim", "pairing_window", "usb"]
        assert (st["link_state"], st["link_reason"]) == ("discovered", "nothing has connected yet")
        assert st["pair_token_required"] is True and re.fullmatch(r"\d{9}", st["pair_code"])
        assert st["mdns_reason"] == "disabled (--no-mdns)" and st["pad_backend"] == "mock"

        async def body():
            # Unbounded queues: these phones read nothing while the test looks at
            # the panel, and must still see the close frame behind the telemetry.
            bad = await websockets.connect(c.ws_url("?token=WrongTokenWrongToken00"),
                                           max_queue=None)
            await bad.recv(), await bad.recv()
            await asyncio.sleep(0.7)  # the snapshot is refreshed twice a second
            st = state(p)["status"]
            assert st["link_state"] == "read_only"
            assert st["link_reason"].startswith("this device sent a pairing token")
            assert st["refusals"]["bad_token"] == 1
            good = await websockets.connect(c.ws_url(f"?token={TOKEN}"), max_queue=None)
            await good.recv(), await good.recv()
            await good.send(json.dumps({"t": 0.0, "a": [1]}))
            await asyncio.sleep(0.7)
            st = state(p)["status"]
            assert st["link_state"] == "controlling" and st["writer"] == "c2"
            await good.send(json.dumps({"t": 0.0, "a": [1]}))  # live again (0.5 s limit)
            await asyncio.sleep(0.05)
            sticks = json.loads(request(p, "GET", "/api/sticks")[2])
            assert sticks["armed"] is True and sticks["throttle"] == 0.0
            # Rotating the key drops everybody with 4002 and refuses the old token.
            status, _, reply = request(p, "POST", "/api/token/rotate",
                                       headers={"X-Panel-Csrf": csrf(p)})
            assert json.loads(reply) == {"ok": True, "message": "new pairing key, new number. "
                                         "connected devices were dropped. pair the phone again."}
            for ws in (bad, good):
                await ws.wait_closed()
                assert ws.close_code == 4002
            sticks = json.loads(request(p, "GET", "/api/sticks")[2])
            assert sticks["armed"] is False and sticks["writer"] is None
            again = await websockets.connect(c.ws_url(f"?token={TOKEN}"))
            await again.recv()
            assert json.loads(await again.recv())["cause"] == "bad_token"
            await again.close()

        asyncio.run(asyncio.wait_for(body(), 30))
        saved = json.loads((c.config_dir / "settings.json").read_text())
        assert saved["pair_token"] != TOKEN
    finally:
        assert c.stop() == 0


def test_settings_action_reports_problems(binary, tmp_path):
    c = with_panel(binary, tmp_path)
    p = c.panel_port
    try:
        status, _, body = request(p, "POST", "/api/settings", {"ws_port": 70000, "bogus": 1},
                                  headers={"X-Panel-Csrf": csrf(p)})
        reply = json.loads(body)
        assert status == 200 and reply["ok"] is True
        assert reply["message"].startswith(
            "saved. ports, the controller and the network options apply on restart. ")
        assert "ws_port" in reply["message"] and "bogus" in reply["message"]
        assert json.loads((c.config_dir / "settings.json").read_text())["ws_port"] == 8765
    finally:
        assert c.stop() == 0


def test_pairing_window_action(binary, tmp_path):
    c = with_panel(binary, tmp_path)
    p = c.panel_port
    try:
        status, _, body = request(p, "POST", "/api/pairing/open", headers={"X-Panel-Csrf": csrf(p)})
        reply = json.loads(body)
        assert status == 200 and reply["message"] == "pairing window open for 60 seconds. one phone, one tap."
        assert reply["pairing_window"]["open"] is True

        async def pair():
            async with websockets.connect(c.ws_url("?pair=1")) as ws:
                await ws.recv()
                return json.loads(await ws.recv())

        assert asyncio.run(pair()) == {"type": "control", "granted": True, "token": TOKEN}
        assert asyncio.run(pair())["cause"] == "pairing_closed"
    finally:
        assert c.stop() == 0


def test_pairing_window_refused_with_the_gate_off(binary, tmp_path):
    c = with_panel(binary, tmp_path, extra=["--no-pair-token"])
    try:
        status, _, body = request(c.panel_port, "POST", "/api/pairing/open",
                                  headers={"X-Panel-Csrf": csrf(c.panel_port)})
        assert status == 409
        assert json.loads(body)["message"].startswith("pairing is off on this companion")
    finally:
        assert c.stop() == 0


def test_quit_ends_the_process_with_the_pad_failsafed(binary, tmp_path):
    c = with_panel(binary, tmp_path)

    async def body():
        ws = await websockets.connect(c.ws_url(f"?token={TOKEN}"))
        await ws.recv(), await ws.recv()
        await ws.send(json.dumps({"t": 0.0, "a": [1]}))
        await asyncio.sleep(0.3)
        status, _, reply = request(c.panel_port, "POST", "/api/quit",
                                   headers={"X-Panel-Csrf": csrf(c.panel_port)})
        assert json.loads(reply) == {"ok": True, "message": "shutting down"}
        await ws.wait_closed()

    asyncio.run(asyncio.wait_for(body(), 20))
    c.proc.wait(timeout=10)
    assert c.proc.returncode == 0
    out = c.output(0.2)
    # The armed writer was let go through the failsafe, and the panel cleaned up.
    assert "[ctrl] writer c1 -> - (pad failsafed)" in out
    assert not (c.config_dir / "panel-url").exists()


def test_second_launch_hands_off_and_port_fallback(binary, tmp_path):
    first = with_panel(binary, tmp_path)
    try:
        env = dict(os.environ, OSTREL_CONFIG_DIR=str(first.config_dir), PATH="/nonexistent")
        common = ["--gamepad", "mock", "--no-mdns", "--no-usb", "--no-gui", "--no-update-check",
                  "--panel-port", str(first.panel_port)]
        r = subprocess.run([binary, *common, "--ws-port", str(free_port())], env=env,
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0
        url = f"http://127.0.0.1:{first.panel_port}/"
        assert f"[panel] a companion is already running; opening {url}" in r.stdout
        # No browser here: the pilot is told where the panel is instead.
        assert "Varnel Companion is already running." in r.stdout
        # With --allow-second-instance it starts, and its panel falls back to a free port.
        second_dir = tmp_path / "second"
        second_dir.mkdir()
        second = start_companion(binary, second_dir,
                                 {"pair_token": TOKEN, "panel_open_on_start": False},
                                 ["--panel-port", str(first.panel_port), "--allow-second-instance"],
                                 panel=True)
        try:
            out = second.wait_for_line("was busy, so this launch is on a different one")
            assert f"port {first.panel_port} was busy" in out
        finally:
            assert second.stop() == 0
    finally:
        assert first.stop() == 0
