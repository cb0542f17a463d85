#!/usr/bin/python3
"""A DNS server for tests of the address check, answering MX, A and AAAA questions over UDP.

The JSON table: {"names": {name: {"MX": [[preference, "exchange"], ...], "A": ["192.0.2.1"],
"AAAA": ["2001:db8::1"]}}, "slow": {name: seconds}, "servfail": [name, ...]}. A name of "names"
without records of the type asked gets an empty answer, any other name NXDOMAIN. A name in "slow"
(or under "*.suffix" there) is answered after its delay, on a thread of its own, so others go on.
With --stats, the most questions it held unanswered at once is written there as they change.
Prints "PORT <n>" once bound.
"""
import argparse
import json
import socket
import sys
import threading
import time

from dnslib import AAAA, A, DNSRecord, MX, QTYPE, RCODE, RR


class Server:
    def __init__(self, table, stats):
        self.names = {k.lower().rstrip("."): v for k, v in table.get("names", {}).items()}
        self.slow = {k.lower(): float(v) for k, v in table.get("slow", {}).items()}
        self.servfail = {n.lower() for n in table.get("servfail", [])}
        self.stats = stats
        self.lock = threading.Lock()
        self.open = 0
        self.peak = 0

    def delay(self, name):
        if name in self.slow:
            return self.slow[name]
        for key, seconds in self.slow.items():
            if key.startswith("*.") and name.endswith(key[1:]):
                return seconds
        return 0.0

    def reply(self, request):
        name = str(request.q.qname).lower().rstrip(".")
        qtype = QTYPE[request.q.qtype]
        out = request.reply()
        if name in self.servfail:
            out.header.rcode = RCODE.SERVFAIL
            return out
        if name not in self.names:
            out.header.rcode = RCODE.NXDOMAIN
            return out
        records = self.names[name]
        if qtype == "MX":
            for preference, exchange in records.get("MX", []):
                out.add_answer(RR(name, QTYPE.MX, rdata=MX(exchange, preference), ttl=60))
        elif qtype == "A":
            for address in records.get("A", []):
                out.add_answer(RR(name, QTYPE.A, rdata=A(address), ttl=60))
        elif qtype == "AAAA":
            for address in records.get("AAAA", []):
                out.add_answer(RR(name, QTYPE.AAAA, rdata=AAAA(address), ttl=60))
        return out

    def count(self, step):
        with self.lock:
            self.open += step
            if self.open > self.peak:
                self.peak = self.open
                if self.stats:
                    with open(self.stats, "w", encoding="ascii") as f:
                        f.write("%d\n" % self.peak)

    def handle(self, sock, packet, peer, seconds, request):
        if seconds:
            time.sleep(seconds)
        packed = self.reply(request).pack()
        # Counted as answered before it leaves, so the next question it lets the client ask is
        # never counted beside it.
        self.count(-1)
        sock.sendto(packed, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--table", required=True)
    parser.add_argument("--stats")
    args = parser.parse_args()
    with open(args.table, encoding="utf-8") as f:
        server = Server(json.load(f), args.stats)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            request = DNSRecord.parse(packet)
        except Exception:  # a packet that is not a question
            continue
        server.count(1)
        seconds = server.delay(str(request.q.qname).lower().rstrip("."))
        if seconds:
            threading.Thread(target=server.handle, args=(sock, packet, peer, seconds, request), daemon=True).start()
        else:
            server.handle(sock, packet, peer, 0, request)


if __name__ == "__main__":
    sys.exit(main())
