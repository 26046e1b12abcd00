"""A host of libcorvantasql.so written the way host packages use it:
ctypes over the exported C functions, with the three families' calling
conventions.

    lib = Library("/path/to/libcorvantasql.so")
    host = GoHost(lib)                      # or JsHost(lib), RHost(lib)
    conn = host.create_connection({"host": "127.0.0.1", ...})
    rows = host.create_rows(conn, "SELECT ?", [[1]])
    activity, columns = host.metadata(rows)
    while (row := host.fetch_row(rows)) is not None: ...
    host.close_rows(rows); host.close_connection(conn)

Failures come back as HostError with the library's error text. Every text
and buffer the library hands out is returned to it as the family's
convention says (goFreePointer, jsgoFreePointer, or the R family's
copy-and-free functions).
"""

import ctypes
import json
import struct
from ctypes import (POINTER, byref, c_char_p, c_int, c_longlong,
                    c_ulonglong, c_void_p)

import tagged_stream

__all__ = ["Library", "GoHost", "JsHost", "RHost", "HostError",
           "EXPORTED_FUNCTIONS"]

U64, PU64 = c_ulonglong, POINTER(c_ulonglong)
PINT, PLL, PVOID, PPCHAR = POINTER(c_int), POINTER(c_longlong), \
    POINTER(c_void_p), POINTER(c_void_p)

# name: argument types, in the order of the exported function's parameters.
_SIGNATURES = {
    "goGetRandomBytes": [U64, c_int, PVOID, PVOID],
    "goCombineJSON": [c_char_p, c_char_p, PVOID, PVOID],
    "goParseParams": [c_char_p, PVOID, PU64],
    "goCreateConnection": [U64, c_char_p, c_char_p, PVOID, PU64],
    "goCloseConnection": [U64, U64, PVOID],
    "goPingConnection": [U64, U64, PINT],
    "goCancelRequest": [U64, U64, PVOID],
    "goCreateRows": [U64, U64, c_char_p, U64, c_char_p, PVOID, PU64],
    "goResultMetaData": [U64, U64, PVOID, PU64, PINT, PVOID],
    "goResultPOSIXlt": [U64, U64, PVOID, PINT],
    "goFetchRow": [U64, U64, PVOID, PINT, PVOID],
    "goNextResult": [U64, U64, PVOID, c_void_p],
    "goCloseRows": [U64, U64, PVOID],
    "goFreePointer": [U64, c_void_p],
    "rgoGetRandomBytes": [PU64, PINT, PINT, PU64, PVOID],
    "rgoCombineJSON": [PPCHAR, PPCHAR, PINT, PU64, PINT, PU64],
    "rgoParseParams": [PPCHAR, PINT, PU64, PU64, PINT],
    "rgoCreateConnection": [PU64, PPCHAR, PPCHAR, PINT, PU64, PU64],
    "rgoCloseConnection": [PU64, PU64, PINT, PU64],
    "rgoPingConnection": [PU64, PU64, PINT],
    "rgoCreateRows": [PU64, PU64, PPCHAR, PU64, c_char_p, PINT, PU64, PU64],
    "rgoResultMetaData": [PU64, PU64, PINT, PU64, PU64, PINT, PVOID],
    "rgoResultPOSIXlt": [PU64, PU64, PINT, PU64, PINT],
    "rgoFetchRows": [PU64, PU64, PINT, PU64, PLL, c_char_p, PLL, PVOID],
    "rgoNextResult": [PU64, PU64, PINT, PU64, PPCHAR],
    "rgoCloseRows": [PU64, PU64, PINT, PU64],
    "rgoFreeCharPointer": [PU64, PINT, PU64, PPCHAR],
    "rgoFreeRawPointer": [PU64, PINT, PU64, c_void_p],
}

# The JavaScript-host family takes the general family's arguments; it has
# no random bytes, JSON combining or date-time form.
_SIGNATURES.update({"js" + name: _SIGNATURES[name] for name in (
    "goParseParams", "goCreateConnection", "goCloseConnection",
    "goPingConnection", "goCancelRequest", "goCreateRows",
    "goResultMetaData", "goFetchRow", "goNextResult", "goCloseRows",
    "goFreePointer")})

EXPORTED_FUNCTIONS = frozenset(_SIGNATURES)


class HostError(Exception):
    """A failure the library reported; its text is the library's."""

    @property
    def text(self):
        return self.args[0]


class Library:
    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        for name, argtypes in _SIGNATURES.items():
            fn = getattr(self.dll, name)
            fn.argtypes = argtypes
            fn.restype = None

    def __getattr__(self, name):
        return getattr(self.dll, name)


def _text(s):
    if s is None:
        return None
    if isinstance(s, (dict, list)):
        s = json.dumps(s)
    return s.encode("utf-8") if isinstance(s, str) else s


class _Family:
    """What every family does alike over its own create_rows_raw: the
    bound rows written in the family's form of the value stream."""

    little_endian = False

    def create_rows(self, conn, sql, rows=None):
        text, handle = self.create_rows_raw(
            conn, sql,
            tagged_stream.write_bind_rows(rows, self.little_endian))
        if text is not None:
            raise HostError(text)
        return handle


class _ValueFamily(_Family):
    """The general and JavaScript-host families: values in, texts out
    through an error location, freed by the family's free function."""

    prefix = "go"

    def __init__(self, lib, log=0):
        self.lib = lib
        self.log = log

    def fn(self, name):
        return getattr(self.lib, self.prefix + name)

    def free(self, address):
        self.fn("FreePointer")(self.log, address)

    def take_text(self, address):
        if not address:
            return None
        text = ctypes.string_at(address).decode("utf-8")
        self.free(address)
        return text

    def take_bytes(self, address, count):
        if not address:
            return None
        data = ctypes.string_at(address, count)
        self.free(address)
        return data

    def check(self, err):
        text = self.take_text(err.value)
        if text is not None:
            raise HostError(text)

    # --- operations

    def parse_params(self, params):
        err, log = c_void_p(), U64(12345)
        self.fn("ParseParams")(_text(params), byref(err), byref(log))
        self.check(err)
        return log.value

    def create_connection(self, params, version="17.20.29-host"):
        err, handle = c_void_p(), U64(0)
        self.fn("CreateConnection")(self.log, _text(version), _text(params),
                                    byref(err), byref(handle))
        self.check(err)
        return handle.value

    def close_connection(self, conn):
        err = c_void_p()
        self.fn("CloseConnection")(self.log, conn, byref(err))
        self.check(err)

    def ping(self, conn):
        status = c_int(-1)
        self.fn("PingConnection")(self.log, conn, byref(status))
        return status.value

    def cancel(self, conn):
        err = c_void_p()
        self.fn("CancelRequest")(self.log, conn, byref(err))
        self.check(err)

    def create_rows_raw(self, conn, sql, stream, count=None):
        """Returns (error text or None, rows handle as stored or None)."""
        err, handle = c_void_p(), U64(0)
        if count is None:
            count = len(stream)
        self.fn("CreateRows")(self.log, conn, _text(sql), count, stream,
                              byref(err), byref(handle))
        return self.take_text(err.value), handle.value or None

    def metadata(self, rows):
        err, activity, count, buf = c_void_p(), U64(0), c_int(-1), c_void_p()
        self.fn("ResultMetaData")(self.log, rows, byref(err), byref(activity),
                                  byref(count), byref(buf))
        self.check(err)
        return activity.value, tagged_stream.read_metadata(
            self.take_bytes(buf.value, count.value))

    def fetch_row(self, rows):
        """The next row's values, or None at the end of the result."""
        err, count, buf = c_void_p(), c_int(-1), c_void_p()
        self.fn("FetchRow")(self.log, rows, byref(err), byref(count),
                            byref(buf))
        self.check(err)
        if not buf.value:
            return None
        return tagged_stream.read_row(self.take_bytes(buf.value, count.value),
                                      False)

    def fetch_all(self, rows):
        out = []
        while (row := self.fetch_row(rows)) is not None:
            out.append(row)
        return out

    def next_result(self, rows):
        err, avail = c_void_p(), ctypes.create_string_buffer(b"?")
        self.fn("NextResult")(self.log, rows, byref(err), ctypes.addressof(avail))
        self.check(err)
        if avail.value not in (b"Y", b"N"):
            raise AssertionError("answer %r" % avail.value)
        return avail.value == b"Y"

    def close_rows(self, rows):
        err = c_void_p()
        self.fn("CloseRows")(self.log, rows, byref(err))
        self.check(err)


class GoHost(_ValueFamily):
    prefix = "go"

    def random_bytes(self, n):
        err, buf = c_void_p(), c_void_p()
        self.lib.goGetRandomBytes(self.log, n, byref(err), byref(buf))
        self.check(err)
        return self.take_bytes(buf.value, n)

    def combine_json(self, first, second):
        err, out = c_void_p(), c_void_p()
        self.lib.goCombineJSON(_text(first), _text(second), byref(err),
                               byref(out))
        self.check(err)
        return self.take_text(out.value)

    def posixlt(self, rows):
        err, n = c_void_p(), c_int(-1)
        self.lib.goResultPOSIXlt(self.log, rows, byref(err), byref(n))
        self.check(err)
        return n.value


class JsHost(_ValueFamily):
    prefix = "jsgo"


class RHost(_Family):
    """The R family: every argument by pointer, texts out as a byte count
    and an address that the host copies and frees with rgoFreeCharPointer,
    buffers copied and freed with rgoFreeRawPointer, the little-endian
    value stream."""

    little_endian = True

    def __init__(self, lib, log=0):
        self.lib = lib
        self.log = U64(log)

    def take_text(self, count, address):
        if count.value == 0:
            if address.value != 0:
                raise AssertionError("text of count 0 at %#x" % address.value)
            return None
        dest = ctypes.create_string_buffer(count.value)
        pdest = c_void_p(ctypes.addressof(dest))
        self.lib.rgoFreeCharPointer(byref(self.log), byref(count),
                                    byref(address), byref(pdest))
        if dest.raw[-1:] != b"\0":
            raise AssertionError("text copied without its terminating zero")
        return dest.raw[:-1].decode("utf-8")

    def take_raw(self, count, address):
        if not address:
            return None
        dest = ctypes.create_string_buffer(max(count, 1))
        self.lib.rgoFreeRawPointer(byref(self.log), byref(c_int(count)),
                                   byref(U64(address)),
                                   ctypes.addressof(dest))
        return dest.raw[:count]

    def check(self, count, address):
        text = self.take_text(count, address)
        if text is not None:
            raise HostError(text)

    @staticmethod
    def _pchar(s):
        buf = ctypes.create_string_buffer(_text(s) or b"")
        return buf, c_void_p(ctypes.addressof(buf))

    def random_bytes(self, n):
        ne, ue, buf = c_int(-1), U64(1), c_void_p()
        self.lib.rgoGetRandomBytes(byref(self.log), byref(c_int(n)), byref(ne),
                                   byref(ue), byref(buf))
        self.check(ne, ue)
        return self.take_raw(n, buf.value)

    def combine_json(self, first, second):
        b1, p1 = self._pchar(first)
        b2, p2 = self._pchar(second)
        ne, ue, nc, uc = c_int(-1), U64(1), c_int(-1), U64(1)
        self.lib.rgoCombineJSON(byref(p1), byref(p2), byref(ne), byref(ue),
                                byref(nc), byref(uc))
        self.check(ne, ue)
        return self.take_text(nc, uc)

    def parse_params(self, params):
        """(log mask, immediate flag)"""
        b, p = self._pchar(params)
        ne, ue, log, imm = c_int(-1), U64(1), U64(12345), c_int(-1)
        self.lib.rgoParseParams(byref(p), byref(ne), byref(ue), byref(log),
                                byref(imm))
        self.check(ne, ue)
        return log.value, imm.value

    def create_connection(self, params, version="17.20.29-host"):
        bv, pv = self._pchar(version)
        bp, pp = self._pchar(params)
        ne, ue, h = c_int(-1), U64(1), U64(0)
        self.lib.rgoCreateConnection(byref(self.log), byref(pv), byref(pp),
                                     byref(ne), byref(ue), byref(h))
        self.check(ne, ue)
        return h.value

    def close_connection(self, conn):
        ne, ue = c_int(-1), U64(1)
        self.lib.rgoCloseConnection(byref(self.log), byref(U64(conn)),
                                    byref(ne), byref(ue))
        self.check(ne, ue)

    def ping(self, conn):
        status = c_int(-1)
        self.lib.rgoPingConnection(byref(self.log), byref(U64(conn)),
                                   byref(status))
        return status.value

    def create_rows_raw(self, conn, sql, stream, count=None):
        b, p = self._pchar(sql)
        ne, ue, h = c_int(-1), U64(1), U64(0)
        n = U64(len(stream) if count is None else count)
        self.lib.rgoCreateRows(byref(self.log), byref(U64(conn)), byref(p),
                               byref(n), stream, byref(ne), byref(ue),
                               byref(h))
        return self.take_text(ne, ue), h.value or None

    def metadata(self, rows):
        ne, ue, act, n, buf = c_int(-1), U64(1), U64(0), c_int(-1), c_void_p()
        self.lib.rgoResultMetaData(byref(self.log), byref(U64(rows)),
                                   byref(ne), byref(ue), byref(act), byref(n),
                                   byref(buf))
        self.check(ne, ue)
        return act.value, tagged_stream.read_metadata(
            self.take_raw(n.value, buf.value))

    def posixlt(self, rows):
        ne, ue, v = c_int(-1), U64(1), c_int(-1)
        self.lib.rgoResultPOSIXlt(byref(self.log), byref(U64(rows)), byref(ne),
                                  byref(ue), byref(v))
        self.check(ne, ue)
        return v.value

    def fetch_rows_raw(self, rows, desired):
        """(row count or None, batch bytes or None, byte count or None,
        error text or None); None where the library wrote nothing."""
        ne, ue = c_int(-1), U64(1)
        count, nbytes, buf = c_longlong(-99), c_longlong(-99), c_void_p()
        self.lib.rgoFetchRows(byref(self.log), byref(U64(rows)), byref(ne),
                              byref(ue), byref(count),
                              struct.pack(">q", desired), byref(nbytes),
                              byref(buf))
        err = self.take_text(ne, ue) if ne.value != -1 else None
        data = self.take_raw(nbytes.value, buf.value) if buf.value else None
        return (None if count.value == -99 else count.value, data,
                None if nbytes.value == -99 else nbytes.value, err)

    def fetch_rows(self, rows, desired=-1):
        """(row count, list of rows) or (count, None) when no batch came."""
        count, data, _, err = self.fetch_rows_raw(rows, desired)
        if err is not None:
            raise HostError(err)
        if data is None:
            return count, None
        if not data.endswith(b"ZZ"):
            raise AssertionError("a batch ends in two Z bytes: %r" % data[-4:])
        return count, tagged_stream.read_batch(data, True)

    def next_result(self, rows):
        avail = ctypes.create_string_buffer(b"?")
        pavail = c_void_p(ctypes.addressof(avail))
        ne, ue = c_int(-1), U64(1)
        self.lib.rgoNextResult(byref(self.log), byref(U64(rows)), byref(ne),
                               byref(ue), byref(pavail))
        self.check(ne, ue)
        return avail.value == b"Y"

    def close_rows(self, rows):
        ne, ue = c_int(-1), U64(1)
        self.lib.rgoCloseRows(byref(self.log), byref(U64(rows)), byref(ne),
                              byref(ue))
        self.check(ne, ue)
