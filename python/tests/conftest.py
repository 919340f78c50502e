"""Fixtures of the driver's tests: the real kiv5 --headless with its real libraries, in a temp
directory of its own, on a fresh SQLite database made from config/demo.sql, listening on a port
the system picks (Port=0 and a PortFile); and peers that misbehave on purpose.

KIV_BIN_DIR names the build's ready-to-run directory (ctest sets it; by default build/bin of
the source tree).
"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN_DIR = os.environ.get("KIV_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))


class KivServer:
    """kiv5 --headless in `directory`; `transport` is added to netlnk2.ini's [Limits]."""

    def __init__(self, directory, transport=""):
        self.dir = str(directory)
        for f in ("kiv5", "kivdao.so", "netlnk2.so", "kiv5err.ini", "kivdao.ini"):
            src = os.path.join(BIN_DIR, f)
            if os.path.exists(src):
                shutil.copy2(src, self.dir)
        self._write("kiv5.ini",
                    "[login]\nDB=shop.db\n"
                    "[Sets]\nNet=1\nSaveLog=1\nSaveUserLog=2\nSaveLogError=1\nSuppressMsg=1\n"
                    "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\nError=kiv5err.ini\n"
                    "Log=kiv5.log\nULog=kiv5user.log\nELog=kiv5err.log\n"
                    "[comments]\nDB=test shop\n")
        self._write("netlnk2.ini", "[Listen]\nPort=0\nPortFile=port\n[Limits]\n" + transport)
        with open(os.path.join(SOURCE_DIR, "config", "demo.sql"), encoding="utf-8") as f:
            db = sqlite3.connect(os.path.join(self.dir, "shop.db"))
            db.executescript(f.read())
            db.close()
        self.proc = None
        self.port = None

    def _write(self, name, text):
        with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
            f.write(text)

    def start(self):
        out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.proc = subprocess.Popen([os.path.join(self.dir, "kiv5"), "--headless"], cwd=self.dir,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()
        port_file = os.path.join(self.dir, "port")
        end = time.monotonic() + 15
        while time.monotonic() < end:
            try:
                with open(port_file, encoding="ascii") as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    return self
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("kiv5 did not start: " + self.log("stdout.txt"))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def _built():
    return all(os.path.exists(os.path.join(BIN_DIR, f))
               for f in ("kiv5", "kivdao.so", "netlnk2.so", "kiv5err.ini"))


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    if not _built():
        pytest.skip(f"the server is not built in {BIN_DIR}")
    s = KivServer(tmp_path_factory.mktemp("kiv5")).start()
    yield s
    s.stop()


@pytest.fixture
def make_server(tmp_path):
    """Starts servers of their own (other transport settings); stopped after the test."""
    if not _built():
        pytest.skip(f"the server is not built in {BIN_DIR}")
    started = []

    def make(transport=""):
        d = tmp_path / f"kiv5-{len(started)}"
        d.mkdir()
        s = KivServer(d, transport).start()
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


class Peer:
    """A TCP listener on loopback that plays a broken server: `behaviour(conn)` runs for each
    connection on a thread of its own."""

    def __init__(self, behaviour):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.behaviour = behaviour
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.behaviour, args=(conn,), daemon=True).start()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            c.close()
        self.thread.join(5)


@pytest.fixture
def peer():
    made = []

    def make(behaviour):
        p = Peer(behaviour)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def read_frame(conn):
    """Reads one request frame from a peer's connection: (type, id, payload), or None at the
    end."""
    head = b""
    while len(head) < 12:
        chunk = conn.recv(12 - len(head))
        if not chunk:
            return None
        head += chunk
    type_ = head[3]
    id_ = int.from_bytes(head[4:8], "little")
    n = int.from_bytes(head[8:12], "little")
    payload = b""
    while len(payload) < n:
        chunk = conn.recv(n - len(payload))
        if not chunk:
            return None
        payload += chunk
    return type_, id_, payload
