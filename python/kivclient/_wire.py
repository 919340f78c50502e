"""The transport's framing (docs/protocol.md) and the user field in front of request texts.

A _Link is one TCP connection: it sends request frames with increasing ids and receives reply
frames in the order of the requests, checking each reply's id. Every wait is bounded by the
timeout. A failed send, a broken or closed connection and a frame that does not parse close the
link; a receive that timed out leaves it open (the reply may still come). With a Security that
asks for it, the link starts TLS after connecting (checking the certificate and the host name)
and logs in by the SCRAM-SHA-256 exchange (docs/security.md) before any request.
"""

import base64
import hashlib
import hmac
import os
import pwd
import socket
import ssl
import struct
import time

MAGIC = b"KV"
VERSION = 1
HEADER = struct.Struct("<2sBBII")
HEADER_SIZE = 12
TYPE_QUERY = 0x51  # "Q"
TYPE_INFO = 0x52  # "R"
TYPE_ERROR = 0x58  # "X"
TYPE_LOGIN = 0x4C  # "L": a step of the login exchange
USER_FIELD_SIZE = 10

# Transport error codes (docs/protocol.md).
BAD_FRAME = 1
FRAME_TOO_LARGE = 2
UNKNOWN_TYPE = 3
REFUSED = 4
TOO_MANY_AWAITING = 5
TOO_MANY_CONNECTIONS = 6
NO_REPLY = 7
TLS_REQUIRED = 11
LOGIN_FAILED = 12
LOGIN_REQUIRED = 13
READ_ONLY = 14


class LinkError(Exception):
    """A connection failure: kind is "connect", "io", "timeout", "protocol" or "login"."""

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


class Security:
    """TLS and login settings of a link. tls: start TLS after connecting; ca_file: the CAs to
    trust (None: the system's); insecure: no check of the server's certificate (tests only);
    cert_file/key_file: a client certificate; user/password: log in (user None: no login)."""

    def __init__(self, tls=False, ca_file=None, insecure=False, cert_file=None, key_file=None,
                 user=None, password=None):
        self.tls = tls or insecure or ca_file is not None or cert_file is not None
        self.ca_file = ca_file
        self.insecure = insecure
        self.cert_file = cert_file
        self.key_file = key_file
        self.user = user
        self.password = password


def _tls_context(sec):
    ctx = ssl.create_default_context(cafile=sec.ca_file)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if sec.insecure:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if sec.cert_file:
        ctx.load_cert_chain(sec.cert_file, sec.key_file)
    return ctx


# ---- The login exchange (SCRAM-SHA-256; docs/security.md) ----

MECHANISM = b"SCRAM-SHA-256"
MIN_ITERATIONS = 4096
MAX_ITERATIONS = 10000000


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _hmac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def scram_client_first(user, nonce):
    """(payload of step 1, client-first-message-bare) for `user` (str) and `nonce` (str)."""
    bare = f"n={user},r={nonce}".encode("ascii")
    return MECHANISM + b"\0" + b"n,," + bare, bare


def scram_client_final(password, bare, server_first, nonce):
    """(client-final-message, expected server-final-message) for the server's first message,
    or raises LinkError("protocol") when it does not parse or is not for `nonce`."""
    try:
        parts = dict(p.split("=", 1) for p in server_first.decode("ascii").split(","))
        combined, salt, count = parts["r"], base64.b64decode(parts["s"], validate=True), parts["i"]
        iterations = int(count)
    except (ValueError, KeyError, UnicodeDecodeError):
        raise LinkError("protocol", "the server's login message does not parse") from None
    if (not combined.startswith(nonce) or len(combined) <= len(nonce) or not salt
            or not count.isdigit() or not MIN_ITERATIONS <= iterations <= MAX_ITERATIONS):
        raise LinkError("protocol", "the server's login message does not parse")
    salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    client_key = _hmac(salted, b"Client Key")
    stored_key = hashlib.sha256(client_key).digest()
    server_key = _hmac(salted, b"Server Key")
    without_proof = f"c=biws,r={combined}".encode("ascii")
    auth = bare + b"," + server_first + b"," + without_proof
    proof = bytes(a ^ b for a, b in zip(client_key, _hmac(stored_key, auth)))
    expected = b"v=" + _b64(_hmac(server_key, auth)).encode("ascii")
    return without_proof + b",p=" + _b64(proof).encode("ascii"), expected


class _Link:
    def __init__(self, host, port, timeout, max_reply=1 << 30, security=None):
        self.timeout = timeout
        self.max_reply = max_reply
        self._next_id = 1
        self._sent = []  # ids awaiting a reply, oldest first
        self._buf = bytearray()
        sec = security or Security()
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise LinkError("timeout", f"cannot connect to {host}:{port}: timed out") from None
        except OSError as e:
            raise LinkError("connect", f"cannot connect to {host}:{port}: {e.strerror or e}") from None
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if sec.tls:
            self._start_tls(host, sec)
        if sec.user:
            self._log_in(sec.user, sec.password or "")

    def _start_tls(self, host, sec):
        raw = self._sock
        try:
            self._sock = _tls_context(sec).wrap_socket(raw, server_hostname=host)
        except ssl.SSLCertVerificationError as e:
            raw.close()
            self._sock = None
            raise LinkError("connect", f"TLS with {host}: the server's certificate is not "
                                       f"trusted: {e.verify_message}") from None
        except socket.timeout:
            raw.close()
            self._sock = None
            raise LinkError("timeout", "timed out in the TLS handshake") from None
        except (ssl.SSLError, OSError) as e:
            raw.close()
            self._sock = None
            raise LinkError("connect", f"TLS with {host}: handshake failed (does the server "
                                       f"take TLS?): {e}") from None

    def _log_in(self, user, password):
        nonce = _b64(os.urandom(18))
        first, bare = scram_client_first(user, nonce)

        def step(payload):
            self.send(TYPE_LOGIN, payload)
            type_, _, reply = self.receive()
            if type_ == TYPE_ERROR:
                text = reply[2:].decode("utf-8", "replace")
                raise self._drop("login", f"login refused: {text}")
            if type_ != TYPE_LOGIN:
                raise self._drop("protocol", "the server does not answer the login exchange")
            return reply

        server_first = step(first)
        try:
            final, expected = scram_client_final(password, bare, server_first, nonce)
        except LinkError as e:
            raise self._drop(e.kind, str(e)) from None
        if not hmac.compare_digest(step(final), expected):
            raise self._drop("login", "the server could not prove that it knows the user")

    @property
    def encrypted(self):
        return isinstance(self._sock, ssl.SSLSocket)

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
