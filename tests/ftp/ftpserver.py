#!/usr/bin/python3
"""A real FTP server for the tests, on a loopback port.

Prints "PORT <n>" on standard output once it listens (port 0 picks a free
one), then serves until it is killed. Options make it misbehave in the ways
the tests need: refuse to list a folder, drop (exit) or stall in the middle of
a transfer, list without MLSD, and log every command it receives.
"""
import argparse
import errno
import itertools
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, DTPHandler, FTPHandler, _FileReadWriteError
from pyftpdlib.servers import FTPServer

PERMS = "elradfmwMT"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--anonymous", action="store_true", help="allow anonymous logins (read and write)")
    ap.add_argument("--no-mlsd", action="store_true", help="offer only LIST for listings")
    ap.add_argument("--no-epsv", action="store_true", help="offer only PASV for passive data connections")
    ap.add_argument("--no-passive", action="store_true", help="refuse passive mode (PASV, EPSV): active only")
    ap.add_argument("--no-eprt", action="store_true", help="offer only PORT for active data connections")
    ap.add_argument("--refuse-list", action="append", default=[], help="server path whose listing fails with 550")
    ap.add_argument("--drop-after", type=int, default=-1, help="exit once a transfer has moved this many bytes")
    ap.add_argument("--full-after", type=int, default=-1,
                    help="an upload fails as on a full disk once it has received this many bytes "
                         "(426, the bytes so far kept)")
    ap.add_argument("--cut-after", type=int, default=-1,
                    help="close the data connection of the first download once it has sent this many bytes "
                         "(426 Transfer aborted); the server stays up")
    ap.add_argument("--lose-after", type=int, default=-1,
                    help="the first upload loses its control and data connections once it has received this "
                         "many bytes (the partial file kept); the server stays up")
    ap.add_argument("--bytes-log", default="", help="file that receives '<command> <bytes>' for every transfer")
    ap.add_argument("--stall-after", type=int, default=-1, help="stop answering once a transfer has moved this many bytes")
    ap.add_argument("--extra-root-line", action="append", default=[],
                    help="raw line added to every MLSD listing of the root (<NUL> stands for a NUL byte)")
    ap.add_argument("--log", default="", help="file that receives every command, one a line")
    ap.add_argument("--perms", default=PERMS, help="the user's rights (pyftpdlib letters)")
    ap.add_argument("--drop", action="append", default=[],
                    help="CMD:WHEN, the first CMD (of any connection) loses its control connection: "
                         "before it is carried out, after (its final reply lost), mid (an upload's "
                         "connections closed after its first data, the partial file kept), or 421 "
                         "(refused with 421, then closed)")
    args = ap.parse_args()

    logging.basicConfig(level=logging.DEBUG if os.environ.get("FTPSERVER_DEBUG") else logging.ERROR)
    auth = DummyAuthorizer()
    if args.user:
        auth.add_user(args.user, args.password, args.root, perm=args.perms)
    if args.anonymous:
        auth.add_anonymous(args.root, perm=PERMS)

    refused = {p.rstrip("/") or "/" for p in args.refuse_list}
    extras = [(l.replace("<NUL>", "\0") + "\r\n").encode("utf8") for l in args.extra_root_line]
    log = open(args.log, "a", buffering=1) if args.log else None
    drops = {}  # command -> how its connection is lost, until it happened once
    for d in args.drop:
        cmd, when = d.split(":")
        drops[cmd.upper()] = when

    def limit_reached(total):
        if args.drop_after >= 0 and total >= args.drop_after:
            os._exit(3)
        if args.stall_after >= 0 and total >= args.stall_after:
            while True:
                time.sleep(3600)

    bytes_log = open(args.bytes_log, "a", buffering=1) if args.bytes_log else None
    cut = {"pending": args.cut_after >= 0, "lose": args.lose_after >= 0}

    class Dtp(DTPHandler):
        def send(self, data):
            n = DTPHandler.send(self, data)
            limit_reached(self.tot_bytes_sent)
            if cut["pending"] and self.cmd == "RETR" and self.tot_bytes_sent >= args.cut_after:
                cut["pending"] = False
                # Closed, not reset: a reset would also drop what is still
                # on its way to the client, which then counts as sent twice.
                self.handle_close()
            return n

        def close(self):
            if bytes_log and not self._closed:
                n = self.tot_bytes_received if self.receive else self.tot_bytes_sent
                bytes_log.write("%s %d\n" % (self.cmd, n))
            DTPHandler.close(self)

        def handle_read(self):
            if self.receive and 0 <= args.full_after <= self.tot_bytes_received:
                raise _FileReadWriteError(OSError(errno.ENOSPC, "No space left on device"))
            DTPHandler.handle_read(self)
            limit_reached(self.tot_bytes_received)
            if self.receive and cut["lose"] and self.tot_bytes_received >= args.lose_after:
                cut["lose"] = False
                if self.file_obj is not None:
                    self.file_obj.flush()
                self.cmd_channel.close()
                return
            if self.receive and self.tot_bytes_received > 0 and self.cmd_channel._drop_mid:
                self.cmd_channel._drop_mid = False
                if self.file_obj is not None:
                    self.file_obj.flush()
                self.cmd_channel.close()

        handle_read_event = handle_read

    class Handler(FTPHandler):
        dtp_handler = Dtp
        use_sendfile = False
        authorizer = auth
        banner = "test server ready"
        auth_failed_timeout = 0.1
        _lose_reply = False
        _drop_mid = False

        def pre_process_command(self, line, cmd, arg):
            if log:
                log.write(("PASS ***" if cmd == "PASS" else line) + "\n")
            when = drops.pop(cmd, "")
            if when == "before":
                self.close()
                return None
            if when == "421":
                FTPHandler.respond(self, "421 Service not available, closing control connection.")
                self.close_when_done()
                return None
            self._lose_reply = when == "after"
            self._drop_mid = when == "mid"
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def respond(self, resp, *a, **kw):
            # Preliminary (1xx) replies go out; the final one is lost.
            if self._lose_reply and not resp.startswith("1"):
                self._lose_reply = False
                self.close()
                return None
            return FTPHandler.respond(self, resp, *a, **kw)

        def ftp_ABOR(self, line):
            # pyftpdlib forgets to drop a transfer that waits for its data
            # connection when ABOR closes the listener, and later runs it
            # on the next data connection. Drop it here.
            if self.data_channel is None:
                self._in_dtp_queue = None
                self._out_dtp_queue = None
            return FTPHandler.ftp_ABOR(self, line)

        def refused(self, path):
            vpath = self.fs.fs2ftp(path).rstrip("/") or "/"
            if vpath in refused:
                self.respond("550 Permission denied.")
                return True
            return False

        def ftp_LIST(self, path):
            return None if self.refused(path) else FTPHandler.ftp_LIST(self, path)

        def ftp_NLST(self, path):
            return None if self.refused(path) else FTPHandler.ftp_NLST(self, path)

        def ftp_MLSD(self, path):
            if self.refused(path):
                return None
            if not extras or (self.fs.fs2ftp(path).rstrip("/") or "/") != "/":
                return FTPHandler.ftp_MLSD(self, path)
            # The server's own listing of the root, then the extra lines.
            listing = self.run_as_current_user(self.fs.listdir, path)
            perms = self.authorizer.get_perms(self.username)
            lines = itertools.chain(self.fs.format_mlsx(path, listing, perms, self._current_facts), extras)
            self.push_dtp_data(BufferedIteratorProducer(lines), isproducer=True, cmd="MLSD")
            return path

    dropped = set()
    if args.no_mlsd:
        dropped |= {"MLSD", "MLST"}
    if args.no_epsv:
        dropped |= {"EPSV"}
    if args.no_passive:
        dropped |= {"EPSV", "PASV"}
    if args.no_eprt:
        dropped |= {"EPRT"}
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in dropped}

    server = FTPServer(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
