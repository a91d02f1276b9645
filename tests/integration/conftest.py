"""Fixtures that run the real ostrel-companion binary on free loopback ports
with an isolated configuration folder, for tests that talk to it through its
real interfaces (Python websockets, UDP, curl)."""

import json
import os
import pty
import select
import signal
import socket
import subprocess
import time

import pytest

TOKEN = "TestTokenTestToken0123"  # 22 characters of the token alphabet


def pytest_addoption(parser):
    parser.addoption("--binary", default=os.environ.get("OSTREL_BINARY", ""),
                     help="path of the built ostrel-companion")


@pytest.fixture(scope="session")
def binary(request):
    path = request.config.getoption("--binary")
    if not path or not os.path.exists(path):
        pytest.fail(f"ostrel-companion binary not found: {path!r} (pass --binary)")
    return path


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    """One running companion: its ports, its output so far, and its end."""

    def __init__(self, proc, master, ws_port, http_port, udp_port, config_dir):
        self.proc = proc
        self.master = master
        self.ws_port = ws_port
        self.http_port = http_port
        self.udp_port = udp_port
        self.config_dir = config_dir
        self._out = b""

    def output(self, wait=0.0):
        deadline = time.monotonic() + wait
        while True:
            timeout = max(0.0, deadline - time.monotonic())
            r, _, _ = select.select([self.master], [], [], timeout)
            if not r:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self._out += chunk
        return self._out.decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_for_line(self, needle, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.output(0.05):
                return self.output()
        raise AssertionError(f"{needle!r} not in output:\n{self.output()}")

    def ws_url(self, query=""):
        return f"ws://127.0.0.1:{self.ws_port}/{query}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output(0.1)
        return self.proc.returncode


def start_companion(binary, tmp_path, settings=None, extra=(), http=True, terminal=False,
                    panel=False):
    """Starts the binary. With `terminal`, its output goes to a pseudo-terminal
    (so it may print secrets, as to a pilot's console); otherwise to a pipe."""
    config_dir = tmp_path / "config"
    config_dir.mkdir(exist_ok=True)
    if settings is not None:
        (config_dir / "settings.json").write_text(json.dumps(dict({"version": 2}, **settings)))
    ws_port, http_port, udp_port = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
    args = [binary, "--gamepad", "mock", "--no-mdns", "--no-usb", "--no-gui",
            *([] if panel else ["--no-panel"]), "--no-update-check", "--ws-port", str(ws_port),
            "--http-port", str(http_port), "--udp-port", str(udp_port), *extra]
    env = dict(os.environ, OSTREL_CONFIG_DIR=str(config_dir))
    if terminal:
        master, slave = pty.openpty()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
        os.close(slave)
    else:
        r, w = os.pipe()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=w, stderr=w, env=env)
        os.close(w)
        master = r
    run = Running(proc, master, ws_port, http_port if http else None, udp_port, config_dir)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"companion exited {proc.returncode}:\n{run.output(0.2)}")
        try:
            with socket.create_connection(("127.0.0.1", ws_port), timeout=0.2):
                break
        except OSError:
            run.output(0.05)
    else:
        run.stop()
        raise AssertionError("companion did not open its WebSocket port:\n" + run.output())
    return run


@pytest.fixture
def companion(binary, tmp_path):
    """A factory: companion(settings=..., extra=[...], terminal=False)."""
    started = []

    def factory(settings=None, extra=(), terminal=False):
        if settings is None:
            settings = {"http_enabled": True, "pair_token": TOKEN, "require_pair_token": True}
        run = start_companion(binary, tmp_path, settings, extra, terminal=terminal)
        started.append(run)
        return run

    yield factory
    for run in started:
        code = run.stop()
        assert code == 0, f"companion exited {code}:\n{run.output()}"
