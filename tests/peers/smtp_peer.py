"""SMTP servers for the mail tests; see smtp.sh for what each port does."""

import asyncio
import os
import signal
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

DIR = sys.argv[1]
warnings.simplefilter("ignore")


def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and (data.login, data.password) == (b"vtest", b"vtest-pw")
    return AuthResult(success=ok, handled=False)


class Keeper:
    def __init__(self, noop="250 OK"):
        self.noop = noop

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refuse"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        # A client that hangs up while waiting cancels this handler: nothing is kept.
        if any(r.lower().startswith("slow") for r in envelope.rcpt_tos):
            await asyncio.sleep(20)
        for rcpt in envelope.rcpt_tos:
            folder = os.path.join(DIR, "received", rcpt.lower())
            os.makedirs(folder, exist_ok=True)
            n = len(os.listdir(folder)) + 1
            path = os.path.join(folder, "%d.eml" % n)
            with open(path + ".part", "wb") as f:
                f.write(envelope.original_content)
            os.replace(path + ".part", path)
            local, _, domain = rcpt.lower().partition("@")
            if domain == "inbox.test":
                subprocess.run(
                    ["doveadm", "-c", os.path.join(DIR, "dovecot-idle.conf"), "save", "-u", local, "-m", "INBOX"],
                    input=envelope.original_content, check=False)
        # Kept, as a server that took the message has it, and answered only once a file named
        # after the recipient is in DIR/go: until then the sender is held between DATA and its answer.
        stalled = [r.lower() for r in envelope.rcpt_tos if r.lower().startswith("stall")]
        while stalled and not any(os.path.exists(os.path.join(DIR, "go", r)) for r in stalled):
            await asyncio.sleep(0.1)
        return "250-Queued as Q001\r\n250 OK id=Q001"

    async def handle_NOOP(self, server, session, envelope, arg):
        return self.noop


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(os.path.join(DIR, "srv.crt"), os.path.join(DIR, "srv.key"))
common = dict(hostname="127.0.0.1", authenticator=auth, auth_required=True)
# aiosmtpd does not count an implicit-TLS socket as TLS, hence auth_require_tls=False there.
servers = [
    Controller(Keeper(), port=10587, tls_context=ctx, require_starttls=True, **common),
    Controller(Keeper(), port=10465, ssl_context=ctx, auth_require_tls=False, **common),
    Controller(Keeper("554 5.5.0 No"), port=10466, ssl_context=ctx, auth_require_tls=False, **common),
    Controller(Keeper(), port=10467, ssl_context=ctx, auth_require_tls=False,
               auth_exclude_mechanism=["PLAIN", "LOGIN"], **common),
]
for s in servers:
    s.start()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
for s in servers:
    s.stop()
