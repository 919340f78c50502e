"""libkivclient's decoder and payload builder through ctypes, to check the Python driver's own
against them. Test support only: the driver itself never loads the C library."""

import ctypes
import datetime
import os

from conftest import BIN_DIR

KIV_REPLY_TABLE, KIV_REPLY_MESSAGE, KIV_REPLY_ERROR, KIV_REPLY_INFO = 1, 2, 3, 4
KIV_REPLY_MALFORMED = 6


def load():
    """The library, or None when this build cannot be loaded into this Python (a sanitizer
    build's run-time must come first in a process)."""
    if os.environ.get("KIV_SANITIZED"):
        return None
    path = os.path.join(BIN_DIR, "libkivclient.so.1")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    P, S, U8, U32, I32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_int32
    lib.kiv_decode.argtypes = [U8, U32, ctypes.c_char_p, S, ctypes.POINTER(P)]
    lib.kiv_result_destroy.argtypes = [P]
    lib.kiv_result_kind.argtypes = [P]
    lib.kiv_result_text.argtypes = [P, ctypes.POINTER(S)]
    lib.kiv_result_text.restype = ctypes.POINTER(ctypes.c_char)
    lib.kiv_result_error_offset.argtypes = [P]
    lib.kiv_result_error_offset.restype = S
    lib.kiv_result_engine.argtypes = [P]
    lib.kiv_result_engine.restype = U8
    lib.kiv_result_column_count.argtypes = [P]
    lib.kiv_result_column_count.restype = S
    lib.kiv_result_row_count.argtypes = [P]
    lib.kiv_result_row_count.restype = S
    lib.kiv_result_column_name.argtypes = [P, S, ctypes.POINTER(S)]
    lib.kiv_result_column_name.restype = ctypes.POINTER(ctypes.c_char)
    lib.kiv_result_column_type.argtypes = [P, S]
    lib.kiv_result_column_type.restype = U8
    lib.kiv_result_column_size.argtypes = [P, S]
    lib.kiv_result_column_size.restype = I32
    lib.kiv_value_type.argtypes = [P, S, S]
    lib.kiv_value_int.argtypes = [P, S, S]
    lib.kiv_value_int.restype = I32
    lib.kiv_value_double.argtypes = [P, S, S]
    lib.kiv_value_double.restype = ctypes.c_double
    lib.kiv_value_date.argtypes = [P, S, S, ctypes.POINTER(I32), ctypes.POINTER(I32),
                                   ctypes.POINTER(I32)]
    lib.kiv_value_text.argtypes = [P, S, S, ctypes.POINTER(S)]
    lib.kiv_value_text.restype = ctypes.POINTER(ctypes.c_char)
    lib.kiv_build_payload.argtypes = [ctypes.c_char_p, S, ctypes.c_int, ctypes.c_char_p, S,
                                      ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                                      ctypes.POINTER(S), ctypes.POINTER(ctypes.POINTER(ctypes.c_char))]
    lib.kiv_free.argtypes = [P]
    lib.kiv_login_name.restype = ctypes.c_char_p
    return lib


def _bytes(ptr, n):
    return ctypes.string_at(ptr, n) if n else b""


def decode(lib, frame_type, data):
    """The C library's decoding of a reply, in the shape the tests compare: ("table", columns,
    rows), ("message", text), ("error", text), ("info", engine, text) or ("malformed", text);
    texts as bytes, currency as ("c", double), dates as (year, month, day)."""
    out = ctypes.c_void_p()
    assert lib.kiv_decode(frame_type, 0, data, len(data), ctypes.byref(out)) == 0
    r = out.value
    try:
        n = ctypes.c_size_t()
        kind = lib.kiv_result_kind(r)
        text = _bytes(lib.kiv_result_text(r, ctypes.byref(n)), n.value)
        if kind == KIV_REPLY_MESSAGE:
            return ("message", text)
        if kind == KIV_REPLY_ERROR:
            return ("error", text)
        if kind == KIV_REPLY_INFO:
            return ("info", lib.kiv_result_engine(r), text)
        if kind == KIV_REPLY_MALFORMED:
            return ("malformed", text.decode())
        columns = []
        for c in range(lib.kiv_result_column_count(r)):
            name = _bytes(lib.kiv_result_column_name(r, c, ctypes.byref(n)), n.value)
            columns.append((name, lib.kiv_result_column_type(r, c), lib.kiv_result_column_size(r, c)))
        rows = []
        for row in range(lib.kiv_result_row_count(r)):
            values = []
            for c in range(len(columns)):
                t = lib.kiv_value_type(r, row, c)
                if t == 0:
                    values.append(None)
                elif t == 1:
                    values.append(lib.kiv_value_int(r, row, c) == 1)
                elif t == 2:
                    values.append(lib.kiv_value_int(r, row, c))
                elif t == 3:
                    values.append(lib.kiv_value_double(r, row, c))
                elif t == 4:
                    values.append(("c", lib.kiv_value_double(r, row, c)))
                elif t == 5:
                    y, m, d = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
                    lib.kiv_value_date(r, row, c, ctypes.byref(y), ctypes.byref(m), ctypes.byref(d))
                    values.append((y.value, m.value, d.value))
                else:
                    values.append(_bytes(lib.kiv_value_text(r, row, c, ctypes.byref(n)), n.value))
            rows.append(tuple(values))
        return ("table", columns, rows)
    finally:
        lib.kiv_result_destroy(r)


def build_payload(lib, text, mode, name):
    out = ctypes.POINTER(ctypes.c_uint8)()
    n = ctypes.c_size_t()
    err = ctypes.POINTER(ctypes.c_char)()
    status = lib.kiv_build_payload(text, len(text), mode, name, len(name or b""), ctypes.byref(out),
                                   ctypes.byref(n), ctypes.byref(err))
    if status != 0:
        lib.kiv_free(ctypes.cast(err, ctypes.c_void_p))
        return None
    try:
        return ctypes.string_at(out, n.value)
    finally:
        lib.kiv_free(ctypes.cast(out, ctypes.c_void_p))


def python_shape(reply):
    """The Python decoder's result (decoded with encoding=None) in the shape of decode()."""
    from kivclient import _decode
    if isinstance(reply, _decode.Message):
        return ("message", reply.text)
    if isinstance(reply, _decode.ErrorReply):
        return ("error", reply.text)
    columns = [(c.name, c.code, c.size) for c in reply.columns]
    rows = []
    for row in reply.rows:
        values = []
        for c, v in zip(reply.columns, row):
            if c.code == 0x63 and v is not None:
                values.append(("c", float(v)))
            elif isinstance(v, datetime.date):
                values.append((v.year, v.month, v.day))
            else:
                values.append(v)
        rows.append(tuple(values))
    return ("table", columns, rows)
