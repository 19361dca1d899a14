#!/usr/bin/python3
"""A loopback FTP server for the upload tests, with the faults a management server can show.

    ftp_server.py --root DIR --port-file FILE --user USER (--password PASSWORD | --password-file F)
                  [--fault NAME] [--refuse-seconds N] [--drop-after BYTES]
                  [--slow-rate BYTES] [--log FILE]

Faults (--fault, or "FAULT <name>" on the control connection at any time):
    none     a working server
    login    every login is refused (530)
    store    every STOR is refused (550)
    rename   every RNTO is refused (550): the upload stays under its temporary name
    drop     the connection is dropped in the middle of a transfer, after --drop-after bytes
    silent   connections are accepted, and then nothing is ever answered
    stall    logins work, but a transfer stops being read and answered once it has begun
    slow     every transfer is read steadily but slowly, --slow-rate bytes a second, in small
             reads through a small receive buffer, so that the client sees it move all along
    slowrename
             every rename is done at once, and answered only RENAME_REPLY_SECONDS later
    truncate a transfer is read up to --drop-after bytes, then the data connection is closed and
             the store is answered 226 as if it were complete: the file keeps only those bytes
    nosize   SIZE is not implemented (502): the server cannot tell whether or how large a file is
    flaky    every tenth command, counted over all connections, is answered 451 and not done
--password-file F: the password is the first line of F, so that it shows on no command line.
--refuse-seconds N: for the first N seconds every connection is refused (421) and closed, then
the server works (with the fault given, if any).

Start-up: the server listens on free loopback ports, prints "PORT <ftp port>" on standard
output and writes "<ftp port> <control port>" to the port file (atomically). The test connects to
the control port and keeps the connection: the server ends when it is closed, so no server
outlives its test, even a test program that crashed. Control commands, one per line:
    STATS          -> "connections=N refused=N logins=N stores=N stored=N renames=N failed=N"
    FAULT <name>   -> "OK"
"""

import argparse
import logging
import os
import socket
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

FAULTS = ("none", "login", "store", "rename", "drop", "silent", "stall", "slow", "slowrename",
          "truncate", "nosize", "flaky")
FLAKY_EVERY = 10
# A test that never connects to the control port, and any server left behind, ends by itself.
CONTROL_ACCEPT_SECONDS = 60
MAX_LIFETIME_SECONDS = 1800
# Long enough for a client to notice a stop request while it waits for the reply, well inside
# the tests' own bounds for an answer.
RENAME_REPLY_SECONDS = 2.0


# The "slow" fault's reads and receive buffer.
SLOW_READ_BYTES = 2048
SLOW_RECEIVE_BUFFER = 8192


class State:
    fault = "none"
    refuse_until = 0.0
    drop_after = 32768
    slow_rate = 65536
    lock = threading.Lock()
    counts = {"connections": 0, "refused": 0, "logins": 0, "stores": 0, "stored": 0,
              "renames": 0, "failed": 0}
    commands = 0

    @classmethod
    def count(cls, name):
        with cls.lock:
            cls.counts[name] += 1

    @classmethod
    def stats(cls):
        with cls.lock:
            return " ".join("%s=%d" % (k, v) for k, v in cls.counts.items())


class FaultDTPHandler(DTPHandler):
    def __init__(self, sock, cmd_channel):
        if State.fault == "slow":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RECEIVE_BUFFER)
        super().__init__(sock, cmd_channel)
        self._received = 0
        self._stalled = False
        self._slow_start = None

    def _read_slowly(self):
        if self._slow_start is None:
            self._slow_start = time.monotonic()
        self.ac_in_buffer_size = SLOW_READ_BYTES
        DTPHandler.handle_read(self)
        if not self.transfer_finished and self._fileno is not None:
            # Not read again until the rate allows it.
            due = self._slow_start + self.tot_bytes_received / State.slow_rate
            self.del_channel()
            self.ioloop.call_later(max(0.0, due - time.monotonic()), self._resume)

    def _resume(self):
        if not self.transfer_finished and self._fileno is not None and not self._closed:
            self.add_channel()

    def handle_read(self):
        if State.fault == "slow":
            return self._read_slowly()
        if State.fault == "stall":
            if not self._stalled:
                # Never read again: the client's transfer makes no more progress.
                self._stalled = True
                self.del_channel()
            return
        before = self.tot_bytes_received
        DTPHandler.handle_read(self)
        self._received += self.tot_bytes_received - before
        if State.fault == "truncate" and self._received >= State.drop_after and not self._closed:
            # Keep the first bytes only, and end the transfer as a complete one (226).
            self.file_obj.flush()
            self.file_obj.truncate(State.drop_after)
            self.handle_close()
            return
        if State.fault == "drop" and self._received >= State.drop_after:
            # Both connections go at once, as when the server or the network fails.
            cmd = self.cmd_channel
            self.close()
            cmd.close()

    # The base class binds the event to its own handle_read.
    handle_read_event = handle_read


class FaultFTPHandler(FTPHandler):
    dtp_handler = FaultDTPHandler
    auth_failed_timeout = 0
    timeout = 600

    def handle(self):
        State.count("connections")
        if time.time() < State.refuse_until:
            State.count("refused")
            self.respond("421 Service not available, closing control connection.")
            self.close_when_done()
            return
        if State.fault == "silent":
            self._silent = True
            return
        super().handle()

    def collect_incoming_data(self, data):
        if getattr(self, "_silent", False):
            return
        super().collect_incoming_data(data)

    def found_terminator(self):
        if getattr(self, "_silent", False):
            self.ac_in_buffer = b""
            return
        super().found_terminator()

    def handle_timeout(self):
        if getattr(self, "_silent", False):
            return
        super().handle_timeout()

    def pre_process_command(self, line, cmd, arg):
        if State.fault == "flaky":
            with State.lock:
                State.commands += 1
                fail = State.commands % FLAKY_EVERY == 0
            if fail:
                State.count("failed")
                self._rnfr = None
                self.respond("451 Requested action aborted: local error in processing.")
                return
        return super().pre_process_command(line, cmd, arg)

    def ftp_PASS(self, line):
        if State.fault == "login":
            self.respond("530 Authentication failed.")
            self.username = ""
            return
        return super().ftp_PASS(line)

    def on_login(self, username):
        State.count("logins")

    def ftp_STOR(self, file, mode="w"):
        State.count("stores")
        if State.fault == "store":
            self.respond("550 Not enough privileges.")
            return
        return super().ftp_STOR(file, mode)

    def on_file_received(self, file):
        State.count("stored")

    def ftp_SIZE(self, path):
        if State.fault == "nosize":
            self.respond("502 Command not implemented.")
            return
        return super().ftp_SIZE(path)

    def ftp_RNTO(self, path):
        if State.fault == "rename":
            self._rnfr = None
            self.respond("550 Rename refused.")
            return
        if State.fault != "slowrename":
            result = super().ftp_RNTO(path)
            State.count("renames")
            return result
        replies = []
        self.respond = replies.append
        try:
            result = super().ftp_RNTO(path)
        finally:
            del self.respond
        State.count("renames")
        for reply in replies:
            self.ioloop.call_later(RENAME_REPLY_SECONDS, self._late_respond, reply)
        return result

    def _late_respond(self, reply):
        if self.connected:
            self.respond(reply)


def control_loop(listener):
    listener.settimeout(CONTROL_ACCEPT_SECONDS)
    try:
        conn, _ = listener.accept()
    except OSError:
        os._exit(0)
    conn.settimeout(None)
    reader = conn.makefile("r", encoding="ascii", newline="\n")
    for line in reader:
        words = line.split()
        if not words:
            continue
        if words[0] == "STATS":
            reply = State.stats()
        elif words[0] == "FAULT" and len(words) == 2 and words[1] in FAULTS:
            State.fault = words[1]
            reply = "OK"
        else:
            reply = "ERR"
        try:
            conn.sendall((reply + "\n").encode("ascii"))
        except OSError:
            break
    # The test has gone: so does the server.
    os._exit(0)


def lifetime_guard():
    time.sleep(MAX_LIFETIME_SECONDS)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", required=True)
    secret = parser.add_mutually_exclusive_group(required=True)
    secret.add_argument("--password")
    secret.add_argument("--password-file")
    parser.add_argument("--fault", default="none", choices=FAULTS)
    parser.add_argument("--refuse-seconds", type=float, default=0)
    parser.add_argument("--drop-after", type=int, default=32768)
    parser.add_argument("--slow-rate", type=int, default=65536)
    parser.add_argument("--log")
    args = parser.parse_args()

    State.fault = args.fault
    State.drop_after = args.drop_after
    State.slow_rate = args.slow_rate
    State.refuse_until = time.time() + args.refuse_seconds

    authorizer = DummyAuthorizer()
    password = args.password
    if args.password_file is not None:
        with open(args.password_file) as f:
            password = f.readline().rstrip("\r\n")
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")
    FaultFTPHandler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), FaultFTPHandler)
    ftp_port = server.socket.getsockname()[1]

    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(1)
    control_port = control.getsockname()[1]

    sys.stdout.write("PORT %d\n" % ftp_port)
    sys.stdout.flush()
    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write("%d %d\n" % (ftp_port, control_port))
    os.replace(temp, args.port_file)

    # From here nothing holds on to the test's standard streams (a test runner waits for them).
    log_fd = os.open(args.log or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(log_fd, 1)
    os.dup2(log_fd, 2)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO if args.log else logging.WARNING,
                        format="%(asctime)s %(message)s")

    threading.Thread(target=control_loop, args=(control,), daemon=True).start()
    threading.Thread(target=lifetime_guard, daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
