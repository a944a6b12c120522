#!/usr/bin/python3
"""A partner's webhook receiver for the integration tests: HTTPS on 127.0.0.1 (port chosen by the
system, written to --ready) with --cert/--key. Every POST is appended to --out as one JSON line
(headers in order, body) as soon as it has been read. The reply comes from the JSON file --control,
read anew per request: {"statuses": [500, 200] (one per request in order, the last repeated;
default 200), "body": "text", "hold": true (keep the request unanswered while the file says so),
"trickle": seconds (announce a body of 1000 bytes and send it one byte per that many seconds)}."""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--out", required=True)
p.add_argument("--ready", required=True)
p.add_argument("--control", required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
args = p.parse_args()

lock = threading.Lock()
count = [0]


def control():
    try:
        with open(args.control) as f:
            return json.load(f)
    except Exception:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            n = count[0]
            count[0] += 1
            with open(args.out, "a") as f:
                f.write(json.dumps({"target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body.decode("utf-8"), "t": time.time()}) + "\n")
        while control().get("hold"):
            time.sleep(0.05)
        c = control()
        statuses = c.get("statuses") or [200]
        status = statuses[min(n, len(statuses) - 1)]
        data = c.get("body", "").encode()
        if c.get("trickle"):
            self.send_response_only(status, c.get("reason"))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            try:
                for _ in range(1000):
                    time.sleep(float(c["trickle"]))
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        self.send_response_only(status, c.get("reason"))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(args.cert, args.key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
tmp = args.ready + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, args.ready)
server.serve_forever()
