"""The benchmark's result: N rows of ten mixed columns, as the simulated
gateway's canned response body and as the SQL that fills the same rows into
PostgreSQL.

Row i (counting from 0):

  id      INTEGER        i
  big     BIGINT         i * 1000003
  amount  DECIMAL(12,2)  i * 7 / 100, NULL when i % 11 == 5
  ratio   FLOAT          i / 3, NULL when i % 7 == 3
  name    VARCHAR(64)    'name-' || i
  note    VARCHAR(120)   rpad('row ' || i || ' ', 8 + i * 37 % 80, 'abcdefgh')
  day     DATE           2000-01-01 plus i % 9000 days
  ts      TIMESTAMP(6)   2020-01-01 00:00:00 plus i * 1.001 seconds
  small   SMALLINT       i % 30000
  tag     VARCHAR(20)    'tag' || i % 1000, NULL when i % 3 == 0

The response body is every parcel of the response: the success parcel, the
metadata (prep info, as the gateway writes it), one record parcel per row,
the end-statement and the end-request. The records are packed here with
struct for speed; the first rows are checked against the gateway's own
field encoder, so the two cannot drift apart.
"""

import datetime
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gateway"))

from corvanta_gateway import parcels as P  # noqa: E402
from corvanta_gateway import vocab  # noqa: E402
from corvanta_gateway.framing import make_parcel  # noqa: E402
from corvanta_gateway.sqltypes import encode_field, parse_type  # noqa: E402

QUERY = "SELECT id, big, amount, ratio, name, note, day, ts, small, tag FROM bench_rows"

COLUMNS = [
    ("id", "INTEGER", "integer"),
    ("big", "BIGINT", "bigint"),
    ("amount", "DECIMAL(12,2)", "numeric(12,2)"),
    ("ratio", "FLOAT", "double precision"),
    ("name", "VARCHAR(64)", "varchar(64)"),
    ("note", "VARCHAR(120)", "varchar(120)"),
    ("day", "DATE", "date"),
    ("ts", "TIMESTAMP(6)", "timestamp(6)"),
    ("small", "SMALLINT", "smallint"),
    ("tag", "VARCHAR(20)", "varchar(20)"),
]

DAY0 = datetime.date(2000, 1, 1)
TS0 = datetime.datetime(2020, 1, 1)


def rpad(s, n, fill):
    if len(s) >= n:
        return s[:n]
    k = n - len(s)
    return s + (fill * (k // len(fill) + 1))[:k]


def row_values(i):
    """The row's values as Python values (None for NULL), for checks."""
    return (
        i,
        i * 1000003,
        None if i % 11 == 5 else i * 7,  # unscaled, scale 2
        None if i % 7 == 3 else i / 3.0,
        "name-%d" % i,
        rpad("row %d " % i, 8 + i * 37 % 80, "abcdefgh"),
        DAY0 + datetime.timedelta(days=i % 9000),
        TS0 + datetime.timedelta(milliseconds=i * 1001),
        i % 30000,
        None if i % 3 == 0 else "tag%d" % (i % 1000),
    )


def pg_setup_sql(n):
    return (
        "CREATE TABLE bench_rows (%s);\n" % ", ".join("%s %s" % (c, t) for c, _, t in COLUMNS) +
        "INSERT INTO bench_rows SELECT i, i::bigint * 1000003, "
        "CASE WHEN i %% 11 = 5 THEN NULL ELSE (i * 7)::numeric / 100 END, "
        "CASE WHEN i %% 7 = 3 THEN NULL ELSE i::float8 / 3 END, "
        "'name-' || i, rpad('row ' || i || ' ', 8 + i * 37 %% 80, 'abcdefgh'), "
        "date '2000-01-01' + i %% 9000, "
        "timestamp '2020-01-01 00:00:00' + (i::bigint * 1001) * interval '1 millisecond', "
        "(i %% 30000)::smallint, "
        "CASE WHEN i %% 3 = 0 THEN NULL ELSE 'tag' || (i %% 1000) END "
        "FROM generate_series(0, %d) AS i;\n"
        "VACUUM ANALYZE bench_rows;\n" % (n - 1))


def _columns():
    return [P.Column(name, parse_type(t), position=k + 1)
            for k, (name, t, _) in enumerate(COLUMNS)]


_FIXED = struct.Struct(">2sHiq")  # record parcel header, presence bits, id, big


def _record(i, days):
    amount = i * 7
    ratio_null = i % 7 == 3
    amount_null = i % 11 == 5
    tag_null = i % 3 == 0
    b0 = (0x20 if amount_null else 0) | (0x10 if ratio_null else 0)
    b1 = 0x40 if tag_null else 0
    name = b"name-%d" % i
    note = rpad("row %d " % i, 8 + i * 37 % 80, "abcdefgh").encode()
    ts = TS0 + datetime.timedelta(milliseconds=i * 1001)
    ts_text = b"%04d-%02d-%02d %02d:%02d:%02d.%06d" % (
        ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.microsecond)
    tag = b"" if tag_null else b"tag%d" % (i % 1000)
    body = b"".join((
        bytes((b0, b1)),
        struct.pack(">iqq", i, i * 1000003, 0 if amount_null else amount),
        struct.pack(">d", 0.0 if ratio_null else i / 3.0),
        struct.pack(">H", len(name)), name,
        struct.pack(">H", len(note)), note,
        struct.pack(">i", days[i % 9000]),
        ts_text,
        struct.pack(">hH", i % 30000, len(tag)), tag,
    ))
    return struct.pack(">HH", vocab.PCLRECORD, len(body) + 4) + body


def _check(columns, days, n):
    """The packed records agree with the gateway's own encoder."""
    for i in range(min(n, 200)):
        vals = row_values(i)
        fields = []
        for c, v in zip(columns, vals):
            if v is None:
                fields.append(None)
            elif c.ctype.base == "DECIMAL":
                fields.append(encode_field(c.ctype, "%d.%02d" % divmod(v, 100)))
            elif c.ctype.base == "DATE":
                fields.append(encode_field(c.ctype, v.isoformat()))
            elif c.ctype.base == "TIMESTAMP":
                fields.append(encode_field(c.ctype, v.isoformat(sep=" ")))
            else:
                fields.append(encode_field(c.ctype, v))
        want = P.record(P.record_body(columns, fields))
        got = _record(i, days)
        if got != want:
            raise AssertionError("row %d: packed %s, gateway %s" % (i, got.hex(), want.hex()))


def response_body(n):
    columns = _columns()
    days = [(d.year - 1900) * 10000 + d.month * 100 + d.day
            for d in (DAY0 + datetime.timedelta(days=k) for k in range(9000))]
    _check(columns, days, n)
    head = P.success(1, n, vocab.ACT_SELECT, 0, len(columns)) + P.prep_info(columns)
    parts = [head]
    parts.extend(_record(i, days) for i in range(n))
    parts.append(P.end_statement(1))
    parts.append(P.end_request())
    return b"".join(parts)


def cached_response(n, directory):
    """The response body for n rows, written once into directory."""
    src = os.path.getmtime(__file__)
    path = os.path.join(directory, "bench-response-%d.bin" % n)
    if not os.path.exists(path) or os.path.getmtime(path) < src:
        body = response_body(n)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(body)
        os.replace(tmp, path)
    return path


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    body = response_body(n)
    print("%d rows, %d bytes, %.1f bytes/row" % (n, len(body), len(body) / n))
