"""The reply decoder: the bytes of one server reply as Python values (docs/replies.md).

It follows the library's own decoder (libkivclient) check for check and text for text: every
length, count and lead byte is checked against the bytes at hand, nothing is read outside them,
and a malformed reply raises MalformedReply with the offset and what is wrong, in the same words
("malformed reply at offset N: ...").

A table's values come out as: 'b' bool, 'i' int, 'f' float, 'c' decimal.Decimal (the double the
server sends, in its shortest exact-looking form), 'd' datetime.date, texts as str (decoded
with the connection's encoding; bytes when encoding is None), a missing value as None.
"""

import datetime
import decimal
import struct

TABLE_FRAME = 17
COLUMN_END = 0x12
HEADER_END = 0x14
_INT32 = struct.Struct("<i")
_DOUBLE = struct.Struct("<d")
_INT32_MAX = 2**31 - 1

# date.toordinal() counts 1 January 0001 as day 1, as the server does.


class MalformedReply(Exception):
    """A reply whose bytes do not fit the format: offset and description."""

    def __init__(self, offset, what):
        super().__init__(f"malformed reply at offset {offset}: {what}")
        self.offset = offset
        self.what = what


class Column:
    __slots__ = ("name", "code", "size")

    def __init__(self, name, code, size):
        self.name = name  # bytes as sent
        self.code = code  # the type code byte as an int ('s' -> 0x73); 0 for no code
        self.size = size

    def __eq__(self, other):
        return (self.name, self.code, self.size) == (other.name, other.code, other.size)

    def __repr__(self):
        return f"Column({self.name!r}, {chr(self.code)!r}, {self.size})"


class Table:
    __slots__ = ("columns", "rows")

    def __init__(self, columns, rows):
        self.columns = columns
        self.rows = rows


class Message:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


class ErrorReply:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def _hex(byte):
    return "0x%02X" % byte


def _code_text(code):
    if 0x21 <= code <= 0x7E:
        return "'" + chr(code) + "'"
    return _hex(code)


def date_from_day_number(day_number):
    """The calendar date of a day number; ValueError outside Python's years 1 to 9999."""
    return datetime.date.fromordinal(day_number)


def day_number_from_date(date):
    return date.toordinal()


def _parse_type_text(text, offset, column):
    where = f"column {column}: "
    if not text:
        raise MalformedReply(offset, where + "empty type text")
    code = text[0]
    if code == 0x73:  # 's'
        if len(text) == 1:
            raise MalformedReply(offset, where + 'type text "s" without a size')
        i = 1
        negative = text[i] == 0x2D
        if negative:
            i += 1
        if i == len(text):
            raise MalformedReply(offset, where + 'type text "s-" without digits')
        size = 0
        while i < len(text):
            c = text[i]
            if c < 0x30 or c > 0x39:
                raise MalformedReply(offset + i, where + "non-digit " + _code_text(c) + " in the size")
            size = size * 10 + (c - 0x30)
            if size > _INT32_MAX + 1:
                raise MalformedReply(offset, where + "size beyond 32 bits")
            i += 1
        if negative:
            size = -size
        if size > _INT32_MAX:
            raise MalformedReply(offset, where + "size beyond 32 bits")
        return code, size
    if len(text) != 1:
        raise MalformedReply(offset, where + f"type text of {len(text)} bytes is not one code")
    if code in b"bifcdm\x00":
        return code, 0
    if 0x31 <= code <= 0x39:
        return code, code - 0x30
    if 0x41 <= code <= 0x5A:
        return code, code - 0x41 + 10
    raise MalformedReply(offset, where + "unknown type code " + _code_text(code))


def _parse_header(b, begin, end, columns):
    if columns * 4 > end - begin:
        raise MalformedReply(
            9, f"column count {columns} does not fit a header of {end - begin + 1} bytes")
    out = []
    pos = begin
    for c in range(columns):
        where = f"column {c}: "
        sep = b.find(COLUMN_END, pos, end)
        if sep < 0:
            raise MalformedReply(pos, where + "header entry not ended by 0x12")
        dot = b.find(0x2E, pos, sep)
        if dot < 0:
            raise MalformedReply(pos, where + "no '.' after the source table name")
        name_begin = dot + 1
        blank = sep
        while blank > name_begin and b[blank - 1] != 0x20:
            blank -= 1
        if blank == name_begin:
            raise MalformedReply(name_begin, where + "no blank between the name and the type text")
        name = bytes(b[name_begin:blank - 1])
        code, size = _parse_type_text(b[blank:sep], blank, c)
        out.append(Column(name, code, size))
        pos = sep + 1
    if pos != end:
        raise MalformedReply(pos, f"{end - pos} bytes after the last column's header entry")
    return out


def _looks_like_table(b):
    size = len(b)
    if size < TABLE_FRAME:
        return False
    rows, columns, header_length = struct.unpack_from("<iii", b, 5)
    if rows < 0 or columns < 0 or header_length < 1:
        return False
    if header_length > size - TABLE_FRAME:
        return False
    return b[TABLE_FRAME + header_length - 1] == HEADER_END


def _text(raw, encoding):
    if encoding is None:
        return bytes(raw)
    return bytes(raw).decode(encoding, "surrogateescape")


def _where(r, c):
    return f"row {r}, column {c}: "


def _need(size, pos, n, r, c):
    if size - pos < n:
        raise MalformedReply(pos, _where(r, c) + f"value needs {n} bytes, {size - pos} left")


def _expect_lead(lead, wanted, at, code, r, c):
    if lead != wanted:
        raise MalformedReply(
            at, _where(r, c) + f"lead byte {lead} for type {_code_text(code)}, expected 0 or {wanted}")


def _decode_table(b, encoding):
    size = len(b)
    rows, columns, header_length = struct.unpack_from("<iii", b, 5)
    header_end = TABLE_FRAME + header_length - 1
    cols = _parse_header(b, TABLE_FRAME, header_end, columns)
    pos = TABLE_FRAME + header_length
    row_bytes = size - pos
    if columns == 0 and rows > 0:
        raise MalformedReply(5, f"row count {rows} in a table without columns")
    if rows * columns > row_bytes:
        raise MalformedReply(
            5, f"row count {rows} needs at least {rows * columns} lead bytes, "
            f"{row_bytes} row bytes present")
    codes = [c.code for c in cols]
    out_rows = []
    bad_date = None
    unpack_i = _INT32.unpack_from
    unpack_d = _DOUBLE.unpack_from
    for r in range(rows):
        if size - pos < columns:
            raise MalformedReply(
                pos, f"row {r}: lead bytes truncated ({columns} needed, {size - pos} left)")
        leads = pos
        pos += columns
        row = []
        for c in range(columns):
            lead = b[leads + c]
            if lead == 0:
                row.append(None)
                continue
            code = codes[c]
            if code == 0x62:  # 'b'
                _expect_lead(lead, 1, leads + c, code, r, c)
                _need(size, pos, 1, r, c)
                v = b[pos]
                if v > 1:
                    raise MalformedReply(pos, _where(r, c) + f"yes/no byte {_hex(v)} is neither 0 nor 1")
                row.append(v == 1)
                pos += 1
            elif code == 0x69 or code == 0x64:  # 'i', 'd'
                _expect_lead(lead, 4, leads + c, code, r, c)
                _need(size, pos, 4, r, c)
                v = unpack_i(b, pos)[0]
                if code == 0x69:
                    row.append(v)
                else:
                    try:
                        row.append(date_from_day_number(v))
                    except (ValueError, OverflowError):
                        # A day the server never sends (Python's dates end at 1 and 9999); told
                        # once the reply's layout is known to be sound.
                        row.append(None)
                        if bad_date is None:
                            bad_date = MalformedReply(
                                pos, _where(r, c) + f"day number {v} is no date of the years 1 to 9999")
                pos += 4
            elif code == 0x66 or code == 0x63:  # 'f', 'c'
                _expect_lead(lead, 8, leads + c, code, r, c)
                _need(size, pos, 8, r, c)
                v = unpack_d(b, pos)[0]
                row.append(v if code == 0x66 else _currency(v))
                pos += 8
            elif code == 0x73 or code == 0x6D:  # 's', 'm'
                _expect_lead(lead, 4, leads + c, code, r, c)
                _need(size, pos, 4, r, c)
                n = unpack_i(b, pos)[0]
                if n < 0:
                    raise MalformedReply(pos, _where(r, c) + f"negative text length {n}")
                pos += 4
                _need(size, pos, n, r, c)
                row.append(_text(b[pos:pos + n], encoding))
                pos += n
            else:  # short texts, and a column without a code: the lead byte is the length
                _need(size, pos, lead, r, c)
                row.append(_text(b[pos:pos + lead], encoding))
                pos += lead
        out_rows.append(tuple(row))
    if pos != size:
        raise MalformedReply(pos, f"{size - pos} bytes after the last row")
    if bad_date is not None:
        raise bad_date
    return Table(cols, out_rows)


def _currency(amount):
    """A currency amount: the double as sent, as the Decimal of its shortest repr (so 8.9 is
    Decimal('8.9'), not the binary expansion); infinities and NaN as such."""
    return decimal.Decimal(repr(amount))


def decode_reply(b, encoding="utf-8"):
    """Decodes one whole database reply (bytes-like). Returns Message, ErrorReply or Table;
    raises MalformedReply."""
    b = memoryview(b).cast("B") if not isinstance(b, (bytes, bytearray)) else b
    size = len(b)
    if size < 4:
        raise MalformedReply(0, f"only {size} bytes, fewer than the 4-byte length field")
    length = _INT32.unpack_from(b, 0)[0]
    if length < 5:
        raise MalformedReply(0, f"length field {length} below the 5-byte minimum")
    if length > size:
        raise MalformedReply(
            size, f"truncated: the length field says {length} bytes, {size} present")
    if length < size:
        raise MalformedReply(length, f"{size - length} bytes after the end the length field gives")
    tag = b[4]
    if tag == 0x45:  # 'E'
        return ErrorReply(_text(b[5:], encoding))
    if tag != 0x53:
        raise MalformedReply(4, "unknown reply tag " + _code_text(tag))
    if not _looks_like_table(b):
        return Message(_text(b[5:], encoding))
    return _decode_table(b, encoding)


def decode_info(b, encoding="utf-8"):
    """Decodes an information reply: (engine byte, description). Raises MalformedReply."""
    size = len(b)
    if size < 5:
        raise MalformedReply(
            0, f"information reply of {size} bytes, shorter than the 5-byte minimum")
    if b[size - 1] != 0:
        raise MalformedReply(size - 1, "information reply does not end with a zero byte")
    if bytes(b[1:4]) != b"DB=":
        raise MalformedReply(1, 'information text does not begin with "DB="')
    zero = bytes(b[1:size - 1]).find(0)
    if zero >= 0:
        raise MalformedReply(zero + 1, "zero byte inside the information text")
    return b[0], _text(b[4:size - 1], encoding)
