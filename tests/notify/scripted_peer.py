#!/usr/bin/python3
"""A scripted TCP peer for exact byte sequences: listens on 127.0.0.1 (port 0: the system picks and
--ready receives it), and runs the JSON script of --script on every connection it accepts:
  {"send": "text"}            {"send_hex": "0500"}
  {"recv": n}                 exactly n bytes
  {"recv_until": "text"}      up to and including the text
  {"recv_line": true}         up to and including "\\n"
  {"sleep": seconds}          {"close": true}
  {"hold": true}              keep the connection open, read and drop whatever comes, until the
                              client closes it
Each accepted connection is appended to --out as {"conn": i, "accepted": true}, every step's
received bytes as {"conn": i, "step": k, "hex": ..., "text": ...}, with "eof": true when the
client closed first."""
import argparse
import json
import os
import socket
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--script", required=True)
p.add_argument("--out", required=True)
p.add_argument("--ready", required=True)
args = p.parse_args()

with open(args.script) as f:
    script = json.load(f)
lock = threading.Lock()


def record(conn_no, step_no, data, **extra):
    entry = {"conn": conn_no, "step": step_no, "hex": data.hex(),
             "text": data.decode("latin-1")}
    entry.update(extra)
    with lock, open(args.out, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Eof(Exception):
    pass


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise Eof(data)
        data += chunk
    return data


def recv_until(s, marker):
    data = b""
    while not data.endswith(marker):
        chunk = s.recv(1)
        if not chunk:
            raise Eof(data)
        data += chunk
    return data


def serve(s, conn_no):
    with lock, open(args.out, "a") as f:
        f.write(json.dumps({"conn": conn_no, "accepted": True}) + "\n")
    try:
        for k, step in enumerate(script):
            try:
                if "send" in step:
                    s.sendall(step["send"].encode())
                elif "send_hex" in step:
                    s.sendall(bytes.fromhex(step["send_hex"]))
                elif "recv" in step:
                    record(conn_no, k, recv_exact(s, step["recv"]))
                elif "recv_until" in step:
                    record(conn_no, k, recv_until(s, step["recv_until"].encode()))
                elif "recv_line" in step:
                    record(conn_no, k, recv_until(s, b"\n"))
                elif "sleep" in step:
                    time.sleep(step["sleep"])
                elif "close" in step:
                    break
                elif "hold" in step:
                    while s.recv(4096):
                        pass
                    break
            except Eof as e:
                record(conn_no, k, e.args[0], eof=True)
                break
            except OSError:
                break
    finally:
        s.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(args.ready + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(args.ready + ".tmp", args.ready)

n = 0
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn, n), daemon=True).start()
    n += 1
