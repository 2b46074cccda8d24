#!/usr/bin/python3
"""A scripted FTP server for the tests: it answers the way a scenario file
says, so that listing formats, short transfers and odd replies of real
servers can be played back on a loopback port.

Usage: scripted_ftpd.py <scenario.json>. Prints "PORT <n>" once it listens,
then serves until it is killed. The scenario is read afresh for every
connection, so a test may change it between jobs.

Scenario (every member optional):
  "listings":   {"/path/": ["LIST line", ...]}   the LIST reply of a folder
  "tails":      {"/path/": "text"}  bytes sent after a folder's LIST lines,
                without a line end (a listing cut inside a line, yet 226)
  "endless":    true      every folder lists one sub-folder "d" (for ever)
  "files":      {"/path": {"size": n, "send": m, "mtime": "YYYYMMDDHHMMSS"}}
                RETR sends m bytes of the pattern "0123456789..." (m defaults
                to n), then 226; SIZE answers n, MDTM the mtime (if given)
  "nlst":       {"/path/": ["name", ...]}  the NLST reply inside a folder
  "stor_keep":  n         STOR takes the data and confirms with 226, but
                keeps only its first n bytes (SIZE tells them; RNFR, RNTO
                and DELE act on what this connection stored)
  "drip":       {"cmd": "FEAT", "every": s, "lines": n}  the reply to cmd
                ("" for the greeting) sends a continuation line every s
                seconds, n of them, before its last line
  "abor":       ["225 ...", ...]  the reply lines to ABOR
  "refuse":     ["RNFR", "DELE", ...]  commands answered "550 Permission denied."
  "echo_login": true      refuse every login, repeating user and password
  "log":        file that receives every command, one a line
"""
import json
import os
import socket
import sys
import threading
import time

PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyz" * 1024


def pattern(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


class Session:
    def __init__(self, conn, sc):
        self.cwd = "/"
        self.conn = conn
        self.sc = sc
        self.rfile = conn.makefile("rb")
        self.listener = None
        self.stored = {}  # path -> bytes kept by STOR on this connection
        self.rnfr = None
        self.log = open(sc["log"], "a", buffering=1) if sc.get("log") else None

    def reply(self, line):
        self.conn.sendall((line + "\r\n").encode("utf-8", "surrogateescape"))

    def passive(self):
        if self.listener:
            self.listener.close()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        return self.listener.getsockname()[1]

    def data(self):
        self.listener.settimeout(10)
        d, _ = self.listener.accept()
        self.listener.close()
        self.listener = None
        return d

    def listing(self, path):
        if self.sc.get("endless"):
            return ["drwxr-xr-x 2 u g 4096 Jan 01 2020 d"]
        folder = path if path.endswith("/") else path + "/"
        return self.sc.get("listings", {}).get(folder)

    def send_data(self, payload):
        d = self.data()
        try:
            d.sendall(payload)
            d.shutdown(socket.SHUT_WR)
            ok = True
        except OSError:
            ok = False
        d.close()
        return ok

    def drip(self, cmd, first, last):
        """True when the reply to cmd was dripped as the scenario says."""
        d = self.sc.get("drip")
        if not d or d.get("cmd", "") != cmd:
            return False
        self.reply(first)
        for _ in range(d["lines"]):
            time.sleep(d["every"])
            self.reply(" still here")
        self.reply(last)
        return True

    def run(self):
        if not self.drip("", "220-scripted server starting", "220 scripted server ready"):
            self.reply("220 scripted server ready")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "surrogateescape").rstrip("\r\n")
            if self.log:
                self.log.write(("PASS ***" if line.upper().startswith("PASS") else line) + "\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd in self.sc.get("refuse", []):
                self.reply("550 Permission denied.")
            elif cmd == "USER":
                self.user = arg
                self.reply("331 password please")
            elif cmd == "PASS":
                if self.sc.get("echo_login"):
                    self.reply("530 no user %s with password %s" % (self.user, arg))
                else:
                    self.reply("230 logged in")
            elif cmd in ("TYPE", "NOOP", "OPTS"):
                self.reply("200 ok")
            elif cmd == "FEAT" and self.drip("FEAT", "211-Features:", "211 End"):
                pass
            elif cmd == "FEAT":
                self.reply("211-Features:")
                self.reply(" SIZE")
                self.reply("211 End")
            elif cmd == "PWD":
                self.reply('257 "/" is the current folder')
            elif cmd == "CWD":
                if self.listing(arg) is not None:
                    self.cwd = arg if arg.endswith("/") else arg + "/"
                    self.reply("250 ok")
                else:
                    self.reply("550 not a folder")
            elif cmd == "EPSV":
                self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.passive())
            elif cmd == "PASV":
                port = self.passive()
                self.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
            elif cmd == "LIST":
                lines = self.listing(arg)
                if lines is None:
                    self.reply("550 no such folder")
                    continue
                self.reply("150 here it comes")
                body = "".join(l + "\r\n" for l in lines)
                body += self.sc.get("tails", {}).get(arg if arg.endswith("/") else arg + "/", "")
                body = body.encode("utf-8", "surrogateescape")
                self.send_data(body)
                self.reply("226 done")
            elif cmd == "RETR":
                f = self.sc.get("files", {}).get(arg)
                if f is None:
                    self.reply("550 no such file")
                    continue
                self.reply("150 here it comes")
                ok = self.send_data(pattern(f.get("send", f["size"])))
                self.reply("226 Transfer complete" if ok else "426 Connection closed; transfer aborted")
            elif cmd == "NLST":
                names = self.sc.get("nlst", {}).get(self.cwd)
                if names is None or arg:
                    self.reply("550 no names here")
                    continue
                self.reply("150 here they come")
                self.send_data("".join(n + "\r\n" for n in names).encode("utf-8", "surrogateescape"))
                self.reply("226 done")
            elif cmd == "MDTM":
                f = self.sc.get("files", {}).get(arg)
                self.reply("213 " + f["mtime"] if f and "mtime" in f else "550 no time")
            elif cmd == "SIZE":
                f = self.sc.get("files", {}).get(arg)
                if arg in self.stored:
                    self.reply("213 %d" % len(self.stored[arg]))
                else:
                    self.reply("213 %d" % f["size"] if f else "550 no such file")
            elif cmd == "STOR" and "stor_keep" in self.sc:
                self.reply("150 send it")
                d = self.data()
                got = bytearray()
                while True:
                    chunk = d.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                d.close()
                self.stored[arg] = bytes(got[: self.sc["stor_keep"]])
                self.reply("226 stored")
            elif cmd == "RNFR":
                self.rnfr = arg
                self.reply("350 go on" if arg in self.stored else "550 no such file")
            elif cmd == "RNTO":
                self.stored[arg] = self.stored.pop(self.rnfr)
                self.reply("250 renamed")
            elif cmd == "DELE":
                self.reply("250 deleted" if self.stored.pop(arg, None) is not None else "550 no such file")
            elif cmd == "MKD":
                self.reply('257 "%s" made' % arg)
            elif cmd == "ABOR":
                for l in self.sc.get("abor", ["226 abort done"]):
                    self.reply(l)
            elif cmd == "REIN":
                self.reply("502 not here")
            elif cmd == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 command not implemented")


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()

        def serve(c=conn):
            try:
                with open(sys.argv[1]) as f:
                    sc = json.load(f)
                Session(c, sc).run()
            except OSError:
                pass
            finally:
                c.close()

        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
