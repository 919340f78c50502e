"""kivclient: a DB-API 2.0 (PEP 249) driver for the kiv5 request server, in pure Python.

    import kivclient
    with kivclient.connect("127.0.0.1", 7405, user="ann", timeout=10) as conn:
        with conn.cursor() as cur:
            cur.execute("select id, name from item where price < ?", (5,))
            for id_, name in cur:
                ...

Every execute is one request to the server, and every request is its own transaction: commit()
does nothing and rollback() raises NotSupportedError. Parameters are in the qmark style and are
written into the statement as literals of the server's Access dialect (kivclient._params says
how); docs/python.md is the manual.

Threads: threadsafety 1. Threads may share the module, not connections: a connection and its
cursors are used by one thread at a time.
"""

import datetime
import decimal

from . import _decode, _params, _wire
from ._decode import MalformedReply

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "Date", "Time", "Timestamp",
    "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary",
]

__version__ = "1.0.0"
apilevel = "2.0"
threadsafety = 1
paramstyle = "qmark"

DEFAULT_PORT = 7405

# ---- Exceptions ----


class Warning(Exception):  # noqa: A001 (the name PEP 249 gives it)
    pass


class Error(Exception):
    """Base of the driver's errors. `text` is the server's or the transport's own text when the
    error comes from a reply (for an error reply, the server's text without the engine's
    reason); `reason` the engine's own message of the failure when the server sent one
    ("no such table: nope"), else None; `code` the transport's error code for a transport error
    frame."""

    def __init__(self, message, text=None, code=None, reason=None):
        super().__init__(message)
        self.text = text
        self.code = code
        self.reason = reason


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


# The server's error texts (its catalogue, config/kiv5err.ini) and what they mean for a program.
_CATALOGUE = {
    "The request must begin with select, with, explain, stored, update, delete, insert or script":
        ProgrammingError,
    "The statement was refused: it reaches outside the database or beyond the request":
        ProgrammingError,
    "The statement text is too long or nested too deeply for the engine": ProgrammingError,
    "The result is larger than the engine's limits allow": DataError,
    "The request ran past the engine's time limit and was stopped": OperationalError,
    "The database could not be opened for this request": OperationalError,
    "The request could not be queued or carried no data": OperationalError,
    "The request is of an unknown type": InterfaceError,
    "The transport refused a reply": OperationalError,
    "Out of memory": OperationalError,
    # Reads and edits that failed in the engine: the text does not tell a mistake in the
    # statement from a violated constraint.
    "The read request failed in the database engine": DatabaseError,
    "The edit or script request failed in the database engine": DatabaseError,
}

# Words that mark a violated constraint in an error text the catalogue does not list.
_INTEGRITY_WORDS = ("constraint", "unique", "duplicate", "primary key", "foreign key", "null value")


def _split_message(text):
    """A message's text and the rows changed it tells ("All Ok", a line feed, "Rows changed: N",
    from a server with [Replies] RowsChanged=1), or the whole text and None."""
    raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    head, lf, tail = raw.partition(b"\n")
    if lf and tail.startswith(b"Rows changed: ") and tail[14:].isdigit() and len(tail) <= 32:
        head_text = head.decode("utf-8", "surrogateescape") if isinstance(text, str) else head
        return head_text, int(tail[14:])
    return text, None


def _error_class(text, reason=None):
    cls = _CATALOGUE.get(text)
    # The engine's reason tells a violated constraint from a mistake in the statement.
    if cls is DatabaseError and reason and any(w in reason.lower() for w in _INTEGRITY_WORDS):
        return IntegrityError
    if cls is not None:
        return cls
    if text.startswith("The database file") or text.startswith("Opening the database"):
        return OperationalError
    low = text.lower()
    if any(w in low for w in _INTEGRITY_WORDS):
        return IntegrityError
    return DatabaseError


# Transport error codes (docs/protocol.md): the client's own fault, or the server's state.
_TRANSPORT = {
    _wire.BAD_FRAME: InterfaceError,
    _wire.UNKNOWN_TYPE: InterfaceError,
    _wire.FRAME_TOO_LARGE: OperationalError,
    _wire.REFUSED: OperationalError,
    _wire.TOO_MANY_AWAITING: OperationalError,
    _wire.TOO_MANY_CONNECTIONS: OperationalError,
    _wire.NO_REPLY: OperationalError,
}

# ---- Types ----


class _DBAPIType(frozenset):
    """A type object: equal to every type code of its kind (cursor.description[i][1])."""

    def __eq__(self, other):
        if isinstance(other, _DBAPIType):
            return frozenset.__eq__(self, other)
        return other in self

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = frozenset.__hash__


_SHORT_TEXTS = [str(d) for d in range(1, 10)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
STRING = _DBAPIType(["s", "m"] + _SHORT_TEXTS)
BINARY = _DBAPIType()  # the server sends no binary columns
NUMBER = _DBAPIType(["i", "f", "c", "b"])
DATETIME = _DBAPIType(["d"])
ROWID = _DBAPIType()

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime


def DateFromTicks(ticks):
    return datetime.date.fromtimestamp(ticks)


def TimeFromTicks(ticks):
    return datetime.datetime.fromtimestamp(ticks).time()


def TimestampFromTicks(ticks):
    return datetime.datetime.fromtimestamp(ticks)


def Binary(data):
    raise NotSupportedError("the server has no binary values")


# ---- Connection ----


def _user_field(user, encoding):
    if user is None:
        return _wire.login_name()
    if user is False:
        return None  # no user field: the bare text, as old clients sent it
    raw = user.encode(encoding) if isinstance(user, str) else bytes(user)
    if not 1 <= len(raw) <= _wire.USER_FIELD_SIZE:
        raise ProgrammingError(f"the user name {user!r} is not 1 to 10 bytes long")
    return raw


def _raise_link(e):
    if e.kind == "state":
        raise InterfaceError(str(e))
    raise OperationalError(str(e)) from None


def connect(host="127.0.0.1", port=DEFAULT_PORT, user=None, timeout=30.0, encoding="utf-8",
            tls=False, ca_file=None, insecure=False, cert_file=None, key_file=None, login=None,
            password=None):
    """Connects to the server at host:port. `user` is the user field sent with every request:
    None for the login name (or the `login` name), a name of 1 to 10 bytes, or False for none
    (the bare text; the server misreads some texts then). `timeout` (seconds, None: wait for
    ever) bounds connecting and every wait for a reply. `encoding` is the server's code page
    (its engine's CodePage, UTF-8 by default); None hands texts out as bytes.

    TLS: `tls` starts TLS and checks the server's certificate against `ca_file` (a PEM file;
    giving it implies tls) or the system's CAs, and the host name; `insecure` skips the check
    (tests only); `cert_file`/`key_file` present a client certificate. `login` and `password`
    log in by the SCRAM-SHA-256 exchange (the password never crosses the wire).

    Raises OperationalError when the server cannot be reached, TLS fails or the login is
    refused."""
    security = _wire.Security(tls, ca_file, insecure, cert_file, key_file, login, password)
    if login and user is None:
        user = login
    return Connection(host, port, user, timeout, encoding, security)


class Connection:
    def __init__(self, host, port, user, timeout, encoding, security=None):
        if timeout is not None and timeout <= 0:
            raise ProgrammingError("the timeout must be positive, or None")
        self._encoding = encoding
        self._user = _user_field(user, encoding or "utf-8")
        try:
            self._link = _wire._Link(host, int(port), timeout, security=security)
        except _wire.LinkError as e:
            raise OperationalError(str(e)) from None

    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    @property
    def closed(self):
        return self._link is None

    def _check(self):
        if self._link is None:
            raise InterfaceError("the connection is closed")
        if not self._link.open:
            raise OperationalError("the connection to the server is lost")

    def close(self):
        if self._link is not None:
            self._link.close()
            self._link = None

    def commit(self):
        """Does nothing: every request is its own transaction, committed by the server."""
        self._check()

    def rollback(self):
        self._check()
        raise NotSupportedError("every request is its own transaction: there is nothing to roll back")

    def cursor(self):
        self._check()
        return Cursor(self)

    def info(self):
        """The server's information reply: (engine kind byte, database description)."""
        self._check()
        type_, payload = self._roundtrip(_wire.TYPE_INFO, b"\0")
        try:
            return _decode.decode_info(payload, self._encoding)
        except MalformedReply as e:
            raise InterfaceError(str(e)) from None

    def _roundtrip(self, type_, payload):
        try:
            self._link.send(type_, payload)
            type_, _, payload = self._link.receive()
        except _wire.LinkError as e:
            if e.kind == "timeout":
                # The reply may still come, but no caller waits for it any more: a later request
                # would receive it as its own.
                self._link.close()
            _raise_link(e)
        if type_ == _wire.TYPE_ERROR:
            if len(payload) < 2:
                raise InterfaceError("transport error frame without a code")
            code = int.from_bytes(payload[:2], "little")
            text = payload[2:].decode("utf-8", "replace")
            raise _TRANSPORT.get(code, OperationalError)(
                f"transport error {code}: {text}", text=text, code=code)
        return type_, payload

    def _request(self, text):
        """Sends one database request and returns its decoded reply."""
        self._check()
        raw = text.encode(self._encoding or "utf-8") if isinstance(text, str) else bytes(text)
        if not raw:
            raise ProgrammingError("the statement is empty")
        _, payload = self._roundtrip(_wire.TYPE_QUERY, _wire.query_payload(raw, self._user))
        try:
            reply = _decode.decode_reply(payload, self._encoding)
        except MalformedReply as e:
            raise InterfaceError(str(e)) from None
        if isinstance(reply, _decode.ErrorReply):
            text = reply.text if isinstance(reply.text, str) else reply.text.decode("utf-8", "replace")
            # The server's text, then after the first line feed the engine's reason, if any.
            text, lf, reason = text.partition("\n")
            if not lf:
                raise _error_class(text)(text, text=text)
            raise _error_class(text, reason)(f"{text}: {reason}", text=text, reason=reason)
        return reply, payload

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---- Cursor ----


class Cursor:
    def __init__(self, connection):
        self.connection = connection
        self.arraysize = 1
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self.messages = []
        self._rows = []
        self._pos = 0
        self._closed = False
        self.raw_reply = None  # the exact bytes of the last reply

    def _check(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._check()

    def close(self):
        self._closed = True
        self._rows = []

    def execute(self, operation, parameters=None):
        """Runs one request (a read, edit, script or stored read) with its parameters. A table
        reply gives the rows to fetch and rowcount, a message (for example "All Ok") is kept in
        .messages and sets rowcount to the rows changed when the server tells them, else -1."""
        self._check()
        if not isinstance(operation, str):
            raise ProgrammingError("the operation must be a str")
        try:
            text = _params.substitute(operation, parameters)
        except _params.ParamError as e:
            raise (DataError if e.kind == "data" else ProgrammingError)(str(e)) from None
        self.description = None
        self.rowcount = -1
        self._rows = []
        self._pos = 0
        self.messages = []
        reply, self.raw_reply = self.connection._request(text)
        if isinstance(reply, _decode.Table):
            enc = self.connection._encoding
            self.description = tuple(
                (c.name.decode(enc, "surrogateescape") if enc else c.name, _type_code(c.code),
                 None, c.size or None, None, None, None) for c in reply.columns)
            self._rows = reply.rows
            self.rowcount = len(reply.rows)
        else:
            text, count = _split_message(reply.text)
            self.messages.append((Warning, text))
            if count is not None:
                self.rowcount = count
        return self

    def executemany(self, operation, seq_of_parameters):
        """Runs the operation once for each set of parameters, in turn; stops at the first
        error. rowcount is -1 afterwards."""
        self._check()
        for parameters in seq_of_parameters:
            self.execute(operation, parameters)
        self.rowcount = -1
        self.description = None
        self._rows = []
        return self

    def _need_rows(self):
        self._check()
        if self.description is None:
            raise ProgrammingError("the last request gave no rows")

    def fetchone(self):
        self._need_rows()
        if self._pos >= len(self._rows):
            return None
        row = self._rows[self._pos]
        self._pos += 1
        return row

    def fetchmany(self, size=None):
        self._need_rows()
        n = self.arraysize if size is None else size
        rows = self._rows[self._pos:self._pos + max(0, n)]
        self._pos += len(rows)
        return list(rows)

    def fetchall(self):
        self._need_rows()
        rows = self._rows[self._pos:]
        self._pos = len(self._rows)
        return list(rows)

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _type_code(code):
    return chr(code) if code else ""
