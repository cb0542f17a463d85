#!/usr/bin/python3
"""FTP peer for the package tests: pyftpdlib on 127.0.0.1, one user, read-only.

Prints "PORT <n>" on stdout once it accepts connections. Listing modes:
  mlsd      MLSD lines with seven facts, the size second (the layout the package run reads)
  datefact  MLSD lines with seven facts, the modification time second
  list      no MLSD or MLST at all (FEAT does not name them), so clients list with LIST
--trickle and --trickle-listing make a slow server; --refuse-tls answers AUTH with 534.
Every command received is appended to --log (the password masked). It runs until killed (SIGTERM)
or until its parent ends.
"""
import argparse
import logging
import os
import stat
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def make_filesystem(mode, stall_name, trickle_name, trickle_listing):
    class Filesystem(AbstractedFS):
        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            for line in self.format_lines(basedir, listing):
                if not trickle_listing:
                    yield line
                    continue
                for i in range(0, len(line), 2):
                    time.sleep(0.2)
                    yield line[i:i + 2]

        def format_lines(self, basedir, listing):
            for name in listing:
                try:
                    st = self.stat(os.path.join(basedir, name))
                except OSError:
                    continue
                kind = "dir" if stat.S_ISDIR(st.st_mode) else "file"
                modify = "modify=" + time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime))
                size = "size=%d" % st.st_size
                second, third = (modify, size) if mode == "datefact" else (size, modify)
                line_facts = ["type=" + kind, second, third, "perm=r", "unique=%xg%x" % (st.st_dev, st.st_ino),
                              "unix.mode=0644", "unix.owner=ftp"]
                yield (";".join(line_facts) + "; " + name + "\r\n").encode("utf8", self.cmd_channel.unicode_errors)

        def open(self, filename, mode):
            f = super().open(filename, mode)
            if stall_name and os.path.basename(filename) == stall_name:
                return StallingFile(f)
            if trickle_name and os.path.basename(filename) == trickle_name:
                return TricklingFile(f)
            return f

    return Filesystem


class TlsDataHandler(TLS_DTPHandler):
    # libcurl begins the data connection's handshake before it sends the command; pyftpdlib would
    # take the early bytes for a client that went away and close the connection.
    def readable(self):
        return self._ssl_accepting or super().readable()


class StallingFile:
    """Gives its first chunk, then holds the transfer without a byte for an hour."""

    def __init__(self, f):
        self._f = f
        self._given = False

    def read(self, size=-1):
        if self._given:
            time.sleep(3600)
        self._given = True
        return self._f.read(min(size, 4096) if size and size > 0 else 4096)

    def __getattr__(self, name):
        return getattr(self._f, name)


class TricklingFile:
    """Gives 2 bytes every 0.2 s."""

    def __init__(self, f):
        self._f = f

    def read(self, size=-1):
        time.sleep(0.2)
        return self._f.read(2)

    def __getattr__(self, name):
        return getattr(self._f, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mode", choices=["mlsd", "datefact", "list"], default="mlsd")
    parser.add_argument("--log", required=True, help="file that receives every command")
    parser.add_argument("--stall", default="", help="a file whose download stops after its first bytes")
    parser.add_argument("--trickle", default="", help="a file whose download moves 2 bytes every 0.2 s")
    parser.add_argument("--trickle-listing", action="store_true", help="listings move 2 bytes every 0.2 s")
    parser.add_argument("--refuse-tls", action="store_true", help="answer AUTH with 534")
    parser.add_argument("--cert", help="require TLS (AUTH TLS) with this certificate (PEM)")
    parser.add_argument("--key", help="private key of --cert (PEM)")
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR)
    logging.getLogger("pyftpdlib").setLevel(logging.ERROR)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")

    base = TLS_FTPHandler if args.cert else FTPHandler
    log = open(args.log, "a", buffering=1, encoding="utf-8")

    class Handler(base):
        def pre_process_command(self, line, cmd, arg):
            log.write(("PASS ****" if cmd == "PASS" else line) + "\n")
            super().pre_process_command(line, cmd, arg)

    if args.mode == "list":
        Handler.proto_cmds = {k: v for k, v in base.proto_cmds.items() if k not in ("MLSD", "MLST")}
    if args.refuse_tls:
        Handler.proto_cmds = dict(Handler.proto_cmds)
        Handler.proto_cmds["AUTH"] = dict(perm=None, auth=False, arg=True, help="Syntax: AUTH <SP> TLS|SSL")

        def ftp_AUTH(self, line):
            self.respond("534 TLS is not available here.")

        Handler.ftp_AUTH = ftp_AUTH
    if args.cert:
        Handler.certfile = args.cert
        Handler.keyfile = args.key
        Handler.tls_control_required = True
        Handler.tls_data_required = True
        Handler.dtp_handler = TlsDataHandler
    Handler.authorizer = authorizer
    Handler.abstracted_fs = make_filesystem(args.mode, args.stall, args.trickle, args.trickle_listing)
    Handler.auth_failed_timeout = 0
    Handler.banner = "Avisora test peer ready."
    if args.stall or args.trickle:
        Handler.use_sendfile = False

    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    # A test process that crashed cannot kill us: leave when our parent is gone.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
