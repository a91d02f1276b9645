"""Start-up through the real binary: taken ports, the controller page over
HTTP (with curl as the browser), and the command line's exit codes."""

import json
import os
import socket
import subprocess

import pytest

from conftest import free_port, start_companion


def run_binary(binary, tmp_path, *args, timeout=20):
    env = dict(os.environ, OSTREL_CONFIG_DIR=str(tmp_path / "config"))
    return subprocess.run([binary, *args], env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


COMMON = ["--gamepad", "mock", "--no-mdns", "--no-usb", "--no-gui", "--no-panel",
          "--no-update-check"]


@pytest.mark.parametrize("which,what,flag,kind", [
    ("ws", "the phone control link", "--ws-port", socket.SOCK_STREAM),
    ("http", "the browser controller page", "--http-port", socket.SOCK_STREAM),
    ("udp", "the simulator telemetry listener", "--udp-port", socket.SOCK_DGRAM),
])
def test_a_taken_port_ends_start_up_with_one_sentence(binary, tmp_path, which, what, flag, kind):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "settings.json").write_text('{"version": 2, "http_enabled": true}')
    holder = socket.socket(socket.AF_INET, kind)
    holder.bind(("0.0.0.0" if kind == socket.SOCK_STREAM else "127.0.0.1", 0))
    if kind == socket.SOCK_STREAM:
        holder.listen()
    taken = holder.getsockname()[1]
    ports = {"ws": free_port(), "http": free_port(), "udp": free_port(socket.SOCK_DGRAM)}
    ports[which] = taken
    try:
        r = run_binary(binary, tmp_path, *COMMON, "--ws-port", str(ports["ws"]),
                       "--http-port", str(ports["http"]), "--udp-port", str(ports["udp"]))
    finally:
        holder.close()
    assert r.returncode == 1, r.stdout + r.stderr
    assert (f"[port] port {taken} is already in use, so {what} cannot start. another program "
            "holds it -- another copy of the companion, a simulator, or something unrelated. "
            f"close that program, or start with {flag} <number> to use a different port."
            ) in r.stdout


def test_command_line_exit_codes(binary, tmp_path):
    r = run_binary(binary, tmp_path, "--help")
    assert r.returncode == 0 and "--ws-port" in r.stdout and "--selftest-hid" not in r.stdout
    r = run_binary(binary, tmp_path, "--no-such-option")
    assert r.returncode == 2 and "--ws-port" in r.stderr
    r = run_binary(binary, tmp_path, "--gamepad", "joystick")
    assert r.returncode == 2


def curl(*args):
    r = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", "5", *args],
                       capture_output=True, timeout=10)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return status, headers, body


def test_controller_page_over_http(binary, tmp_path):
    c = start_companion(binary, tmp_path, {"http_enabled": True}, ["--no-pair-token"])
    try:
        base = f"http://127.0.0.1:{c.http_port}"
        status, headers, body = curl(f"{base}/config.json?x=1")
        assert status == 200 and json.loads(body) == {"ws_port": c.ws_port}
        assert headers["content-type"] == "application/json"
        assert headers["cache-control"] == "no-store"
        status, headers, body = curl(f"{base}/")
        assert status == 200 and headers["content-type"].startswith("text/html")
        assert headers["cache-control"] == "no-store"
        status, headers, _ = curl(f"{base}/no-such-file.js")
        assert status == 404 and headers["cache-control"] == "no-store"
        for attack in ["/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                       "/..%2f..%2f..%2fetc%2fpasswd", "/static/..%2f..%2f..%2fetc/passwd"]:
            status, _, body = curl("--path-as-is", base + attack)
            assert status in (400, 403, 404), attack
            assert b"root:" not in body, attack
        # No request leaves a line in the log.
        assert "GET" not in c.output(0.3) and "config.json" not in c.output()
    finally:
        assert c.stop() == 0


def test_no_http_serves_no_page(binary, tmp_path):
    c = start_companion(binary, tmp_path, {"http_enabled": True}, ["--no-pair-token", "--no-http"])
    try:
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", c.http_port), timeout=0.5).close()
        assert "controller:" not in c.output(0.2)
    finally:
        assert c.stop() == 0
