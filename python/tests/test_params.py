"""Parameters: where the marks are found, the literals written, and that no value can change
the statement it is put into (each hostile value comes back byte for byte, and nothing else
runs)."""

import datetime
import decimal

import pytest

import kivclient
from kivclient import _params


@pytest.mark.parametrize("sql, marks", [
    ("select ?", [7]),
    ("select ?, ?", [7, 10]),
    ("select '?', \"?\", [a?b], `?`, #?#, ?", [34]),
    ("select 'it''s ?', ?", [18]),
    ("select \"say \"\"?\"\"\", ?", [20]),
    ("select ? -- a comment ?\n, ?", [7, 26]),
    ("select /* ? */ ?", [15]),
    ("select 'unclosed ?", []),
    ("select x-?", [9]),
])
def test_marks_are_found_outside_literals_names_and_comments(sql, marks):
    assert _params.placeholders(sql) == marks


@pytest.mark.parametrize("value, text", [
    (None, "Null"),
    (True, "True"),
    (False, "False"),
    (42, "42"),
    (-42, "(-42)"),
    (2**70, str(2**70)),
    (1.5, "1.5"),
    (-2.5e-300, "(-2.5e-300)"),
    (decimal.Decimal("1E+3"), "1000"),
    (decimal.Decimal("-0.000001"), "(-0.000001)"),
    ("it's", "'it''s'"),
    ("a\0b", "('a' & Chr(0) & 'b')"),
    ("\0", "(Chr(0))"),
    ("a\r\nb\n", "('a' & Chr(13) & Chr(10) & 'b' & Chr(10))"),
    (datetime.date(2024, 1, 5), "#2024-01-05#"),
    (datetime.datetime(2024, 1, 5, 7, 8, 9, 999), "#2024-01-05 07:08:09#"),
    (datetime.time(13, 30), "#13:30:00#"),
])
def test_literals(value, text):
    assert _params.literal(value) == text


def test_refused_values_and_counts(server):
    with kivclient.connect("127.0.0.1", server.port, timeout=10) as conn:
        cur = conn.cursor()
        for value in (float("nan"), float("inf"), -float("inf"), decimal.Decimal("NaN"),
                      decimal.Decimal("-Infinity")):
            with pytest.raises(kivclient.DataError):
                cur.execute("select ?", (value,))
        tz = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
        for value in (b"bytes", [1], object(), tz):
            with pytest.raises(kivclient.ProgrammingError):
                cur.execute("select ?", (value,))
        for sql, params in (("select ?", ()), ("select ?", (1, 2)), ("select 1 as x", (1,)),
                            ("select '?'", (1,)), ("select ?", "x"), ("select ?", {"a": 1}),
                            ("select ?", {1})):
            with pytest.raises(kivclient.ProgrammingError):
                cur.execute(sql, params)
        assert cur.execute("select 1 as x", ()).fetchone() == (1,)


HOSTILE = [
    "it's",
    "''",
    "'; delete from canary; --",
    "\"; delete from canary; --",
    "x' or '1'='1",
    "-- not a comment",
    "/* not a comment */",
    "; update canary set n = 0",
    "#1/1/2000#",
    "# ? #",
    "[name]",
    "?",
    "back\\slash\\'",
    "a\0b",
    "\0",
    "\0\0' ; delete from canary --\0",
    "tab\tnew\nline\r\n",
    "x')\ndelete from canary\nGO\nupdate canary set n = 0 --",
    "\nGO\n",
    "Ünïcödé ☃ 漢字 🙂",
    "\u2019 \u02bc \uff07",  # quote-like characters that are not the quote
    "x" * 200000,
    ("' & '" * 5000),
]


def test_hostile_strings_come_back_byte_for_byte(server):
    with kivclient.connect("127.0.0.1", server.port, timeout=20) as conn:
        cur = conn.cursor()
        cur.execute("script create table canary (n integer)")
        cur.execute("insert into canary (n) values (1)")
        for value in HOSTILE:
            cur.execute("select ? as v", (value,))
            assert cur.fetchall() == [(value,)], value[:40]
            cur.execute("select ? as a, 'fixed' as b, ? as c", (value, value))
            assert cur.fetchall() == [(value, "fixed", value)], value[:40]
        # Stored and read back through a table, too.
        cur.execute("script create table hostile (id integer primary key, v memo)")
        cur.executemany("insert into hostile (id, v) values (?, ?)", list(enumerate(HOSTILE)))
        cur.execute("select v from hostile order by id")
        assert [r[0] for r in cur.fetchall()] == HOSTILE
        # A script splits at GO lines: a value cannot bring one in.
        for i, value in enumerate(HOSTILE[:-2]):
            cur.execute("script update hostile set v = ? where id = ?", (value + "!", i))
        cur.execute("select v from hostile order by id")
        assert [r[0] for r in cur.fetchall()][:-2] == [v + "!" for v in HOSTILE[:-2]]
        cur.execute("select n from canary")
        assert cur.fetchall() == [(1,)]


def test_numbers_dates_and_booleans_round_trip(server):
    with kivclient.connect("127.0.0.1", server.port, timeout=10) as conn:
        cur = conn.cursor()
        for value in (0, -1, 2**31 - 1, -2**31 + 1, 0.1, -1e300, 5e-324, True, False):
            got = cur.execute("select ? as v", (value,)).fetchone()[0]
            assert got == value and type(got) is type(value), value
        # Beyond 32 bits the engine sends a floating number.
        assert cur.execute("select ? as v", (2**40,)).fetchone()[0] == float(2**40)
        assert cur.execute("select 10-? as v", (-5,)).fetchone() == (15,)
        assert cur.execute("select CCur(?) as v", (decimal.Decimal("12.3456"),)).fetchone() == (
            decimal.Decimal("12.3456"),)
        for value in (datetime.date(2024, 2, 29), datetime.date(100, 1, 1),
                      datetime.date(9999, 12, 31)):
            assert cur.execute("select ? as v", (value,)).fetchone() == (value,)
        assert cur.execute("select ? as v", (None,)).fetchone() == (None,)
        cur.execute("select id from item where active <> ? and price < ? order by id",
                    (False, decimal.Decimal("9")))
        assert cur.fetchall() == [(1,), (2,)]
