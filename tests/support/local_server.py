#!/usr/bin/python3
"""A small HTTP or HTTPS server on 127.0.0.1 for the unit tests.

It answers every request with the same configured status, headers and body,
and records what it received (method, path with any query, and the headers in
the order and spelling they arrived) as one JSON line per request. It prints
"PORT <n>" on standard output once it listens, and stops by itself after
--lifetime seconds so a crashed test never leaves it behind.

Modes:
  answer   answer every request (the default)
  silent   accept connections and never send a byte (no TLS handshake either)
  stall    complete the TLS handshake and read the request, then never answer

With --tls-dir the server speaks HTTPS with a self-signed certificate for
IP:127.0.0.1 kept in that folder (made with openssl when missing).
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["answer", "silent", "stall"], default="answer")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--tls-dir")
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--body", default="")
    ap.add_argument("--server-header", default=None,
                    help="value of the Server header; empty to send none")
    ap.add_argument("--header", action="append", default=[], help="Name: value")
    ap.add_argument("--record")
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()

    context = None
    if args.tls_dir:
        cert, key = make_certificate(args.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    record_lock = threading.Lock()

    def record(handler):
        if not args.record:
            return
        entry = {"method": handler.command, "path": handler.path,
                 "headers": [[k, v] for k, v in handler.headers.items()]}
        with record_lock, open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _answer(self, with_body):
            record(self)
            if args.mode == "stall":
                time.sleep(args.lifetime)
                return
            body = args.body.encode("utf-8")
            self.send_response_only(self.args_status())
            if args.server_header is None:
                self.send_header("Server", "test-server/1.0")
            elif args.server_header:
                self.send_header("Server", args.server_header)
            for h in args.header:
                name, _, value = h.partition(":")
                self.send_header(name.strip(), value.strip())
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if with_body:
                self.wfile.write(body)

        def args_status(self):
            return args.status

        def do_GET(self):
            self._answer(True)

        def do_HEAD(self):
            self._answer(False)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def finish_request(self, request, client_address):
            if args.mode == "silent":
                try:
                    while request.recv(4096):
                        pass
                except OSError:
                    pass
                return
            if context is not None:
                try:
                    request = context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return  # e.g. the client refused our certificate
            Handler(request, client_address, self)

    server = Server((args.bind, 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
