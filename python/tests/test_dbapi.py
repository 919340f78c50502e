"""The DB-API surface of the driver against the real server: module globals, connections,
cursors, fetching, description and types, rowcount, transactions, errors and timeouts."""

import datetime
import decimal
import socket
import time

import pytest

import kivclient
from conftest import read_frame


@pytest.fixture
def conn(server):
    with kivclient.connect("127.0.0.1", server.port, user="tester", timeout=10) as c:
        yield c


def test_module_globals():
    assert kivclient.apilevel == "2.0"
    assert kivclient.threadsafety == 1
    assert kivclient.paramstyle == "qmark"
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                 "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(kivclient, name), Exception)
    assert issubclass(kivclient.ProgrammingError, kivclient.DatabaseError)
    assert issubclass(kivclient.DatabaseError, kivclient.Error)
    assert issubclass(kivclient.InterfaceError, kivclient.Error)


def test_read_description_types_and_fetching(conn):
    cur = conn.cursor()
    assert cur.arraysize == 1
    cur.execute("select id, name, price, stock, active, note from item order by id")
    names = [d[0] for d in cur.description]
    assert names == ["id", "name", "price", "stock", "active", "note"]
    codes = [d[1] for d in cur.description]
    assert codes == ["i", "s", "c", "i", "b", "m"]
    assert cur.description[1][3] == 40  # the declared size of TEXT(40)
    assert cur.description[0][1] == kivclient.NUMBER
    assert cur.description[1][1] == kivclient.STRING
    assert cur.description[5][1] == kivclient.STRING
    assert cur.description[2][1] == kivclient.NUMBER
    assert cur.description[1][1] != kivclient.NUMBER
    assert cur.rowcount == 4

    first = cur.fetchone()
    assert first == (1, "Green tea", decimal.Decimal("3.5"), 120, True, "Loose leaf, 100 g")
    assert isinstance(first[2], decimal.Decimal) and isinstance(first[4], bool)
    assert cur.fetchmany() == [(2, "Coffee beans", decimal.Decimal("8.9"), 40, True, None)]
    cur.arraysize = 5
    rest = cur.fetchmany()
    assert [r[0] for r in rest] == [3, 4] and rest[1][4] is False
    assert cur.fetchone() is None and cur.fetchall() == [] and cur.fetchmany(3) == []

    cur.execute("select id from item order by id")
    assert cur.fetchmany(2) == [(1,), (2,)]
    assert cur.fetchall() == [(3,), (4,)]
    assert [r for r in cur.execute("select id from item where id < 3 order by id")] == [(1,), (2,)]


def test_dates_nulls_stored_reads_and_information(conn):
    cur = conn.cursor()
    cur.execute("select name, city, since from customer order by id")
    assert cur.description[2][1] == kivclient.DATETIME
    rows = cur.fetchall()
    assert rows[0] == ("Ann Baker", "Leeds", datetime.date(2024, 3, 15))
    assert rows[2][1] is None
    cur.execute("stored item_list")
    assert cur.rowcount == 3
    cur.execute("with a as (select 1 as x) select * from a")
    assert cur.fetchall() == [(1,)]
    assert conn.info() == (ord("2"), "test shop")


def test_edits_scripts_executemany_and_rowcount(conn):
    cur = conn.cursor()
    cur.execute("script create table note_t (id integer primary key, body text(50), at datetime)")
    assert cur.rowcount == -1 and cur.description is None
    assert cur.messages == [(kivclient.Warning, "All Ok")]
    with pytest.raises(kivclient.ProgrammingError):
        cur.fetchone()  # an edit gives no rows
    rows = [(i, f"note {i}", datetime.datetime(2025, 1, i, 8, 30)) for i in range(1, 6)]
    cur.executemany("insert into note_t (id, body, at) values (?, ?, ?)", rows)
    assert cur.rowcount == -1
    cur.execute("select id, body, at from note_t order by id")
    assert cur.fetchall() == [(i, b, d.date()) for i, b, d in rows]
    cur.execute("update note_t set body = ? where id = ?", ("changed", 3))
    cur.execute("select body from note_t where id = 3")
    assert cur.fetchone() == ("changed",)


def test_transactions_and_closing(server):
    conn = kivclient.connect("127.0.0.1", server.port, timeout=10)
    conn.commit()  # a no-op: each request is its own transaction
    with pytest.raises(kivclient.NotSupportedError):
        conn.rollback()
    with conn.cursor() as cur:
        cur.execute("select 1 as x")
    with pytest.raises(kivclient.InterfaceError):
        cur.execute("select 1 as x")
    cur2 = conn.cursor()
    conn.close()
    assert conn.closed
    conn.close()  # twice is fine
    for call in (lambda: cur2.execute("select 1 as x"), conn.cursor, conn.commit):
        with pytest.raises(kivclient.InterfaceError):
            call()


def test_error_replies_map_to_exceptions(conn):
    cur = conn.cursor()
    # The server's text, and the engine's reason where the engine gave one.
    cases = [
        ("selec 1", kivclient.ProgrammingError, "The request must begin with", None),
        ("select * from no_such_table", kivclient.DatabaseError,
         "The read request failed in the database engine", "no such table: no_such_table"),
        ("insert into item (id, name, price) values (1, 'dup', 1)", kivclient.IntegrityError,
         "The edit or script request failed in the database engine",
         "UNIQUE constraint failed: item.id"),
        ("select load_extension('x')", kivclient.ProgrammingError, "The statement was refused",
         "The function load_extension is not allowed"),
    ]
    for sql, cls, text, reason in cases:
        with pytest.raises(cls) as info:
            cur.execute(sql)
        assert type(info.value) is cls, sql
        assert info.value.text.startswith(text) and "\n" not in info.value.text, sql
        assert info.value.reason == reason, sql
        if reason:
            assert str(info.value) == f"{info.value.text}: {reason}"
    # The connection goes on after error replies.
    assert cur.execute("select 2 as x").fetchone() == (2,)


def test_error_texts_not_in_the_catalogue():
    cls = kivclient._error_class
    assert cls("UNIQUE constraint failed: item.id") is kivclient.IntegrityError
    assert cls("The database file does not exist") is kivclient.OperationalError
    assert cls("something else") is kivclient.DatabaseError


def test_user_field_is_sent_and_checked(server):
    with kivclient.connect("127.0.0.1", server.port, user="ann", timeout=10) as c:
        c.cursor().execute("select 1 as x")
    deadline = time.monotonic() + 5
    while "User=ann" not in server.log("kiv5user.log") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "User=ann" in server.log("kiv5user.log")
    with pytest.raises(kivclient.ProgrammingError):
        kivclient.connect("127.0.0.1", server.port, user="elevenbytes")
    # Without a user field the server misreads this text (it runs the second statement alone).
    with kivclient.connect("127.0.0.1", server.port, user=False, timeout=10) as c:
        assert c.cursor().execute("select 1;\nselect 2 as y").fetchall() == [(2,)]
    with kivclient.connect("127.0.0.1", server.port, timeout=10) as c:
        with pytest.raises(kivclient.DatabaseError):
            c.cursor().execute("select 1;\nselect 2 as y")  # one statement only


def test_transport_error_frames(server, make_server):
    conn = kivclient.connect("127.0.0.1", server.port, timeout=10)
    with pytest.raises(kivclient.InterfaceError) as info:
        conn._roundtrip(0x5A, b"x")  # a request type the transport does not know
    assert info.value.code == 3
    assert conn.cursor().execute("select 1 as x").fetchone() == (1,)
    conn.close()

    small = make_server("MaxConnections=1\n")
    first = kivclient.connect("127.0.0.1", small.port, timeout=10)
    second = kivclient.connect("127.0.0.1", small.port, timeout=10)
    with pytest.raises(kivclient.OperationalError) as info:
        second.cursor().execute("select 1 as x")
    assert info.value.code == 6 and "Too many connections" in info.value.text
    assert first.cursor().execute("select 1 as x").fetchone() == (1,)
    first.close()
    second.close()


def test_unreachable_server_silent_server_and_server_gone(peer):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))  # a port of ours that nobody listens on
    port = probe.getsockname()[1]
    with pytest.raises(kivclient.OperationalError, match="cannot connect"):
        kivclient.connect("127.0.0.1", port, timeout=2)
    probe.close()

    silent = peer(lambda c: read_frame(c))  # reads the request, never answers
    conn = kivclient.connect("127.0.0.1", silent.port, timeout=0.3)
    start = time.monotonic()
    with pytest.raises(kivclient.OperationalError, match="timed out"):
        conn.cursor().execute("select 1 as x")
    assert time.monotonic() - start < 5
    with pytest.raises(kivclient.OperationalError):  # the connection is not reused after it
        conn.cursor()

    def hang_up(c):
        read_frame(c)
        c.close()

    gone = peer(hang_up)
    conn = kivclient.connect("127.0.0.1", gone.port, timeout=5)
    with pytest.raises(kivclient.OperationalError, match="closed the connection"):
        conn.cursor().execute("select 1 as x")

    def garbage(c):
        read_frame(c)
        c.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")

    bad = peer(garbage)
    conn = kivclient.connect("127.0.0.1", bad.port, timeout=5)
    with pytest.raises(kivclient.OperationalError, match="does not speak this protocol"):
        conn.cursor().execute("select 1 as x")


def test_rows_changed_in_the_message():
    split = kivclient._split_message
    assert split("All Ok\nRows changed: 3") == ("All Ok", 3)
    assert split(b"All Ok\nRows changed: 0") == (b"All Ok", 0)
    for text in ("All Ok", "All Ok\nRows changed: ", "All Ok\nRows changed: 3x", "All Ok\nother"):
        assert split(text) == (text, None)
