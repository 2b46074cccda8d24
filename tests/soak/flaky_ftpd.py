#!/usr/bin/python3
"""An FTP server (pyftpdlib) on a loopback port that drops connections at
random, for the soak. Every --every seconds on average one fault is armed
and hits the next command or upload of any connection: its control
connection is closed just before a command is carried out, or just after
(the command took effect but its reply is lost), or an upload's connections
are closed in the middle of the data, leaving a partial file behind.

Prints "PORT <n>" once it listens, then serves until it is killed. At exit
(SIGTERM) writes how many connections it dropped of each kind to --stats.
"""
import argparse
import json
import logging
import random
import signal
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--every", type=float, default=20, help="mean seconds between two faults")
    ap.add_argument("--stats", default="")
    args = ap.parse_args()

    logging.basicConfig(level=logging.CRITICAL)
    rnd = random.Random(args.seed)
    drops = {"before": 0, "after": 0, "mid_upload": 0, "commands": 0}
    # The fault armed now ("" for none) and when the next one is armed.
    state = {"armed": "", "next": time.monotonic() + rnd.expovariate(1 / args.every)}

    def armed(kinds):
        now = time.monotonic()
        # Faults come while the server is busy: one armed or due more than a
        # second before this command, while nobody was active, is skipped,
        # else every first command after a pause would be dropped.
        if state["armed"] and now - state["armed_at"] > 1:
            state["armed"] = ""
        if not state["armed"] and now >= state["next"]:
            if now - state["next"] < 1:
                state["armed"], state["armed_at"] = rnd.choice(["before", "after", "mid_upload"]), now
            state["next"] = now + rnd.expovariate(1 / args.every)
        if state["armed"] in kinds:
            kind, state["armed"] = state["armed"], ""
            drops[kind] += 1
            return kind
        return ""

    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    class Dtp(DTPHandler):
        def handle_read(self):
            DTPHandler.handle_read(self)
            if self.tot_bytes_received > 0 and self.receive and armed(["mid_upload"]):
                # The partial file stays, as after a real network failure.
                if self.file_obj is not None:
                    self.file_obj.flush()
                self.cmd_channel.close()

        handle_read_event = handle_read

    class Handler(FTPHandler):
        dtp_handler = Dtp
        use_sendfile = False
        authorizer = auth
        banner = "soak server ready"
        auth_failed_timeout = 0.1
        _lose_reply = False

        def pre_process_command(self, line, cmd, arg):
            drops["commands"] += 1
            if cmd not in ("USER", "PASS", "QUIT"):
                kind = armed(["before", "after"])
                if kind == "before":
                    self.close()
                    return None
                self._lose_reply = kind == "after"
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def respond(self, resp, *a, **kw):
            # Preliminary (1xx) replies go out; the final one is lost.
            if self._lose_reply and not resp.startswith("1"):
                self._lose_reply = False
                self.close()
                return None
            return FTPHandler.respond(self, resp, *a, **kw)

    server = FTPServer(("127.0.0.1", 0), Handler)

    def finish(*_):
        if args.stats:
            with open(args.stats, "w") as f:
                json.dump(drops, f)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
