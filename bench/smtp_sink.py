#!/usr/bin/python3
"""A loopback SMTP sink for the send benchmark: accepts every message and keeps none.

--delay-ms N sends each reply N ms after its command arrived, without holding up the commands
behind it: a network's round trip, under which pipelined commands wait once, not once each.
--pipelining lists PIPELINING in the EHLO reply.
Connections are shared out among one process per core, so parallel clients are not held to what
one Python process can answer.
Prints "PORT <n>" once it listens; runs until killed, and its workers with it."""
import argparse
import asyncio
import ctypes
import os
import queue
import signal
import socket
import sys
import threading
import time
import warnings

from aiosmtpd.smtp import SMTP


class Sink:
    async def handle_DATA(self, server, session, envelope):
        return "250 2.0.0 Ok"


class PipeliningSink(Sink):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:1] + ["250-PIPELINING"] + responses[1:]


class DelayedSMTP(SMTP):
    delay = 0.0

    # The delay counts from when the command's bytes came in, not from when this server got round to
    # answering it, and a thread's sleep keeps it rather than the event loop's timer, which rounds
    # every wait up to the next millisecond. A client here waits for its replies before it sends
    # more, so the latest arrival is the command's own.
    def data_received(self, data):
        self._arrived = time.monotonic()
        super().data_received(data)

    async def push(self, status):
        if self.delay <= 0:
            return await super().push(status)
        response = status.encode("utf-8") if isinstance(status, str) else status
        if not hasattr(self, "_outbox"):
            self._outbox = queue.SimpleQueue()
            loop = asyncio.get_running_loop()
            threading.Thread(target=self._release, args=(loop,), daemon=True).start()
        self._outbox.put((getattr(self, "_arrived", time.monotonic()) + self.delay, response + b"\r\n"))

    def connection_lost(self, error):
        if hasattr(self, "_outbox"):
            self._outbox.put(None)
        super().connection_lost(error)

    def _release(self, loop):
        while True:
            item = self._outbox.get()
            if item is None:
                return
            due, data = item
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            loop.call_soon_threadsafe(self._send, data)

    def _send(self, data):
        if self.transport is None or self.transport.is_closing():
            return
        self._writer.write(data)


def serve(sock, handler):
    # A worker goes when the sink is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(loop.create_server(lambda: DelayedSMTP(handler, decode_data=False), sock=sock))
    loop.run_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--pipelining", action="store_true")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    DelayedSMTP.delay = args.delay_ms / 1000.0
    handler = PipeliningSink() if args.pipelining else Sink()
    # With the protocol named, asyncio turns Nagle off on each connection, as it does for its own.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    sock.setblocking(False)
    for _ in range(os.cpu_count() or 1):
        if os.fork() == 0:
            serve(sock, handler)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
