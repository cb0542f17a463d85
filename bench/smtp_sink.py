#!/usr/bin/python3
"""A loopback SMTP sink for the send benchmark: accepts every message and keeps none.
Prints "PORT <n>" once it listens; runs until killed."""
import signal
import sys
import warnings

from aiosmtpd.controller import Controller


class Sink:
    async def handle_DATA(self, server, session, envelope):
        return "250 2.0.0 Ok"


class SinkController(Controller):
    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


def main():
    warnings.simplefilter("ignore")
    controller = SinkController(Sink(), hostname="127.0.0.1", port=0, decode_data=False)
    controller.start()
    print("PORT %d" % controller.port, flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
