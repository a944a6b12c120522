#!/usr/bin/python3
"""A real SMTP relay for the mail tests: plain, STARTTLS or TLS from the first byte, AUTH LOGIN
against one user name and password, selected recipients refused with 550, or
every AUTH answered with --auth-reply; with --auth-required MAIL is refused until AUTH succeeded.
Every accepted message is appended to --out as one JSON line; --ready is written once the relay
answers. While the file --hold exists, DATA is not answered (--hold + ".seen" is written when a
message waits so)."""
import argparse
import asyncio
import base64
import os
import json
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--user", default="")
p.add_argument("--password", default="")
p.add_argument("--reject", action="append", default=[])
p.add_argument("--auth-reply", default="")
p.add_argument("--auth-required", action="store_true")
p.add_argument("--out", required=True)
p.add_argument("--ready", required=True)
p.add_argument("--hold", default="")
args = p.parse_args()

lock = threading.Lock()


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in args.reject:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if args.hold and os.path.exists(args.hold):
            with open(args.hold + ".seen", "w") as f:
                f.write("1")
            while os.path.exists(args.hold):
                await asyncio.sleep(0.05)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode(),
            "login": (session.login_data or b"").decode(),
        }
        with lock, open(args.out, "a") as f:
            f.write(json.dumps(record) + "\n")
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    if args.auth_reply:
        return AuthResult(success=False, handled=False, message=args.auth_reply)
    ok = (mechanism == "LOGIN" and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


context = None
if args.mode != "plain":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

kwargs = dict(hostname="127.0.0.1", port=args.port, authenticator=authenticator,
              auth_require_tls=args.mode == "starttls", auth_required=args.auth_required)
if args.mode == "tls":
    kwargs["ssl_context"] = context
elif args.mode == "starttls":
    kwargs["tls_context"] = context
    kwargs["require_starttls"] = True

controller = Controller(Handler(), **kwargs)
controller.start()
with open(args.ready, "w") as f:
    f.write("ready\n")

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
stop.wait()
controller.stop()
