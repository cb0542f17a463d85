#!/usr/bin/python3
"""A loopback POP3 server holding a mailbox of COUNT messages, every second one a delivery status
report of a permanent failure for c<i>@cliente.test, the others plain replies. Every session sees
the whole mailbox again (deletions are counted, not applied), so both clients read the same.
Its CAPA lists PIPELINING unless --no-pipelining is given, and UIDL (each message's id is "m<i>")
unless --no-uidl is given. With --key HEX each report quotes the Message-ID the sender tags with
that key for c<i>@cliente.test in campaign 1, as the sender's own message would carry it. With
--password=P, PASS takes only P.
With --files DIR instead of COUNT, the mailbox is the files of DIR in name order, each file's name
its UIDL; a session's deletions are applied when its QUIT succeeds, as a real server does, and a
session that ends without QUIT deletes nothing. --lie NAME makes LIST claim 1000 octets for that
file, whatever its size. Every RETR is appended to DIR/../retr.log as "RETR <uidl>".
Prints "port N" once listening.
Usage: pop3_server.py COUNT|--files DIR [--no-pipelining] [--no-uidl] [--key HEX] [--password=P] [--lie NAME]"""
import asyncio
import hashlib
import hmac
import os
import sys

FILES = sys.argv[sys.argv.index("--files") + 1] if "--files" in sys.argv else None
LIE = sys.argv[sys.argv.index("--lie") + 1] if "--lie" in sys.argv else None
COUNT = 0 if FILES else int(sys.argv[1])
UIDL = "--no-uidl" not in sys.argv
PASSWORD = next((a.split("=", 1)[1].encode() for a in sys.argv[2:] if a.startswith("--password=")), None)
CAPA = (b"+OK\r\nUSER\r\n" + (b"" if "--no-pipelining" in sys.argv else b"PIPELINING\r\n")
        + (b"UIDL\r\n" if UIDL else b"") + b".\r\n")
KEY = bytes.fromhex(sys.argv[sys.argv.index("--key") + 1]) if "--key" in sys.argv else None


def message_id(i):
    if KEY is None:
        return ""
    tag = hmac.new(KEY, b"1\n" + (b"c%d@cliente.test" % i), hashlib.sha256).digest()[:16].hex()
    return "Message-ID: <20261201120000.%016x.c1.%s@avisora.test>\r\n" % (i, tag)


def bounce(i):
    return (
        "From: Mail Delivery System <MAILER-DAEMON@mx.cliente.test>\r\n"
        "To: sender@avisora.test\r\n"
        "Subject: Undelivered Mail Returned to Sender\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B%d\"\r\n"
        "\r\n"
        "--B%d\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
        ".. a line that starts with a dot\r\n"
        "--B%d\r\nContent-Type: message/delivery-status\r\n\r\n"
        "Reporting-MTA: dns; mx.cliente.test\r\n\r\n"
        "Final-Recipient: rfc822; c%d@cliente.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
        "Diagnostic-Code: smtp; 550 5.1.1 User unknown\r\n\r\n"
        "--B%d\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: sender@avisora.test\r\nSubject: Sistema\r\n%s\r\n"
        "--B%d--\r\n" % (i, i, i, i, i, message_id(i), i)
    ).encode()


def reply(i):
    body = "".join("Obrigado pela mensagem, linha %d de uma resposta comum.\r\n" % n for n in range(20))
    return ("From: c%d@cliente.test\r\nTo: sender@avisora.test\r\nSubject: Re: Sistema\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n%s" % (i, body)).encode()


def wire(m):
    """Dot-stuffed wire form of a RETR reply."""
    if m.endswith(b"\r\n"):
        m = m[:-2]
    return b"+OK\r\n" + b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in m.split(b"\r\n")) + b".\r\n"


if FILES:
    NAMES = sorted(os.listdir(FILES))
    MESSAGES = [open(os.path.join(FILES, n), "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                for n in NAMES]
else:
    NAMES = ["m%d" % i for i in range(COUNT)]
    MESSAGES = [bounce(i) if i % 2 == 0 else reply(i) for i in range(COUNT)]
WIRE = [wire(m) for m in MESSAGES]
GONE = set()  # indexes deleted by a session that ended with QUIT (--files only)


def present():
    return [i for i in range(len(MESSAGES)) if i not in GONE]


async def session(reader, writer):
    writer.write(b"+OK ready\r\n")
    box = present()  # message number n is box[n - 1] for this session
    marked = set()
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.strip().split(b" ")
        cmd = words[0].upper()
        if cmd == b"CAPA":
            writer.write(CAPA)
        elif cmd == b"PASS" and PASSWORD is not None and line.rstrip(b"\r\n")[5:] != PASSWORD:
            writer.write(b"-ERR [AUTH] invalid password\r\n")
        elif cmd in (b"USER", b"PASS", b"NOOP", b"RSET"):
            writer.write(b"+OK\r\n")
        elif cmd == b"DELE":
            n = int(words[1])
            if n < 1 or n > len(box) or n in marked:
                writer.write(b"-ERR no such message\r\n")
            else:
                marked.add(n)
                writer.write(b"+OK\r\n")
        elif cmd == b"STAT":
            writer.write(b"+OK %d %d\r\n" % (len(box), sum(len(MESSAGES[i]) for i in box)))
        elif cmd == b"LIST":
            writer.write(b"+OK\r\n" + b"".join(
                b"%d %d\r\n" % (n, 1000 if NAMES[i] == LIE else len(MESSAGES[i])) for n, i in enumerate(box, 1))
                + b".\r\n")
        elif cmd == b"UIDL" and UIDL:
            writer.write(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (n, NAMES[i].encode()) for n, i in enumerate(box, 1))
                         + b".\r\n")
        elif cmd == b"RETR":
            i = box[int(words[1]) - 1]
            if FILES:
                with open(os.path.join(FILES, "..", "retr.log"), "a") as log:
                    log.write("RETR %s\n" % NAMES[i])
            writer.write(WIRE[i])
        elif cmd == b"QUIT":
            if FILES:
                GONE.update(box[n - 1] for n in marked)
            writer.write(b"+OK bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"-ERR unknown\r\n")
        try:
            await writer.drain()
        except ConnectionError:
            break
    writer.close()


async def main():
    server = await asyncio.start_server(session, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
