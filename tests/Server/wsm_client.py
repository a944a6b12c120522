"""Media over WebSocket end to end (python3-websockets), every client on a host of its own (Alice
127.0.0.2, Bob 127.0.0.3, Dave 127.0.0.4; the server is 127.0.0.1): Alice sends and receives RTP
only through her media channel's binary messages, Bob only over UDP; both sit in one conference.
With "others", Bob too uses a media channel, and Dave, outside the conference, sends packets of
their SSRCs through his (one relay socket per SSRC he was given) and from a plain UDP socket on the
relay's host, the server's (the server runs one translator). With "moved", Alice's media channel
relays her receivers of Bob's two cameras, she moves the first to the second camera, then closes
the channel and receives the second camera over UDP from her host.

Usage: wsm_client.py <base url> <conference tag> [others|moved]

Prints one JSON object per line: {"step": name, ...}; the test reads them. Any failure to get an
expected message prints {"step": "error", "what": ...} and ends the script with exit code 1.
"""
import asyncio
import hashlib
import hmac
import json
import socket
import struct
import sys

import websockets

TIMEOUT = 10
# Each client's WebSockets and UDP socket come from a host of its own, none the server's.
ALICE, BOB, DAVE = "127.0.0.2", "127.0.0.3", "127.0.0.4"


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


def app(ssrc, name, body=bytes(range(0xA0, 0xA8))):
    return struct.pack("!BBHII", 0x80, 204, 4, ssrc, name) + body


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


async def connect(base, host=None):
    """A WebSocket to the server, from `host` when given (a loopback address of the client's own)."""
    extra = {"local_addr": (host, 0)} if host else {}
    ws = await websockets.connect(base + "/", max_size=None, ping_interval=None, compression=None, **extra)
    return Conn(ws)


async def logon(base, login, host=None):
    c = await connect(base, host)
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


async def join(conns, tag):
    for c in conns:
        await c.send("connect_to_conference_request", {"tag": tag, "has_camera": True})
        j = await c.until("connect_to_conference_response")
        if j.get("result") != 1:
            fail("join: %s" % j)


async def camera_for(author, viewer, first):
    """The author's camera: its device id, author SSRC, port, and the viewer's receiver SSRC. The
    viewer is told of it once its first datagram, which `first(ssrc, port)` sends, bound its SSRC."""
    dev, ssrc, port = await announce(author, 1)
    await first(ssrc, port)
    seen = await viewer.until("device_connect", lambda b: b.get("connect_type") == 2 and b.get("device_id") == dev)
    return dev, ssrc, port, seen["receiver_ssrc"]


def over_channel(channel):
    """Sends an author's first datagram in a frame of its media channel."""
    async def first(ssrc, port):
        await channel.ws.send(frame(ssrc, port, rtp(ssrc, 0)))
    return first


def over_udp(udp):
    """Sends an author's first datagram from its UDP socket (on its session's own host)."""
    async def first(ssrc, port):
        udp.send(port, rtp(ssrc, 0))
    return first


def is_challenge(d):
    """The translator's challenge: an APP packet (20 bytes) of name 6, the SSRC it asks about, then
    8 bytes of cookie."""
    return len(d) == 20 and d[0] & 0xC0 == 0x80 and d[1] == 204 and d[8:12] == b"\0\0\0\x06"


class Udp:
    """A client's UDP socket: with its session's secret it answers the translators' challenges (the
    challenge's first 12 bytes, then the first 8 bytes of HMAC-SHA256 under the secret of the SSRC
    and the cookie) and hands over everything else."""

    def __init__(self, host="127.0.0.1", secret=None):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((host, 0))
        self.s.setblocking(False)
        self.secret = secret
        self.asked = []  # the SSRCs of the challenges answered

    def send(self, port, data):
        self.s.sendto(data, ("127.0.0.1", port))

    def take(self):
        """The next datagram that is no challenge it answers, or None when nothing waits."""
        while True:
            try:
                d, where = self.s.recvfrom(65536)
            except BlockingIOError:
                return None
            if not (self.secret and is_challenge(d)):
                return d
            mac = hmac.new(self.secret.encode(), d[4:8] + d[12:20], hashlib.sha256).digest()
            self.s.sendto(d[:12] + mac[:8], where)
            self.asked.append(struct.unpack("!I", d[4:8])[0])

    async def recv(self, timeout=TIMEOUT):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while loop.time() < end:
            d = self.take()
            if d is not None:
                return d
            await asyncio.sleep(0.005)
        return None

    def queued(self):
        got = []
        while True:
            d = self.take()
            if d is None:
                return got
            got.append(d)

    async def consent(self, port, ssrc, body=b"consent!"):
        """Makes the translator at `port` take the SSRC from this socket: a datagram with it, the
        challenge answered, and a reachability test sent after the answer echoed."""
        self.send(port, rtp(ssrc, 0))
        for attempt in range(20):
            # Sent again after each answer (the test before it came too early) and each half second.
            test = app(ssrc, 5, body[:7] + bytes([attempt]))
            self.send(port, test)
            asked = len(self.asked)
            loop = asyncio.get_running_loop()
            end = loop.time() + 0.5
            while loop.time() < end and len(self.asked) == asked:
                d = self.take()
                if d == test:
                    return True
                if d is None:
                    await asyncio.sleep(0.005)
        return False


async def media_channel(base, reply, host=None):
    """The media channel of the control session whose connect_response is `reply`: its token, and its
    session secret (which that session alone was given) to be the session's own."""
    media = await connect(base, host)
    await media.send("connect_request", {"channel_type": 1, "access_token": reply["access_token"],
                                         "password": reply["session_secret"]})
    r = await media.until("connect_response")
    return media, r


async def main():
    base, tag = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "others":
        return await others(base, tag)
    if len(sys.argv) > 3 and sys.argv[3] == "moved":
        return await moved(base, tag)

    alice, alice_reply = await logon(base, "alice", ALICE)
    media, r = await media_channel(base, alice_reply, ALICE)
    out("media_logon", result=r.get("result"), id=r.get("id"))
    bob, bob_reply = await logon(base, "bob", BOB)
    bob_udp = Udp(BOB, bob_reply["session_secret"])
    await join((alice, bob), tag)

    # Alice's camera over the media channel, Bob receiving over UDP (answering the challenge).
    _, a_ssrc, a_port, b_recv = await camera_for(alice, bob, over_channel(media))
    if not await bob_udp.consent(a_port, b_recv):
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
    _, b_ssrc, b_port, a_recv = await camera_for(bob, alice, over_udp(bob_udp))
    if not await bob_udp.consent(b_port, b_ssrc):
        fail("bob's camera was not taken from his socket")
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


async def frames_until(channel, last):
    """The frames a channel receives up to and including one whose payload is `last` (None when it
    does not come)."""
    got = []
    while True:
        f = await channel.frame()
        if f is None:
            return got, False
        got.append(parse(f))
        if got[-1]["payload"] == last:
            return got, True


async def others(base, tag):
    alice, alice_reply = await logon(base, "alice", ALICE)
    alice_media, _ = await media_channel(base, alice_reply, ALICE)
    bob, bob_reply = await logon(base, "bob", BOB)
    bob_media, _ = await media_channel(base, bob_reply, BOB)
    dave, dave_reply = await logon(base, "dave", DAVE)
    dave_media, _ = await media_channel(base, dave_reply, DAVE)
    await join((alice, bob), tag)

    # Alice's camera, Bob receiving it; both only through their media channels.
    _, a_ssrc, port, b_recv = await camera_for(alice, bob, over_channel(alice_media))
    # Dave's device of his own, outside any conference: its SSRC is his to relay.
    _, d_ssrc, d_port = await announce(dave, 1)
    if d_port != port:
        fail("one translator expected, got ports %d and %d" % (port, d_port))
    await dave_media.ws.send(frame(d_ssrc, port, rtp(d_ssrc, 0)))

    async def dave_fence():
        """Dave's reachability test through his own socket: once it is echoed, the translator has
        handled what Dave sent before, and his channel holds whatever reached his socket before."""
        test = app(d_ssrc, 5, b"fence!!!")
        await dave_media.ws.send(frame(d_ssrc, port, test))
        got, echoed = await frames_until(dave_media, test)
        if not echoed:
            fail("dave's reachability test was not echoed")
        return [p["payload"] for p in got[:-1]]

    async def register_bob():
        """Bob makes himself known on his receiver SSRC and waits for his reachability test."""
        await bob_media.ws.send(frame(b_recv, port, rtp(b_recv, 0)))
        test = app(b_recv, 5, b"bob here")
        await bob_media.ws.send(frame(b_recv, port, test))
        got, echoed = await frames_until(bob_media, test)
        if not echoed:
            fail("bob's reachability test was not echoed")

    alice_sent = []

    async def alice_to_bob():
        """Alice sends one packet of her camera: what Bob's channel got until it, and whether it
        came."""
        packet = rtp(a_ssrc, 100 + len(alice_sent), 200)
        alice_sent.append(packet)
        await alice_media.ws.send(frame(a_ssrc, port, packet))
        got, arrived = await frames_until(bob_media, packet)
        return [p["payload"] for p in got], arrived

    async def feedback_to_alice():
        """Bob's feedback on his receiver SSRC (an APP packet of a name the relay passes on
        untouched, which no rate limit holds back): the feedback Alice's channel got until it, and
        whether it came."""
        feedback = app(b_recv, 3, b"from bob")
        await bob_media.ws.send(frame(b_recv, port, feedback))
        got, arrived = await frames_until(alice_media, feedback)
        return [p["payload"][12:].decode(errors="replace") for p in got], arrived

    def of_alice(payloads):
        return {"alice": sum(p in alice_sent for p in payloads), "others": sum(p not in alice_sent for p in payloads)}

    await register_bob()
    _, arrived = await alice_to_bob()
    _, fed = await feedback_to_alice()
    if not arrived or not fed:
        fail("alice's camera or bob's feedback did not go through before anything else was sent")
    await dave_fence()

    # RTP: frames for Dave's SSRC carrying packets of every SSRC handed out so far (Alice's camera
    # and Bob's receiver among them).
    for s in range(1000, 1050):
        await dave_media.ws.send(frame(d_ssrc, port, rtp(s, 7, 120)))
    dave_got = await dave_fence()
    bob_got, arrived = await alice_to_bob()
    dave_got += await dave_fence()
    out("rtp", bob=of_alice(bob_got), alice_arrived=arrived, dave=of_alice(dave_got))

    # RTCP: frames for Dave's SSRC carrying feedback in the name of every SSRC handed out so far.
    for s in range(1000, 1050):
        await dave_media.ws.send(frame(d_ssrc, port, app(s, 1, b"dave!!!!")))
    await dave_fence()
    feedback, fed = await feedback_to_alice()
    out("rtcp", alice=feedback, bob_arrived=fed)

    # A plain UDP socket on the relay's host: packets of Alice's SSRC and of Bob's receiver SSRC,
    # and feedback in its name.
    await register_bob()
    udp = Udp()
    udp.send(port, rtp(a_ssrc, 8, 120))
    udp.send(port, rtp(b_recv, 9, 120))
    udp.send(port, app(b_recv, 1, b"udp!!!!!"))
    await dave_fence()
    bob_got, arrived = await alice_to_bob()
    feedback, fed = await feedback_to_alice()
    await dave_fence()
    out("udp", bob=of_alice(bob_got), alice_arrived=arrived, alice=feedback, bob_arrived=fed,
        udp=of_alice(udp.queued()))

    # Bob's compound RTCP: his keyframe request, then a BYE naming Alice's camera and a report in
    # Dave's name; then a flood of keyframe requests.
    request = app(b_recv, 1, b"kf-bob!!")
    bye = struct.pack("!BBHI", 0x81, 203, 1, a_ssrc)
    report = struct.pack("!BBHI", 0x80, 201, 1, d_ssrc)
    loop = asyncio.get_running_loop()
    began = loop.time()
    await bob_media.ws.send(frame(b_recv, port, request + bye + report))
    compound, _ = await feedback_to_alice()
    for i in range(200):
        await bob_media.ws.send(frame(b_recv, port, app(b_recv, 1, b"flood!!!")))
    flood, fed = await feedback_to_alice()
    out("compound", alice=compound, flooded=sum(f == "flood!!!" for f in flood), others=[f for f in flood if f != "flood!!!"],
        seconds=loop.time() - began, bob_arrived=fed)

    out("done")
    for c in (alice_media, bob_media, dave_media, alice, bob, dave):
        await c.ws.close(1000)

async def moved(base, tag):
    a_host, b_host = ALICE, BOB
    alice, alice_reply = await logon(base, "alice", a_host)
    media, _ = await media_channel(base, alice_reply, a_host)
    bob, bob_reply = await logon(base, "bob", b_host)
    bob_udp = Udp(b_host, bob_reply["session_secret"])
    await join((alice, bob), tag)
    _, first_ssrc, first_port, a_recv = await camera_for(bob, alice, over_udp(bob_udp))
    second, second_ssrc, second_port, a_recv2 = await camera_for(bob, alice, over_udp(bob_udp))
    for ssrc, port in ((first_ssrc, first_port), (second_ssrc, second_port)):
        if not await bob_udp.consent(port, ssrc):
            fail("bob's camera %d was not taken from his socket" % ssrc)

    async def relayed(author_ssrc, port, count, label):
        """Bob sends `count` packets of a camera: how many of them Alice's channel gets on a_recv."""
        sent = []
        for i in range(count):
            packet = rtp(author_ssrc, 200 + i, 100, pt=96)[:12] + (label + "%02d" % i).encode()
            sent.append(packet)
            bob_udp.send(port, packet)
            await asyncio.sleep(0.02)
        got = 0
        while got < count:
            f = await media.frame(3)
            if f is None:
                break
            p = parse(f)
            got += p["ssrc"] == a_recv and p["payload"] in sent
        return got

    async def register(ssrc, port, body):
        """Alice's hello and reachability test on a receiver through her channel: whether it was
        echoed."""
        await media.ws.send(frame(ssrc, port, rtp(ssrc, 0)))
        test = app(ssrc, 5, body)
        await media.ws.send(frame(ssrc, port, test))
        while True:
            f = await media.frame(3)
            if f is None:
                return False
            if parse(f)["payload"] == test:
                return True

    echoed = await register(a_recv, first_port, b"first!!!") and await register(a_recv2, second_port, b"second!!")
    out("before", echoed=echoed, received=await relayed(first_ssrc, first_port, 5, "before"))

    # The receiver moves to Bob's other camera; the probe's answer says the server handled it.
    await alice.send("renderer_connect", {"device_id": second, "ssrc": a_recv})
    await alice.send("request_media_addresses", {})
    await alice.until("media_addresses_list")
    echoed = await register(a_recv, second_port, b"moved!!!")
    out("moved", echoed=echoed, received=await relayed(second_ssrc, second_port, 5, "moved"))

    # The channel closes: Alice's UDP socket on her host takes over her receiver of the second
    # camera, which the channel carried until then.
    await media.ws.close(1000)
    alice_udp = Udp(a_host, alice_reply["session_secret"])
    test = app(a_recv2, 5, b"by udp!!")
    echoed = False
    for _ in range(50):
        alice_udp.send(second_port, rtp(a_recv2, 1))
        alice_udp.send(second_port, test)
        got = await alice_udp.recv(0.2)
        if got == test:
            echoed = True
            break
    # The echo answers any port of her host: her hello takes the receiver once the channel's end
    # has released it, so she says it again until Bob's media comes.
    probes = [rtp(second_ssrc, 200 + i, 80) for i in range(50)]
    for probe in probes:
        alice_udp.send(second_port, rtp(a_recv2, 1))
        bob_udp.send(second_port, probe)
        got = await alice_udp.recv(0.2)
        if got in probes:
            break
    alice_udp.queued()
    sent = [rtp(second_ssrc, 300 + i, 80) for i in range(10)]
    for packet in sent:
        bob_udp.send(second_port, packet)
        await asyncio.sleep(0.02)
    received = 0
    while received < len(sent):
        got = await alice_udp.recv(3)
        if got is None:
            break
        received += got in sent
    out("after_close", echoed=echoed, received=received)
    out("done")
    for c in (alice, bob):
        await c.ws.close(1000)

asyncio.run(main())

