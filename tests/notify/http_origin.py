#!/usr/bin/python3
"""An HTTP/1.1 origin for the outbound HTTP tests, plain or TLS (--cert/--key). Listens on
127.0.0.1, port chosen by the system and written to --ready. Routes come from the JSON file
--routes, keyed by path without the query:
  {"status": 404, "body": "text", "size": n (a body of n bytes instead), "chunked": true,
   "steps": [300, 300, 400], "pause": 0.2 (send the body in these pieces with pauses),
   "header_size": n (an extra header field of n bytes), "close": true (close after the reply),
   "one_write": true (the header and the body leave in one write)}
Other paths answer 200 "ok". Every request is appended to --out as one JSON line with its method,
target, header fields in order and body."""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--routes")
p.add_argument("--out", required=True)
p.add_argument("--ready", required=True)
p.add_argument("--cert")
p.add_argument("--key")
args = p.parse_args()

routes = {}
if args.routes:
    with open(args.routes) as f:
        routes = json.load(f)
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock, open(args.out, "a") as f:
            f.write(json.dumps({"method": self.command, "target": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": body.decode("latin-1")}) + "\n")
        route = routes.get(self.path.split("?")[0], {})
        status = route.get("status", 200)
        if "size" in route:
            data = b"x" * route["size"]
        else:
            data = route.get("body", "ok").encode()
        self.send_response(status)
        if "header_size" in route:
            self.send_header("X-Filler", "a" * route["header_size"])
        if route.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 100):
                piece = data[i:i + 100]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        if route.get("one_write"):
            self._headers_buffer.append(b"\r\n")
            head = b"".join(self._headers_buffer)
            self._headers_buffer = []
            self.wfile.write(head + data)
            return
        self.end_headers()
        self.wfile.flush()
        steps = route.get("steps")
        if not steps:
            self.wfile.write(data)
            return
        pos = 0
        for n in steps:
            time.sleep(route.get("pause", 0.2))
            self.wfile.write(data[pos:pos + n])
            self.wfile.flush()
            pos += n

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(args.ready + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(args.ready + ".tmp", args.ready)
server.serve_forever()
