"""SQL text handling: a tokenizer, the split of a request into statements,
the translation of the few Corvanta forms that SQLite lacks, and a reader of
a SELECT list (names, AS clauses and CASTs) for column metadata."""

import re

from . import vocab
from .sqltypes import CType, CAST_BY_GATEWAY, INTERVAL_CODES, \
    parse_type_tokens, \
    time_literal_type, period_literal_type
from .temporal import interval_digits
from .errors import GatewayError

_TOKEN_RE = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>--[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<bytes>'[0-9A-Fa-f\s]*'[xX][bB][fFvV]?(?![A-Za-z0-9_$#]))
  | (?P<string>[xX]?'(?:[^']|'')*(?:'|\Z))
  | (?P<qident>"(?:[^"]|"")*(?:"|\Z)|`[^`]*(?:`|\Z)|\[[^\]]*(?:\]|\Z))
  | (?P<number>\d+(?:\.\d*)?(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)
  | (?P<word>[A-Za-z_\u0080-\U0010FFFF][A-Za-z0-9_$#\u0080-\U0010FFFF]*)
  | (?P<param>\?)
  | (?P<punct><=|>=|<>|!=|\|\||==|<<|>>|.)
""", re.VERBOSE | re.DOTALL)


class Token:
    __slots__ = ("kind", "text")

    def __init__(self, kind, text):
        self.kind = kind
        self.text = text

    @property
    def upper(self):
        return self.text.upper()

    @property
    def significant(self):
        return self.kind not in ("ws", "comment")

    def __repr__(self):
        return "%s:%r" % (self.kind, self.text)


def tokenize(text):
    return [Token(m.lastgroup, m.group(0)) for m in _TOKEN_RE.finditer(text)]


def join(tokens):
    return "".join(t.text for t in tokens)


def significant(tokens):
    return [t for t in tokens if t.significant]


def words(tokens, n=4):
    """The first n significant tokens, upper case."""
    return [t.upper for t in significant(tokens)[:n]]


def split_statements(text):
    """Splits a request into statements at semicolons outside strings,
    comments and the BEGIN ... END body of a trigger. Statements without a
    significant token are dropped."""
    toks = tokenize(text)
    out = []
    cur = []
    depth = 0
    for t in toks:
        if t.kind == "punct" and t.text == ";" and depth == 0:
            out.append(cur)
            cur = []
            continue
        cur.append(t)
        if t.kind == "word":
            w = words(cur, 3)
            if w[:2] == ["CREATE", "TRIGGER"] or \
                    (w[:3] in (["CREATE", "TEMP", "TRIGGER"],
                               ["CREATE", "TEMPORARY", "TRIGGER"])):
                u = t.upper
                if u in ("BEGIN", "CASE"):
                    depth += 1
                elif u == "END" and depth > 0:
                    depth -= 1
    out.append(cur)
    return [s for s in out if significant(s)]


def count_params(tokens):
    return sum(1 for t in tokens if t.kind == "param")


def params_to_null(tokens):
    return sqlite_text(tokens, null_params=True)


# ---------------------------------------------------------------------------
# Typed literals and the CASTs SQLite cannot do
# ---------------------------------------------------------------------------

class Literal(Token):
    """A typed literal taken as one token: DATE '...', TIME '...',
    TIMESTAMP '...', INTERVAL '...' <fields>, PERIOD(...), 'hex'XB. `text`
    is what was written, `value` the literal's text, `ctype` its type and
    `sqlite` what SQLite runs in its place."""

    __slots__ = ("value", "ctype", "sqlite")

    def __init__(self, text, value, ctype, sqlite):
        super().__init__("literal", text)
        self.value = value
        self.ctype = ctype
        self.sqlite = sqlite


def _quote(text):
    return "'" + text.replace("'", "''") + "'"


def _unstring(tok):
    return tok.text[1:-1].replace("''", "'")


def _gateway_cast(expr, ctype):
    """The value of `expr` as `ctype`, by the gateway's own conversion
    (the engine registers CVT_CAST)."""
    return "CVT_CAST(%s, %s)" % (expr, _quote(ctype.corvanta_name()))


_INTERVAL_FIELDS = ("YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND")


def _next(tokens, j):
    while j < len(tokens) and not tokens[j].significant:
        j += 1
    return j


def _numbers_at(tokens, j):
    """A parenthesised list of numbers at j: (numbers, index after), or
    ([], j) when there is none."""
    if j >= len(tokens) or tokens[j].text != "(":
        return [], j
    end = _matching_paren(tokens, j)
    if end is None:
        return [], j
    inner = significant(tokens[j + 1:end])
    nums = [int(t.text) for t in inner if t.kind == "number"
            and t.text.isdigit()]
    if len(nums) != len([t for t in inner if t.text != ","]):
        return [], j
    return nums, end + 1


def _bytes_literal(tok):
    quoted, _, suffix = tok.text.rpartition("'")
    digits = "".join(quoted[1:].split())
    n = max(len(digits) // 2, 1)
    ctype = CType("BYTE" if suffix.upper() == "XBF" else "VARBYTE", length=n)
    return Literal(tok.text, digits, ctype, "X'%s'" % digits)


def _interval_literal(tokens, i):
    j = _next(tokens, i + 1)
    sign = ""
    if j < len(tokens) and tokens[j].text in ("-", "+"):
        sign = tokens[j].text
        j = _next(tokens, j + 1)
    if j >= len(tokens) or tokens[j].kind != "string":
        return None, i + 1
    value = sign + _unstring(tokens[j])
    j = _next(tokens, j + 1)
    if j >= len(tokens) or tokens[j].upper not in _INTERVAL_FIELDS:
        return None, i + 1
    lead, trail = tokens[j].upper, None
    nums, end = _numbers_at(tokens, _next(tokens, j + 1))
    k = _next(tokens, end)
    if k < len(tokens) and tokens[k].upper == "TO":
        t = _next(tokens, k + 1)
        if t >= len(tokens) or tokens[t].upper not in _INTERVAL_FIELDS:
            return None, i + 1
        trail = tokens[t].upper
        more, end = _numbers_at(tokens, _next(tokens, t + 1))
        nums = nums[:1] + more
    fields = (lead, trail)
    if fields not in INTERVAL_CODES:
        return None, i + 1
    try:
        digits, frac = interval_digits(fields, value)
    except GatewayError:
        # CVT_CAST reports the malformed text when the statement runs
        digits, frac = 2, 6
    if nums:
        digits = nums[0]
    scale = 0
    if "SECOND" in fields:
        scale = nums[1] if len(nums) > 1 else min(frac, 6)
    ctype = CType("INTERVAL", digits=digits, scale=scale, fields=fields)
    return Literal(join(tokens[i:end]), value, ctype,
                   _gateway_cast(_quote(value), ctype)), end


def _period_literal(tokens, i):
    j = _next(tokens, i + 1)
    if j < len(tokens) and tokens[j].kind == "string":
        value = _unstring(tokens[j])
        ctype = period_literal_type(value)
        return Literal(join(tokens[i:j + 1]), value, ctype,
                       _gateway_cast(_quote(value), ctype)), j + 1
    if j >= len(tokens) or tokens[j].text != "(":
        return None, i + 1
    end = _matching_paren(tokens, j)
    if end is None:
        return None, i + 1
    inner = significant(group_literals(tokens[j + 1:end]))
    if len(inner) != 3 or inner[1].text != "," or not all(
            isinstance(t, Literal) for t in (inner[0], inner[2])):
        return None, i + 1
    a, b = inner[0].ctype, inner[2].ctype
    if a.base != b.base or a.base not in ("DATE", "TIME", "TIMESTAMP"):
        return None, i + 1
    ctype = CType("PERIOD " + a.base, scale=max(a.scale or 0, b.scale or 0),
                  tz=a.tz or b.tz)
    value = inner[0].value + "," + inner[2].value
    return Literal(join(tokens[i:end + 1]), value, ctype,
                   _gateway_cast(_quote(value), ctype)), end + 1


def _typed_literal(tokens, i):
    word = tokens[i].upper
    if word == "INTERVAL":
        return _interval_literal(tokens, i)
    if word == "PERIOD":
        return _period_literal(tokens, i)
    j = _next(tokens, i + 1)
    if j >= len(tokens) or tokens[j].kind != "string" or \
            tokens[j].text[:1] != "'":
        return None, i + 1
    value = _unstring(tokens[j])
    ctype = CType("DATE") if word == "DATE" else \
        time_literal_type(word, value)
    return Literal(join(tokens[i:j + 1]), value, ctype,
                   _gateway_cast(_quote(value), ctype)), j + 1


def group_literals(tokens):
    """The tokens with every typed literal made one Literal token."""
    out = []
    i = 0
    while i < len(tokens):
        t = tokens[i]
        lit, end = None, i + 1
        if t.kind == "bytes":
            lit = _bytes_literal(t)
        elif t.kind == "word" and t.upper in ("DATE", "TIME", "TIMESTAMP",
                                              "INTERVAL", "PERIOD"):
            lit, end = _typed_literal(tokens, i)
        out.append(t if lit is None else lit)
        i = end if lit is not None else i + 1
    return out


def _cast_target(inner):
    """(index of the AS, type) of a CAST's inside when the type is one the
    gateway converts itself; else (None, None)."""
    depth = 0
    as_at = None
    for j, t in enumerate(inner):
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        elif depth == 0 and t.upper == "AS":
            as_at = j
    if as_at is None:
        return None, None
    ups = [t.upper for t in significant(inner[as_at + 1:])]
    ct, used = parse_type_tokens(ups)
    if ct is None or used != len(ups) or ct.base not in CAST_BY_GATEWAY:
        return None, None
    return as_at, ct


def _substring_from(tokens, i):
    """SUBSTRING(x FROM a [FOR n]) at token i: ([x, a(, n)], index of
    the closing parenthesis), or None for the comma form."""
    j = _next(tokens, i + 1)
    if j >= len(tokens) or tokens[j].text != "(":
        return None
    end = _matching_paren(tokens, j)
    if end is None:
        return None
    parts, cur, depth = [], [], 0
    for t in tokens[j + 1:end]:
        if t.kind == "punct" and t.text == "(":
            depth += 1
        elif t.kind == "punct" and t.text == ")":
            depth -= 1
        if depth == 0 and t.kind == "word" and t.upper in ("FROM", "FOR") \
                and len(parts) == (0 if t.upper == "FROM" else 1):
            parts.append(cur)
            cur = []
            continue
        cur.append(t)
    if not parts:
        return None
    parts.append(cur)
    return parts, end


def sqlite_text(tokens, null_params=False):
    """The text SQLite runs: literals replaced, CASTs to the types SQLite
    would turn into numbers done by CVT_CAST, markers optionally NULL."""
    out = []
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if isinstance(t, Literal):
            out.append(t.sqlite)
        elif t.kind == "param" and null_params:
            out.append("NULL")
        elif t.kind == "word" and t.upper in ("SUBSTRING", "SUBSTR") and \
                _substring_from(tokens, i) is not None:
            parts, end = _substring_from(tokens, i)
            out.append("substr(%s)" % ", ".join(
                sqlite_text(p, null_params) for p in parts))
            i = end + 1
            continue
        elif t.kind == "word" and t.upper == "CAST":
            j = _next(tokens, i + 1)
            end = _matching_paren(tokens, j) if j < len(tokens) and \
                tokens[j].text == "(" else None
            as_at, ct = _cast_target(tokens[j + 1:end]) if end else \
                (None, None)
            if as_at is not None:
                expr = sqlite_text(tokens[j + 1:j + 1 + as_at], null_params)
                out.append(_gateway_cast(expr, ct))
                i = end + 1
                continue
            out.append(t.text)
        else:
            out.append(t.text)
        i += 1
    return "".join(out)


# ---------------------------------------------------------------------------
# Statement classification and translation
# ---------------------------------------------------------------------------

class Statement:
    """One statement of a request. `action` says how the gateway runs it:
    'sql' (the SQLite texts in `sqlite`), 'bt', 'et', 'commit', 'rollback',
    'database', 'ignore' (accepted, nothing to run), 'call'."""

    def __init__(self, tokens):
        self.tokens = tokens
        self.text = join(tokens).strip()
        self.action = "sql"
        self.activity = vocab.ACT_NULL
        self.sqlite = []
        self.param_count = count_params(tokens)
        self.query_tokens = None    # tokens of a SELECT, for metadata
        self.argument = None        # database name, procedure name

    def __repr__(self):
        return "Statement(%s %r)" % (self.action, self.text)


_ABBREVIATIONS = {"SEL": "SELECT", "INS": "INSERT", "UPD": "UPDATE",
                  "DEL": "DELETE"}
_DML = {"SELECT": vocab.ACT_SELECT, "WITH": vocab.ACT_SELECT,
        "VALUES": vocab.ACT_SELECT, "INSERT": vocab.ACT_INSERT,
        "UPDATE": vocab.ACT_UPDATE, "DELETE": vocab.ACT_DELETE,
        "REPLACE": vocab.ACT_INSERT, "MERGE": vocab.ACT_UPDATE}
_LOCK_MODES = {"ACCESS", "READ", "WRITE", "EXCLUSIVE", "SHARE", "CHECKSUM",
               "LOAD"}


def _strip_locking(toks):
    """Drops a leading LOCKING ... FOR <mode> [MODE] [NOWAIT] modifier."""
    sig = [i for i, t in enumerate(toks) if t.significant]
    if not sig or toks[sig[0]].upper not in ("LOCKING", "LOCK"):
        return toks
    for k, i in enumerate(sig):
        if toks[i].upper == "FOR" and k + 1 < len(sig) and \
                toks[sig[k + 1]].upper in _LOCK_MODES:
            j = k + 2
            while j < len(sig) and toks[sig[j]].upper in ("MODE", "NOWAIT"):
                j += 1
            if j < len(sig):
                return toks[sig[j]:]
            return []
    return toks


def _replace_first_word(toks, new):
    out = list(toks)
    for i, t in enumerate(out):
        if t.significant:
            out[i] = Token("word", new)
            break
    return out


def classify(tokens):
    """Makes a Statement: what to run and which activity type it reports."""
    st = Statement(tokens)
    toks = group_literals(_strip_locking(tokens))
    w = words(toks, 4)
    if not w:
        st.action = "ignore"
        return st
    if w[0] in _ABBREVIATIONS:
        toks = _replace_first_word(toks, _ABBREVIATIONS[w[0]])
        w[0] = _ABBREVIATIONS[w[0]]
    first = w[0]
    second = w[1] if len(w) > 1 else ""
    if first in ("BT", "BEGIN") and (first == "BT" or second in
                                     ("TRANSACTION", "WORK", "")):
        st.action, st.activity = "bt", vocab.ACT_BT
        return st
    if first == "ET" or (first == "END" and second in ("TRANSACTION", "")):
        st.action, st.activity = "et", vocab.ACT_ET
        return st
    if first == "COMMIT" and second in ("WORK", "TRANSACTION", ""):
        st.action, st.activity = "commit", vocab.ACT_COMMIT_WORK
        return st
    if first == "ROLLBACK" and second in ("WORK", "TRANSACTION", ""):
        st.action, st.activity = "rollback", vocab.ACT_ROLLBACK
        return st
    if first == "ABORT":
        st.action, st.activity = "rollback", vocab.ACT_ABORT
        return st
    if first == "DATABASE":
        st.action, st.activity = "database", vocab.ACT_DATABASE
        sig = significant(toks)
        name = join(sig[1:2]) if len(sig) > 1 else ""
        if len(name) >= 2 and name[0] == name[-1] == '"':
            name = name[1:-1].replace('""', '"')
        st.argument = name
        return st
    if first == "SET" and second == "QUERY_BAND":
        st.action, st.activity = "ignore", vocab.ACT_SET_QUERY_BAND
        return st
    if first == "SET" and second in ("SESSION", "TIME", "ROLE"):
        st.action, st.activity = "ignore", vocab.ACT_SET_SESSION
        return st
    if first in ("CREATE", "DROP", "MODIFY") and second in ("DATABASE",
                                                            "USER"):
        st.action = "ignore"
        st.activity = vocab.ACT_CREATE_DATABASE if first == "CREATE" else \
            vocab.ACT_DROP_DATABASE
        return st
    if first == "CALL":
        st.action, st.activity = "call", vocab.ACT_CALL
        sig = significant(toks)
        st.argument = sig[1].text.strip('"') if len(sig) > 1 else ""
        return st
    if first in ("CREATE", "REPLACE") and second == "PROCEDURE":
        st.action = "procedure"
        st.activity = vocab.ACT_CREATE_PROCEDURE if first == "CREATE" else \
            vocab.ACT_REPLACE_PROCEDURE
        return st
    if first == "REPLACE" and second == "VIEW":
        return _replace_view(st, toks)
    if first == "CREATE" and "TABLE" in w[1:4]:
        st.activity = vocab.ACT_CREATE_TABLE
        st.sqlite = [create_table(toks)]
        return st
    if first == "CREATE":
        st.activity = {"VIEW": vocab.ACT_CREATE_VIEW,
                       "INDEX": vocab.ACT_CREATE_INDEX,
                       "UNIQUE": vocab.ACT_CREATE_INDEX,
                       "TRIGGER": vocab.ACT_CREATE_TRIGGER}.get(
                           second, vocab.ACT_CREATE_TABLE if second in
                           ("TEMP", "TEMPORARY") and "TABLE" in w else
                           vocab.ACT_NULL)
    elif first == "DROP":
        st.activity = {"TABLE": vocab.ACT_DROP_TABLE,
                       "VIEW": vocab.ACT_DROP_VIEW,
                       "INDEX": vocab.ACT_DROP_INDEX,
                       "TRIGGER": vocab.ACT_DROP_TRIGGER,
                       "PROCEDURE": vocab.ACT_DROP_PROCEDURE}.get(
                           second, vocab.ACT_NULL)
        if second == "PROCEDURE":
            st.action = "drop procedure"
            sig = significant(toks)
            st.argument = sig[2].text.strip('"') if len(sig) > 2 else ""
            return st
    elif first in ("ALTER", "RENAME"):
        st.activity = vocab.ACT_MODIFY_TABLE if first == "ALTER" else \
            vocab.ACT_RENAME_TABLE
        if first == "RENAME" and second == "TABLE":
            toks = _rename_table(toks)
    elif first in _DML:
        st.activity = _DML[first]
        if first == "INSERT":
            toks = _insert_into(toks)
        elif first == "DELETE":
            toks = _delete_from(toks)
        elif first == "SELECT":
            toks = _select_top(toks)
        if st.activity == vocab.ACT_SELECT:
            st.query_tokens = toks
    st.sqlite = [sqlite_text(toks).strip()]
    return st


def _insert_into(toks):
    sig = [i for i, t in enumerate(toks) if t.significant]
    if len(sig) > 1 and toks[sig[1]].upper not in ("INTO", "OR"):
        toks = toks[:sig[1]] + [Token("word", "INTO"), Token("ws", " ")] + \
            toks[sig[1]:]
    return toks


def _delete_from(toks):
    sig = [i for i, t in enumerate(toks) if t.significant]
    if len(sig) > 1 and toks[sig[1]].upper != "FROM":
        toks = toks[:sig[1]] + [Token("word", "FROM"), Token("ws", " ")] + \
            toks[sig[1]:]
        sig = [i for i, t in enumerate(toks) if t.significant]
    if toks[sig[-1]].upper == "ALL":
        toks = toks[:sig[-1]]
    return toks


def _select_top(toks):
    sig = [i for i, t in enumerate(toks) if t.significant]
    if len(sig) > 2 and toks[sig[1]].upper == "TOP" and \
            toks[sig[2]].kind == "number":
        n = toks[sig[2]].text
        rest = toks[sig[2] + 1:]
        while rest and rest[0].kind == "ws":
            rest = rest[1:]
        return toks[:sig[1]] + rest + \
            [Token("ws", " "), Token("word", "LIMIT"), Token("ws", " "),
             Token("number", n)]
    return toks


def _rename_table(toks):
    """RENAME TABLE a TO b  ->  ALTER TABLE a RENAME TO b."""
    sig = significant(toks)
    if len(sig) >= 5 and sig[3].upper in ("TO", "AS"):
        return tokenize("ALTER TABLE %s RENAME TO %s" % (sig[2].text,
                                                        sig[4].text))
    return toks


def _replace_view(st, toks):
    sig = significant(toks)
    st.activity = vocab.ACT_REPLACE_VIEW
    name = sig[2].text if len(sig) > 2 else ""
    body = sqlite_text(toks).strip()
    body = re.sub(r"^\s*REPLACE", "CREATE", body, count=1, flags=re.I)
    st.sqlite = ["DROP VIEW IF EXISTS %s" % name, body]
    return st


# ---------------------------------------------------------------------------
# CREATE TABLE
# ---------------------------------------------------------------------------

_TABLE_KINDS = {"MULTISET", "SET", "VOLATILE", "GLOBAL", "TEMPORARY",
                "TEMP"}
_CONSTRAINT_WORDS = {"PRIMARY", "UNIQUE", "CONSTRAINT", "FOREIGN", "CHECK"}


def _split_depth0(toks, sep=","):
    parts = [[]]
    depth = 0
    for t in toks:
        if t.kind == "punct" and t.text == "(":
            depth += 1
        elif t.kind == "punct" and t.text == ")":
            depth -= 1
        if depth == 0 and t.kind == "punct" and t.text == sep:
            parts.append([])
            continue
        parts[-1].append(t)
    return parts


def _matching_paren(toks, start):
    depth = 0
    for i in range(start, len(toks)):
        t = toks[i]
        if t.kind == "punct" and t.text == "(":
            depth += 1
        elif t.kind == "punct" and t.text == ")":
            depth -= 1
            if depth == 0:
                return i
    return None


def _column_def(item):
    sig = significant(item)
    if not sig:
        return join(item)
    if sig[0].upper in _CONSTRAINT_WORDS:
        return sqlite_text(item).strip()
    if sig[0].upper == "INDEX":
        return None
    name = sig[0].text
    ups = [t.upper for t in sig[1:]]
    ctype, used = parse_type_tokens(ups)
    if ctype is None:
        return sqlite_text(item).strip()
    rest = sig[1 + used:]
    kept = []
    i = 0
    while i < len(rest):
        u = rest[i].upper
        nxt = rest[i + 1].upper if i + 1 < len(rest) else ""
        if u == "CHARACTER" and nxt == "SET":
            i += 3
        elif u == "NOT" and nxt in ("CASESPECIFIC", "CS"):
            i += 2
        elif u in ("CASESPECIFIC", "CS", "UPPERCASE", "UC"):
            i += 1
        elif u in ("FORMAT", "TITLE", "NAMED"):
            i += 2
        elif u == "WITH" and nxt == "DEFAULT":
            i += 2
        elif u == "COMPRESS":
            i += 1
            if i < len(rest) and rest[i].kind in ("string", "number"):
                i += 1
            elif i < len(rest) and rest[i].text == "(":
                depth = 0
                while i < len(rest):
                    if rest[i].text == "(":
                        depth += 1
                    elif rest[i].text == ")":
                        depth -= 1
                        if depth == 0:
                            i += 1
                            break
                    i += 1
        elif u == "GENERATED":
            i += 1
            while i < len(rest) and rest[i].upper in ("ALWAYS", "BY",
                                                      "DEFAULT", "AS",
                                                      "IDENTITY"):
                i += 1
            if i < len(rest) and rest[i].text == "(":
                depth = 0
                while i < len(rest):
                    if rest[i].text == "(":
                        depth += 1
                    elif rest[i].text == ")":
                        depth -= 1
                        if depth == 0:
                            i += 1
                            break
                    i += 1
        elif isinstance(rest[i], Literal):
            # SQLite takes an expression as a default only in parentheses
            kept.append("(%s)" % rest[i].sqlite)
            i += 1
        else:
            kept.append(rest[i].text)
            i += 1
    return " ".join([name, ctype.sqlite_decl()] + kept)


def create_table(toks):
    """Translates a Corvanta CREATE TABLE into SQLite's, keeping each
    column's declared type in a form that SQLite stores and reads back."""
    sig = [i for i, t in enumerate(toks) if t.significant]
    k = 1
    temp = False
    while k < len(sig) and toks[sig[k]].upper in _TABLE_KINDS:
        if toks[sig[k]].upper == "VOLATILE":
            temp = True
        k += 1
    if k >= len(sig) or toks[sig[k]].upper != "TABLE":
        return join(toks).strip()
    k += 1
    # table name: up to the first comma, parenthesis or AS at depth 0
    name = []
    while k < len(sig):
        t = toks[sig[k]]
        if t.text in ("(", ",") or t.upper == "AS":
            break
        name.append(t.text)
        k += 1
    # table options after a comma, up to the column list
    while k < len(sig) and toks[sig[k]].text == ",":
        k += 1
        while k < len(sig) and toks[sig[k]].text not in (",", "(") and \
                toks[sig[k]].upper != "AS":
            k += 1
    head = "CREATE %sTABLE %s" % ("TEMP " if temp else "", "".join(name))
    if k < len(sig) and toks[sig[k]].upper == "AS":
        rest = significant(toks[sig[k] + 1:])
        # AS (query) WITH [NO] DATA
        if rest and rest[0].text == "(":
            end = _matching_paren(rest, 0)
            if end is not None:
                query = " ".join(t.text for t in rest[1:end])
                tail = [t.upper for t in rest[end + 1:]]
                if tail[:3] == ["WITH", "NO", "DATA"]:
                    query = "SELECT * FROM (%s) LIMIT 0" % query
                return "%s AS %s" % (head, query)
        return "%s AS %s" % (head, " ".join(t.text for t in rest))
    if k >= len(sig) or toks[sig[k]].text != "(":
        return join(toks).strip()
    start = sig[k]
    end = _matching_paren(toks, start)
    if end is None:
        return join(toks).strip()
    items = _split_depth0(toks[start + 1:end])
    cols = [c for c in (_column_def(item) for item in items) if c is not None]
    tail = significant(toks[end + 1:])
    suffix = ""
    if tail and tail[0].upper in ("WITHOUT", "STRICT"):
        suffix = " " + " ".join(t.text for t in tail)
    return "%s (%s)%s" % (head, ", ".join(cols), suffix)


# ---------------------------------------------------------------------------
# SELECT list
# ---------------------------------------------------------------------------

class SelectItem:
    __slots__ = ("name", "alias", "expression", "cast_type")

    def __init__(self, name, alias, expression, cast_type):
        self.name = name
        self.alias = alias
        self.expression = expression
        self.cast_type = cast_type


_NOT_ALIAS = {"NULL", "TRUE", "FALSE", "END", "ASC", "DESC", "AND", "OR",
              "NOT", "IS", "IN", "LIKE", "BETWEEN", "ESCAPE", "THEN", "ELSE"}
_OPERATOR_WORDS = {"IS", "NOT", "AND", "OR", "LIKE", "IN", "BETWEEN",
                   "WHEN", "THEN", "ELSE", "CASE", "ESCAPE", "SELECT",
                   "DISTINCT", "NEW", "INTERVAL", "DATE", "TIME", "TIMESTAMP"}
_LIST_END = {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "UNION", "EXCEPT",
             "INTERSECT", "MINUS", "LIMIT", "QUALIFY", "WINDOW"}


def _unquote(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1].replace('""', '"')
    return text


def select_list(toks):
    """The items of a plain SELECT list, or None when the list cannot be
    matched to the result columns one by one (a *, no SELECT)."""
    sig = significant(toks)
    if not sig or sig[0].upper != "SELECT":
        return None
    i = 1
    while i < len(sig) and sig[i].upper in ("DISTINCT", "ALL"):
        i += 1
    body = []
    depth = 0
    while i < len(sig):
        t = sig[i]
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        if depth == 0 and t.upper in _LIST_END:
            break
        body.append(t)
        i += 1
    items = []
    for part in _split_depth0(body):
        if not part:
            return None
        if part[-1].text == "*":
            return None
        alias = None
        expr = part
        if len(part) >= 3 and part[-2].upper == "AS":
            alias = _unquote(part[-1].text)
            expr = part[:-2]
        elif len(part) >= 2 and part[-1].kind in ("word", "qident") and \
                part[-1].upper not in _NOT_ALIAS and \
                (part[-2].text == ")" or
                 (part[-2].kind in ("word", "qident", "number", "string",
                                   "literal", "bytes") and
                  part[-2].upper not in _OPERATOR_WORDS)):
            alias = _unquote(part[-1].text)
            expr = part[:-1]
        name = ""
        expression = True
        cast_type = None
        if len(expr) == 1 and isinstance(expr[0], Literal):
            cast_type = expr[0].ctype
        if len(expr) == 1 and expr[0].kind in ("word", "qident"):
            name, expression = _unquote(expr[0].text), False
        elif len(expr) == 3 and expr[1].text == "." and \
                expr[2].kind in ("word", "qident"):
            name, expression = _unquote(expr[2].text), False
        if len(expr) >= 4 and expr[0].upper == "CAST" and \
                expr[1].text == "(" and expr[-1].text == ")":
            inner = expr[2:-1]
            depth = 0
            as_at = None
            for j, t in enumerate(inner):
                if t.text == "(":
                    depth += 1
                elif t.text == ")":
                    depth -= 1
                elif depth == 0 and t.upper == "AS":
                    as_at = j
            if as_at is not None:
                ups = [t.upper for t in inner[as_at + 1:]]
                ct, used = parse_type_tokens(ups)
                if ct is not None and used == len(ups):
                    cast_type = ct
        items.append(SelectItem(name, alias, expression, cast_type))
    return items
