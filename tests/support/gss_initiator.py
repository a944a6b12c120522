#!/usr/bin/python3
"""The client side of a GSS-API exchange for tests, one step per line.

Reads one line per step on stdin: the acceptor's last token in standard base64 (an empty line for
the first step). Answers each with one line on stdout:
    OK <complete 0|1> <token base64, or -> <initiator principal>
    ERROR <message>
and ends after an error or at the end of stdin. Kerberos settings come from the environment
(KRB5_CONFIG, KRB5CCNAME).
"""
import argparse
import base64
import sys

import gssapi

SPNEGO = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
KRB5 = gssapi.OID.from_int_seq("1.2.840.113554.1.2.2")


def one_line(text):
    return " ".join(str(text).split()) or "error"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True, help="service principal, e.g. HTTP/localhost@REALM")
    parser.add_argument("--spnego", action="store_true")
    parser.add_argument("--dce", action="store_true")
    parser.add_argument("--no-mutual", action="store_true")
    args = parser.parse_args()

    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    if not args.no_mutual:
        flags |= gssapi.RequirementFlag.mutual_authentication
    if args.dce:
        flags |= gssapi.RequirementFlag.dce_style | gssapi.RequirementFlag.mutual_authentication

    ctx = None
    principal = "-"
    for line in sys.stdin:
        line = line.strip()
        try:
            if ctx is None:
                creds = gssapi.Credentials(usage="initiate")
                principal = str(creds.name)
                name = gssapi.Name(args.target, gssapi.NameType.kerberos_principal)
                ctx = gssapi.SecurityContext(name=name, creds=creds, usage="initiate", flags=flags,
                                             mech=SPNEGO if args.spnego else KRB5)
            token = ctx.step(base64.b64decode(line, validate=True) if line else None)
        except Exception as e:  # noqa: BLE001 - every failure is reported to the test as one line
            print("ERROR " + one_line(e), flush=True)
            return 1
        encoded = base64.b64encode(token).decode() if token else "-"
        print("OK %d %s %s" % (1 if ctx.complete else 0, encoded, principal), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
