#!/usr/bin/python3
"""A loopback POP3 server holding a mailbox of COUNT messages, every second one a delivery status
report of a permanent failure for c<i>@cliente.test, the others plain replies. Every session sees
the whole mailbox again (deletions are counted, not applied), so both clients read the same.
Its CAPA lists PIPELINING unless --no-pipelining is given. With --key HEX each report quotes the
Message-ID the sender tags with that key for c<i>@cliente.test in campaign 1, as the sender's own
message would carry it. With --password=P, PASS takes only P.
Prints "port N" once listening. Usage: pop3_server.py COUNT [--no-pipelining] [--key HEX] [--password=P]"""
import asyncio
import hashlib
import hmac
import sys

COUNT = int(sys.argv[1])
PASSWORD = next((a.split("=", 1)[1].encode() for a in sys.argv[2:] if a.startswith("--password=")), None)
CAPA = b"+OK\r\nUSER\r\n.\r\n" if "--no-pipelining" in sys.argv[2:] else b"+OK\r\nUSER\r\nPIPELINING\r\n.\r\n"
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


MESSAGES = [bounce(i) if i % 2 == 0 else reply(i) for i in range(COUNT)]
# Dot-stuffed wire form of each RETR reply, made once.
WIRE = [b"+OK\r\n" + b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n"
                             for l in m[:-2].split(b"\r\n")) + b".\r\n" for m in MESSAGES]
LISTING = b"+OK\r\n" + b"".join(b"%d %d\r\n" % (i + 1, len(m)) for i, m in enumerate(MESSAGES)) + b".\r\n"


async def session(reader, writer):
    writer.write(b"+OK ready\r\n")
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
        elif cmd in (b"USER", b"PASS", b"DELE", b"NOOP", b"RSET"):
            writer.write(b"+OK\r\n")
        elif cmd == b"STAT":
            writer.write(b"+OK %d %d\r\n" % (COUNT, sum(map(len, MESSAGES))))
        elif cmd == b"LIST":
            writer.write(LISTING)
        elif cmd == b"RETR":
            writer.write(WIRE[int(words[1]) - 1])
        elif cmd == b"QUIT":
            writer.write(b"+OK bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"-ERR unknown\r\n")
        await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(session, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
