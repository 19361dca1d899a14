#!/usr/bin/python3
"""A loopback FTP server for the upload tests, with the faults a management server can show.

    ftp_server.py --root DIR --port-file FILE --user USER (--password PASSWORD | --password-file F)
                  [--fault NAME[,NAME...]] [--refuse-seconds N] [--drop-after BYTES]
                  [--slow-rate BYTES] [--log FILE] [--server pyftpdlib|vsftpd]

Faults (--fault, or "FAULT <name>[,<name>...]" on the control connection at any time; several
faults separated by commas apply together):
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
    uploadonly
             an account that may store, rename and delete but not look: SIZE, MDTM, LIST, NLST,
             MLST, MLSD and STAT are answered 550 (permission denied), for files that exist too
    nodele   every DELE is refused (550)
    store451, store452, store552
             the server cannot keep a store (its disk or the account's allocation is full): it
             reads the transfer up to --drop-after bytes, keeps those, closes the data connection
             and answers the store with that code (451 as vsftpd does on a full disk)

--server vsftpd: Debian's vsftpd (/usr/sbin/vsftpd) serves instead, with a configuration of its
own in a temporary directory that the script removes when it ends: anonymous login (any password) as the user who started it,
uploads, renames and deletes allowed in --root, passive mode on loopback. Of the faults it takes
none, uploadonly (its cmds_denied), nodele and full (a file size limit on the server's process,
so that a store meets "451 Failure writing to local file" after --drop-after bytes, as on a full
disk); FAULT is refused. It exits with status 3 and "vsftpd is not installed" when it is missing.--password-file F: the password is the first line of F, so that it shows on no command line.
--refuse-seconds N: for the first N seconds every connection is refused (421) and closed, then
the server works (with the fault given, if any).

Start-up: the server listens on free loopback ports, prints "PORT <ftp port>" on standard
output and writes "<ftp port> <control port>" to the port file (atomically). The test connects to
the control port and keeps the connection: the server ends when it is closed, so no server
outlives its test, even a test program that crashed. Control commands, one per line:
    STATS          -> "connections=N refused=N logins=N stores=N stored=N renames=N failed=N
                       deletes=N" (deletes: the DELE commands that removed a file)
    FAULT <names>  -> "OK"
"""

import argparse
import logging
import os
import resource
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

FAULTS = ("none", "login", "store", "rename", "drop", "silent", "stall", "slow", "slowrename",
          "truncate", "nosize", "flaky", "uploadonly", "nodele", "store451", "store452",
          "store552")
# The replies of a store the server could not keep.
STORE_FAILURES = {"store451": "451 Failure writing to local file.",
                  "store452": "452 Insufficient storage space.",
                  "store552": "552 Exceeded storage allocation."}
# What an account that may not look at the directory is refused.
LOOKING_COMMANDS = ("SIZE", "MDTM", "LIST", "NLST", "MLST", "MLSD", "STAT")
VSFTPD = "/usr/sbin/vsftpd"
VSFTPD_FAULTS = ("none", "uploadonly", "nodele", "full")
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


def parse_faults(text, known):
    """The set of faults named in text, or None when one is unknown."""
    names = set(text.split(","))
    if not names <= set(known):
        return None
    return names - {"none"}


class State:
    faults = set()
    refuse_until = 0.0
    drop_after = 32768
    slow_rate = 65536
    lock = threading.Lock()
    counts = {"connections": 0, "refused": 0, "logins": 0, "stores": 0, "stored": 0,
              "renames": 0, "failed": 0, "deletes": 0}
    commands = 0
    vsftpd = None

    @classmethod
    def count(cls, name, n=1):
        with cls.lock:
            cls.counts[name] += n

    @classmethod
    def stats(cls):
        with cls.lock:
            return " ".join("%s=%d" % (k, v) for k, v in cls.counts.items())


class FaultDTPHandler(DTPHandler):
    def __init__(self, sock, cmd_channel):
        if "slow" in State.faults:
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
        if "slow" in State.faults:
            return self._read_slowly()
        if "stall" in State.faults:
            if not self._stalled:
                # Never read again: the client's transfer makes no more progress.
                self._stalled = True
                self.del_channel()
            return
        before = self.tot_bytes_received
        DTPHandler.handle_read(self)
        self._received += self.tot_bytes_received - before
        if "truncate" in State.faults and self._received >= State.drop_after and not self._closed:
            # Keep the first bytes only, and end the transfer as a complete one (226).
            self.file_obj.flush()
            self.file_obj.truncate(State.drop_after)
            self.handle_close()
            return
        failure = next((STORE_FAILURES[f] for f in State.faults if f in STORE_FAILURES), None)
        if failure and self._received >= State.drop_after and not self._closed:
            # The server keeps what it could write, ends the data connection and says so.
            self.file_obj.flush()
            self.file_obj.truncate(State.drop_after)
            self.transfer_finished = False
            self._resp = (failure, logging.debug)
            self.close()
            return
        if "drop" in State.faults and self._received >= State.drop_after:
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
        if "silent" in State.faults:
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
        if ("uploadonly" in State.faults and cmd in LOOKING_COMMANDS) or \
                ("nodele" in State.faults and cmd == "DELE"):
            self.respond("550 Permission denied.")
            return
        if "flaky" in State.faults:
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
        if "login" in State.faults:
            self.respond("530 Authentication failed.")
            self.username = ""
            return
        return super().ftp_PASS(line)

    def on_login(self, username):
        State.count("logins")

    def ftp_STOR(self, file, mode="w"):
        State.count("stores")
        if "store" in State.faults:
            self.respond("550 Not enough privileges.")
            return
        return super().ftp_STOR(file, mode)

    def on_file_received(self, file):
        State.count("stored")

    def ftp_DELE(self, path):
        existed = os.path.lexists(path)
        result = super().ftp_DELE(path)
        if existed and not os.path.lexists(path):
            State.count("deletes")
        return result

    def ftp_SIZE(self, path):
        if "nosize" in State.faults:
            self.respond("502 Command not implemented.")
            return
        return super().ftp_SIZE(path)

    def ftp_RNTO(self, path):
        if "rename" in State.faults:
            self._rnfr = None
            self.respond("550 Rename refused.")
            return
        if "slowrename" not in State.faults:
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


VSFTPD_CONFIG = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=%(port)d
background=NO
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_mkdir_write_enable=NO
anon_world_readable_only=NO
anon_umask=022
anon_root=%(root)s
secure_chroot_dir=%(empty)s
pasv_enable=YES
pasv_address=127.0.0.1
connect_from_port_20=NO
seccomp_sandbox=NO
idle_session_timeout=600
data_connection_timeout=600
xferlog_enable=YES
log_ftp_protocol=YES
syslog_enable=NO
dual_log_enable=NO
vsftpd_log_file=%(log)s
"""
# What vsftpd's log says for each count of STATS.
VSFTPD_COUNTS = (("connections", "] CONNECT: "), ("logins", 'FTP response: Client "127.0.0.1", "230'),
                 ("stores", 'FTP command: Client "127.0.0.1", "STOR '), ("stored", "] OK UPLOAD: "),
                 ("renames", "] OK RENAME: "), ("deletes", "] OK DELETE: "))


class Vsftpd:
    """Debian's vsftpd on a free loopback port, run as the user who started this script. Its log
    is a pipe that this script reads for the counts: a file size limit (the "full" fault) does
    not apply to it. The configuration and the pipe are in a directory of this script's own, not
    the test's: a test that removes its directory never meets the pipe (under Wine, opening one
    waits for a writer for good)."""

    def __init__(self, root, faults, drop_after):
        self.dir = tempfile.mkdtemp(prefix="velm-vsftpd-")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        log = os.path.join(self.dir, "log")
        os.mkfifo(log)
        # Open at both ends here, so that vsftpd never waits to open it and it never ends.
        self.log = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
        self.log_writer = os.open(log, os.O_WRONLY)
        os.set_blocking(self.log, True)
        denied = []
        if "uploadonly" in faults:
            denied += LOOKING_COMMANDS
        if "nodele" in faults:
            denied.append("DELE")
        self.limit = drop_after if "full" in faults else None
        self.process = None
        for _ in range(20):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            config = os.path.join(self.dir, "vsftpd.conf")
            with open(config, "w") as f:
                f.write(VSFTPD_CONFIG % {"port": self.port, "root": os.path.abspath(root),
                                         "empty": empty, "log": log})
                if denied:
                    f.write("cmds_denied=%s\n" % ",".join(denied))
            self.process = subprocess.Popen([VSFTPD, config], start_new_session=True,
                                            preexec_fn=self._limits)
            if self._greets():
                # The greeting awaited here is no client's connection.
                State.count("connections", -1)
                return
            self.stop()
        self.remove()
        sys.exit("vsftpd did not start")

    def _limits(self):
        if self.limit is not None:
            # A write past the limit fails (EFBIG) as on a full disk, instead of ending vsftpd.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self.limit))

    def _greets(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(3) == b"220":
                        return True
            except OSError:
                time.sleep(0.05)
        return False

    def read_log(self):
        pending = b""
        while True:
            data = os.read(self.log, 65536)
            if not data:
                return
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                text = line.decode("utf-8", "replace")
                logging.info("%s", text)
                for name, mark in VSFTPD_COUNTS:
                    if mark in text:
                        State.count(name)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except OSError:
                pass
            self.process.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def end():
    """Ends the server and everything it started."""
    if State.vsftpd is not None:
        State.vsftpd.remove()
    os._exit(0)


def control_loop(listener):
    listener.settimeout(CONTROL_ACCEPT_SECONDS)
    try:
        conn, _ = listener.accept()
    except OSError:
        end()
    conn.settimeout(None)
    reader = conn.makefile("r", encoding="ascii", newline="\n")
    for line in reader:
        words = line.split()
        if not words:
            continue
        if words[0] == "STATS":
            reply = State.stats()
        elif words[0] == "FAULT" and len(words) == 2 and State.vsftpd is None and \
                parse_faults(words[1], FAULTS) is not None:
            State.faults = parse_faults(words[1], FAULTS)
            reply = "OK"
        else:
            reply = "ERR"
        try:
            conn.sendall((reply + "\n").encode("ascii"))
        except OSError:
            break
    # The test has gone: so does the server.
    end()


def lifetime_guard():
    time.sleep(MAX_LIFETIME_SECONDS)
    end()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", required=True)
    secret = parser.add_mutually_exclusive_group(required=True)
    secret.add_argument("--password")
    secret.add_argument("--password-file")
    parser.add_argument("--fault", default="none")
    parser.add_argument("--refuse-seconds", type=float, default=0)
    parser.add_argument("--drop-after", type=int, default=32768)
    parser.add_argument("--slow-rate", type=int, default=65536)
    parser.add_argument("--log")
    parser.add_argument("--server", default="pyftpdlib", choices=("pyftpdlib", "vsftpd"))
    args = parser.parse_args()

    known = VSFTPD_FAULTS if args.server == "vsftpd" else FAULTS
    State.faults = parse_faults(args.fault, known)
    if State.faults is None:
        parser.error("--fault: choose from %s" % ", ".join(known))
    State.drop_after = args.drop_after
    State.slow_rate = args.slow_rate
    State.refuse_until = time.time() + args.refuse_seconds

    server = None
    if args.server == "vsftpd":
        if not os.access(VSFTPD, os.X_OK):
            sys.stderr.write("vsftpd is not installed (%s)\n" % VSFTPD)
            sys.exit(3)
        State.vsftpd = Vsftpd(args.root, State.faults, args.drop_after)
        ftp_port = State.vsftpd.port
    else:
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
    if server is None:
        State.vsftpd.read_log()
    else:
        server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
