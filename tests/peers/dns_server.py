#!/usr/bin/python3
"""A DNS responder for tests: answers TXT and MX questions over UDP from a JSON table.

The table maps a name to {"TXT": ["record", ...], "MX": [[preference, "exchange"], ...],
"NS": ["server", ...]}. A name
in the table without records of the type asked gets an empty answer; a name not in the table gets
NXDOMAIN; a name listed under "silent" gets no answer at all. Prints "PORT <n>" once bound.
"""
import argparse
import json
import socket
import struct
import sys

TYPE_TXT = 16
TYPE_MX = 15
TYPE_NS = 2
MAX_QUERY = 512


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_question(packet):
    pos = 12
    labels = []
    while True:
        if pos >= len(packet):
            raise ValueError("short question")
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length > 63:
            raise ValueError("compressed question")
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ".".join(labels).lower(), qtype, packet[12:pos + 4]


def answer(packet, table, silent):
    if len(packet) < 12:
        return None
    ident, flags = struct.unpack("!HH", packet[:4])
    name, qtype, question = read_question(packet)
    if name in silent:
        return None
    rdatas = []
    rcode = 0
    if name not in table:
        rcode = 3
    elif qtype == TYPE_TXT:
        for record in table[name].get("TXT", []):
            raw = record.encode("utf-8")
            chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
            rdatas.append(b"".join(bytes([len(c)]) + c for c in chunks))
    elif qtype == TYPE_MX:
        for preference, exchange in table[name].get("MX", []):
            rdatas.append(struct.pack("!H", preference) + encode_name(exchange))
    elif qtype == TYPE_NS:
        for server in table[name].get("NS", []):
            rdatas.append(encode_name(server))
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | 0x0400 | rcode
    out = struct.pack("!HHHHHH", ident, reply_flags, 1, len(rdatas), 0, 0) + question
    for rdata in rdatas:
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--table", required=True)
    args = parser.parse_args()
    with open(args.table, encoding="utf-8") as f:
        loaded = json.load(f)
    table = {k.lower(): v for k, v in loaded.get("names", {}).items()}
    silent = {n.lower() for n in loaded.get("silent", [])}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    while True:
        packet, peer = sock.recvfrom(MAX_QUERY)
        try:
            reply = answer(packet, table, silent)
        except (ValueError, struct.error):
            continue
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
