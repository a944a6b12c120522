"""Signs and checks HS256 tokens with Python's own hmac, independently of the server.

  jwt_tool.py sign <secret> <payload json> [header json]   prints the token
  jwt_tool.py verify <secret> <token>                      prints "valid <payload json>" or "invalid"
"""
import base64
import hashlib
import hmac
import json
import sys


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(secret, payload, header='{"alg":"HS256","typ":"JWT"}'):
    head = b64url(header.encode()) + "." + b64url(payload.encode())
    mac = hmac.new(secret.encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + b64url(mac)


def main():
    if sys.argv[1] == "sign":
        print(sign(sys.argv[2], sys.argv[3], *sys.argv[4:5]))
    elif sys.argv[1] == "verify":
        parts = sys.argv[3].split(".")
        if len(parts) != 3:
            print("invalid")
            return
        mac = hmac.new(sys.argv[2].encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(b64url(mac), parts[2]):
            print("invalid")
            return
        print("valid " + unb64url(parts[1]).decode())


main()
