"""The driver's reply decoder and user field against libkivclient's (the C++ decoder), on replies
the real server built for random tables (a fixed seed, a bounded number of cases), and on those
replies truncated and corrupted: both decoders must agree on every value, and on every refusal
word for word; nothing else may happen (no other exception, no hang)."""

import datetime
import decimal
import random

import pytest

import clib
import kivclient
from kivclient import _decode, _wire

SEED = 20261218
TABLES = 25

_TYPES = ["INTEGER", "SMALLINT", "TEXT({n})", "MEMO", "CURRENCY", "DATETIME", "BIT", "DOUBLE"]
_ALPHABET = "abcXYZ 019'\"-;#?[]\\.\t\u00e9\u20ac\u6f22\U0001f642"


@pytest.fixture(scope="module")
def lib():
    loaded = clib.load()
    if loaded is None:
        pytest.skip("libkivclient cannot be loaded into this Python (a sanitizer build)")
    return loaded


def _value(rng, kind, size):
    if rng.random() < 0.15:
        return None
    if kind in ("INTEGER", "SMALLINT"):
        return rng.randint(-30000, 30000) if kind == "SMALLINT" else rng.randint(-2**31 + 1, 2**31 - 1)
    if kind == "CURRENCY":
        return decimal.Decimal(rng.randint(-10**8, 10**8)).scaleb(-2)
    if kind == "DATETIME":
        return datetime.date(rng.randint(100, 9999), rng.randint(1, 12), rng.randint(1, 28))
    if kind == "BIT":
        return rng.random() < 0.5
    if kind == "DOUBLE":
        return rng.choice([rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10 ** rng.randint(-300, 300), 0.0])
    n = rng.randint(1, size if kind.startswith("TEXT") else 400)
    return "".join(rng.choice(_ALPHABET) for _ in range(n))


def _random_tables(cur, rng):
    """Creates TABLES random tables and yields each one's raw "select *" reply."""
    for t in range(TABLES):
        columns = []
        for c in range(rng.randint(1, 7)):
            kind = rng.choice(_TYPES)
            size = rng.choice([1, 9, 10, 35, 36, 100, 255])
            name = rng.choice([f"c{c}", f"[col {c}.x]", f"[{c} \u00e9t\u00e9]"])
            columns.append((name, kind.format(n=size), kind.split("(")[0], size))
        name = f"rt{t}"
        cur.execute(f"script create table {name} ("
                    + ", ".join(f"{n} {decl}" for n, decl, _, _ in columns) + ")")
        rows = [tuple(_value(rng, kind, size) for _, _, kind, size in columns)
                for _ in range(rng.randint(0, 12))]
        if rows:
            cur.executemany(f"insert into {name} values ({', '.join('?' * len(columns))})", rows)
        cur.execute(f"select * from {name}")
        assert cur.rowcount == len(rows)
        yield cur.raw_reply


def _key(shape):
    """Compares floats by their repr, so that NaN equals NaN."""
    def norm(v):
        if isinstance(v, float):
            return ("float", repr(v))
        if isinstance(v, tuple):
            return tuple(norm(x) for x in v)
        if isinstance(v, list):
            return [norm(x) for x in v]
        return v
    return norm(shape)


def _agree(lib, data, frame_type=_wire.TYPE_QUERY):
    c = clib.decode(lib, frame_type, data)
    try:
        if frame_type == _wire.TYPE_INFO:
            engine, text = _decode.decode_info(data, None)
            py = ("info", engine, text)
        else:
            py = clib.python_shape(_decode.decode_reply(data, None))
    except _decode.MalformedReply as e:
        if c[0] != "malformed" and "is no date of the years" in e.what:
            # A day number outside Python's years 1 to 9999 (which the server never sends).
            assert any(isinstance(v, tuple) and len(v) == 3 and not 1 <= v[0] <= 9999
                       for row in c[2] for v in row), (data, e)
            return c
        assert c == ("malformed", str(e)), data
        return c
    assert _key(py) == _key(c), data
    return c


def _corruptions(rng, data):
    n = len(data)
    cuts = range(n) if n <= 300 else sorted(rng.sample(range(n), 300))
    for k in cuts:
        yield data[:k]
    for _ in range(60):
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(n)] = rng.choice([0, 1, 4, 8, 0x12, 0x14, 0x20, 0x2E, 0x73, 0xFF,
                                              rng.randrange(256)])
        yield bytes(b)
    yield data + b"\0"


def test_random_tables_decode_alike(server, lib):
    rng = random.Random(SEED)
    with kivclient.connect("127.0.0.1", server.port, timeout=20) as conn:
        cur = conn.cursor()
        replies = list(_random_tables(cur, rng))
    kinds = [_agree(lib, r)[0] for r in replies]
    assert kinds == ["table"] * TABLES
    for r in replies:
        for bad in _corruptions(rng, r):
            _agree(lib, bad)


def test_messages_errors_and_information_decode_alike(server, lib):
    rng = random.Random(SEED + 1)
    with kivclient.connect("127.0.0.1", server.port, timeout=10) as conn:
        cur = conn.cursor()
        cur.execute("update item set stock = stock where id = 1")
        replies = [cur.raw_reply]
        conn._link.send(_wire.TYPE_QUERY, _wire.query_payload(b"select * from no_such", None))
        replies.append(conn._link.receive()[2])
        conn._link.send(_wire.TYPE_INFO, b"\0")
        info = conn._link.receive()[2]
    assert [_agree(lib, r)[0] for r in replies] == ["message", "error"]
    assert _agree(lib, info, _wire.TYPE_INFO)[0] == "info"
    for r in replies:
        for bad in _corruptions(rng, r):
            _agree(lib, bad)
    for bad in _corruptions(rng, info):
        _agree(lib, bad, _wire.TYPE_INFO)


def test_user_field_payloads_built_alike(lib):
    rng = random.Random(SEED + 2)
    pieces = [b"select", b"SeLeCt", b"with", b"withx", b"explain", b"stored", b"script", b"upd",
              b"update", b"insert", b"delete", b" ", b"\n", b"\t", b"1", b";", b"x", b"(", b"_",
              b"\xc3\xa9", b"\0"]
    assert _wire.login_name() == lib.kiv_login_name()
    for _ in range(3000):
        text = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 8)))
        name = rng.choice([b"a", b"ann", b"0123456789", b"select", b"with x"])
        assert _wire.query_payload(text, name) == clib.build_payload(lib, text, 1, name), (text, name)
        assert _wire.query_payload(text, None) == clib.build_payload(lib, text, 2, None), text
