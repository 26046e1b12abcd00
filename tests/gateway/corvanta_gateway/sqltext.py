"""SQL text handling: a tokenizer, the split of a request into statements,
the translation of the few Corvanta forms that SQLite lacks, and a reader of
a SELECT list (names, AS clauses and CASTs) for column metadata."""

import re

from . import vocab
from .sqltypes import parse_type_tokens

_TOKEN_RE = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>--[^\n]*|/\*.*?(?:\*/|\Z))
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
    return "".join("NULL" if t.kind == "param" else t.text for t in tokens)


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
    toks = _strip_locking(tokens)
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
        st.argument = join(sig[1:2]).strip('"') if len(sig) > 1 else ""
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
    st.sqlite = [join(toks).strip()]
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
    body = join(toks).strip()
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
        return join(item).strip()
    if sig[0].upper == "INDEX":
        return None
    name = sig[0].text
    ups = [t.upper for t in sig[1:]]
    ctype, used = parse_type_tokens(ups)
    if ctype is None:
        return join(item).strip()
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
                 (part[-2].kind in ("word", "qident", "number", "string") and
                  part[-2].upper not in _OPERATOR_WORDS)):
            alias = _unquote(part[-1].text)
            expr = part[:-1]
        name = ""
        expression = True
        if len(expr) == 1 and expr[0].kind in ("word", "qident"):
            name, expression = _unquote(expr[0].text), False
        elif len(expr) == 3 and expr[1].text == "." and \
                expr[2].kind in ("word", "qident"):
            name, expression = _unquote(expr[2].text), False
        cast_type = None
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
