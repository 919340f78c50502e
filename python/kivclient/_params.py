"""Parameters in the qmark style, written into the statement as Access-dialect literals.

The statement is split into the dialect's tokens far enough to know where a "?" is a parameter:
not inside a string literal ('...' or "...", a doubled quote standing for itself), a bracketed
name ([...] or `...`), a date literal (#...#), or a comment (-- to the end of the line, /* */).
Each parameter becomes one literal that the dialect reads as exactly that value and nothing
more, so no value can end its literal early or add to the statement:

  None                  Null
  bool                  True / False
  int                   the digits; a negative number in parentheses, (-5), so that "x-?"
                        cannot become the comment "x--5"
  float                 its shortest exact form (repr), negative in parentheses; NaN and the
                        infinities are refused (DataError)
  decimal.Decimal       its exact digits, never an exponent; not finite: refused
  str                   '...' with every ' doubled; a zero byte, CR and LF, which cannot travel
                        inside a request text unchanged, as Chr(0), Chr(13), Chr(10) joined on
                        with &: ('a' & Chr(10) & 'b')
  datetime.datetime     #YYYY-MM-DD HH:MM:SS# (fractions of a second dropped: the database keeps
                        whole seconds); with a time zone: refused
  datetime.date         #YYYY-MM-DD#
  datetime.time         #HH:MM:SS#

Any other type is refused with ProgrammingError, as is a wrong number of parameters.
"""

import collections.abc
import datetime
import decimal
import math
import re


class ParamError(Exception):
    """kind "programming" (wrong count, unsupported type) or "data" (a value that has no
    literal)."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def _skip_quoted(sql, i, close):
    """Index after the literal that starts at sql[i] and ends with `close`; a doubled closing
    character inside stands for itself. An unclosed literal runs to the end."""
    n = len(sql)
    i += 1
    while i < n:
        if sql[i] == close:
            if close in "'\"" and i + 1 < n and sql[i + 1] == close:
                i += 2
                continue
            return i + 1
        i += 1
    return n


def placeholders(sql):
    """The positions of the parameter marks in `sql`."""
    out = []
    i = 0
    n = len(sql)
    while i < n:
        ch = sql[i]
        if ch == "?":
            out.append(i)
            i += 1
        elif ch == "'" or ch == '"':
            i = _skip_quoted(sql, i, ch)
        elif ch == "[":
            i = _skip_quoted(sql, i, "]")
        elif ch == "`":
            i = _skip_quoted(sql, i, "`")
        elif ch == "#":
            i = _skip_quoted(sql, i, "#")
        elif ch == "-" and sql.startswith("--", i):
            end = sql.find("\n", i)
            i = n if end < 0 else end + 1
        elif ch == "/" and sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            i = n if end < 0 else end + 2
        else:
            i += 1
    return out


def _number(text):
    return "(" + text + ")" if text.startswith("-") else text


# Characters that never go into the request text as they are: a zero byte would end the text,
# and the server splits edit blocks and scripts into lines at CR and LF (and joins them again with
# CR LF), which would change the value and could make a value's line begin a statement of its own.
_BY_CODE = {"\0": "Chr(0)", "\n": "Chr(10)", "\r": "Chr(13)"}
_SPECIAL = re.compile("([\0\n\r])")


def _string(value):
    if not _SPECIAL.search(value):
        return "'" + value.replace("'", "''") + "'"
    parts = []
    for piece in _SPECIAL.split(value):
        if piece in _BY_CODE:
            parts.append(_BY_CODE[piece])
        elif piece:
            parts.append("'" + piece.replace("'", "''") + "'")
    return "(" + " & ".join(parts) + ")"


def literal(value):
    """The dialect literal of one parameter value; raises ParamError."""
    if value is None:
        return "Null"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        return _number(str(value))
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ParamError("data", f"the number {value!r} has no literal in the dialect")
        return _number(repr(value))
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise ParamError("data", f"the number {value} has no literal in the dialect")
        return _number(format(value, "f"))
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, datetime.datetime):
        if value.utcoffset() is not None:
            raise ParamError("programming", "a date and time with a time zone is not supported")
        return value.strftime("#%Y-%m-%d %H:%M:%S#") if value.year >= 1000 else (
            "#%04d-%02d-%02d %02d:%02d:%02d#" %
            (value.year, value.month, value.day, value.hour, value.minute, value.second))
    if isinstance(value, datetime.date):
        return "#%04d-%02d-%02d#" % (value.year, value.month, value.day)
    if isinstance(value, datetime.time):
        if value.utcoffset() is not None:
            raise ParamError("programming", "a time with a time zone is not supported")
        return "#%02d:%02d:%02d#" % (value.hour, value.minute, value.second)
    raise ParamError("programming", f"a parameter of type {type(value).__name__} is not supported")


def _word(ch):
    return ch.isalnum() or ch in "_$"


def substitute(sql, params):
    """`sql` with every "?" replaced by the literal of the next parameter; raises ParamError
    when their numbers differ."""
    if params is None:
        params = ()
    if (isinstance(params, (str, bytes, bytearray, collections.abc.Mapping)) or
            not isinstance(params, collections.abc.Sequence)):
        raise ParamError("programming", "parameters must be a sequence (a tuple or a list)")
    marks = placeholders(sql)
    if len(marks) != len(params):
        raise ParamError(
            "programming",
            f"the statement has {len(marks)} parameter marks, {len(params)} parameters given")
    if not marks:
        return sql
    out = []
    last = 0
    for mark, value in zip(marks, params):
        out.append(sql[last:mark])
        text = literal(value)
        # Keep a literal apart from a neighbouring word ("id=?and" must not read "5and").
        if mark > 0 and _word(sql[mark - 1]):
            text = " " + text
        if mark + 1 < len(sql) and _word(sql[mark + 1]):
            text = text + " "
        out.append(text)
        last = mark + 1
    out.append(sql[last:])
    return "".join(out)
