#!/usr/bin/python3
"""SMTP peer for the mailer tests: aiosmtpd on 127.0.0.1 with AUTH LOGIN required.

Prints "PORT <n>" on stdout once it accepts connections. Every accepted message is stored in
--store as NNNN.eml (the data as received, dot-stuffing removed) and NNNN.env (envelope lines
"from", "rcpt", "tls", "login", and "session" with the client's port). It runs until killed (SIGTERM) or until its parent ends.
"""
import argparse
import asyncio
import logging
import os
import ssl
import sys
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

LIMIT_REPLY = "550 5.7.1 Voce excedeu o limite de 300 e-mails"


class Handler:
    def __init__(self, store, refuse_after, stall_after, drop_after, replies_by_name=False, endless_after=-1):
        self.store = store
        self.endless_after = endless_after
        self.replies_by_name = replies_by_name
        self.deferred = set()
        self.refuse_after = refuse_after
        self.stall_after = stall_after
        self.drop_after = drop_after
        self.dropped = False
        self.accepted = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # Drops the connection once, as a server that dies would, before the message's data.
        if not self.dropped and 0 <= self.drop_after <= self.accepted:
            self.dropped = True
            server.transport.abort()
            return "421 4.3.0 gone"
        # Recipients named for it are refused for good, refused by policy, or deferred once (as
        # greylisting does) and taken the next time.
        local = address.split("@")[0].lower()
        if self.replies_by_name:
            if local.startswith("inexistente"):
                return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
            if local.startswith("politica"):
                return "550 5.7.1 <%s>: Recipient address rejected: Access denied" % address
            if local.startswith("adiado") and address not in self.deferred:
                self.deferred.add(address)
                return "451 4.7.1 <%s>: Recipient address rejected: Greylisted, try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        # Holds the message after the given number for good, without storing or answering it, and
        # says so in a file, so a test can stop the client while it waits for the answer.
        if 0 <= self.stall_after <= self.accepted:
            open(os.path.join(self.store, "stalled"), "w").close()
            await asyncio.sleep(3600)
        # A reply to the final dot that never ends: more lines than any client reads, then silence.
        if 0 <= self.endless_after <= self.accepted:
            server.transport.write(("250-" + "x" * 996 + "\r\n").encode() * 80)
            await asyncio.sleep(3600)
        with self.lock:
            if self.refuse_after >= 0 and self.accepted >= self.refuse_after:
                return LIMIT_REPLY
            self.accepted += 1
            number = self.accepted
        base = os.path.join(self.store, "%04d" % number)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.content)
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else ""
        lines = ["from " + envelope.mail_from]
        lines += ["rcpt " + r for r in envelope.rcpt_tos]
        lines.append("tls " + ("yes" if session.ssl else "no"))
        lines.append("login " + login)
        lines.append("session %d" % session.peer[1])
        # The envelope file appears last and whole: a reader that sees it sees the message too.
        with open(base + ".env.tmp", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(base + ".env.tmp", base + ".env")
        return "250 2.0.0 Message accepted for delivery"


class PipeliningHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # aiosmtpd reads pipelined commands in order already; it only has to say so.
        session.host_name = hostname
        return responses[:1] + ["250-PIPELINING"] + responses[1:]


class PeerController(Controller):
    def _trigger_server(self):
        # Listening on port 0 lets the system pick a free port; learn it before the first connect.
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--refuse-after", type=int, default=-1,
                        help="accept this many messages, then refuse each with the limit reply")
    parser.add_argument("--stall-after", type=int, default=-1,
                        help="after this many messages, hold the next one unanswered")
    parser.add_argument("--drop-after", type=int, default=-1,
                        help="after this many messages, drop the connection at the next RCPT, once")
    parser.add_argument("--endless-after", type=int, default=-1,
                        help="after this many messages, answer every final dot with a reply without end")
    parser.add_argument("--pipelining", action="store_true", help="list PIPELINING in the EHLO reply")
    parser.add_argument("--replies-by-name", action="store_true",
                        help="refuse recipients named inexistente* (5.1.1) and politica* (5.7.1); "
                             "defer adiado* once (4.7.1)")
    parser.add_argument("--cert", help="offer STARTTLS with this certificate (PEM)")
    parser.add_argument("--key", help="private key of --cert (PEM)")
    args = parser.parse_args()

    # AUTH on plain TCP is what these tests want; keep the test output free of aiosmtpd's advice.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    user = args.user.encode()
    password = args.password.encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    kwargs = dict(authenticator=authenticator, auth_required=True, auth_require_tls=False,
                  decode_data=False)
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        # With TLS on offer, nothing but EHLO and STARTTLS is allowed in plain text.
        kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)

    handler_class = PipeliningHandler if args.pipelining else Handler
    controller = PeerController(handler_class(args.store, args.refuse_after, args.stall_after, args.drop_after,
                                              args.replies_by_name, args.endless_after), hostname="127.0.0.1", port=0,
                                server_hostname="peer.test", **kwargs)
    controller.start()
    print("PORT %d" % controller.port, flush=True)

    # Messages are stored whole before they are accepted, so being killed loses nothing.
    # A test process that crashed cannot kill us: leave when our parent is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
