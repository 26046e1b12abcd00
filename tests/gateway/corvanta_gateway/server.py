"""The gateway: listeners on the legacy port and the TLS port of one or more
loopback addresses, a thread per connection, and the record of everything
that was received and sent."""

import errno
import itertools
import logging
import socket
import ssl
import threading
import time

from .bulkfill import BulkLoads
from .bulkdrain import BulkDrains
from .bulk_worker import BulkWorkers
from .config import ServerConfig, GatewayFeatures
from .faults import Script
from .session import Connection
from .sql_engine import Database
from .tlsutil import default_certificate


class Settings:
    """How the gateway behaves; every value may be changed while it runs
    and applies from the next message on."""

    def __init__(self):
        # Test-only: requests are served on sessions that are not logged on
        # (logon mechanism NONE), and a Connect is accepted without a
        # mechanism. Never for anything but tests.
        self.lenient = False
        self.date_form = None           # 'I' or 'A'; None: the config's
        self.default_tmode = None       # 'A' or 'K' for sessions without
        #                                 session options; None: config's
        self.metadata = "auto"          # auto, statement_info, prep_info,
        #                                 data_info
        self.status_parcel = "success"  # or statement_status
        self.response_limit_cap = None  # largest response message body
        self.multipart_chunk = 65000    # rows above this in LOB mode are
        #                                 sent as multipart records
        self.read_timeout = 10.0        # rest of a message once begun
        self.handshake_timeout = 5.0
        self.max_body = 64 * 1024 * 1024
        self.lock_timeout = 2.0         # wait for another session's lock
        self.statement_timeout = 30.0   # longest run of one statement
        self.security_policy = None     # (required, confidential, level)
        self.send_lsn = "auto"          # True, False, or auto: function 1
        self.host_id = 1
        self.upgrade_reply = None       # raw bytes answering the upgrade
        self.abort_code = 3110
        self.database_name = "cvtdb"    # the session's default database
        self.bulk_sink = False          # load rows are counted, not stored
        self.record_load_messages = False   # in sink mode: every load
        #                                 message recorded and answered by
        #                                 the gateway itself (off: the
        #                                 session's worker answers alone)
        self.bulk_workers = True        # load sessions in sink mode and
        #                                 export sessions of the synthetic
        #                                 fast mode run in worker processes
        self.startup_text = None        # run for a run-startup parcel

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        listener = self.__dict__.get("listener")
        if listener is not None and name != "listener":
            listener()


class HostOptions:
    """Behaviour of one listening address."""

    def __init__(self):
        self.close_on_accept = False    # accept, then close at once
        self.accept_delay = 0.0         # wait before serving
        self.stall = False              # accept and never answer
        self.stall_handshake = False    # TLS port: never do the handshake
        self.upgrade_reply = None       # raw bytes answering the upgrade


class MessageRecord:
    """One message received ('in') or sent ('out'). `raw` is the message as
    it travelled (without WebSocket framing), `clear` its unprotected form,
    `parcels` the parcels of the clear form. `note` says what happened out
    of the ordinary (a fault, a malformed body)."""

    def __init__(self, conn_id, direction, raw, header, parcels, clear,
                 note):
        self.time = time.monotonic()
        self.conn_id = conn_id
        self.direction = direction
        self.raw = raw
        self.header = header
        self.parcels = parcels
        self.clear = clear
        self.note = note

    @property
    def kind(self):
        return self.header.kind

    @property
    def flavors(self):
        return [p.flavor for p in self.parcels]

    def __repr__(self):
        return "<%s conn %d %s req=%d %s%s>" % (
            self.direction, self.conn_id, self.header.title(),
            self.header.request, [p.name for p in self.parcels],
            " (%s)" % self.note if self.note else "")


class Gateway:
    """A simulated database gateway.

        gw = Gateway(lenient=True).start()
        ... connect to ("127.0.0.1", gw.port) or TLS on gw.tls_port ...
        gw.stop()

    `hosts` lists the loopback addresses to listen on; every address uses
    the same two port numbers. `port` and `tls_port` of 0 pick free ports;
    `tls` False opens no TLS port. `db` is an SQLite file (a private
    temporary file when None)."""

    def __init__(self, hosts=("127.0.0.1",), port=0, tls_port=0, tls=True,
                 db=None, lenient=False, certificate=None, name="gateway",
                 mechanism=None):
        self.hosts = list(hosts)
        self.requested_port = port
        self.requested_tls_port = tls_port
        self.tls = tls
        self.db_path = db
        self.certificate = certificate
        self.name = name
        self.log = logging.getLogger("corvanta_gateway")
        self.config = ServerConfig()
        self.features = GatewayFeatures()
        if not tls:
            # With no TLS port the reply offers none: a client in PREFER
            # mode would otherwise refuse the legacy port it reached.
            self.features.tls_offers = (1, 0)
        self.auth_mechs = []
        self.settings = Settings()
        self.settings.lenient = lenient
        self.script = Script()
        self.mechanism = mechanism
        if mechanism is not None and hasattr(mechanism, "auth_mechs"):
            # The configuration reply offers the mechanisms it can run.
            self.auth_mechs.extend(mechanism.auth_mechs())
        elif mechanism is not None and hasattr(mechanism, "auth_mech"):
            self.auth_mechs.append(mechanism.auth_mech())
        self.host_options = {h: HostOptions() for h in self.hosts}
        self.stop_event = threading.Event()
        self.port = None
        self.tls_port = None
        self.database = None
        self.ssl_context = None
        self._listeners = []
        self._threads = []
        self._lock = threading.Lock()
        self._conn_ids = itertools.count(1)
        self._session_numbers = None
        self._lsns = itertools.count(1)
        self.connections = []
        self.messages = []
        self.requests = []
        self.uploads = []
        self.procedures = []
        self.errors = []
        self.bulk = BulkLoads(self)
        self.drain = BulkDrains(self)
        self.workers = BulkWorkers(self)
        # Export blocks dealt to worker processes depend on the faults,
        # the limits and the settings of the moment.
        self.script.listeners.append(self.drain.refresh)
        self.config.listeners.append(self.drain.refresh)
        # So do a load session's counted messages.
        self.script.listeners.append(self.bulk.refresh)
        self.config.listeners.append(self.bulk.refresh)
        self.settings.listener = self._settings_changed

    def _settings_changed(self):
        self.drain.refresh()
        self.bulk.refresh()

    # -- start and stop ---------------------------------------------------
    def start(self):
        t0 = time.monotonic()
        self.database = Database(self.db_path)
        self._session_numbers = itertools.count(
            self.config.first_session_number or 1)
        try:
            if self.tls:
                cert = self.certificate or default_certificate()
                self.certificate = cert
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.minimum_version = ssl.TLSVersion.TLSv1_2
                ctx.load_cert_chain(cert.cert, cert.key)
                self.ssl_context = ctx
            self.port = self._bind_all(self.requested_port, "legacy")
            if self.tls:
                self.tls_port = self._bind_all(self.requested_tls_port,
                                               "https")
        except Exception:
            self.stop()
            raise
        for lsock, kind, host in self._listeners:
            t = threading.Thread(target=self._accept_loop,
                                 args=(lsock, kind, host),
                                 name="%s-accept-%s-%s" % (self.name, kind,
                                                           host),
                                 daemon=True)
            t.start()
            self._threads.append(t)
        self.log.info("%s listening on %s, legacy port %s, TLS port %s "
                      "(%.0f ms)", self.name, ", ".join(self.hosts),
                      self.port, self.tls_port,
                      (time.monotonic() - t0) * 1000)
        return self

    def _bind_all(self, port, kind):
        """Binds every host to one port number; a free port is picked when
        `port` is 0, retrying when another address has it in use."""
        for _ in range(50):
            socks = []
            try:
                chosen = port
                for host in self.hosts:
                    family = socket.AF_INET6 if ":" in host else \
                        socket.AF_INET
                    s = socket.socket(family, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    socks.append(s)
                    s.bind((host, chosen))
                    s.listen(64)
                    s.settimeout(0.1)
                    chosen = s.getsockname()[1]
            except OSError as e:
                for s in socks:
                    s.close()
                if e.errno == errno.EADDRINUSE and port == 0:
                    continue
                raise
            for host, s in zip(self.hosts, socks):
                self._listeners.append((s, kind, host))
            return chosen
        raise OSError(errno.EADDRINUSE, "no common free port for %s"
                      % self.hosts)

    def stop(self):
        self.stop_event.set()
        for lsock, _, _ in self._listeners:
            try:
                lsock.close()
            except OSError:
                pass
        with self._lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout=5)
        self.workers.close()
        self.drain.close()
        self.bulk.close()
        if self.database is not None:
            self.database.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self, lsock, kind, host):
        while not self.stop_event.is_set():
            try:
                sock, peer = lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock, next(self._conn_ids), kind, peer,
                              sock.getsockname(), self.host_options[host])
            with self._lock:
                self.connections.append(conn)
            t = threading.Thread(target=conn.run, daemon=True,
                                 name="%s-conn-%d" % (self.name,
                                                      conn.conn_id))
            with self._lock:
                self._threads = [x for x in self._threads if x.is_alive()]
                self._threads.append(t)
            t.start()

    # -- addresses ------------------------------------------------------
    @property
    def host(self):
        return self.hosts[0]

    def address(self, tls=False, host=None):
        return (host or self.hosts[0], self.tls_port if tls else self.port)

    # -- numbers ----------------------------------------------------------
    def next_session_number(self):
        with self._lock:
            return next(self._session_numbers)

    def next_lsn(self):
        with self._lock:
            return next(self._lsns)

    # -- the record -------------------------------------------------------
    def record(self, conn, direction, raw, header, parcels, clear=None,
               note=None):
        rec = MessageRecord(conn.conn_id, direction, bytes(raw), header,
                            parcels, clear, note)
        with self._lock:
            self.messages.append(rec)
        self.log.debug("%s: %s", conn, rec)

    def record_request(self, req):
        with self._lock:
            self.requests.append(req)

    def record_upload(self, upload):
        with self._lock:
            self.uploads.append(upload)

    def record_procedure(self, name, text):
        with self._lock:
            self.procedures.append((name, text))

    def report_error(self, conn, text, closing=True):
        line = "%s %s: %s" % (self.name, conn, text)
        with self._lock:
            self.errors.append(line)
        self.log.warning(line)

    def received(self, kind=None, conn_id=None):
        """Messages received, optionally of one kind (number or name)."""
        from .vocab import kind_number
        k = None if kind is None else kind_number(kind)
        with self._lock:
            return [m for m in self.messages if m.direction == "in" and
                    (k is None or m.kind == k) and
                    (conn_id is None or m.conn_id == conn_id)]

    def sent(self, kind=None, conn_id=None):
        from .vocab import kind_number
        k = None if kind is None else kind_number(kind)
        with self._lock:
            return [m for m in self.messages if m.direction == "out" and
                    (k is None or m.kind == k) and
                    (conn_id is None or m.conn_id == conn_id)]

    def wait_for(self, predicate, timeout=60.0):
        """Waits until predicate() is true; raises TimeoutError."""
        end = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= end:
                raise TimeoutError("condition not met within %.1f s"
                                   % timeout)
            time.sleep(0.01)

    def query(self, sql, params=()):
        """Runs SQL directly on the gateway's database (to prepare or check
        data outside the wire protocol)."""
        con = self.database.connect(self.settings.lock_timeout)
        try:
            cur = con.execute(sql, params)
            rows = cur.fetchall() if cur.description else cur.rowcount
            return rows
        finally:
            con.close()
