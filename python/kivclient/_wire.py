"""The transport's framing (docs/protocol.md) and the user field in front of request texts.

A _Link is one TCP connection: it sends request frames with increasing ids and receives reply
frames in the order of the requests, checking each reply's id. Every wait is bounded by the
timeout. A failed send, a broken or closed connection and a frame that does not parse close the
link; a receive that timed out leaves it open (the reply may still come).
"""

import os
import pwd
import socket
import struct
import time

MAGIC = b"KV"
VERSION = 1
HEADER = struct.Struct("<2sBBII")
HEADER_SIZE = 12
TYPE_QUERY = 0x51  # "Q"
TYPE_INFO = 0x52  # "R"
TYPE_ERROR = 0x58  # "X"
USER_FIELD_SIZE = 10

# Transport error codes (docs/protocol.md).
BAD_FRAME = 1
FRAME_TOO_LARGE = 2
UNKNOWN_TYPE = 3
REFUSED = 4
TOO_MANY_AWAITING = 5
TOO_MANY_CONNECTIONS = 6
NO_REPLY = 7


class LinkError(Exception):
    """A connection failure: kind is "connect", "io", "timeout" or "protocol"."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


# ---- The server's classification of request texts, and the user field rule ----

_KEYWORDS = (b"select", b"stored", b"script", b"update", b"delete", b"insert")
_WORDS = (b"with", b"explain")


def _is_letter(c):
    return 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A


def _continues_name(c):
    return _is_letter(c) or 0x30 <= c <= 0x39 or c == 0x5F or c == 0x24 or c >= 0x80


def is_request(b):
    """True when the server classifies these bytes as a request: their first ASCII letter begins
    one of select, stored, script, update, delete, insert (6 letters, any case), or the whole
    word with or explain."""
    p = next((i for i, c in enumerate(b) if _is_letter(c)), -1)
    if p < 0:
        return False
    rest = bytes(b[p:p + 8]).lower()
    if len(b) - p >= 6 and rest[:6] in _KEYWORDS:
        return True
    for word in _WORDS:
        n = len(word)
        if rest[:n] == word and (len(b) - p == n or not _continues_name(b[p + n])):
            return True
    return False


def server_sees_user_field(payload):
    """True when the server takes the first 10 bytes of this payload (its zero included) as a
    user field: the payload is longer than 16 bytes and its bytes from offset 10 on are a
    request."""
    return len(payload) >= 17 and is_request(payload[USER_FIELD_SIZE:])


def pick_login_name(*candidates):
    name = next((c for c in candidates if c), "unknown")
    raw = "".join("_" if ord(ch) < 0x20 or ord(ch) == 0x7F else ch for ch in name).encode(
        "utf-8", "surrogateescape")
    if len(raw) > USER_FIELD_SIZE:
        cut = USER_FIELD_SIZE
        while cut > 0 and (raw[cut] & 0xC0) == 0x80:
            cut -= 1
        raw = raw[:cut]
    return raw


_login = None


def login_name():
    """The login name as the user field bytes (at most 10, never empty), as the C library picks
    it: the password entry of the real uid, else $USER, else $LOGNAME, else "unknown"."""
    global _login
    if _login is None:
        try:
            entry = pwd.getpwuid(os.getuid()).pw_name
        except (KeyError, OSError):
            entry = ""
        _login = pick_login_name(entry, os.environ.get("USER"), os.environ.get("LOGNAME"))
    return _login


def query_payload(text, user):
    """The payload of a database request: `text` (bytes, not empty) behind the user field
    `user` (bytes of 1..10, or None for no field), ended by a zero byte. When the server would
    not read the name as a user field (the text is no request), the field is 10 blanks, so the
    text is refused whatever the name begins with."""
    if user is None:
        return text + b"\0"
    payload = user.ljust(USER_FIELD_SIZE, b" ") + text + b"\0"
    if not server_sees_user_field(payload):
        payload = b" " * USER_FIELD_SIZE + text + b"\0"
    return payload


# ---- Frames and the connection ----


def frame(type_, id_, payload):
    return HEADER.pack(MAGIC, VERSION, type_, id_, len(payload)) + payload


class _Link:
    def __init__(self, host, port, timeout, max_reply=1 << 30):
        self.timeout = timeout
        self.max_reply = max_reply
        self._next_id = 1
        self._sent = []  # ids awaiting a reply, oldest first
        self._buf = bytearray()
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise LinkError("timeout", f"cannot connect to {host}:{port}: timed out") from None
        except OSError as e:
            raise LinkError("connect", f"cannot connect to {host}:{port}: {e.strerror or e}") from None
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @property
    def open(self):
        return self._sock is not None

    @property
    def pending(self):
        return len(self._sent)

    def close(self):
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None
                self._sent.clear()
                self._buf.clear()

    def _drop(self, kind, text):
        self.close()
        return LinkError(kind, text)

    def send(self, type_, payload):
        """Sends one request frame; returns its id."""
        if self._sock is None:
            raise LinkError("io", "not connected")
        id_ = self._next_id
        self._next_id = (self._next_id + 1) & 0xFFFFFFFF or 1
        data = frame(type_, id_, payload)
        self._sent.append(id_)
        try:
            self._sock.settimeout(self.timeout)
            self._sock.sendall(data)
        except socket.timeout:
            raise self._drop("timeout", "timed out sending the request") from None
        except OSError as e:
            raise self._drop("io", f"connection lost while sending: {e.strerror or e}") from None
        return id_

    def _fill(self, need, deadline):
        while len(self._buf) < need:
            left = deadline - time.monotonic() if deadline is not None else None
            if left is not None and left <= 0:
                raise LinkError("timeout", "timed out waiting for the reply")
            try:
                self._sock.settimeout(left)
                chunk = self._sock.recv(max(65536, need - len(self._buf)))
            except socket.timeout:
                raise LinkError("timeout", "timed out waiting for the reply") from None
            except InterruptedError:
                continue
            except OSError as e:
                raise self._drop("io", f"connection lost: {e.strerror or e}") from None
            if not chunk:
                raise self._drop("io", "the server closed the connection")
            self._buf += chunk

    def receive(self):
        """Receives the reply to the oldest request: (type, id, payload bytes). A transport error
        frame with id 0 answers every pending request."""
        if self._sock is None:
            raise LinkError("io", "not connected")
        if not self._sent:
            raise LinkError("state", "no request awaits a reply")
        deadline = time.monotonic() + self.timeout if self.timeout is not None else None
        self._fill(HEADER_SIZE, deadline)
        magic, version, type_, id_, length = HEADER.unpack_from(self._buf, 0)
        if magic != MAGIC or version != VERSION:
            raise self._drop("protocol", "the server does not speak this protocol (bad frame)")
        if length > self.max_reply:
            raise self._drop("protocol", "the reply is larger than this client accepts")
        self._fill(HEADER_SIZE + length, deadline)
        payload = bytes(self._buf[HEADER_SIZE:HEADER_SIZE + length])
        del self._buf[:HEADER_SIZE + length]
        if type_ == TYPE_ERROR and id_ == 0:
            self._sent.clear()
            return type_, id_, payload
        if self._sent[0] != id_:
            expected = self._sent[0]
            raise self._drop(
                "protocol", f"reply with id {id_} does not answer the request with id {expected}")
        self._sent.pop(0)
        return type_, id_, payload
