"""The database's side of a Bulkdrain export.

A control session (connect function 1, with its logon sequence number)
sends BEGIN BULKDRAIN, optionally WITH NO SPOOL, and then the SELECT
request. The SELECT is run at once and its rows kept, cut into numbered
blocks of consecutive rows; the reply describes each statement (success
parcel and metadata) without rows: with spool its activity count is the
statement's number of blocks, without spool the activity type is 196 and
the count 0.

The rows travel on export sessions (partition "export", any case, logged on
with the control session's logon sequence number). Each block request is a
Start message whose PCLREQUEST parcel holds nothing but the block id in raw
bytes: 8 bytes (statement number times 2^32 plus block number, big-endian)
with spool, 4 bytes (the statement number) without. The reply carries the
block's rows as records behind a success parcel whose activity count is the
number of rows, and no metadata: the client knows the columns from the
control session. A block reply is never continued: the client has its next
block request on the wire while it reads a reply, so a Continue would meet
that request's reply. Each block therefore holds as many consecutive rows as
keep its reply within the response limit of the SELECT's request (the
gateway's cap applied), at least one row however large, and its reply goes
whole in one message. Without spool the database hands out the blocks itself:
the blocks of a statement are dealt round robin over the job's export
sessions in logon order (a session's j-th request gets block j*n + i + 1),
so that a client that asks its sessions in turn reads the rows in order; a
session whose share is used up answers 9112, and keeps answering 9112 for
that statement. With spool a block number past the statement's last block
also answers 9112.

Each export session is served on its own thread; a block is encoded on the
thread of the session that asked for it. In fast mode an export session on
the legacy port is served by a worker process (bulk_worker.py) that encodes
its blocks, so that several sessions really work side by side: when the
SELECT runs, the statement's blocks are dealt to the workers of its export
sessions, which then answer their block requests on their own; whatever
else a session asks (and every block while a fault is scripted) is still
answered here, from the same state. END BULKDRAIN ends the export and
drops the kept rows.

Also here: HELP SESSION (one row, whatever session asks) and the workload
statements CHECK WORKLOAD FOR and CHECK WORKLOAD END that a client may send
to learn how many export sessions it may use.

Test and benchmark switches (attributes of `gw.drain`): `block_rows` and
`block_bytes` bound a block further; `synthetic(table, rows)` makes a table
whose Bulkdrain SELECT * produces that many rows without SQLite (fast mode);
`drop_session(index, after)` closes one export session instead of answering
a block request in the middle of a transfer; `empty_blocks` puts that many
blocks without rows before each statement's real ones (a peer that sends
empty blocks, which a client must read past); `workload_sessions` answers
CHECK WORKLOAD END; `help_session` overrides values of the HELP SESSION
row."""

import itertools
import json
import mmap
import operator
import os
import re
import struct
import threading
import time

from . import vocab, parcels as P
from .errors import (GatewayError, E_NO_MORE_BLOCKS, E_EXPORT_SEQUENCE,
                     E_PROTOCOL, E_SYNTAX, E_LOGON_FAILED)
from .parcels import Column, record_body
from .sqltext import classify, split_statements
from .sqltypes import parse_type

_END = r'\s*;?\s*$'
_BEGIN = re.compile(r'^\s*BEGIN\s+BULKDRAIN(\s+WITH\s+NO\s+SPOOL)?' + _END,
                    re.I)
_END_DRAIN = re.compile(r'^\s*END\s+BULKDRAIN' + _END, re.I)
_CHECK_FOR = re.compile(r'^\s*CHECK\s+WORKLOAD\s+FOR\s+\S', re.I | re.S)
_CHECK_END = re.compile(r'^\s*CHECK\s+WORKLOAD\s+END' + _END, re.I)
_HELP_SESSION = re.compile(r'^\s*HELP\s+SESSION' + _END, re.I)

HELP_SESSION_COLUMNS = 125
# Positions (from 1) of the HELP SESSION values that clients read.
HELP_USER, HELP_DATABASE, HELP_QUERY_BAND, HELP_DEFAULT_DATABASE, \
    HELP_TRANSLATION = 1, 5, 44, 75, 125
_HELP_NAMES = {HELP_USER: "User Name", HELP_DATABASE: "Current DataBase",
               HELP_QUERY_BAND: "QueryBand",
               HELP_DEFAULT_DATABASE: "Default DataBase",
               HELP_TRANSLATION: "Unicode Pass Through"}

# The parcels of a block reply around its records: the success parcel, the
# end-statement and the end-request.
BLOCK_FRAME = len(P.success(1, 0, vocab.ACT_SELECT)) + \
    len(P.end_statement(1)) + len(P.end_request())

_VARCHAR_128 = parse_type("VARCHAR(128)")
_VARCHAR_2048 = parse_type("VARCHAR(2048)")


def is_export_partition(partition):
    return (partition or "").strip().lower() == "export"


def record_parcel_length(body):
    """The bytes of P.record(body), counted without making it."""
    return len(body) + (4 if len(body) + 4 <= 0xFFFF else 8)


def _statements(text):
    return [classify(s) for s in split_statements(text or "")]


class DrainStatement:
    """One SELECT statement of an export: its number, columns and the
    bounds of its blocks. `records` holds the rows' record bodies; a
    synthetic statement makes them on demand instead."""

    def __init__(self, number, columns, records, bounds, synthetic=None):
        self.number = number
        self.columns = columns
        self.records = records
        self.bounds = bounds            # [(first row, end row)] per block
        self.synthetic = synthetic      # a Synthetic, or None
        self._widest = None

    @property
    def block_count(self):
        return len(self.bounds)

    @property
    def widest_block(self):
        """The most rows in one block (the bounds are fixed once the
        statement has run)."""
        if self._widest is None or self._widest[0] != len(self.bounds):
            self._widest = (len(self.bounds), max(
                (end - first for first, end in self.bounds), default=0))
        return self._widest[1]

    def block_rows(self, block):
        first, end = self.bounds[block - 1]
        return end - first

    def block_records(self, block):
        first, end = self.bounds[block - 1]
        return self.records[first:end]


class DrainJob:
    """One export: begun on a control session, ended by END BULKDRAIN."""

    def __init__(self, control, no_spool):
        self.control = control
        self.lsn = control.logon_sequence_number
        self.no_spool = no_spool
        self.lock = threading.Lock()
        self.statements = None          # number -> DrainStatement
        self.sessions = []              # export sessions in logon order
        self.next_deal = {}             # (conn id, statement) -> requests
        self.finished = set()           # (conn id, statement) given 9112
        self.dealers = {}               # statement -> sessions it is dealt to
        self.served = {}                # conn id -> blocks answered
        self._rows = 0                  # counted here; the workers' own
        self._blocks = 0                # answers are counted in `share`
        # The synthetic statement dealt to the sessions' worker processes:
        # its number, the memory shared with them (a DealShare), the slot
        # of each session handed the deal, the reply size of its widest
        # block.
        self.dealt_number = None
        self.share = None
        self.slot_of = {}               # conn id -> slot
        self.widest_reply = 0
        self.deal_shape = None          # what every worker is told
        self.synthetic = None
        self.ended = None               # monotonic time of its end

    @property
    def blocks_sent(self):
        return self._blocks + self._dealt()[0]

    @property
    def rows_sent(self):
        return self._rows + self._dealt()[1]

    def _dealt(self):
        share = self.share
        if share is None:
            return 0, 0
        return share.totals(self.slot_of.values())

    def slot(self, conn, number=None):
        """The share slot of a session handed the deal (of statement
        `number` when given), else None."""
        if self.share is None or \
                (number is not None and number != self.dealt_number):
            return None
        return self.slot_of.get(conn.conn_id)

    def settle(self):
        """The workers' counts taken in, the shared memory let go."""
        share = self.share
        if share is not None:
            blocks, rows = self._dealt()
            self._blocks += blocks
            self._rows += rows
            self.share = None
            self.slot_of = {}
            share.close()

    def __repr__(self):
        return ("DrainJob(lsn=%s no_spool=%s sessions=%d blocks_sent=%d "
                "rows_sent=%d)" % (self.lsn, self.no_spool,
                                   len(self.sessions), self.blocks_sent,
                                   self.rows_sent))


class Synthetic:
    """Rows made up without SQLite: row k (from 1) is (k, "row k",
    k / 4) as INTEGER, VARCHAR(24) and FLOAT."""

    DECLARATION = "(id INTEGER, label VARCHAR(24), amount FLOAT)"

    def __init__(self, table, rows):
        self.table = table
        self.rows = rows
        self.cache_id = "%d-%d" % (os.getpid(), next(_CACHE_IDS))
        self._cache_fd = None
        self.closed = False
        name = re.escape(table)
        self.pattern = re.compile(
            r'^\s*SEL(?:ECT)?\s+\*\s+FROM\s+(?:(?:"[^"]*"|\w+)\s*\.\s*)?'
            r'(?:"%s"|%s(?![\w$#]))' % (name, name) + _END, re.I)

    def matches(self, text):
        return bool(self.pattern.match(text or ""))

    @staticmethod
    def values(k):
        return (k, "row %d" % k, k / 4)

    @staticmethod
    def _digit_runs(first, end):
        """(from, to, digits) over rows first+1 .. end, cut where the row
        number gains a digit."""
        k = first + 1
        while k <= end:
            digits = len(str(k))
            last = min(end, 10 ** digits - 1)
            yield k, last, digits
            k = last + 1

    @staticmethod
    def record_parcels(first, end):
        """The record parcels of rows first+1 .. end as one byte string:
        each body holds no NULL bit, then the INTEGER, the VARCHAR with its
        16-bit length and the FLOAT, all big-endian."""
        return b"".join([Synthetic._run_records(lo, hi, digits)
                         for lo, hi, digits in
                         Synthetic._digit_runs(first, end)])

    @staticmethod
    def _run_records(lo, hi, digits):
        """The records of rows lo .. hi, whose numbers have as many digits:
        all of one length, so they are laid out column by column (each
        byte place of the record filled for every row at once) rather
        than row by row, which costs about half the interpreter's work."""
        m = hi - lo + 1
        n = 4 + digits                  # "row " and the digits
        width = 19 + n
        buf = bytearray(struct.pack(">HHBiH4s", vocab.PCLRECORD, width, 0,
                                    0, n, b"row ") + bytes(digits + 8)) * m
        ks = range(lo, hi + 1)
        ints = struct.pack(">%di" % m, *ks)
        for j in range(4):
            buf[5 + j::width] = ints[j::4]
        place = 1
        for j in range(digits):
            buf[14 + digits - j::width] = _digit_column(lo, m, place)
            place *= 10
        # k / 4 is k * 0.25 exactly (a power of two).
        floats = struct.pack(">%dd" % m, *map(operator.mul, ks,
                                                itertools.repeat(0.25)))
        for j in range(8):
            buf[15 + digits + j::width] = floats[j::8]
        return buf

    @staticmethod
    def records_length(first, end):
        """The bytes of record_parcels(first, end), counted without
        encoding them: 19 bytes of parcel header and fixed fields, 4 of
        "row " and the digits of each row."""
        return sum((hi - lo + 1) * (23 + digits)
                   for lo, hi, digits in Synthetic._digit_runs(first, end))

    def cache_fd(self):
        """The descriptor of the table's row cache (made on first use),
        None when the table is too large to keep or was replaced."""
        if self._cache_fd is None and not self.closed and \
                RowCache.fits(self.rows):
            self._cache_fd = RowCache.make(self.rows)
        return self._cache_fd

    def close(self):
        self.closed = True
        if self._cache_fd is not None:
            os.close(self._cache_fd)
            self._cache_fd = None


_CACHE_IDS = itertools.count(1)
_ONES = b"0123456789"
_TENS = b"".join(bytes([48 + i]) * 10 for i in range(10))


def _digit_column(lo, m, place):
    """The ASCII digit at `place` (1, 10, 100 ...) of each number lo ..
    lo + m - 1."""
    if place <= 10:
        cycle = _ONES if place == 1 else _TENS
        start = lo % len(cycle)
        return (cycle * ((start + m) // len(cycle) + 1))[start:start + m]
    out = []
    k, end = lo, lo + m
    while k < end:
        q = k // place
        upto = min((q + 1) * place, end)
        out.append(bytes([48 + q % 10]) * (upto - k))
        k = upto
    return b"".join(out)


class RowCache:
    """The record parcel of every row of a synthetic table as first
    encoded, in memory that the gateway's worker processes share: the
    records of rows 1 .. n one after the other (row k's place follows from
    the lengths of the rows before it), then one byte per row, 1 once its
    record is in place. A worker that finds a block's rows all in place
    sends them as they are; otherwise it encodes them and puts them in
    (two workers that encode the same rows write the same bytes). Pages
    are taken as rows are written."""

    LIMIT = 1 << 29                 # largest cache, in bytes

    def __init__(self, rows, fd):
        self.rows = rows
        self.flags = Synthetic.records_length(0, rows)
        try:
            self.mem = mmap.mmap(fd, 0)
        finally:
            os.close(fd)

    @staticmethod
    def fits(rows):
        return Synthetic.records_length(0, rows) + rows <= RowCache.LIMIT

    @staticmethod
    def make(rows):
        fd = os.memfd_create("cvt-drain-rows", os.MFD_CLOEXEC)
        try:
            os.ftruncate(fd, Synthetic.records_length(0, rows) + rows)
        except OSError:
            os.close(fd)
            raise
        return fd

    def close(self):
        self.mem.close()

    def records(self, first, end):
        """record_parcels(first, end)."""
        if first >= end:
            return b""
        mem = self.mem
        lo = Synthetic.records_length(0, first)
        hi = lo + Synthetic.records_length(first, end)
        if mem.find(b"\x00", self.flags + first, self.flags + end) < 0:
            return mem[lo:hi]
        data = Synthetic.record_parcels(first, end)
        mem[lo:hi] = data
        mem[self.flags + first:self.flags + end] = b"\x01" * (end - first)
        return data


class BulkDrains:
    """Every export of one gateway, shared by all its session threads."""

    def __init__(self, gw):
        self.gw = gw
        self.lock = threading.Lock()
        self.jobs = {}                  # control session's LSN -> DrainJob
        self.finished = []              # jobs ended by END BULKDRAIN
        self.block_rows = 1000          # most rows in one block
        self.block_bytes = 60000        # most record bytes in one block
        self.synthetic_table = None     # a Synthetic, or None
        self.drop = None                # (session index, blocks answered)
        self.dropped = []               # conn ids of sessions dropped
        self.empty_blocks = 0           # rowless blocks before the real ones
        self.workload_sessions = None   # CHECK WORKLOAD END: None says N
        self.help_session = {}          # HELP SESSION position -> value
        self.dealt_jobs = []            # jobs dealt to worker processes

    # -- switches -----------------------------------------------------------
    def synthetic(self, table="drain_bench", rows=1000000):
        """Fast mode: a table (made empty in SQLite, so that prepares and
        ordinary SELECTs see its columns) whose Bulkdrain SELECT * yields
        `rows` made-up rows, encoded block by block as they are asked for."""
        self.gw.query("CREATE TABLE IF NOT EXISTS %s %s"
                      % ('"%s"' % table.replace('"', '""'),
                         Synthetic.DECLARATION))
        old, self.synthetic_table = self.synthetic_table, \
            Synthetic(table, rows)
        if old is not None:
            old.close()
        return self.synthetic_table

    def drop_session(self, index, after=1):
        """The export session at `index` (logon order) is closed, without a
        reply, when it asks for a block after `after` answered ones."""
        self.drop = (index, after)
        self.refresh()

    def close(self):
        """The gateway stops: the workers' counts taken in, the shared
        memory let go."""
        with self.lock:
            jobs, self.dealt_jobs = self.dealt_jobs, []
        for job in jobs:
            with job.lock:
                job.settle()
        if self.synthetic_table is not None:
            self.synthetic_table.close()

    # -- blocks dealt to worker processes -------------------------------------
    def refresh(self):
        """Tells the workers of every dealt export what answering on their
        own depends on (a fault scripted or a session to drop, the size
        limits), after one of them changed."""
        with self.lock:
            jobs = list(self.dealt_jobs)
        for job in jobs:
            with job.lock:
                self._refresh(job)

    def _refresh(self, job):
        share = job.share
        if share is None:
            return
        live = self.jobs.get(job.lsn) is job and bool(job.statements)
        config = self.gw.config
        share.set_head(
            live and not self.gw.script.rules and self.drop is None,
            config.limit("MaxRequestSizeInBytes") or 0,
            config.limit("MaxResponseSizeInBytes") or 1 << 20,
            self.gw.settings.response_limit_cap or 0, job.widest_reply)

    def _deal_to_workers(self, job, empty, per):
        """Deals a synthetic statement's blocks to the worker processes of
        its export sessions (under the job's lock, before the SELECT's
        reply leaves): from now on each worker answers the block requests
        of its session that would be answered with a block, and this side
        deals from the slots the workers keep. A session whose worker takes
        it over only later is dealt to then (`handed_off`)."""
        from .bulk_worker import DealShare, WorkerTransport
        if len(job.statements) != 1 or not self.gw.settings.bulk_workers:
            return
        st, = job.statements.values()
        synthetic = st.synthetic
        if synthetic is None or not job.sessions or \
                st.bounds != [(0, 0)] * empty + \
                self._synthetic_bounds(synthetic.rows, per):
            return
        try:
            share = DealShare(len(job.sessions))
        except OSError as e:
            self.gw.log.warning("export not dealt to workers: %s", e)
            return
        widest = st.widest_block
        job.widest_reply = len(P.success(1, widest, vocab.ACT_SELECT)) + \
            len(P.end_statement(1)) + len(P.end_request()) + \
            widest * (23 + len(str(synthetic.rows)))
        job.share = share
        job.dealt_number = st.number
        job.deal_shape = {"statement": st.number, "no_spool": job.no_spool,
                          "blocks": st.block_count, "empty": empty,
                          "per": per, "rows": synthetic.rows,
                          "dealers": len(job.sessions)}
        job.synthetic = synthetic
        if job.no_spool:
            job.dealers[st.number] = list(job.sessions)
        with self.lock:
            self.dealt_jobs.append(job)
        self._refresh(job)
        for i, conn in enumerate(job.sessions):
            if isinstance(conn.transport, WorkerTransport):
                self._hand_deal(job, i, conn)

    SETTLE_AFTER = 2.0      # seconds from an export's end

    def _settle_ended(self):
        """Takes in the counts of exports that ended a while ago (a worker
        counts a block before it sends it) and lets go of their shared
        memory, so that a gateway that runs many exports keeps none of
        it."""
        now = time.monotonic()
        with self.lock:
            old = [j for j in self.dealt_jobs if j.ended is not None and
                   now - j.ended > self.SETTLE_AFTER]
            self.dealt_jobs = [j for j in self.dealt_jobs if j not in old]
        for job in old:
            with job.lock:
                job.settle()

    def _hand_deal(self, job, i, conn):
        """Hands the deal to the worker of the session in slot i, with the
        share's state as this side has it (under the job's lock)."""
        from .bulk_worker import Closed
        share = job.share
        key = (conn.conn_id, job.dealt_number)
        try:
            cache = job.synthetic.cache_fd()
        except OSError:
            cache = None
        fds = [share.fd] + ([cache] if cache is not None else [])
        shape = dict(job.deal_shape, slot=i, session=conn.session_number,
                     cache=job.synthetic.cache_id if cache is not None
                     else None)
        share.set_slot(i, 1 if conn.logged_on else 0,
                       1 if conn.in_transaction else 0,
                       1 if key in job.finished else 0,
                       job.next_deal.get(key, 0),
                       job.served.get(conn.conn_id, 0), 0, 0)
        try:
            conn.transport.send_deal(
                bytes([len(fds)]) + json.dumps(shape).encode(), fds)
        except (Closed, OSError):
            share.update(i, handed=0)
            return
        job.slot_of[conn.conn_id] = i

    def handed_off(self, conn):
        """An export session's worker took it over: it is dealt to when its
        export's blocks were dealt without it."""
        job = self.job_of_lsn(conn.logon_sequence_number)
        if job is None:
            return
        with job.lock:
            if job.share is None or job.share.fd is None or \
                    conn.conn_id in job.slot_of or conn not in job.sessions:
                return
            self._hand_deal(job, job.sessions.index(conn), conn)

    # -- lookup ---------------------------------------------------------------
    def job_of_control(self, conn):
        with self.lock:
            job = self.jobs.get(conn.logon_sequence_number)
        return job if job is not None and job.control is conn else None

    def job_of_lsn(self, lsn):
        with self.lock:
            return self.jobs.get(lsn) if lsn else None

    def _export_sessions(self, lsn):
        with self.gw._lock:
            conns = list(self.gw.connections)
        return sorted((c for c in conns if c.is_export_session()
                       and c.logon_sequence_number == lsn and c.logged_on
                       and not c.closed), key=lambda c: c.conn_id)

    def check_logon(self, conn, partition, lsn):
        """An export session logs on with the logon sequence number of a
        control session that is logged on."""
        if not is_export_partition(partition) or not lsn:
            return
        with self.gw._lock:
            conns = list(self.gw.connections)
        if not any(c is not conn and c.connect_function == 1 and
                   c.logon_sequence_number == lsn and c.logged_on and
                   not c.closed for c in conns):
            raise GatewayError(E_LOGON_FAILED, "No control session has the "
                               "logon sequence number %d." % lsn)

    @staticmethod
    def _done(activity, count=0):
        # One unit: the end-statement stands in the metadata position.
        return [[P.success(1, count, activity), P.end_statement(1),
                 P.end_request()]]

    # -- control-session statements -------------------------------------------
    def control_statement(self, conn, req):
        """The reply units of an export statement (BEGIN and END BULKDRAIN,
        the workload statements, HELP SESSION), None for a request that runs
        as usual. While an export runs on the session, anything else but its
        one SELECT and END BULKDRAIN is out of order."""
        text = req.text
        if text is None:
            return None
        if _HELP_SESSION.match(text):
            return conn._units(req, [self._help_session(conn)])
        m = _BEGIN.match(text)
        if m:
            return self.begin(conn, bool(m.group(1)))
        if _END_DRAIN.match(text):
            return self.end(conn)
        job = self.job_of_control(conn)
        if _CHECK_FOR.match(text):
            if job is not None:
                raise GatewayError(E_EXPORT_SEQUENCE, "CHECK WORKLOAD FOR "
                                   "while an export is running.")
            return self._done(vocab.ACT_CHECK_WORKLOAD_FOR)
        if _CHECK_END.match(text):
            if job is not None:
                raise GatewayError(E_EXPORT_SEQUENCE, "CHECK WORKLOAD END "
                                   "while an export is running.")
            return conn._units(req, [self._workload_answer(conn)])
        if job is not None:
            statements = _statements(text)
            if not statements:
                return None
            if job.statements is not None:
                raise GatewayError(E_EXPORT_SEQUENCE, "The export has its "
                                   "SELECT already; only END BULKDRAIN may "
                                   "follow.")
            if any(st.activity != vocab.ACT_SELECT for st in statements):
                raise GatewayError(E_EXPORT_SEQUENCE, "Only SELECT "
                                   "statements can be exported.")
        return None

    def begin(self, conn, no_spool):
        if conn.connect_function != 1 or not conn.logon_sequence_number:
            raise GatewayError(E_EXPORT_SEQUENCE, "BEGIN BULKDRAIN on a "
                               "session that is not a control session.")
        if no_spool and not self.gw.config.feature("BulkdrainNoSpoolSupport"):
            raise GatewayError(E_SYNTAX, "Syntax error: WITH NO SPOOL is not "
                               "supported.")
        with self.lock:
            if conn.logon_sequence_number in self.jobs:
                raise GatewayError(E_EXPORT_SEQUENCE, "BEGIN BULKDRAIN while "
                                   "an export is running on the session.")
            self.jobs[conn.logon_sequence_number] = DrainJob(conn, no_spool)
        return self._done(vocab.ACT_BEGIN_BULKDRAIN)

    def end(self, conn):
        job = self.job_of_control(conn)
        if job is None:
            raise GatewayError(E_EXPORT_SEQUENCE, "END BULKDRAIN without a "
                               "BEGIN BULKDRAIN on this session.")
        with self.lock:
            self.jobs.pop(job.lsn, None)
            self.finished.append(job)
        with job.lock:
            job.statements = {}
            self._refresh(job)
            if job.share is not None:
                job.share.drop_fd()
                job.ended = time.monotonic()
        return self._done(vocab.ACT_END_BULKDRAIN)

    def forget(self, conn):
        """A control session went away: its export ends with it. An export
        session logged off or went away: its worker answers no more blocks
        on its own."""
        with self.lock:
            job = self.jobs.get(conn.logon_sequence_number)
            if job is None:
                return
            if job.control is conn:
                del self.jobs[job.lsn]
        with job.lock:
            slot = job.slot(conn)
            if slot is not None:
                job.share.update(slot, handed=0)
            self._refresh(job)
            if job.control is conn and job.share is not None:
                job.share.drop_fd()
                job.ended = time.monotonic()

    # -- the SELECT -----------------------------------------------------------
    def select(self, conn, req):
        """The reply units of the SELECT of an export begun on this session
        (its rows kept as blocks), or None when no export awaits one."""
        job = self.job_of_control(conn)
        if job is None or job.statements is not None or req.text is None:
            return None
        synthetic = self.synthetic_table
        if synthetic is not None and not synthetic.matches(req.text):
            synthetic = None
        results = conn._run_text(req)
        req.results = results
        if results and results[-1].error is not None:
            return conn._units(req, results)
        # Every block reply comes whole in one message within the response
        # limit of this request (the export sessions ask with the same):
        # the blocks are sized to it here, since with spool their count is
        # told now.
        limit = conn._limit(req)
        per = None
        statements = {}
        shown = []
        for r in results:
            if synthetic is not None:
                per = self._synthetic_per(synthetic.rows, limit)
                bounds = self._synthetic_bounds(synthetic.rows, per)
                st = DrainStatement(r.number, r.columns, None, bounds,
                                    synthetic)
            else:
                st = DrainStatement(r.number, r.columns, r.records or [],
                                    self._bounds(r.records or [], limit))
            st.bounds[:0] = [(0, 0)] * max(0, self.empty_blocks)
            statements[r.number] = st
            # The control session sees each statement's description only.
            r.records = []
            if job.no_spool:
                r.activity, r.count = vocab.ACT_BULKDRAIN_NO_SPOOL, 0
            else:
                r.count = st.block_count
            shown.append(r)
        if synthetic is not None:
            self._settle_ended()
        with job.lock:
            job.statements = statements
            job.sessions = self._export_sessions(job.lsn)
            if synthetic is not None:
                self._deal_to_workers(job, max(0, self.empty_blocks), per)
        return conn._units(req, shown)

    def _bounds(self, records, limit):
        """Consecutive rows, as many a block as keep its reply within
        `limit` bytes (and within block_rows and block_bytes); at least one
        row a block, however large."""
        bounds = []
        first = size = 0
        limit_rows = max(1, self.block_rows)
        room = min(self.block_bytes, limit - BLOCK_FRAME)
        for i, rec in enumerate(records):
            n = record_parcel_length(rec)
            if i > first and (i - first >= limit_rows or size + n > room):
                bounds.append((first, i))
                first, size = i, 0
            size += n
        if first < len(records):
            bounds.append((first, len(records)))
        return bounds

    def _synthetic_per(self, rows, limit):
        """Rows a block of a synthetic table of `rows` rows: as many as
        keep the reply within `limit` bytes when each is as long as the
        last row's (within block_rows; at least one)."""
        widest = Synthetic.records_length(rows - 1, rows) if rows else 0
        fit = (limit - BLOCK_FRAME) // widest if widest else rows
        return max(1, min(self.block_rows, fit))

    @staticmethod
    def _synthetic_bounds(rows, per):
        return [(k, min(k + per, rows)) for k in range(0, rows, per)]

    # -- block requests on export sessions ------------------------------------
    def fits_one_reply(self, conn, req, limit):
        """Whether a block request asks for a block of a synthetic statement
        whose every block fits one reply of `limit` bytes (what a worker
        process may encode), with no fault waiting for the session. Changes
        nothing."""
        if self.drop is not None:
            return False
        job = self.job_of_lsn(conn.logon_sequence_number)
        if job is None:
            return False
        with job.lock:
            statements = job.statements
            if statements is None or \
                    len(req.block_id) != (4 if job.no_spool else 8):
                return False
            st = statements.get(struct.unpack_from(">I", req.block_id)[0])
        if st is None or st.synthetic is None:
            return False
        widest = st.widest_block
        size = len(P.success(1, widest, vocab.ACT_SELECT)) + \
            len(P.end_statement(1)) + len(P.end_request()) + \
            widest * (23 + len(str(st.synthetic.rows)))
        return size <= limit

    def block_request(self, conn, req, plan=False):
        """The reply to one block request of an export session: its units,
        or for a synthetic statement the whole body encoded at once. With
        `plan`, for a synthetic statement, the block's bounds and row count
        (first, end, rows) instead of its body: a worker process encodes
        it."""
        block_id = req.block_id
        if block_id is None:
            raise GatewayError(E_PROTOCOL, "An export session's request "
                               "carries its block id in a PCLREQUEST parcel.")
        job = self.job_of_lsn(conn.logon_sequence_number)
        if job is None:
            raise GatewayError(E_EXPORT_SEQUENCE, "Block request without an "
                               "export (logon sequence number %s)."
                               % conn.logon_sequence_number)
        with job.lock:
            statements = job.statements
            if statements is None:
                raise GatewayError(E_EXPORT_SEQUENCE, "Block request before "
                                   "the export's SELECT.")
            if len(block_id) != (4 if job.no_spool else 8):
                raise GatewayError(E_PROTOCOL, "A block id of %d bytes; this "
                                   "export takes %d." % (
                                       len(block_id),
                                       4 if job.no_spool else 8))
            if job.no_spool:
                number, = struct.unpack(">I", block_id)
            else:
                number, block = struct.unpack(">II", block_id)
            st = statements.get(number)
            if st is None:
                raise GatewayError(E_EXPORT_SEQUENCE, "The export has no "
                                   "statement %d." % number)
            if job.no_spool:
                block = self._deal(job, conn, st)
            elif not 1 <= block <= st.block_count:
                block = None
            self._maybe_drop(job, conn)
            if block is None:
                raise GatewayError(E_NO_MORE_BLOCKS, "No more data for "
                                   "statement %d." % number)
            slot = job.slot(conn)
            if slot is not None:
                job.share.update(slot, served=job.share.slot(slot)[4] + 1)
            else:
                job.served[conn.conn_id] = \
                    job.served.get(conn.conn_id, 0) + 1
        rows = st.block_rows(block)
        with job.lock:
            job._blocks += 1
            job._rows += rows
        head = P.success(1, rows, vocab.ACT_SELECT)
        tail = [P.end_statement(1), P.end_request()]
        # The rows are encoded on this session's own thread.
        if st.synthetic is not None:
            first, end = st.bounds[block - 1]
            if plan:
                return first, end, rows
            return b"".join([head, st.synthetic.record_parcels(first, end)]
                            + tail)
        records = st.block_records(block)
        units = [[head]]
        units.extend([P.record(body)] for body in records)
        units.append(tail)
        return units

    @staticmethod
    def _deal(job, conn, st):
        """Without spool: the next block of this session's share, None when
        the share is used up.

        A statement's blocks are dealt round robin over the sessions that
        have not run out of data on an earlier statement (all of them when
        every one has): a client keeps asking only the sessions that have
        not answered 9112, and must find every block on them. A session
        left out answers 9112 at once."""
        if conn not in job.sessions:
            raise GatewayError(E_EXPORT_SEQUENCE, "The export session logged "
                               "on after the export's SELECT.")
        dealers = job.dealers.get(st.number)
        if dealers is None:
            spent = {cid for cid, _ in job.finished}
            dealers = [c for c in job.sessions if c.conn_id not in spent] \
                or list(job.sessions)
            job.dealers[st.number] = dealers
        key = (conn.conn_id, st.number)
        # A session handed the deal keeps its share's state in its slot,
        # which its worker moves on while it answers alone.
        slot = job.slot(conn, st.number)
        if slot is not None:
            _, _, used_up, j, _, _, _ = job.share.slot(slot)
            if used_up:
                job.finished.add(key)
        else:
            j = job.next_deal.get(key, 0)
        if key in job.finished or conn not in dealers:
            job.finished.add(key)
            if slot is not None:
                job.share.update(slot, used_up=1)
            return None
        if slot is not None:
            job.share.update(slot, dealt=j + 1)
        else:
            job.next_deal[key] = j + 1
        block = j * len(dealers) + dealers.index(conn) + 1
        if block > st.block_count:
            job.finished.add(key)
            if slot is not None:
                job.share.update(slot, used_up=1)
            return None
        return block

    def _maybe_drop(self, job, conn):
        drop = self.drop
        if drop is None:
            return
        index, after = drop
        slot = job.slot(conn)
        served = job.share.slot(slot)[4] if slot is not None else \
            job.served.get(conn.conn_id, 0)
        if index < len(job.sessions) and job.sessions[index] is conn and \
                served >= after:
            self.drop = None
            self._refresh(job)
            self.dropped.append(conn.conn_id)
            from .session import CloseConnection
            raise CloseConnection("fault: export session %d dropped after "
                                  "%d blocks" % (index, after))

    # -- HELP SESSION and the workload statements -----------------------------
    def _help_session(self, conn):
        values = [""] * HELP_SESSION_COLUMNS
        engine = conn.engine()
        values[HELP_DATABASE - 1] = engine.database_name or ""
        for position, value in dict(self.help_session).items():
            if 1 <= position <= HELP_SESSION_COLUMNS:
                values[position - 1] = value
        cols = []
        for i in range(HELP_SESSION_COLUMNS):
            name = _HELP_NAMES.get(i + 1, "Column %d" % (i + 1))
            ctype = _VARCHAR_2048 if i + 1 == HELP_QUERY_BAND else \
                _VARCHAR_128
            cols.append(Column(name, ctype, position=i + 1,
                               date_form=conn.date_form()))
        fields = [None if v is None else str(v).encode("utf-8")
                  for v in values]
        from .sql_engine import Result
        r = Result(1, vocab.ACT_HELP)
        r.columns = cols
        r.records = [record_body(cols, fields)]
        r.count = 1
        return r

    def _workload_answer(self, conn):
        """One row: "Y" and the session count when `workload_sessions` is
        set, else "N" and 0."""
        from .sql_engine import Result
        n = self.workload_sessions
        cols = [Column("Answer", parse_type("CHAR(1)"), position=1),
                Column("Sessions", parse_type("INTEGER"), position=2)]
        r = Result(1, vocab.ACT_CHECK_WORKLOAD_END)
        r.columns = cols
        r.records = [record_body(cols, [b"N" if n is None else b"Y",
                                        struct.pack(">i", n or 0)])]
        r.count = 1
        return r
