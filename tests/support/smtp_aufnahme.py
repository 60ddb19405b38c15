#!/usr/bin/python3
"""An SMTP server for the tests that records what it receives.

Usage: smtp_aufnahme.py PORT CERT KEY OUTDIR USER PASSWORD MODE
       smtp_aufnahme.py --pruefen   (exit 0 when the recorder can run here)
MODE "starttls" offers STARTTLS and requires it before AUTH; "ssl" speaks
TLS from the first byte. Each received message is written to OUTDIR as
<n>.eml, with <n>.json holding sender, recipients and the login used.
A line "bereit" on stdout says the port is open.
"""
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

if sys.argv[1:] == ["--pruefen"]:
    sys.exit(0)

port, cert, key, outdir, user, password, mode = sys.argv[1:8]
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)


class Aufnahme:
    def __init__(self):
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        base = os.path.join(outdir, str(self.n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "login": session.authenticated and session.auth_data.login.decode(),
                       "tls": mode == "ssl" or server._tls_protocol is not None}, f)
        return "250 OK"


def pruefen(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
            and auth_data.password.decode() == password:
        return AuthResult(success=True, auth_data=auth_data)
    return AuthResult(success=False, handled=False)


class Steuerung(Controller):
    def factory(self):
        return SMTP(self.handler, tls_context=None if mode == "ssl" else ctx,
                    require_starttls=mode != "ssl", authenticator=pruefen,
                    auth_required=True, auth_require_tls=mode != "ssl", hostname="localhost")


steuerung = Steuerung(Aufnahme(), hostname="127.0.0.1", port=int(port),
                      ssl_context=ctx if mode == "ssl" else None)
steuerung.start()
print("bereit", flush=True)
try:
    sys.stdin.read()  # ends when the test closes the pipe or ends
finally:
    steuerung.stop()
