"""A logon storm against the real server (python3-websockets), watching presence notices.

Usage: presence_storm.py <base url> <secret> <watchers> <storm> <leavers>

Users 1..watchers log on first ("watchers"), then stop reading, with small receive buffers, so
that what the server sends them piles up on its side. Then users watchers+1..watchers+storm log
on all at once; the first `leavers` of them log off again. Then everyone reads until its view of
the storm users is what it must be (or 60 s pass):
  a watcher: every storm user, newest notice online, the leavers offline;
  a storm session: the leavers offline, every other storm user it heard of online.
Prints "sessions <n> closed <n> wrong <n>" and one line per wrong or closed session.
"""
import asyncio
import json
import os
import socket
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jwt_tool  # noqa: E402

ONLINE, OFFLINE = 2, 1


def token(secret, uid):
    now = int(time.time())
    claims = {"aud": "zentrovia", "exp": now + 600, "grants": 0, "iat": now, "iss": "Zentrovia",
              "jti": "%032x" % uid, "login": "u%d" % uid, "name": "u%d" % uid, "scope": ["control"],
              "sub": uid, "typ": "access"}
    return jwt_tool.sign(secret, json.dumps(claims))


class Peer:
    def __init__(self, uid):
        self.uid = uid
        self.ws = None
        self.states = {}  # user id -> newest state heard
        self.closed = None

    async def logon(self, base, secret, small):
        sock = None
        kwargs = {}
        if small:
            # Reads little at a time and lets little wait in the kernel: the server holds the rest.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            host, port = base.split("//")[1].split(":")
            sock.connect((host, int(port)))
            sock.setblocking(False)
            kwargs = {"sock": sock, "max_queue": 1, "read_limit": 4096}
        self.ws = await websockets.connect(base + "/", max_size=None, ping_interval=None, compression=None,
                                           **kwargs)
        await self.ws.send(json.dumps({"connect_request": {"access_token": token(secret, self.uid),
                                                           "control_instance_id": "i%d" % self.uid}}))
        while True:
            m = await self.take(30)
            if m is None:
                if self.closed is not None:
                    return  # cut off during its logon: counted with the closed ones
                raise RuntimeError("user %d: no logon answer" % self.uid)
            if "connect_response" in m:
                if m["connect_response"]["result"] != 1:
                    raise RuntimeError("user %d refused: %s" % (self.uid, m))
            if "conferences_list" in m:
                return

    async def take(self, timeout):
        try:
            m = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return None
        except websockets.exceptions.ConnectionClosed as e:
            self.closed = e.code
            return None
        m = json.loads(m)
        if "change_contact_state" in m:
            c = m["change_contact_state"]
            self.states[c["id"]] = c["state"]
        return m

    async def read_until(self, done, deadline):
        while not done(self) and self.closed is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            await self.take(min(left, 1.0))


async def main():
    base, secret = sys.argv[1], sys.argv[2]
    watchers_n, storm_n, leavers_n = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    watchers = [Peer(uid) for uid in range(1, watchers_n + 1)]
    for i in range(0, watchers_n, 50):
        await asyncio.gather(*(p.logon(base, secret, True) for p in watchers[i:i + 50]))

    storm = [Peer(uid) for uid in range(watchers_n + 1, watchers_n + storm_n + 1)]
    await asyncio.gather(*(p.logon(base, secret, False) for p in storm))
    leavers, staying = storm[:leavers_n], storm[leavers_n:]
    await asyncio.gather(*(p.ws.close(1000) for p in leavers))
    left = {p.uid for p in leavers}
    storm_ids = {p.uid for p in storm}

    def watcher_done(p):
        return all(p.states.get(u) == (OFFLINE if u in left else ONLINE) for u in storm_ids)

    def storm_done(p):
        return all(p.states.get(u) == OFFLINE for u in left) and all(
            s == ONLINE for u, s in p.states.items() if u in storm_ids and u not in left)

    deadline = time.monotonic() + 60
    await asyncio.gather(*(p.read_until(watcher_done, deadline) for p in watchers),
                         *(p.read_until(storm_done, deadline) for p in staying))
    closed = [p for p in watchers + staying if p.closed is not None]
    wrong = [p for p in watchers if not watcher_done(p)] + [p for p in staying if not storm_done(p)]
    print("sessions %d closed %d wrong %d" % (len(watchers) + len(staying), len(closed), len(wrong)), flush=True)
    for p in closed:
        print("user %d closed %d" % (p.uid, p.closed))
    for p in wrong[:10]:
        bad = {u: p.states.get(u) for u in sorted(storm_ids) if
               p.states.get(u) != (OFFLINE if u in left else ONLINE)}
        print("user %d wrong: %s" % (p.uid, dict(list(bad.items())[:10])))
    for p in watchers + staying:
        p.ws.transport.abort()


asyncio.run(main())
