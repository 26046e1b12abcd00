"""The database error codes the gateway reports, in one place.

Where the gateway has to say why a request failed it answers with an error
code and a text in a failure or error parcel. The codes below are the
gateway's choice; tests that care about a code import the constant rather than
repeat the number."""

import re
import sqlite3


class GatewayError(Exception):
    """A database error to report to the client: code and text."""

    def __init__(self, code, text):
        super().__init__("%d: %s" % (code, text))
        self.code = code
        self.text = text


# Errors of SQL execution.
E_SYNTAX = 3706               # SQLite could not parse or run the request
E_NO_OBJECT = 3807            # table or view does not exist
E_TABLE_EXISTS = 3803
E_VIEW_EXISTS = 3804
E_INDEX_EXISTS = 5466
E_NO_COLUMN = 3810
E_AMBIGUOUS_COLUMN = 3809
E_NO_FUNCTION = 5589
E_DUPLICATE_KEY = 2801        # UNIQUE or PRIMARY KEY violation
E_NOT_NULL = 3604
E_CHECK = 5317
E_REFERENCE = 2700            # FOREIGN KEY violation
E_LOCKED = 2631               # another session holds the lock too long
E_TABLE_LOADING = 2652        # the table is held by an unfinished load
E_LOAD_LAYOUT = 2673          # a load row that does not match its USING layout
E_LOAD_SEQUENCE = 2583        # a load statement or data message out of order
E_ROW_TOO_LARGE = 3577        # a USING row larger than MaxUsingDataSizeInBytes
E_NO_MORE_BLOCKS = 9112       # an export session's share of blocks is used up
E_EXPORT_SEQUENCE = 9113      # export statement or block request out of order
E_PARAM_COUNT = 3939          # bound values do not match the markers
E_NO_PROCEDURE = 5495

# Errors of value conversion between SQLite and the wire.
E_NUMERIC_OVERFLOW = 2616
E_BAD_DATA = 2620
E_BAD_DATE = 2665
E_UNTRANSLATABLE = 6706
E_STRING_TOO_LONG = 3996      # a value longer than its length field holds

# Transaction and request control.
E_ABORTED = 3110              # the request was aborted (Abort message)
E_TIME_LIMIT = 3156           # a statement ran past the gateway's time limit
E_TOO_MANY_ET = 3510          # ET without BT
E_REQUEST_NOT_ACTIVE = 3120   # Continue or cancel of an unknown request

# Session and protocol.
E_LOGON_FAILED = 8017         # logon refused or mechanism unavailable
E_NOT_LOGGED_ON = 8018        # request on a session that is not logged on
E_PROTOCOL = 9128             # a message the gateway cannot take apart
E_REQUEST_TOO_LARGE = 9129    # a request larger than MaxRequestSizeInBytes


# SQLite messages -> (code, text). The text may use the groups of the match.
SQLITE_ERRORS = [
    (r"no such table: (\S+)", E_NO_OBJECT, "Object '{0}' does not exist."),
    (r"no such view: (\S+)", E_NO_OBJECT, "Object '{0}' does not exist."),
    (r"no such column: (\S+)", E_NO_COLUMN,
     "Column/Parameter '{0}' does not exist."),
    (r"ambiguous column name: (\S+)", E_AMBIGUOUS_COLUMN,
     "Column '{0}' is ambiguous."),
    (r"table (\S+) already exists", E_TABLE_EXISTS,
     "Table '{0}' already exists."),
    (r"view (\S+) already exists", E_VIEW_EXISTS,
     "View '{0}' already exists."),
    (r"index (\S+) already exists", E_INDEX_EXISTS,
     "Index '{0}' already exists."),
    (r"no such function: (\S+)", E_NO_FUNCTION,
     "Function '{0}' does not exist."),
    (r"UNIQUE constraint failed: (.*)", E_DUPLICATE_KEY,
     "Duplicate unique prime key error in {0}."),
    (r"NOT NULL constraint failed: (.*)", E_NOT_NULL,
     "Cannot place a null value in a NOT NULL field ({0})."),
    (r"CHECK constraint failed: ?(.*)", E_CHECK,
     "Check constraint violation: {0}."),
    (r"FOREIGN KEY constraint failed", E_REFERENCE,
     "Referential constraint violation: invalid Foreign Key value."),
    (r"database (table )?is locked", E_LOCKED,
     "Transaction ABORTed due to deadlock."),
    (r"Incorrect number of bindings supplied.*", E_PARAM_COUNT,
     "The number of parameter values does not match the number of "
     "parameters: {m}"),
    (r"interrupted", E_TIME_LIMIT,
     "The request was cancelled: it ran past the gateway's time limit."),
    (r".*syntax error.*|incomplete input|unrecognized token.*", E_SYNTAX,
     "Syntax error: {m}"),
]
_COMPILED = [(re.compile(p), code, text) for p, code, text in SQLITE_ERRORS]


def from_sqlite(exc):
    """The database error for an exception that SQLite raised."""
    message = str(exc)
    for pattern, code, text in _COMPILED:
        m = pattern.match(message)
        if m:
            return GatewayError(code, text.format(*m.groups(), m=message))
    if isinstance(exc, sqlite3.IntegrityError):
        return GatewayError(E_DUPLICATE_KEY, "Constraint violation: %s"
                            % message)
    return GatewayError(E_SYNTAX, "Syntax error: %s" % message)
