"""Runs the statements of a request on SQLite with the database's
transaction rules, and describes each statement's outcome: activity type and
count, result columns with their Corvanta types, and the rows as record
bodies."""

import functools
import os
import re
import shutil
import sqlite3
import tempfile
import threading
import time

from . import vocab
from .errors import GatewayError, from_sqlite, E_SYNTAX, E_TOO_MANY_ET, \
    E_NO_PROCEDURE, E_PARAM_COUNT
from .parcels import Column, record_body
from .sqltext import classify, split_statements, select_list, \
    params_to_null, tokenize, significant
from .sqltypes import parse_type, infer_type, sqlite_storage_type, \
    encode_field, cast_value, to_column


class Database:
    """The SQLite file behind a gateway. Without a path a private file in a
    temporary directory is made and removed again by close()."""

    def __init__(self, path=None):
        self._tmpdir = None
        if path is None:
            self._tmpdir = tempfile.mkdtemp(prefix="corvanta-gateway-")
            path = os.path.join(self._tmpdir, "gateway.db")
        self.path = path
        self.procedures = {}
        self.lock = threading.Lock()
        con = sqlite3.connect(self.path, isolation_level=None)
        try:
            con.execute("PRAGMA journal_mode=WAL")
        finally:
            con.close()

    def connect(self, lock_timeout):
        con = sqlite3.connect(self.path, timeout=lock_timeout,
                              isolation_level=None, check_same_thread=False)
        con.execute("PRAGMA foreign_keys=ON")
        _register_functions(con)
        return con

    def close(self):
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None


@functools.lru_cache(maxsize=256)
def _cast_type(text):
    return parse_type(text)


def _zeroifnull(v):
    return 0 if v is None else v


def _nullifzero(v):
    return None if v == 0 else v


def _characters(v):
    return None if v is None else len(v if isinstance(v, (str, bytes))
                                      else str(v))


def _cvt_cast(value, type_text):
    ct = _cast_type(type_text)
    if ct is None:
        raise GatewayError(E_SYNTAX, "Syntax error: no data type %s."
                           % type_text)
    return cast_value(ct, value)


def _bytes(v):
    """The length in bytes of a byte string (a text counts its UTF-8
    bytes)."""
    if v is None:
        return None
    if isinstance(v, str):
        return len(v.encode("utf-8"))
    if isinstance(v, bytes):
        return len(v)
    return len(str(v).encode("utf-8"))


def _register_functions(con):
    # views and triggers may hold the conversion of typed literals; every
    # connection (gw.query's too) can run them
    con.create_function("CVT_CAST", 2, _cvt_cast, deterministic=True)
    con.create_function("ZEROIFNULL", 1, _zeroifnull, deterministic=True)
    con.create_function("NULLIFZERO", 1, _nullifzero, deterministic=True)
    con.create_function("BYTES", 1, _bytes, deterministic=True)
    for name in ("CHARACTERS", "CHAR_LENGTH", "CHARACTER_LENGTH"):
        con.create_function(name, 1, _characters, deterministic=True)


class Result:
    """The outcome of one statement. `error` (a GatewayError) with
    `error_kind` 'failure' or 'error' ends the request; `row_errors` holds
    (statement number, GatewayError) of failed rows of an iterated request
    run with statement independence."""

    def __init__(self, number, activity):
        self.number = number
        self.activity = activity
        self.count = 0
        self.columns = None
        self.records = None
        self.warning_code = 0
        self.warning_text = ""
        self.error = None
        self.error_kind = None
        self.row_errors = []
        self.params = None          # prepare mode: the parameter markers

    def __repr__(self):
        if self.error:
            return "Result(%d %s %d %r)" % (self.number, self.error_kind,
                                             self.error.code, self.error.text)
        return "Result(%d act=%d count=%d cols=%s)" % (
            self.number, self.activity, self.count,
            None if self.columns is None else len(self.columns))


class Engine:
    """One session's connection to the database and its transaction state.
    `mode` is 'A' (ANSI) or 'K' (KOVA)."""

    def __init__(self, database, mode="K", lock_timeout=2.0, date_form="I",
                 statement_timeout=30.0, stop_event=None, database_name=""):
        self.db = database
        self.con = database.connect(lock_timeout)
        self.mode = mode
        self.date_form = date_form
        self.depth = 0              # BT nesting in KOVA mode
        self.database_name = database_name
        self.statement_timeout = statement_timeout
        self.stop_event = stop_event
        self._deadline = None
        # A runaway statement (an endless recursive query) must not hold the
        # session's thread: SQLite asks this handler now and then.
        self.con.set_progress_handler(self._progress, 10000)
        # SQLite reports an exception in a function as its own error: the
        # conversion's database error is kept here to be answered instead.
        self._cast_error = None
        self.con.create_function("CVT_CAST", 2, self._cast,
                                 deterministic=True)

    def _cast(self, value, type_text):
        try:
            return _cvt_cast(value, type_text)
        except GatewayError as e:
            self._cast_error = e
            raise

    def _database_error(self, exc):
        """The database error of a failed SQLite call."""
        err, self._cast_error = self._cast_error, None
        return err if err is not None else from_sqlite(exc)

    def _progress(self):
        if self.stop_event is not None and self.stop_event.is_set():
            return 1
        if self._deadline is not None and time.monotonic() > self._deadline:
            return 1
        return 0

    @property
    def in_transaction(self):
        return self.con is not None and self.con.in_transaction

    def close(self):
        if self.con is not None:
            try:
                if self.con.in_transaction:
                    self.con.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            self.con.close()
            self.con = None

    def abort(self):
        """Rolls back whatever the session has open (an aborted request,
        a logoff)."""
        self.depth = 0
        if self.con is not None and self.con.in_transaction:
            self.con.execute("ROLLBACK")

    def _begin(self):
        if not self.con.in_transaction:
            self.con.execute("BEGIN")

    # ------------------------------------------------------------------
    def run_request(self, text, rows=None, independence=False,
                    statements=None):
        """Runs a request text with bound rows (a list of lists of Python
        values; None or [] for a request without data). Returns the list of
        Results; a failing statement ends the list."""
        if statements is None:
            statements = [classify(s) for s in split_statements(text)]
        if not statements:
            r = Result(1, vocab.ACT_NULL)
            return [r]
        rows = rows or [[]]
        batch = len(rows) > 1
        total_params = sum(s.param_count for s in statements)
        for row in rows:
            if len(row) != total_params:
                e = GatewayError(E_PARAM_COUNT, "The request has %d parameter "
                                 "markers but %d values were bound."
                                 % (total_params, len(row)))
                return [self._fail(1, vocab.ACT_NULL, e)]
        results = []
        offset = 0
        for k, st in enumerate(statements):
            number = k + 1
            params = [row[offset:offset + st.param_count] for row in rows]
            offset += st.param_count
            r = self._run_statement(number, st, params, batch, independence)
            results.append(r)
            if r.error is not None:
                if r.error_kind == "failure":
                    return [r]
                break
        if self.mode != "A" and self.depth == 0 and self.con.in_transaction:
            try:
                self.con.execute("COMMIT")
            except sqlite3.Error as exc:
                self.abort()
                return [self._fail(len(results), vocab.ACT_NULL,
                                   self._database_error(exc))]
        return results

    def prepare_request(self, text):
        """Prepare mode: nothing runs. Each statement reports its activity
        type, an INSERT ... VALUES its parameter markers, each described as
        the target column it fills, and a SELECT its result's columns."""
        results = []
        for k, st in enumerate(classify(s) for s in split_statements(text)):
            r = Result(k + 1, st.activity)
            r.params = self._insert_params(st)
            if st.activity == vocab.ACT_SELECT:
                r.columns = self._select_columns(st)
            results.append(r)
        return results or [Result(1, vocab.ACT_NULL)]

    def _select_columns(self, st):
        """A SELECT's columns as its result would describe them, without
        reading its rows (SQLite compiles it and stops at the first row)."""
        try:
            cur = self.con.cursor()
            try:
                cur.execute(st.sqlite[-1], [None] * st.param_count)
                description = cur.description
            finally:
                cur.close()
        except (GatewayError, sqlite3.Error, IndexError):
            return None
        return self._describe(st, description, []) if description else None

    _INSERT = re.compile(
        r'^\s*INS(?:ERT)?\s+(?:INTO\s+)?'
        r'((?:"(?:[^"]|"")*"|[^\s(."]+)(?:\s*\.\s*(?:"(?:[^"]|"")*"|[^\s(."]+))?)'
        r'\s*(?:\(([^)]*)\))?\s*(?:VALUES)?\s*\((.*)\)\s*;?\s*$',
        re.IGNORECASE | re.DOTALL)

    @staticmethod
    def _unquote(name):
        name = name.strip()
        if name.startswith('"') and name.endswith('"') and len(name) >= 2:
            return name[1:-1].replace('""', '"')
        return name

    def _insert_target(self, st):
        """The table an INSERT ... VALUES names, its columns (PRAGMA
        table_info rows), the columns the values go to in order, and the
        text between the parentheses of VALUES; None where the statement
        is not of that form or the table cannot be read."""
        m = self._INSERT.match(st.text)
        if m is None:
            return None
        parts = re.findall(r'"(?:[^"]|"")*"|[^\s."]+', m.group(1))
        table = self._unquote(parts[-1])
        try:
            info = self.con.execute('PRAGMA table_info("%s")'
                                    % table.replace('"', '""')).fetchall()
        except sqlite3.Error:
            return None
        if m.group(2):
            names = [self._unquote(n) for n in m.group(2).split(",")]
        else:
            names = [row[1] for row in info]
        return table, info, names, m.group(3)

    def _insert_params(self, st):
        if st.param_count == 0:
            return None
        target = self._insert_target(st)
        if target is None:
            return None
        table, info, names, values_text = target
        if not info:
            return None
        decl = {row[1].lower(): (row[1], row[2]) for row in info}
        values = [v.strip() for v in values_text.split(",")]
        params = []
        for i, v in enumerate(values):
            if v != "?" or i >= len(names):
                continue
            name, decltype = decl.get(names[i].lower(), (names[i], ""))
            ct = parse_type(decltype) if decltype else None
            if ct is None:
                ct = sqlite_storage_type(decltype or "TEXT")
            params.append(Column(name, ct, nullable=True,
                                 database=self.database_name, table=table,
                                 position=i + 1, date_form=self.date_form))
        return params

    # The column types whose values the database checks as an INSERT puts
    # them in, as a load does: a text that is no number, a number out of
    # range, a text longer than its column.
    _CHECKED = ("CHAR", "VARCHAR", "BYTEINT", "SMALLINT", "INTEGER", "BIGINT",
                "FLOAT", "DECIMAL", "NUMBER")
    _TEXT_LITERAL = re.compile(r"^'((?:[^']|'')*)'$", re.S)
    _NUMBER_LITERAL = re.compile(r"^[+-]?(?:\d+(?:\.\d*)?|\.\d+)"
                                 r"(?:[eE][+-]?\d+)?$")

    @staticmethod
    def _split_values(text):
        """The items of a VALUES list at depth 0, quotes kept whole; with
        each item the number of markers before it."""
        items, cur, depth, quote, markers, before = [], [], 0, None, 0, 0
        for ch in text:
            if quote:
                if ch == quote:
                    quote = None
            elif ch in "'\"":
                quote = ch
            elif ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            elif ch == "?":
                markers += 1
            elif ch == "," and depth == 0:
                items.append(("".join(cur).strip(), before))
                cur, before = [], markers
                continue
            cur.append(ch)
        items.append(("".join(cur).strip(), before))
        return items

    def _insert_checks(self, st):
        """What an INSERT ... VALUES puts into each checked column: a list
        of (column type, marker index or None, literal value)."""
        if st.activity != vocab.ACT_INSERT:
            return []
        target = self._insert_target(st)
        if target is None:
            return []
        _, info, names, values_text = target
        decl = {row[1].lower(): row[2] for row in info}
        checks = []
        for i, (item, before) in enumerate(self._split_values(values_text)):
            if i >= len(names):
                break
            ct = parse_type(decl.get(names[i].lower()) or "")
            if ct is None or ct.base not in self._CHECKED:
                continue
            if item == "?":
                checks.append((ct, before, None))
            elif self._TEXT_LITERAL.match(item):
                checks.append((ct, None, item[1:-1].replace("''", "'")))
            elif self._NUMBER_LITERAL.match(item):
                number = int(item) if item.lstrip("+-").isdigit() else item
                checks.append((ct, None, number))
        return checks

    @staticmethod
    def _check_row(checks, row):
        for ct, marker, literal in checks:
            value = literal if marker is None else \
                (row[marker] if marker < len(row) else None)
            to_column(ct, value)

    def _fail(self, number, activity, err, kind=None):
        r = Result(number, activity)
        r.error = err
        r.error_kind = kind or ("error" if self.mode == "A" else "failure")
        if r.error_kind == "failure":
            self.abort()
        return r

    def _run_statement(self, number, st, params, batch, independence):
        act = st.activity
        try:
            if st.action == "bt":
                if self.mode == "A":
                    raise GatewayError(E_SYNTAX, "Syntax error: BT is not "
                                       "valid in an ANSI mode session.")
                self._begin()
                self.depth += 1
                return Result(number, act)
            if st.action == "et":
                if self.mode == "A":
                    raise GatewayError(E_SYNTAX, "Syntax error: ET is not "
                                       "valid in an ANSI mode session.")
                if self.depth == 0:
                    raise GatewayError(E_TOO_MANY_ET, "Too many END "
                                       "TRANSACTION statements.")
                self.depth -= 1
                if self.depth == 0 and self.con.in_transaction:
                    self.con.execute("COMMIT")
                return Result(number, act)
            if st.action == "commit":
                self.depth = 0
                if self.con.in_transaction:
                    self.con.execute("COMMIT")
                return Result(number, act)
            if st.action == "rollback":
                self.abort()
                return Result(number, act)
            if st.action == "database":
                self.database_name = st.argument
                return Result(number, act)
            if st.action == "ignore":
                return Result(number, act)
            if st.action == "call":
                with self.db.lock:
                    known = st.argument.upper() in self.db.procedures
                if not known:
                    raise GatewayError(E_NO_PROCEDURE, "Stored Procedure '%s' "
                                       "does not exist." % st.argument)
                return Result(number, act)
            if st.action == "procedure":
                self.store_procedure(st.text)
                return Result(number, act)
            if st.action == "drop procedure":
                with self.db.lock:
                    if self.db.procedures.pop(st.argument.upper(),
                                              None) is None:
                        raise GatewayError(E_NO_PROCEDURE, "Stored Procedure "
                                           "'%s' does not exist."
                                           % st.argument)
                return Result(number, act)
            return self._run_sql(number, st, params, batch, independence)
        except GatewayError as e:
            return self._fail(number, act, e)
        except sqlite3.Error as exc:
            return self._fail(number, act, self._database_error(exc))

    def store_procedure(self, text):
        toks = significant(tokenize(text))
        name = toks[2].text.strip('"') if len(toks) > 2 else ""
        if "(" in name:
            name = name[:name.index("(")]
        with self.db.lock:
            self.db.procedures[name.upper()] = text
        return name

    def _run_sql(self, number, st, params, batch, independence):
        self._cast_error = None
        # Read before the statement's transaction begins: a schema read in
        # it would hold a shared lock that the INSERT's write lock then
        # waits on beside another session doing the same.
        checks = self._insert_checks(st)
        self._begin()
        self._deadline = time.monotonic() + self.statement_timeout \
            if self.statement_timeout else None
        cur = self.con.cursor()
        r = Result(number, st.activity)
        savepoint = self.mode == "A"
        if savepoint:
            cur.execute("SAVEPOINT cvt_stmt")
        try:
            for text in st.sqlite[:-1]:
                cur.execute(text)
            last = st.sqlite[-1]
            values = []
            description = None
            if batch and independence:
                for i, p in enumerate(params):
                    cur.execute("SAVEPOINT cvt_row")
                    try:
                        self._check_row(checks, p)
                        cur.execute(last, p)
                    except GatewayError as e:
                        cur.execute("ROLLBACK TO cvt_row")
                        r.row_errors.append((i + 1, e))
                    except sqlite3.Error as exc:
                        cur.execute("ROLLBACK TO cvt_row")
                        r.row_errors.append((i + 1,
                                             self._database_error(exc)))
                    else:
                        r.count += max(cur.rowcount, 0)
                        if cur.description is not None:
                            description = cur.description
                            values.extend(cur.fetchall())
                    cur.execute("RELEASE cvt_row")
            else:
                for i, p in enumerate(params):
                    try:
                        self._check_row(checks, p)
                        cur.execute(last, p)
                    except (GatewayError, sqlite3.Error) as exc:
                        err = exc if isinstance(exc, GatewayError) else \
                            self._database_error(exc)
                        if batch:
                            r.number = i + 1
                        raise err from None
                    if cur.description is not None:
                        description = cur.description
                        values.extend(cur.fetchall())
                    else:
                        r.count += max(cur.rowcount, 0)
            if description is not None:
                r.columns = self._describe(st, description, values)
                r.records = [self._encode_row(r.columns, row)
                             for row in values]
                r.count = len(values)
            if savepoint:
                cur.execute("RELEASE cvt_stmt")
        except (GatewayError, sqlite3.Error) as exc:
            err = exc if isinstance(exc, GatewayError) else \
                self._database_error(exc)
            if savepoint:
                try:
                    cur.execute("ROLLBACK TO cvt_stmt")
                    cur.execute("RELEASE cvt_stmt")
                except sqlite3.Error:
                    pass
            return self._fail(r.number, st.activity, err)
        return r

    def _encode_row(self, columns, row):
        fields = [None if v is None else
                  encode_field(c.ctype, v, self.date_form)
                  for c, v in zip(columns, row)]
        return record_body(columns, fields)

    def _decltypes(self, st):
        """Declared types of a query's result columns: SQLite gives a view's
        columns the declared types of the table columns they come from."""
        if st.query_tokens is None:
            return None
        cur = self.con.cursor()
        try:
            cur.execute("SAVEPOINT cvt_probe")
        except sqlite3.Error:
            return None
        try:
            cur.execute("CREATE TEMP VIEW cvt_probe_view AS "
                        + params_to_null(st.query_tokens))
            return [row[2] for row in
                    cur.execute("PRAGMA temp.table_info(cvt_probe_view)")]
        except sqlite3.Error:
            return None
        finally:
            try:
                cur.execute("ROLLBACK TO cvt_probe")
                cur.execute("RELEASE cvt_probe")
            except sqlite3.Error:
                pass

    def _describe(self, st, description, values):
        names = [d[0] for d in description]
        decls = self._decltypes(st)
        if decls is not None and len(decls) != len(names):
            decls = None
        items = select_list(st.query_tokens) if st.query_tokens else None
        if items is not None and len(items) != len(names):
            items = None
        cols = []
        for i, name in enumerate(names):
            decl = decls[i] if decls else ""
            item = items[i] if items else None
            ct = parse_type(decl) if decl else None
            if ct is None and item is not None:
                ct = item.cast_type
            if ct is None and decl:
                ct = sqlite_storage_type(decl)
            if ct is None:
                ct = infer_type(row[i] for row in values)
            col_name = name
            as_name = ""
            expression = decl == ""
            if item is not None:
                col_name = item.name
                as_name = item.alias or ""
                expression = item.expression
            cols.append(Column(col_name, ct, nullable=True, title=name,
                               as_name=as_name,
                               database=self.database_name,
                               position=i + 1, expression=expression,
                               date_form=self.date_form))
        return cols
