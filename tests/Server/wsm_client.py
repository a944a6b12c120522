"""Media over WebSocket end to end (python3-websockets): Alice sends and receives RTP only through
her media channel's binary messages, Bob only over UDP; both sit in one conference.

Usage: wsm_client.py <base url> <conference tag>

Prints one JSON object per line: {"step": name, ...}; the test reads them. Any failure to get an
expected message prints {"step": "error", "what": ...} and ends the script with exit code 1.
"""
import asyncio
import json
import socket
import struct
import sys

import websockets

TIMEOUT = 10


def out(step, **fields):
    fields["step"] = step
    print(json.dumps(fields), flush=True)


def fail(what):
    out("error", what=what)
    sys.exit(1)


def rtp(ssrc, seq, size=60, pt=96):
    head = struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, seq * 3000, ssrc)
    body = bytes((i * 7 + seq) & 0xFF for i in range(size - 12))
    return head + body


def app(ssrc, name):
    return struct.pack("!BBHII", 0x80, 204, 4, ssrc, name) + bytes(range(0xA0, 0xA8))


def frame(ssrc, port, payload, second=0, ptype=0):
    return struct.pack("!BBIHH", 1, second, ssrc, port, ptype) + payload


def parse(f):
    kind, ssrc, port, ptype = struct.unpack("!HIHH", f[:10])
    return {"head": f[:2].hex(), "ssrc": ssrc, "port": port, "type": ptype, "payload": f[10:]}


class Conn:
    """One WebSocket session; keeps text messages by name and binary messages apart."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = asyncio.Queue()
        self.texts = asyncio.Queue()
        self.task = asyncio.get_running_loop().create_task(self.pump())

    async def pump(self):
        try:
            async for m in self.ws:
                if isinstance(m, bytes):
                    await self.frames.put(m)
                else:
                    await self.texts.put(json.loads(m))
        except websockets.exceptions.ConnectionClosed:
            pass

    async def send(self, name, body):
        await self.ws.send(json.dumps({name: body}))

    async def until(self, name, where=lambda body: True):
        end = asyncio.get_running_loop().time() + TIMEOUT
        while True:
            left = end - asyncio.get_running_loop().time()
            if left <= 0:
                fail("no " + name)
            try:
                m = await asyncio.wait_for(self.texts.get(), left)
            except asyncio.TimeoutError:
                fail("no " + name)
            if name in m and where(m[name]):
                return m[name]

    async def frame(self, timeout=TIMEOUT):
        try:
            return await asyncio.wait_for(self.frames.get(), timeout)
        except asyncio.TimeoutError:
            return None


async def connect(base):
    ws = await websockets.connect(base + "/", max_size=None, ping_interval=None, compression=None)
    return Conn(ws)


async def logon(base, login):
    c = await connect(base)
    await c.send("connect_request", {"login": login, "password": login + "-pw", "client_version": 612,
                                     "control_instance_id": "inst-" + login})
    r = await c.until("connect_response")
    if r.get("result") != 1:
        fail("logon of %s: %s" % (login, r))
    return c, r


async def announce(c, device_type):
    await c.send("device_params", {"device_type": device_type, "name": "cam"})
    p = await c.until("device_params")
    await c.send("device_connect", {"device_type": device_type, "device_id": p["id"], "author_ssrc": p["ssrc"],
                                    "name": "cam", "resolution": 47187200})
    confirm = await c.until("device_connect", lambda b: b.get("connect_type") == 1)
    return p["id"], p["ssrc"], confirm["port"]


class Udp:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.setblocking(False)

    def send(self, port, data):
        self.s.sendto(data, ("127.0.0.1", port))

    async def recv(self, timeout=TIMEOUT):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while loop.time() < end:
            try:
                return self.s.recvfrom(65536)[0]
            except BlockingIOError:
                await asyncio.sleep(0.005)
        return None


async def main():
    base, tag = sys.argv[1], sys.argv[2]

    alice, alice_reply = await logon(base, "alice")
    media = await connect(base)
    await media.send("connect_request", {"channel_type": 1, "access_token": alice_reply["access_token"]})
    r = await media.until("connect_response")
    out("media_logon", result=r.get("result"), id=r.get("id"))
    bob, _ = await logon(base, "bob")
    bob_udp = Udp()

    for c in (alice, bob):
        await c.send("connect_to_conference_request", {"tag": tag, "has_camera": True})
        j = await c.until("connect_to_conference_response")
        if j.get("result") != 1:
            fail("join: %s" % j)

    # Alice's camera over the media channel, Bob receiving over UDP.
    a_dev, a_ssrc, a_port = await announce(alice, 1)
    seen = await bob.until("device_connect", lambda b: b.get("connect_type") == 2 and b.get("device_id") == a_dev)
    b_recv = seen["receiver_ssrc"]
    bob_udp.send(a_port, rtp(b_recv, 0))
    bob_udp.send(a_port, app(b_recv, 5))
    if await bob_udp.recv() is None:
        fail("bob's reachability test was not echoed")

    # Out of bounds first: too short, too long, another kind; then the real packets.
    await media.ws.send(frame(a_ssrc, a_port, b"")[:9])
    await media.ws.send(frame(a_ssrc, a_port, rtp(a_ssrc, 99, 2049)))
    await media.ws.send(b"\x03" + frame(a_ssrc, a_port, rtp(a_ssrc, 98))[1:])
    sent, got = [], []
    for i, size in enumerate((12, 200, 1200, 2048)):
        packet = rtp(a_ssrc, i + 1, size)
        sent.append(packet)
        await media.ws.send(frame(a_ssrc, a_port, packet, second=0xFF, ptype=0xFFFF))
        g = await bob_udp.recv()
        got.append(g)
    out("alice_to_bob", sizes=[len(p) for p in sent], equal=[s == g for s, g in zip(sent, got)])

    # Bob's feedback reaches Alice's media channel.
    feedback = app(b_recv, 1)
    bob_udp.send(a_port, feedback)
    f = await media.frame()
    if f is None:
        fail("no feedback frame")
    p = parse(f)
    out("feedback", length=len(f), head=p["head"], ssrc=p["ssrc"], port=p["port"], type=p["type"],
        payload_equal=p["payload"] == feedback, author_ssrc=a_ssrc, translator_port=a_port)

    # Bob's camera over UDP, Alice receiving on her media channel.
    b_dev, b_ssrc, b_port = await announce(bob, 1)
    seen = await alice.until("device_connect", lambda b: b.get("connect_type") == 2 and b.get("device_id") == b_dev)
    a_recv = seen["receiver_ssrc"]
    await media.ws.send(frame(a_recv, b_port, rtp(a_recv, 0)))
    await media.ws.send(frame(a_recv, b_port, app(a_recv, 5)))
    echo = await media.frame()
    if echo is None:
        fail("alice's reachability test was not echoed")
    p = parse(echo)
    out("echo", head=p["head"], ssrc=p["ssrc"], port=p["port"], type=p["type"],
        payload_equal=p["payload"] == app(a_recv, 5))
    frames = []
    for i, size in enumerate((100, 1200, 2048)):
        packet = rtp(b_ssrc, i + 1, size)
        bob_udp.send(b_port, packet)
        f = await media.frame()
        if f is None:
            fail("no media frame %d" % i)
        p = parse(f)
        frames.append({"length": len(f), "head": p["head"], "ssrc": p["ssrc"], "port": p["port"], "type": p["type"],
                       "payload_equal": p["payload"] == packet})
    out("bob_to_alice", frames=frames, receiver_ssrc=a_recv, translator_port=b_port)

    # A frame from the control session carries nothing: Bob gets no datagram from it.
    await alice.ws.send(frame(a_ssrc, a_port, rtp(a_ssrc, 50)))
    await media.ws.send(frame(a_ssrc, a_port, rtp(a_ssrc, 51)))
    g = await bob_udp.recv()
    out("control_frame", next_seq=struct.unpack("!H", g[2:4])[0] if g else None)

    # The media channel ends; its relay sockets go with it.
    await media.ws.close(1000)
    out("done")
    for c in (alice, bob):
        await c.ws.close(1000)


asyncio.run(main())
