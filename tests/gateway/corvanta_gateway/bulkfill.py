"""The database's side of a Bulkfill load.

A load is opened by BEGIN LOADING on a control session, which names the
target table and two error tables; the USING ... INSERT statement that
follows declares the layout of the rows. Rows then arrive on load sessions
(partition "bulkfill", logon sequence number of the control session) as
indicator-data parcels in that layout, without request text. Each data
message is answered with the number of rows accepted: a row whose data does
not fit its USING type, or that breaks a NOT NULL, CHECK or foreign-key
constraint, goes to error table 1 (error code, USING field name, the row's
data as it arrived) and is not accepted; a row that repeats a unique key of
the table is accepted but lands in error table 2 instead of the table, so
END LOADING's row count comes out lower than the rows accepted.

Accepted rows are inserted at once, each data message in its own
transaction, so that every load session's thread inserts in parallel with
the others only as far as SQLite allows (one writer at a time) and a test
reads back exactly what arrived. Until END LOADING the target table is held
by the load: any other session's request that names it fails with 2652.
A load whose control session went away stays unfinished; the next BEGIN
LOADING of its table, from any session, takes it over (what a client does
to end and empty a load that an earlier job left behind)."""

import itertools
import re
import sqlite3
import struct
import threading
import time

from . import vocab, parcels as P
from .errors import (GatewayError, E_NO_OBJECT, E_NO_COLUMN, E_SYNTAX,
                     E_TABLE_EXISTS, E_DUPLICATE_KEY, E_TABLE_LOADING,
                     E_LOAD_SEQUENCE, E_LOAD_LAYOUT, E_ROW_TOO_LARGE)
from .framing import ProtocolError
from .sql_engine import Engine
from .sqltypes import decode_bound, parse_type, to_column

_IDENT = r'(?:"(?:[^"]|"")*"|[A-Za-z_$#][\w$#]*)'
_QNAME = _IDENT + r'(?:\s*\.\s*' + _IDENT + r')?'
_END = r'\s*;?\s*$'

_BEGIN = re.compile(r'^\s*BEGIN\s+LOADING\s+(' + _QNAME + r')\s+ERRORFILES\s+('
                    + _QNAME + r')\s*,\s*(' + _QNAME + r')(?:\s+WITH\s+'
                    r'INTERVAL)?' + _END, re.I | re.S)
_CHECKPOINT_END = re.compile(r'^\s*CHECKPOINT\s+LOADING\s+END' + _END, re.I)
_END_LOADING = re.compile(r'^\s*END\s+LOADING' + _END, re.I)
_USING = re.compile(r'^\s*USING\s+(.*?)\s*INSERT\s+INTO\s+(' + _QNAME +
                    r')\s*\((.*?)\)\s*VALUES\s*\((.*)\)' + _END, re.I | re.S)
_IDENT_RE = re.compile(_IDENT)
_QUALIFIED = re.compile(r'("(?:[^"]|"")*")\s*\.\s*("(?:[^"]|"")*")')

_NAMING = (r'(?:\b(?:FROM|JOIN|INTO|UPDATE|UPD|TABLE|DELETE|DEL|LOCKING|'
           r'INSERT|INS)\b|,)\s*')
_QUALIFIER = r'(?:' + _IDENT + r'\s*\.\s*)?'

# The control session's statements, recognised by their first words.
_BULK_START = re.compile(r'^\s*(BEGIN\s+LOADING|USING\b|CHECKPOINT\s+LOADING'
                         r'|END\s+LOADING)', re.I)


def unquote(name):
    name = name.strip()
    if name.startswith('"') and name.endswith('"') and len(name) >= 2:
        return name[1:-1].replace('""', '"')
    return name


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def table_part(qname):
    """The table of a possibly database-qualified name: the gateway has one
    database, so the qualifier is dropped."""
    parts = _IDENT_RE.findall(qname)
    return unquote(parts[-1]) if parts else unquote(qname)


def _split_depth0(text):
    out, depth, cur, quoted = [], 0, [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif not quoted:
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            elif ch == "," and depth == 0:
                out.append("".join(cur))
                cur = []
                continue
        cur.append(ch)
    out.append("".join(cur))
    return [s.strip() for s in out]


def _table_columns(con, table):
    """(name, declared type) of each column; None for an unknown table."""
    rows = con.execute("PRAGMA table_info(%s)" % quote(table)).fetchall()
    if not rows:
        return None
    return [(r[1], r[2]) for r in rows]


def _table_exists(con, table):
    return con.execute("SELECT 1 FROM sqlite_master WHERE type IN "
                       "('table', 'view') AND name = ? COLLATE NOCASE",
                       (table,)).fetchone() is not None


def strip_database_qualifiers(con, text):
    """Drops the database part of "database"."table" where "table" names a
    table or view and "database" does not: the gateway keeps every table in
    one SQLite database, while a client writes the qualified names that the
    metadata gave it."""
    if '"."' not in text.replace(" ", ""):
        return text

    def repl(m):
        first, second = unquote(m.group(1)), unquote(m.group(2))
        if _table_exists(con, second) and not _table_exists(con, first):
            return m.group(2)
        return m.group(0)
    return _QUALIFIED.sub(repl, text)


class UsingField:
    __slots__ = ("name", "ctype", "desc")

    def __init__(self, name, ctype):
        self.name = name
        self.ctype = ctype
        code = ctype.code("I")
        precision = ctype.metadata_precision() \
            if hasattr(ctype, "metadata_precision") else 0
        self.desc = P.FieldDesc(code | 1, ctype.byte_count("I"),
                                ctype.precision or precision or 0,
                                ctype.scale or 0)

    def max_size(self):
        width = vocab.prefix_width(self.desc.cooked)
        return width + (self.desc.byte_count if width else
                        self.desc.fixed_width())


class Load:
    """One load: its tables, its layout and its counts."""

    def __init__(self, table, err1, err2, control):
        self.table = table
        self.err1 = err1
        self.err2 = err2
        self.control = control
        self.lsn = control.logon_sequence_number
        self.fields = None          # [UsingField] after the USING statement
        self.columns = None         # target columns of the INSERT
        self.sources = None         # USING field index per target column
        self.column_types = None    # CType (or None) per target column
        self.insert_text = None
        self.checkpointed = False
        self.accepted = 0           # rows the data messages accepted
        self.loaded = 0             # rows that landed in the table
        self.rejected = 0           # rows put into error table 1
        self.duplicates = 0         # rows put into error table 2
        self.messages = 0
        self.lock = threading.Lock()
        self.engine = None

    def __repr__(self):
        return ("Load(%s accepted=%d loaded=%d rejected=%d duplicates=%d)"
                % (self.table, self.accepted, self.loaded, self.rejected,
                   self.duplicates))


class _Slot:
    """A load session's slot in the memory shared with its worker: the
    load its worker answers for (whose counts the slot's are), and the
    slot's counts already taken into it."""

    __slots__ = ("index", "transport", "load", "rows", "messages")

    def __init__(self, index, transport):
        self.index = index
        self.transport = transport      # the session's WorkerTransport
        self.load = None
        self.rows = 0
        self.messages = 0


class BulkLoads:
    """Every load of one gateway, shared by all its session threads."""

    SYNC_WAIT = 2.0         # seconds a worker has to say it counted all

    def __init__(self, gw):
        self.gw = gw
        self.lock = threading.Lock()
        self.loads = {}             # table (upper case) -> Load
        self.finished = []          # Loads ended by END LOADING
        # Load sessions whose workers answer counted messages on their own
        # (sink mode): Connection -> _Slot.
        self.slots = {}
        self.slot_lock = threading.Lock()
        self._syncs = itertools.count(1)

    def close(self):
        """Closes the database connections of unfinished loads (the
        gateway stops)."""
        with self.lock:
            loads = list(self.loads.values())
        for load in loads:
            with load.lock:
                if load.engine is not None:
                    load.engine.close()
                    load.engine = None

    # -- helpers ----------------------------------------------------------
    def _engine(self):
        s = self.gw.settings
        return Engine(self.gw.database, "K", s.lock_timeout, "I",
                      s.statement_timeout, self.gw.stop_event,
                      s.database_name)

    def _load_of_control(self, conn):
        with self.lock:
            for load in self.loads.values():
                if load.control is conn:
                    return load
        return None

    def _load_of_lsn(self, lsn):
        with self.lock:
            for load in self.loads.values():
                if load.lsn == lsn and lsn:
                    return load
        return None

    @staticmethod
    def _done(count, activity):
        # One unit: the end-statement stands in the metadata position.
        return [[P.success(1, count, activity), P.end_statement(1),
                 P.end_request()]]

    # -- requests of any session -------------------------------------------
    def check_locked(self, conn, text):
        """A request of a session other than a load's control session that
        names a table being loaded fails with 2652."""
        with self.lock:
            loads = [ld for ld in self.loads.values()
                     if ld.control is not conn]
        for load in loads:
            # The table where a statement names a table: after FROM, JOIN,
            # INTO, UPDATE, TABLE, DELETE, LOCKING or a comma, perhaps
            # qualified by a database.
            t = re.escape(load.table)
            name = r'(?:"%s"|%s(?![\w$#"]))' % (
                re.escape(load.table.replace('"', '""')), t)
            if re.search(_NAMING + _QUALIFIER + name, text, re.I):
                raise GatewayError(E_TABLE_LOADING, "Operation not allowed: "
                                   "%s is being Loaded." % load.table)

    def control_statement(self, conn, text):
        """The reply units of a control-session statement of the load, or
        None for any other request."""
        if text is None or not _BULK_START.match(text):
            return None
        try:
            return self._control_statement(conn, text)
        finally:
            # The load sessions' workers learn what changed before the
            # reply leaves.
            self.refresh()

    def _control_statement(self, conn, text):
        m = _BEGIN.match(text)
        if m:
            return self.begin_loading(conn, *[table_part(g)
                                              for g in m.groups()])
        m = _USING.match(text)
        if m:
            return self.using_insert(conn, m)
        if _CHECKPOINT_END.match(text):
            load = self._control_load(conn, "CHECKPOINT LOADING END")
            load.checkpointed = True
            return self._done(0, vocab.ACT_NULL)
        if _END_LOADING.match(text):
            return self.end_loading(conn)
        return None

    # -- load sessions answered by their workers ------------------------------
    def _share(self):
        share = self.gw.workers.load_share
        return share if share is not None and not share.mem.closed else None

    def _answered_for(self, conn, transport):
        """The load whose counted messages the session's worker may answer
        on its own, as the gateway would answer them (a row count and
        nothing else, nothing recorded), or None."""
        settings = self.gw.settings
        if not settings.bulk_sink or settings.record_load_messages or \
                self.gw.script.rules or conn.closed or not conn.logged_on or \
                conn.spools or conn.withheld is not None or \
                transport.released or not conn.is_load_session():
            return None
        load = self._load_of_lsn(conn.logon_sequence_number)
        if load is None or load.fields is None or load.checkpointed:
            return None
        return load

    def _take_counts(self, share, slot):
        """The slot's counts not yet taken into its load: (load, rows,
        messages); under the slot lock."""
        rows, messages, _ = share.counts(slot.index)
        got = (slot.load, rows - slot.rows, messages - slot.messages)
        slot.rows, slot.messages = rows, messages
        return got

    @staticmethod
    def _add_counts(taken):
        for load, rows, messages in taken:
            if load is not None and (rows or messages):
                with load.lock:
                    load.accepted += rows
                    load.loaded += rows
                    load.messages += messages

    def _write_slot(self, share, conn, slot, taken):
        """Writes what the session's worker goes by; under the slot
        lock. Any thread may call it, while the session's own changes
        (its database connection may be closing): what cannot be read
        closes the slot."""
        try:
            load = self._answered_for(conn, slot.transport)
            flags = 1 if conn.in_transaction else 0
        except Exception:   # noqa: BLE001 - the session is going away
            load, flags = None, 0
        if load is not None and slot.load is not load:
            taken.append(self._take_counts(share, slot))
            slot.load = load
        config = self.gw.config
        share.set_state(slot.index, load is not None, flags,
                        conn.session_number,
                        config.limit("MaxRequestSizeInBytes") or 0,
                        config.limit("MaxResponseSizeInBytes") or 1 << 20,
                        self.gw.settings.response_limit_cap or 0)

    def handing_off(self, conn, transport):
        """A load session's worker is about to take it over with a slot:
        what it goes by is written before it reads a message."""
        share = self._share()
        if share is None:
            return
        taken = []
        with self.slot_lock:
            slot = self.slots[conn] = _Slot(transport.slot, transport)
            self._write_slot(share, conn, slot, taken)

    def settled(self, conn):
        """The session's thread has dealt with every message its worker
        passed on so far: the worker learns it, and what it goes by."""
        share = self._share()
        taken = []
        with self.slot_lock:
            slot = self.slots.get(conn)
            if slot is None or share is None:
                return
            self._write_slot(share, conn, slot, taken)
            share.set_settled(slot.index, slot.transport.taken)
        self._add_counts(taken)

    def refresh(self):
        """Tells the workers of the load sessions what answering on their
        own depends on, after it changed (the loads' state, the faults, the
        limits, the settings)."""
        share = self._share()
        if share is None:
            return
        taken = []
        with self.slot_lock:
            for conn, slot in list(self.slots.items()):
                self._write_slot(share, conn, slot, taken)
        self._add_counts(taken)

    def forget_session(self, conn):
        """A load session went away (its worker let go of it): its counts
        taken in, its slot free."""
        share = self._share()
        with self.slot_lock:
            slot = self.slots.pop(conn, None)
            if slot is None:
                return
            taken = [self._take_counts(share, slot)] if share else []
        self._add_counts(taken)
        self.gw.workers.free_slot(slot.index)

    def _settle(self, load):
        """Takes the counts of the load's sessions in, once their workers
        answer no more for it and every answer they began is counted (each
        is asked to say so, SYNC, and given a while)."""
        from .bulk_worker import SYNC
        share = self._share()
        if share is None:
            return
        self.refresh()
        with self.slot_lock:
            mine = [(conn, slot) for conn, slot in self.slots.items()
                    if slot.load is load]
        waits = []
        for conn, slot in mine:
            number = next(self._syncs)
            try:
                slot.transport.chan.send(SYNC, struct.pack(">Q", number))
            except (OSError, AttributeError):
                continue
            waits.append((conn, slot, number))
        deadline = time.monotonic() + self.SYNC_WAIT
        for conn, slot, number in waits:
            while share.counts(slot.index)[2] < number and \
                    not slot.transport.released and \
                    time.monotonic() < deadline:
                time.sleep(0.0005)
        taken = []
        with self.slot_lock:
            for conn, slot in mine:
                if self.slots.get(conn) is slot and slot.load is load:
                    taken.append(self._take_counts(share, slot))
                    slot.load = None
        self._add_counts(taken)

    def _control_load(self, conn, what):
        load = self._load_of_control(conn)
        if load is None:
            raise GatewayError(E_LOAD_SEQUENCE, "%s without a BEGIN LOADING "
                               "on this session." % what)
        return load

    # -- BEGIN LOADING ------------------------------------------------------
    def begin_loading(self, conn, table, err1, err2):
        engine = self._engine()
        try:
            con = engine.con
            if not _table_exists(con, table):
                raise GatewayError(E_NO_OBJECT, "Object '%s' does not exist."
                                   % table)
            table = con.execute("SELECT name FROM sqlite_master WHERE name "
                                "= ? COLLATE NOCASE", (table,)).fetchone()[0]
            with self.lock:
                held = self.loads.get(table.upper())
                if held is not None:
                    if held.control is conn:
                        raise GatewayError(E_LOAD_SEQUENCE, "BEGIN LOADING "
                                           "of %s, which this session is "
                                           "already loading." % table)
                    ctl = held.control
                    gone = ctl.closed or (ctl.session_options is not None
                                          and not ctl.logged_on)
                    if not gone:
                        raise GatewayError(E_TABLE_LOADING, "Operation not "
                                           "allowed: %s is being Loaded."
                                           % table)
                    # An unfinished load whose control session is gone:
                    # this session carries it on (to end it).
                    held.control = conn
                    held.lsn = conn.logon_sequence_number
                else:
                    for e in (err1, err2):
                        if _table_exists(con, e):
                            raise GatewayError(E_TABLE_EXISTS, "Table '%s' "
                                               "already exists." % e)
                    load = Load(table, err1, err2, conn)
                    self.loads[table.upper()] = load
            if held is not None:
                # Its layout goes (rows wait for a USING clause again), under
                # the load's lock as every change of it (taken after the
                # loads' lock, never inside it: END LOADING nests them the
                # other way).
                with held.lock:
                    held.fields = None
                    held.checkpointed = False
                return self._done(0, vocab.ACT_NULL)
            try:
                r = engine.run_request(
                    "CREATE TABLE %s (ErrorCode INTEGER, ErrorFieldName "
                    "VARCHAR(128), DataParcel VARBYTE(64000))" % quote(err1))
                if r[0].error is not None:
                    raise r[0].error
                cols = ", ".join("%s %s" % (quote(n), t or "")
                                 for n, t in _table_columns(con, table))
                con.execute("CREATE TABLE %s (%s)" % (quote(err2), cols))
            except (GatewayError, sqlite3.Error) as e:
                with self.lock:
                    self.loads.pop(table.upper(), None)
                if isinstance(e, sqlite3.Error):
                    raise GatewayError(E_SYNTAX, str(e)) from None
                raise
            load.engine, engine = engine, None
            return self._done(0, vocab.ACT_NULL)
        finally:
            if engine is not None:
                engine.close()

    # -- USING ... INSERT ---------------------------------------------------
    def using_insert(self, conn, m):
        load = self._control_load(conn, "A USING INSERT statement")
        fields_text, target, cols_text, values_text = m.groups()
        if table_part(target).upper() != load.table.upper():
            raise GatewayError(E_LOAD_SEQUENCE, "The INSERT of the load names "
                               "%s, not %s." % (table_part(target),
                                                load.table))
        fields_text = fields_text.strip()
        if fields_text.startswith("(") and fields_text.endswith(")") and \
                len(_split_depth0(fields_text)) == 1:
            fields_text = fields_text[1:-1]
        fields = []
        for item in _split_depth0(fields_text):
            fm = re.match(r'(' + _IDENT + r')\s*(.*)$', item, re.S)
            type_text = fm.group(2).strip() if fm else ""
            if type_text.startswith("(") and type_text.endswith(")"):
                type_text = type_text[1:-1]
            ct = parse_type(type_text)
            if fm is None or ct is None:
                raise GatewayError(E_SYNTAX, "Syntax error: USING field '%s'."
                                   % item)
            fields.append(UsingField(unquote(fm.group(1)), ct))
        by_name = {f.name.upper(): i for i, f in enumerate(fields)}
        columns = [unquote(c) for c in _split_depth0(cols_text)]
        values = _split_depth0(values_text)
        if len(columns) != len(values):
            raise GatewayError(E_SYNTAX, "Syntax error: %d columns and %d "
                               "values." % (len(columns), len(values)))
        sources = []
        for v in values:
            if not v.startswith(":") or unquote(v[1:]).upper() not in by_name:
                raise GatewayError(E_NO_COLUMN, "Column/Parameter '%s' does "
                                   "not exist." % v)
            sources.append(by_name[unquote(v[1:]).upper()])
        known = {n.upper(): t for n, t in
                 _table_columns(load.engine.con, load.table)}
        column_types = []
        for c in columns:
            if c.upper() not in known:
                raise GatewayError(E_NO_COLUMN, "Column/Parameter '%s.%s' "
                                   "does not exist." % (load.table, c))
            column_types.append(parse_type(known[c.upper()]))
        size = (len(fields) + 7) // 8 + sum(f.max_size() for f in fields)
        limit = self.gw.config.limit("MaxUsingDataSizeInBytes")
        if limit and size > limit:
            raise GatewayError(E_ROW_TOO_LARGE, "Row size of %d bytes "
                               "exceeds the limit of %d bytes."
                               % (size, limit))
        with load.lock:
            load.fields = fields
            load.columns = columns
            load.sources = sources
            load.column_types = column_types
            load.insert_text = "INSERT INTO %s (%s) VALUES (%s)" % (
                quote(load.table), ", ".join(quote(c) for c in columns),
                ", ".join("?" for _ in columns))
        return self._done(0, vocab.ACT_INSERT)

    # -- END LOADING --------------------------------------------------------
    def end_loading(self, conn):
        load = self._control_load(conn, "END LOADING")
        with load.lock:
            with self.lock:
                self.loads.pop(load.table.upper(), None)
                self.finished.append(load)
            if load.engine is not None:
                load.engine.close()
                load.engine = None
        self._settle(load)
        return self._done(load.loaded, vocab.ACT_NULL)

    # -- data messages on a load session -------------------------------------
    def receive_rows(self, conn, req):
        load = self._load_of_lsn(conn.logon_sequence_number)
        # The layout is read once, under the load's lock: a take-over may
        # clear it at any moment.
        layout = None
        if load is not None:
            with load.lock:
                if load.fields is not None and not load.checkpointed:
                    layout = (load.fields, load.sources, load.column_types)
        if layout is None:
            raise GatewayError(E_LOAD_SEQUENCE, "Rows on a load session "
                               "without a load that takes them (logon "
                               "sequence number %s)."
                               % conn.logon_sequence_number)
        if self.gw.settings.bulk_sink:
            # Benchmarks: every row is counted as loaded and kept nowhere
            # (by the session's worker process, which passes the message on
            # without its rows).
            n = len(req.load_rows)
            with load.lock:
                load.accepted += n
                load.loaded += n
                load.messages += 1
            return self._done(n, vocab.ACT_INSERT)
        # Rows are taken apart on the session's own thread, outside the
        # load's lock; only the inserts of one load take turns.
        good, good_bodies, errors1 = self._decode_rows(layout, req.load_rows)
        with load.lock:
            if load.engine is None:
                raise GatewayError(E_LOAD_SEQUENCE, "The load has ended.")
            if load.fields is not layout[0]:
                raise GatewayError(E_LOAD_SEQUENCE, "The load was taken "
                                   "over while the rows were read.")
            return self._store_rows(load, len(req.load_rows), good,
                                    good_bodies, errors1)

    @staticmethod
    def _decode_rows(layout, bodies):
        fields, sources, column_types = layout
        descs = [f.desc for f in fields]
        good, good_bodies, errors1 = [], [], []
        for body in bodies:
            try:
                raw = P.parse_indicator_data(body, descs)
            except ProtocolError:
                errors1.append((E_LOAD_LAYOUT, None, body))
                continue
            values = []
            failed = None
            for f, v in zip(fields, raw):
                if v is None:
                    values.append(None)
                    continue
                try:
                    values.append(decode_bound(f.desc.cooked, v,
                                               f.desc.precision,
                                               f.desc.scale))
                except GatewayError as e:
                    failed = (e.code, f.name, body)
                    break
            if failed is None:
                out = []
                for ct, i in zip(column_types, sources):
                    try:
                        out.append(to_column(ct, values[i]))
                    except GatewayError as e:
                        failed = (e.code, fields[i].name, body)
                        break
            if failed is not None:
                errors1.append(failed)
                continue
            good.append(out)
            good_bodies.append(body)
        return good, good_bodies, errors1

    def _store_rows(self, load, sent, good, good_bodies, errors1):
        duplicates = []
        inserted = 0
        if good:
            results = load.engine.run_request(load.insert_text, good, True)
            r = results[0]
            row_errors = r.row_errors
            if r.error is not None:
                if len(good) != 1:
                    raise r.error
                # A message of one row is not run as a batch: its failure
                # is that row's, refused like any other.
                row_errors, inserted = [(1, r.error)], 0
            else:
                inserted = r.count
            for number, err in row_errors:
                row = good[number - 1]
                if err.code == E_DUPLICATE_KEY:
                    duplicates.append(row)
                else:
                    errors1.append((err.code, self._field_of(load, err.text),
                                    good_bodies[number - 1]))
        con = load.engine.con
        try:
            con.execute("BEGIN")
            if errors1:
                con.executemany("INSERT INTO %s VALUES (?, ?, ?)"
                                % quote(load.err1), errors1)
            if duplicates:
                con.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                    quote(load.err2),
                    ", ".join(quote(c) for c in load.columns),
                    ", ".join("?" for _ in load.columns)), duplicates)
            con.execute("COMMIT")
        except sqlite3.Error as e:
            if con.in_transaction:
                con.execute("ROLLBACK")
            raise GatewayError(E_SYNTAX, "Error table: %s" % e) from None
        accepted = sent - len(errors1)
        load.accepted += accepted
        load.loaded += inserted
        load.rejected += len(errors1)
        load.duplicates += len(duplicates)
        load.messages += 1
        return self._done(accepted, vocab.ACT_INSERT)

    @staticmethod
    def _field_of(load, text):
        """The USING field of the column an error text names (table.column),
        or None."""
        for col, src in zip(load.columns, load.sources):
            if re.search(r'\b%s\.%s\b' % (re.escape(load.table),
                                          re.escape(col)), text, re.I):
                return load.fields[src].name
        return None
