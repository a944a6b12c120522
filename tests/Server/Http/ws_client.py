"""A scripted WebSocket peer for the front-end tests (python3-websockets).

Usage: ws_client.py <url> <steps.json> [cafile] [header:value ...]

Each step is one of
  {"send": "text"}             send a text message
  {"sendb": "hex"}             send a binary message
  {"until": "substring"}       read messages until one contains the substring (5 s limit)
  {"quiet": seconds}           read whatever arrives for that long
  {"closed": seconds}          wait for the server to close; prints CLOSED <code>
  {"close": true}              close with code 1000
Every received message is printed as "T <text>" or "B <hex>", one per line; a read that times
out prints "TIMEOUT", a closed connection "CLOSED <code>".
"""
import asyncio
import json
import ssl
import sys

import websockets


async def recv_print(ws, timeout):
    try:
        m = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return None
    if isinstance(m, bytes):
        print("B " + m.hex(), flush=True)
    else:
        print("T " + m, flush=True)
    return m


async def main():
    url, steps = sys.argv[1], json.loads(open(sys.argv[2]).read())
    kwargs = {"max_size": None, "ping_interval": None, "compression": None}
    if len(sys.argv) > 3 and sys.argv[3]:
        kwargs["ssl"] = ssl.create_default_context(cafile=sys.argv[3])
    headers = {}
    for h in sys.argv[4:]:
        k, v = h.split(":", 1)
        headers[k] = v
    if headers:
        kwargs["extra_headers"] = headers
    async with websockets.connect(url, **kwargs) as ws:
        try:
            for step in steps:
                if "send" in step:
                    await ws.send(step["send"])
                elif "sendb" in step:
                    await ws.send(bytes.fromhex(step["sendb"]))
                elif "until" in step:
                    while True:
                        m = await recv_print(ws, 5)
                        if m is None:
                            print("TIMEOUT", flush=True)
                            break
                        if isinstance(m, str) and step["until"] in m:
                            break
                elif "quiet" in step:
                    loop = asyncio.get_running_loop()
                    end = loop.time() + step["quiet"]
                    while loop.time() < end:
                        await recv_print(ws, max(0.01, end - loop.time()))
                elif "closed" in step:
                    try:
                        while True:
                            if await recv_print(ws, step["closed"]) is None:
                                print("TIMEOUT", flush=True)
                                break
                    except websockets.exceptions.ConnectionClosed as e:
                        print("CLOSED %d" % e.code, flush=True)
                        return
                elif "close" in step:
                    await ws.close(1000)
                    print("CLOSED 1000", flush=True)
                    return
        except websockets.exceptions.ConnectionClosed as e:
            print("CLOSED %d" % e.code, flush=True)


asyncio.run(main())
