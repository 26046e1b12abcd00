"""Command line of the simulated gateway."""

import errno
import os
import ipaddress
import logging
import signal
import sqlite3
import ssl
import sys
import threading

from .server import Gateway
from .tlsutil import Certificate
from .qx2 import QX2Mechanism
from .ldap import LdapMechanism
from .jwt import JwtMechanism
from .logon import MechanismSet
from .qxnego import QxnegoMechanism, parse_offer
from .krb5 import Krb5Mechanism
from . import oid_arcs

# The repository's one way out of a tool (scripts/tool_main.py): a mistake
# of the user's ends in one line, not a traceback.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "scripts"))
import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402


def read_users(path):
    """The user table: one user:password line each; blank lines and lines
    starting with # are skipped."""
    users = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if ":" not in line:
                raise ValueError("line %d is not user:password" % n)
            user, password = line.split(":", 1)
            users[user] = password
    return users


def build_mechanism(args):
    """The logon mechanisms the options ask for: None, one mechanism, or a
    MechanismSet that picks by the client's first token."""
    mechs = []
    path = None
    try:
        if args.qx2_users:
            path = "--qx2-users " + args.qx2_users
            mechs.append(QX2Mechanism(users=read_users(args.qx2_users)))
        if args.ldap_users:
            path = "--ldap-users " + args.ldap_users
            mechs.append(LdapMechanism(users=read_users(args.ldap_users)))
        if args.jwt_token_file:
            path = "--jwt-token-file " + args.jwt_token_file
            with open(args.jwt_token_file, encoding="utf-8") as f:
                mechs.append(JwtMechanism(f.read().strip()))
        if getattr(args, "krb5_keytab", None):
            path = "--krb5-keytab " + args.krb5_keytab
            if not os.access(args.krb5_keytab, os.R_OK):
                raise ValueError("not readable")
            mechs.append(Krb5Mechanism(
                args.krb5_keytab, service=args.krb5_service,
                want_logon_data=not args.krb5_no_logon_data))
    except (OSError, ValueError, RuntimeError) as e:
        raise ValueError("cannot read %s: %s" % (path, e)) from None
    if getattr(args, "qxnego", None) is not None:
        by_name = {m.name.lower(): m for m in mechs}
        mechs.append(QxnegoMechanism(
            parse_offer(args.qxnego, by_name),
            keep_order=not getattr(args, "qxnego_rank_order", False)))
    if not mechs:
        return None
    return mechs[0] if len(mechs) == 1 else MechanismSet(mechs)


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_args(argv):
    p = tool_main.ArgumentParser(
        prog="corvanta_gateway",
        description="Simulated Corvanta database gateway (for tests).")
    p.add_argument("--host", action="append", dest="hosts",
                   help="loopback address to listen on (repeatable; "
                        "default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0,
                   help="legacy port (0 picks a free one)")
    p.add_argument("--tls-port", type=int, default=0,
                   help="TLS port with the WebSocket upgrade (0 picks one)")
    p.add_argument("--no-tls", action="store_true", help="no TLS port")
    p.add_argument("--cert", help="server certificate (PEM); with --key")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--db", help="SQLite database file (default: a temporary "
                                "file removed at exit)")
    p.add_argument("--lenient", action="store_true",
                   help="test-only: serve requests on sessions that are not "
                        "logged on (logon mechanism NONE)")
    p.add_argument("--qx2-users", metavar="FILE",
                   help="run the QX2 logon mechanism; FILE holds one "
                        "user:password line per user of the gateway")
    p.add_argument("--ldap-users", metavar="FILE",
                   help="run the LDAP logon mechanism; FILE holds one "
                        "user:password line per directory user (user or "
                        "user@realm)")
    p.add_argument("--jwt-token-file", metavar="FILE",
                   help="run the JWT logon mechanism, accepting exactly the "
                        "token in FILE (surrounding white space removed)")
    p.add_argument("--krb5-keytab", metavar="FILE",
                   help="run the Kerberos logon mechanism (python3-gssapi) "
                        "with the service keys in keytab FILE")
    p.add_argument("--krb5-service", metavar="PRINCIPAL",
                   help="the Kerberos service principal the gateway "
                        "accepts, e.g. CORVANTA/gw.example@REALM (default: "
                        "any principal of the keytab)")
    p.add_argument("--krb5-no-logon-data", action="store_true",
                   help="do not ask Kerberos clients for their logon data "
                        "(user and profile items)")
    p.add_argument("--qxnego", metavar="MECHS",
                   help="run the negotiating mechanism QXNEGO over the "
                        "comma-separated mechanisms MECHS (qx2, ldap, jwt, "
                        "krb5; each also configured by its own option), in "
                        "the gateway's order of preference; NAME:RANK sets "
                        "a mechanism's rank")
    p.add_argument("--qxnego-rank-order", action="store_true",
                   help="order the QXNEGO mechanisms by their properties "
                        "and ranks (authenticating ones first, lower rank "
                        "first) instead of as listed")
    p.add_argument("--drain-synthetic-rows", type=tool_main.whole(0),
                   metavar="N",
                   help="Bulkdrain fast mode: SELECT * FROM drain_bench, "
                        "exported, yields N made-up rows without SQLite")
    p.add_argument("--drain-block-rows", type=tool_main.whole(1),
                   metavar="N",
                   help="most rows in one Bulkdrain block (default 1000)")
    p.add_argument("--oid-arcs", metavar="'ARC1 ARC2'",
                   help="the two private OID arcs the library was built "
                        "with (-DQXGSS_OID_ARC_1/2; the file qxgss_oid_arcs "
                        "of its build tree), if not the defaults %s %s"
                        % oid_arcs.DEFAULT)
    p.add_argument("--verbose", "-v", action="count", default=0)
    return p.parse_args(argv)


def check_db(path):
    """--db names a file, new or the gateway's own, in a folder that is
    there."""
    if os.path.isdir(path):
        raise UserError("--db %s is a folder: give the name of a database "
                        "file" % path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError("--db %s: no folder %s: give a file in a folder "
                        "that is there" % (path, folder))


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(
        level=logging.WARNING - 10 * min(args.verbose, 2),
        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    hosts = args.hosts or ["127.0.0.1"]
    for h in hosts:
        if not _is_loopback(h):
            raise UserError("refusing to listen on %s: loopback addresses "
                            "only" % h)
    for option, port in (("--port", args.port), ("--tls-port", args.tls_port)):
        if not 0 <= port <= 65535:
            raise UserError("%s %d is not a port number: give one of 1 to "
                            "65535, or 0 for a free one" % (option, port))
    cert = None
    if args.cert or args.key:
        if not (args.cert and args.key):
            raise UserError("--cert and --key go together")
        for option, path in (("--cert", args.cert), ("--key", args.key)):
            try:
                open(path, "rb").close()
            except OSError as e:
                raise UserError("cannot read %s %s: %s: give a PEM file you "
                                "can read" % (option, path, e.strerror))
        cert = Certificate(None, None, None, args.cert, args.key, [])
    try:
        if args.oid_arcs is not None:
            # In the environment, so that every process the gateway starts
            # makes its mechanisms with them too.
            os.environ[oid_arcs.ENV] = " ".join(oid_arcs.parse(args.oid_arcs))
        mechanism = build_mechanism(args)
    except (OSError, ValueError) as e:
        raise UserError(str(e))
    if args.db is not None:
        check_db(args.db)
    gw = Gateway(hosts=hosts, port=args.port, tls_port=args.tls_port,
                 tls=not args.no_tls, db=args.db, lenient=args.lenient,
                 certificate=cert, mechanism=mechanism)
    try:
        gw.start()
    except ssl.SSLError as e:
        raise UserError("--cert %s and --key %s do not make a TLS server "
                        "certificate (%s): give a PEM certificate and its key"
                        % (args.cert, args.key, e.reason or e))
    except sqlite3.Error as e:
        # The database is opened first: nothing else was started.
        raise UserError("--db %s is not an SQLite database (%s): give a new "
                        "file's name, or one the gateway made" % (args.db, e))
    except OSError as e:
        # A port of 0 is never the one in use: another free one is taken.
        asked = ["%s %d" % (option, port) for option, port in
                 (("--port", args.port),
                  ("--tls-port", 0 if args.no_tls else args.tls_port))
                 if port]
        if e.errno == errno.EADDRINUSE and asked:
            raise UserError("%s is in use on %s: give another port, or 0 "
                            "for a free one"
                            % (" or ".join(asked), ",".join(hosts)))
        raise UserError("cannot listen on %s: %s"
                        % (",".join(hosts), e.strerror or e))
    if args.drain_block_rows:
        gw.drain.block_rows = args.drain_block_rows
    if args.drain_synthetic_rows is not None:
        gw.drain.synthetic("drain_bench", args.drain_synthetic_rows)
    # The handlers are in place before the ports are announced: whoever
    # read the announcement may stop the gateway at once.
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *a: done.set())
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    print("corvanta_gateway listening on %s legacy port %d%s"
          % (",".join(hosts), gw.port,
             "" if args.no_tls else " TLS port %d" % gw.tls_port),
          flush=True)
    try:
        while not done.wait(0.5):
            pass
    finally:
        gw.stop()
    return 0
