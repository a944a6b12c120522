"""Several scripted WebSocket peers at once, for the logon tests (python3-websockets).

Usage: logon_client.py <base url> <steps.json>

Every step names its connection with "c" (default "a"):
  {"open": "/path", "headers": {}}  connect, with extra request headers if given
  {"send": "text"}                  send a text message
  {"until": "substring", "timeout": s, "save": {"name": "key.key"}}
                                    read messages until one contains the substring (default 10 s);
                                    "save" keeps members of that message (JSON path) as variables
  {"quiet": seconds}                read whatever arrives for that long
  {"drop": true}                    cut the TCP connection without a closing handshake
  {"close": true}                   close with code 1000
  {"closed": seconds}               wait for the server to close; prints "<c> CLOSED <code>"
  {"wait_file": path, "contains": "text", "count": n, "timeout": s}
                                    wait until the file holds the text n times (default 1, 30 s)
  {"sleep": seconds}
"send" replaces ${name} by the saved variable. Every received message is printed as "<c> T <text>"
or "<c> B <hex>"; a read that times out prints "<c> TIMEOUT", a failed wait "WAIT TIMEOUT".
"""
import asyncio
import json
import sys

import websockets


def show(name, m):
    if isinstance(m, bytes):
        print("%s B %s" % (name, m.hex()), flush=True)
    else:
        print("%s T %s" % (name, m), flush=True)


async def recv(ws, name, timeout):
    try:
        m = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return None
    show(name, m)
    return m


async def main():
    base, steps = sys.argv[1], json.loads(open(sys.argv[2]).read())
    conns = {}
    saved = {}
    loop = asyncio.get_running_loop()
    for step in steps:
        name = step.get("c", "a")
        ws = conns.get(name)
        try:
            if "open" in step:
                conns[name] = await websockets.connect(base + step["open"], max_size=None, ping_interval=None,
                                                       compression=None, extra_headers=step.get("headers"))
            elif "send" in step:
                text = step["send"]
                for k, v in saved.items():
                    text = text.replace("${%s}" % k, v)
                await ws.send(text)
            elif "until" in step:
                end = loop.time() + step.get("timeout", 10)
                while True:
                    m = await recv(ws, name, max(0.01, end - loop.time()))
                    if m is None:
                        print("%s TIMEOUT" % name, flush=True)
                        break
                    if isinstance(m, str) and step["until"] in m:
                        for k, path in step.get("save", {}).items():
                            v = json.loads(m)
                            for part in path.split("."):
                                v = v[part]
                            saved[k] = v if isinstance(v, str) else json.dumps(v)
                        break
            elif "quiet" in step:
                end = loop.time() + step["quiet"]
                while loop.time() < end:
                    await recv(ws, name, max(0.01, end - loop.time()))
            elif "drop" in step:
                ws.transport.abort()
            elif "close" in step:
                await ws.close(1000)
            elif "closed" in step:
                while True:
                    if await recv(ws, name, step["closed"]) is None:
                        print("%s TIMEOUT" % name, flush=True)
                        break
            elif "wait_file" in step:
                end = loop.time() + step.get("timeout", 30)
                while True:
                    try:
                        text = open(step["wait_file"], errors="replace").read()
                    except OSError:
                        text = ""
                    if text.count(step["contains"]) >= step.get("count", 1):
                        break
                    if loop.time() > end:
                        print("WAIT TIMEOUT", flush=True)
                        break
                    await asyncio.sleep(0.05)
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
        except websockets.exceptions.ConnectionClosed as e:
            print("%s CLOSED %d" % (name, e.code), flush=True)
    for ws in conns.values():
        try:
            ws.transport.abort()
        except Exception:
            pass


asyncio.run(main())
