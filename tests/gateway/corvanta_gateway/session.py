"""One client connection: the gateway's side of every message exchange, from
the configuration exchange and the logon to requests with their uploads,
Continue, cancel and Abort."""

import collections
import struct
import ssl
import time
import traceback

from . import vocab, parcels as P
from .config import config_reply_parcels
from .errors import GatewayError, E_PROTOCOL, E_NOT_LOGGED_ON, \
    E_LOGON_FAILED, E_REQUEST_NOT_ACTIVE, E_ABORTED, E_UNTRANSLATABLE, \
    E_REQUEST_TOO_LARGE
from .faults import PRE, CANNED, POST
from .framing import (HEADER_LEN, ProtocolError, make_message, parse_header,
                      split_parcels)
from .bulkfill import strip_database_qualifiers
from .bulkdrain import is_export_partition
from .sql_engine import Engine, Result
from .sqltypes import decode_bound, parse_type, encode_field
from .transport import (Closed, IDLE, LegacyTransport, WebSocketTransport)

# How often a held message looks whether the test has released it.
HOLD_TICK = 0.02


class AbortedRequest(Exception):
    """The running request ended early (Abort, or a broken upload)."""


class CloseConnection(Exception):
    """A fault asked for the connection to end."""


class Message:
    """A received message: its bytes as they came (`raw`), the clear form
    after unprotecting (`clear`), the header and the parcels. `error` holds
    the reason when the body could not be cut into parcels."""

    def __init__(self, raw, clear):
        self.raw = raw
        self.clear = clear
        self.header = parse_header(clear)
        self.error = None
        # A load message whose rows a worker process counted comes without
        # them: their number and the body's size as it travelled.
        self.counted_rows = getattr(raw, "counted_rows", None)
        self.body_size = getattr(raw, "body_size", None)
        if self.body_size is None:
            self.body_size = len(clear) - HEADER_LEN
        try:
            self.parcels = split_parcels(clear[HEADER_LEN:])
        except ProtocolError as e:
            self.parcels = []
            self.error = str(e)

    @property
    def kind(self):
        return self.header.kind

    @property
    def protected(self):
        """The message came protected by the security layer."""
        return bool(self.raw[1] & 0x80)

    def parcel(self, flavor):
        for p in self.parcels:
            if p.flavor == flavor:
                return p
        return None

    def request_text(self):
        for p in self.parcels:
            if p.flavor in (vocab.PCLINDICREQ, vocab.PCLREQUEST):
                return p.body.decode("utf-8", "replace")
        return None


class Request:
    """A Start message as the gateway understood it; tests read these from
    `Gateway.requests`."""

    def __init__(self, conn_id, number):
        self.conn_id = conn_id
        self.number = number
        self.text = None
        self.text_bytes = b""
        self.options = None
        self.run_startup = False
        self.fields = None
        self.field_flavor = None
        self.rows = []              # per row: list of bytes or None
        self.row_flavor = None
        self.load_rows = []         # a load session's rows, undecoded
        self.block_id = None        # an export session's block request
        self.values = None          # rows as bound in SQLite
        self.response_flavor = None
        self.limit = None
        self.piece = None           # (sequence number, last) of a procedure
        self.sp_options = None
        self.results = None
        self.aborted = False

    @property
    def keep(self):
        return self.response_flavor in (vocab.PCLBIGKEEPRESP,
                                        vocab.PCLKEEPRESP)

    def __repr__(self):
        return "Request(%d %r rows=%d)" % (self.number, self.text,
                                           len(self.rows))


class Upload:
    def __init__(self, conn_id, request, kind, key, data):
        self.conn_id = conn_id
        self.request = request
        self.kind = kind            # 'data' (deferred value) or 'file'
        self.key = key              # token or file name
        self.data = data

    def __repr__(self):
        return "Upload(%s %r %d bytes)" % (self.kind, self.key,
                                           len(self.data))


# A message limit no response reaches.
UNBOUNDED = 1 << 62


class Spool:
    """The rest of a response: units of parcels that stay together (a
    statement's status and metadata; the end-statement with the
    end-request)."""

    pre_encoded = False

    def __init__(self, units, keep):
        self.units = collections.deque(units)
        self.keep = keep

    @property
    def done(self):
        return not self.units

    def take(self, limit):
        out = []
        size = 0
        while self.units:
            unit = self.units[0]
            n = sum(len(p) for p in unit)
            if out and size + n > limit:
                break
            out.extend(unit)
            size += n
            self.units.popleft()
        return out


class PreEncodedSpool:
    """The rest of a response encoded beforehand: a run of parcels cut at
    the limit by their headers alone."""

    pre_encoded = True

    def __init__(self, body, keep):
        self.body = body
        self.pos = 0
        self.keep = keep

    @property
    def done(self):
        return self.pos >= len(self.body)

    def _parcel_end(self, pos):
        flavor, = struct.unpack_from(">H", self.body, pos)
        if flavor & 0x8000:
            length, = struct.unpack_from(">I", self.body, pos + 4)
        else:
            length, = struct.unpack_from(">H", self.body, pos + 2)
        if length < 4 or pos + length > len(self.body):
            raise GatewayError(E_PROTOCOL, "The pre-encoded response has a "
                               "parcel of length %d at offset %d." %
                               (length, pos))
        return pos + length

    def take(self, limit):
        body = self.body
        start = pos = self.pos
        n = len(body)
        while pos < n:
            end = self._parcel_end(pos)
            if pos > start and end - start > limit:
                # the end-request goes with the parcel before it
                flavor, = struct.unpack_from(">H", body, pos)
                if flavor & 0x7FFF != vocab.PCLENDREQUEST:
                    break
            pos = end
        self.pos = pos
        return [bytes(body[start:pos])] if pos > start else []


def _error_parcel(kind, number, err):
    if kind == "error":
        return P.error(number, err.code, err.text)
    return P.failure(number, err.code, err.text)


class Connection:
    def __init__(self, gw, sock, conn_id, port_kind, peer, local,
                 host_options):
        self.gw = gw
        self.sock = sock
        self.conn_id = conn_id
        self.port_kind = port_kind          # 'legacy' or 'https'
        self.peer = peer
        self.local = local
        self.host_options = host_options
        self.transport = None
        self.upgrade_lines = []
        self.upgrade_request = None
        self.client_config = None
        self.configured = False
        self.session_number = 0
        self.assigned = False
        self.mech_state = None
        self.mech_complete = False
        self.logged_on = False
        self.credentials = None
        self.session_options = None
        self.partition = None
        self.logon_sequence_number = None
        self.connect_function = None
        self.logon_source = None
        self.client_attributes = None
        self.engine_ = None
        self.spools = {}
        self.vkm_pieces = []
        self.running = None         # request being handled
        self.withheld = None        # request whose reply was withheld
        # Requests that arrived while a request waited (a delay or stall),
        # taken in order after it.
        self.queued = collections.deque()
        self.closed = False

    def __repr__(self):
        return "conn %d %s %s:%d" % (self.conn_id, self.port_kind,
                                     self.peer[0], self.peer[1])

    # ------------------------------------------------------------------
    # life cycle
    # ------------------------------------------------------------------
    def run(self):
        settings = self.gw.settings
        try:
            opts = self.host_options
            if opts.close_on_accept:
                return
            if opts.accept_delay:
                self._sleep(opts.accept_delay)
            if opts.stall:
                self._sleep(None)
                return
            if self.port_kind == "https":
                self._tls_and_upgrade()
            else:
                self.transport = LegacyTransport(
                    self.sock, self.gw.stop_event, settings.read_timeout,
                    settings.max_body)
            while True:
                msg = self.queued.popleft() if self.queued else self.read()
                self.dispatch(msg)
                if getattr(self.transport, "slot", None) is not None:
                    self.gw.bulk.settled(self)
        except (Closed, CloseConnection) as e:
            self.gw.log.debug("%s: closed: %s", self, e)
        except ProtocolError as e:
            self.gw.report_error(self, "malformed input: %s; closing the "
                                 "connection" % e)
        except ssl.SSLError as e:
            self.gw.report_error(self, "TLS failure: %s; closing the "
                                 "connection" % e)
        except OSError as e:
            self.gw.log.debug("%s: socket error: %s", self, e)
        except Exception:
            self.gw.report_error(self, "internal error, closing the "
                                 "connection:\n" + traceback.format_exc())
        finally:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.gw.drain.forget(self)
        if self.engine_ is not None:
            try:
                self.engine_.close()
            except Exception:
                pass
        if self.transport is not None:
            self.transport.close()
            self.gw.bulk.forget_session(self)
        else:
            try:
                self.sock.close()
            except OSError:
                pass

    def _sleep(self, seconds):
        end = None if seconds is None else time.monotonic() + seconds
        while not self.gw.stop_event.is_set():
            if end is not None and time.monotonic() >= end:
                return
            time.sleep(0.02)
        raise Closed("gateway stopping")

    def _tls_and_upgrade(self):
        settings = self.gw.settings
        self.sock.settimeout(settings.handshake_timeout)
        if self.host_options.stall_handshake:
            self._sleep(None)
        tls = self.gw.ssl_context.wrap_socket(self.sock, server_side=True)
        self.sock = tls
        t = WebSocketTransport(tls, self.gw.stop_event, settings.read_timeout,
                               settings.max_body)
        self.transport = t
        lines = t.read_http_request()
        self.upgrade_lines = lines
        self.upgrade_request = t.upgrade_request
        problem, status = self._check_upgrade(lines)
        if problem:
            t.send_bytes(("HTTP/1.1 %s\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n" % status).encode())
            raise ProtocolError("refused the WebSocket upgrade: %s" % problem)
        reply = self.host_options.upgrade_reply or settings.upgrade_reply
        if reply is None:
            key = self._header(lines, "sec-websocket-key")
            reply = ("HTTP/1.1 101 Switching Protocols\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n\r\n"
                     % WebSocketTransport.accept_key(key)).encode()
        t.send_bytes(reply)

    @staticmethod
    def _header(lines, name):
        for line in lines[1:]:
            k, sep, v = line.partition(":")
            if sep and k.strip().lower() == name:
                return v.strip()
        return None

    def _check_upgrade(self, lines):
        parts = lines[0].split(" ") if lines else []
        if len(parts) != 3 or parts[0] != "GET" or \
                not parts[2].startswith("HTTP/1."):
            return "request line %r" % (lines[0] if lines else ""), \
                "400 Bad Request"
        if parts[1] != "/gateway":
            return "path %r" % parts[1], "404 Not Found"
        upgrade = self._header(lines, "upgrade")
        if upgrade is None or upgrade.lower() != "websocket":
            return "Upgrade header %r" % upgrade, "400 Bad Request"
        connection = self._header(lines, "connection") or ""
        if "upgrade" not in [c.strip().lower() for c in connection.split(",")]:
            return "Connection header %r" % connection, "400 Bad Request"
        if not self._header(lines, "sec-websocket-key"):
            return "no Sec-WebSocket-Key", "400 Bad Request"
        if self._header(lines, "sec-websocket-version") != "13":
            return "Sec-WebSocket-Version %r" % self._header(
                lines, "sec-websocket-version"), "426 Upgrade Required"
        return None, None

    # ------------------------------------------------------------------
    # reading and replying
    # ------------------------------------------------------------------
    def read(self, deadline=None):
        raw = self.transport.read_message(deadline)
        if raw is IDLE:
            return IDLE
        clear = raw
        unwrap_error = None
        if raw[1] & 0x80:
            mech = self.gw.mechanism
            if mech is None or not self.assigned:
                unwrap_error = "a protected message arrived but the session " \
                    "has no security context"
            else:
                try:
                    token = raw[24:]
                    u = mech.unwrap(self, token)
                    h = bytearray(raw[:24]) + bytearray(u)
                    h[1] &= 0x7F
                    n = len(u) - 28
                    if n < 0:
                        raise GatewayError(E_PROTOCOL, "unwrapped message too "
                                           "short")
                    h[3:5] = (n >> 16).to_bytes(2, "big")
                    h[8:10] = (n & 0xFFFF).to_bytes(2, "big")
                    clear = bytes(h)
                except GatewayError as e:
                    unwrap_error = e.text
        msg = Message(raw, clear)
        if unwrap_error:
            msg.error = unwrap_error
        note = msg.error
        if note is None and msg.counted_rows is not None:
            note = "%d rows counted by a worker process" % msg.counted_rows
        self.gw.record(self, "in", msg.raw, msg.header, msg.parcels,
                       clear=msg.clear, note=note)
        return msg

    @property
    def in_transaction(self):
        return self.engine_ is not None and self.engine_.in_transaction

    def reply(self, answered, parcels, rules=(), kind=None, pre_encoded=False):
        """Sends a reply to `answered` with these parcels, applying the
        reply faults of `rules`. A pre-encoded reply is recorded by its
        header alone."""
        h = answered.header
        msg = make_message(vocab.CLASS_RESPONSE,
                           h.kind if kind is None else kind, parcels,
                           session=self.session_number, nonce=h.nonce,
                           request=h.request,
                           flags=1 if self.in_transaction else 0)
        clear = msg
        if answered.protected and self.gw.mechanism is not None and \
                self.assigned:
            protect = next((r.args[0] for r in rules
                            if r.action == "protect"), None)
            if protect is not None:
                token = protect(self, msg[24:])
            else:
                token = self.gw.mechanism.wrap(self, msg[24:], True)
            w = bytearray(msg[:24]) + bytearray(token)
            w[1] |= 0x80
            n = len(token) - 28
            w[3:5] = ((n >> 16) & 0xFFFF).to_bytes(2, "big")
            w[8:10] = (n & 0xFFFF).to_bytes(2, "big")
            msg = bytes(w)
        self._send(msg, clear, rules, pre_encoded)

    def _send(self, msg, clear, rules, pre_encoded=False):
        terminal = None
        for rule in rules:
            if rule.action == "transform":
                msg = rule.args[0](msg)
            elif rule.action in POST and rule.action != "protect" and \
                    terminal is None:
                terminal = rule
        header = parse_header(clear)
        if pre_encoded and terminal is None:
            self.gw.record(self, "out", msg[:HEADER_LEN], header, [],
                           clear=clear[:HEADER_LEN],
                           note="pre-encoded body of %d bytes"
                           % (len(clear) - HEADER_LEN))
            self.transport.send_message(msg)
            return
        try:
            pcls = split_parcels(clear[HEADER_LEN:])
        except ProtocolError:
            pcls = []
        if terminal is None:
            self.gw.record(self, "out", msg, header, pcls, clear=clear)
            self.transport.send_message(msg)
            return
        a = terminal.action
        if a == "withhold":
            self.gw.record(self, "out", msg, header, pcls, clear=clear,
                           note="withheld")
            if self.running is not None:
                self.withheld = self.running
            return
        if a == "raw":
            self.gw.record(self, "out", terminal.args[0], header, pcls,
                           clear=clear, note="raw")
            self.transport.send_bytes(terminal.args[0])
            return
        if a == "close":
            self.gw.record(self, "out", b"", header, pcls, clear=clear,
                           note="closed instead of replying")
            raise CloseConnection("fault: close")
        if a == "close_mid_header":
            n = max(0, min(terminal.args[0], HEADER_LEN - 1))
        else:
            body = len(msg) - HEADER_LEN
            n = terminal.args[0]
            n = body // 2 if n is None else max(0, min(n, body - 1))
            n += HEADER_LEN
        self.gw.record(self, "out", msg[:n], header, pcls, clear=clear,
                       note="%s after %d bytes" % (a, n))
        self.transport.send_partial(msg, n)
        if a == "stall_mid_body":
            self.transport.drain_until_closed()
        raise CloseConnection("fault: %s" % a)

    def fail(self, answered, code, text, rules=(), statement=0,
             end_request=False):
        pcls = [P.failure(statement, code, text)]
        if end_request:
            pcls.append(P.end_request())
        self.reply(answered, pcls, rules)

    # ------------------------------------------------------------------
    # dispatch
    # ------------------------------------------------------------------
    def dispatch(self, msg):
        text = msg.request_text() if msg.kind == vocab.KIND_START else None
        rules = self.gw.script.match(self, msg.header, text)
        if msg.kind == vocab.KIND_ABORT:
            self.on_abort(msg, rules)
            return
        post = [r for r in rules if r.action in POST]
        if msg.error:
            self.gw.report_error(self, "%s: %s" % (msg.header.title(),
                                                   msg.error), closing=False)
            self.fail(msg, E_PROTOCOL, "The gateway cannot take the %s "
                      "message apart: %s" % (msg.header.title(), msg.error),
                      post)
            return
        if msg.header.msg_class != vocab.CLASS_REQUEST and \
                msg.kind != vocab.KIND_ELICIT:
            self.fail(msg, E_PROTOCOL, "Message class %d is not a request."
                      % msg.header.msg_class, post)
            return
        handler = {
            vocab.KIND_CONFIG: self.on_config,
            vocab.KIND_ASSIGN: self.on_assign,
            vocab.KIND_SSO: self.on_sso,
            vocab.KIND_CONNECT: self.on_connect,
            vocab.KIND_LOGOFF: self.on_logoff,
            vocab.KIND_START: self.on_start,
            vocab.KIND_CONTINUE: self.on_continue,
        }.get(msg.kind)
        if msg.kind != vocab.KIND_START:
            self._pre(msg, rules, None)
            canned = self._canned(rules)
            if canned is not None:
                self._send_canned(msg, canned, None, post)
                return
        if handler is None:
            self.fail(msg, E_PROTOCOL, "The gateway does not take %s "
                      "messages here." % msg.header.title(), post)
            return
        handler(msg, rules)

    @staticmethod
    def _canned(rules):
        for r in rules:
            if r.action in CANNED:
                return r
        return None

    def _pre(self, msg, rules, request):
        """Delays, stalls and holds before a message is handled. While a
        request waits, an Abort ends it."""
        for r in rules:
            if r.action not in PRE:
                continue
            release = r.args[0] if r.action == "hold" else None
            deadline = None if r.action in ("stall", "hold") else \
                time.monotonic() + r.args[0]
            while release is None or not release.is_set():
                # A hold looks at its event between short reads.
                got = self.read(deadline if release is None else
                                time.monotonic() + HOLD_TICK)
                if got is IDLE:
                    if release is None:
                        break
                    continue
                if got.kind != vocab.KIND_ABORT and request is not None:
                    # A request sent behind the one that waits is taken
                    # after it, as when it waits in the socket.
                    self.queued.append(got)
                    continue
                self._interrupt(got, request)

    def _interrupt(self, got, request):
        """A message that arrived while a request runs or waits."""
        rules = self.gw.script.match(self, got.header, None)
        if got.kind == vocab.KIND_ABORT and request is not None:
            self.on_abort(got, rules, request)
            raise AbortedRequest()
        if got.kind == vocab.KIND_ABORT:
            self.on_abort(got, rules)
            return
        self.gw.report_error(self, "%s arrived while a request was running"
                             % got.header.title(), closing=False)
        self.fail(got, E_PROTOCOL, "The gateway is still running request %s."
                  % (request.number if request else "?"))
        if request is not None:
            self._abandon(request)
            raise AbortedRequest()

    def _abandon(self, request):
        request.aborted = True
        if self.engine_ is not None:
            self.engine_.abort()

    # ------------------------------------------------------------------
    # configuration and logon
    # ------------------------------------------------------------------
    def on_config(self, msg, rules):
        p = msg.parcel(vocab.PCLCLIENTCONFIG)
        self.client_config = p.body if p else None
        gw = self.gw
        self.configured = True
        self.reply(msg, config_reply_parcels(gw.config, gw.features,
                                             gw.auth_mechs),
                   [r for r in rules if r.action in POST])

    def on_assign(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        self.session_number = self.gw.next_session_number()
        sso = msg.parcel(vocab.PCLSSOREQ)
        mech = self.gw.mechanism
        try:
            if msg.parcel(vocab.PCLASSIGN) is None or sso is None:
                raise GatewayError(E_PROTOCOL, "An Assign message needs a "
                                   "PCLASSIGN and a PCLSSOREQ parcel.")
            trip, token = P.parse_sso_request(sso.body)
            if mech is None:
                raise GatewayError(E_LOGON_FAILED, "The gateway has no logon "
                                   "mechanism that can check this logon.")
            reply_token, complete = mech.first_token(self, token)
        except (GatewayError, ProtocolError) as e:
            err = e if isinstance(e, GatewayError) else \
                GatewayError(E_PROTOCOL, str(e))
            self.fail(msg, err.code, err.text, post)
            return
        self.assigned = True
        self.mech_complete = complete
        self.reply(msg, [P.assign_response(self.gw.settings.host_id),
                         P.sso_response(reply_token)], post)

    def on_sso(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        sso = msg.parcel(vocab.PCLSSOREQ)
        mech = self.gw.mechanism
        try:
            if sso is None:
                raise GatewayError(E_PROTOCOL, "A single-sign-on message "
                                   "needs a PCLSSOREQ parcel.")
            trip, token = P.parse_sso_request(sso.body)
            if mech is None or not self.assigned:
                raise GatewayError(E_LOGON_FAILED, "Single-sign-on message "
                                   "without a logon in progress.")
            reply_token, complete = mech.next_token(self, trip, token)
        except (GatewayError, ProtocolError) as e:
            err = e if isinstance(e, GatewayError) else \
                GatewayError(E_PROTOCOL, str(e))
            self.fail(msg, err.code, err.text, post)
            return
        self.mech_complete = complete
        self.reply(msg, [P.sso_response(reply_token)], post)

    def on_connect(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        settings = self.gw.settings
        try:
            logon = msg.parcel(vocab.PCLLOGON)
            sessopt = msg.parcel(vocab.PCLSESSOPT)
            connect = msg.parcel(vocab.PCLCONNECT)
            if logon is None or sessopt is None or connect is None:
                raise GatewayError(E_PROTOCOL, "A Connect message needs the "
                                   "PCLLOGON, PCLSESSOPT and PCLCONNECT "
                                   "parcels.")
            options = P.parse_session_options(sessopt.body)
            partition, lsn_, function = P.parse_connect(connect.body)
            self.gw.drain.check_logon(self, partition, lsn_)
            attrs = msg.parcel(vocab.PCLCLIENTATTRIBUTES)
            attributes = P.parse_client_attributes(attrs.body) \
                if attrs else None
            mech = self.gw.mechanism
            if mech is None:
                if not settings.lenient:
                    raise GatewayError(E_LOGON_FAILED, "The gateway has no "
                                       "logon mechanism that can check this "
                                       "logon.")
            else:
                if self.assigned:
                    mech.check_connect(self, logon.body)
                elif not settings.lenient:
                    raise GatewayError(E_LOGON_FAILED, "Connect without a "
                                       "completed Assign exchange.")
        except (GatewayError, ProtocolError) as e:
            err = e if isinstance(e, GatewayError) else \
                GatewayError(E_PROTOCOL, str(e))
            self.fail(msg, err.code, err.text, post)
            return
        self.credentials = logon.body
        self.session_options = options
        self.partition = partition
        self.connect_function = function
        self.logon_sequence_number = lsn_
        data = msg.parcel(vocab.PCLDATA)
        self.logon_source = data.body.decode("utf-8", "replace") \
            if data else None
        self.client_attributes = attributes
        self.logged_on = True
        if self.engine_ is not None:
            self.engine_.mode = self._tmode()
        out = [P.success(1, 0, vocab.ACT_NULL)]
        send_lsn = settings.send_lsn
        if send_lsn is True or (send_lsn == "auto" and function == 1):
            self.logon_sequence_number = self.gw.next_lsn()
            out.append(P.lsn(self.logon_sequence_number))
        if settings.security_policy is not None:
            out.append(P.security_policy(*settings.security_policy))
        self.reply(msg, out, post)
        mode = self._worker_mode()
        if mode is not None:
            self._hand_off(mode)

    # ------------------------------------------------------------------
    # load and export sessions of the fast modes in worker processes
    # ------------------------------------------------------------------
    def _worker_mode(self):
        """"load" or "export" for a session that a worker process serves
        from now on (the fast modes, legacy port, logged on), else None."""
        settings = self.gw.settings
        if not settings.bulk_workers or not self.logged_on or \
                type(self.transport) is not LegacyTransport:
            return None
        if self.is_load_session() and settings.bulk_sink:
            return "load"
        if self.is_export_session() and \
                self.gw.drain.synthetic_table is not None:
            return "export"
        return None

    def _hand_off(self, mode):
        try:
            transport = self.gw.workers.hand_off(self, mode)
        except OSError as e:
            # Served here as before.
            self.gw.log.warning("%s: no worker process: %s", self, e)
            return
        self.transport = transport
        self.sock = transport.sock
        if mode == "export":
            self.gw.drain.handed_off(self)

    def worker_block(self, payload, transport):
        """A block request that the session's worker process read and took
        apart. A block of a synthetic statement that fits one reply is dealt
        here and encoded by the worker; anything else is handled as usual,
        the message passed back whole (FORWARD). What the worker answers is
        not recorded message by message: the export's blocks_sent and
        rows_sent count it."""
        from .bulk_worker import FORWARD, DONE, BlockAsk
        gw = self.gw
        ask = BlockAsk(payload)
        limit = gw.config.limit("MaxRequestSizeInBytes")
        if gw.script.rules or not self.logged_on or \
                (limit and ask.body_size > limit) or \
                not gw.drain.fits_one_reply(self, ask, self._limit(ask)):
            transport.send_frame(FORWARD)
            return
        self.running = ask
        self.withheld = None
        try:
            first, end, rows = gw.drain.block_request(self, ask, plan=True)
        except GatewayError as e:
            answered = Message(ask.header, ask.header)
            self.fail(answered, e.code, e.text, statement=1,
                      end_request=True)
            transport.send_frame(DONE)
            return
        finally:
            self.running = None
        self.spools.pop(ask.number, None)
        transport.block_reply(first, end, rows, self.session_number,
                              1 if self.in_transaction else 0)

    def on_logoff(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        if self.engine_ is not None:
            self.engine_.abort()
        self.spools.clear()
        self.logged_on = False
        self.gw.drain.forget(self)
        self.reply(msg, [P.success(1, 0, vocab.ACT_NULL)], post)

    # ------------------------------------------------------------------
    # requests
    # ------------------------------------------------------------------
    def _tmode(self):
        if self.session_options:
            first = chr(self.session_options[0])
            if first in ("A", "K"):
                return first
        if self.gw.settings.default_tmode:
            return self.gw.settings.default_tmode
        return "A" if self.gw.config.default_transaction_semantics == "A" \
            else "K"

    def date_form(self):
        return self.gw.settings.date_form or \
            self.gw.config.default_date_form or "I"

    def engine(self):
        if self.engine_ is None:
            self.engine_ = Engine(self.gw.database, self._tmode(),
                                  self.gw.settings.lock_timeout,
                                  self.date_form(),
                                  self.gw.settings.statement_timeout,
                                  self.gw.stop_event,
                                  self.gw.settings.database_name)
        return self.engine_

    def parse_start(self, msg):
        req = Request(self.conn_id, msg.header.request)
        for p in msg.parcels:
            f = p.flavor
            if f == vocab.PCLOPTIONS:
                req.options = P.Options(p.body)
            elif f == vocab.PCLREQUEST and self.is_export_session():
                # An export session's request text is a block id in raw
                # bytes, not text.
                req.text_bytes = req.block_id = bytes(p.body)
            elif f in (vocab.PCLINDICREQ, vocab.PCLREQUEST):
                req.text_bytes = p.body
                try:
                    req.text = p.body.decode("utf-8")
                except UnicodeDecodeError:
                    raise GatewayError(E_UNTRANSLATABLE, "The request text "
                                       "contains an untranslatable "
                                       "character.") from None
            elif f == vocab.PCLRUNSTARTUP:
                req.run_startup = True
            elif f in (vocab.PCLDATAINFO, vocab.PCLDATAINFOX):
                req.fields = P.parse_data_info(f, p.body)
                req.field_flavor = f
            elif f == vocab.PCLSTATEMENTINFO:
                req.fields = P.parse_statement_info_request(p.body)
                req.field_flavor = f
            elif f == vocab.PCLDATA and self.is_load_session():
                raise GatewayError(E_PROTOCOL, "A load session's rows "
                                   "travel in PCLINDICDATA parcels, not "
                                   "PCLDATA.")
            elif f == vocab.PCLINDICDATA and self.is_load_session():
                # A load session's rows follow the layout that the load's
                # USING clause declared on the control session.
                req.load_rows.append(bytes(p.body))
            elif f in (vocab.PCLINDICDATA, vocab.PCLMULTIPARTINDICDATA):
                if req.fields is None:
                    raise GatewayError(E_PROTOCOL, "%s before any data "
                                       "information." % p.name)
                req.rows.append(P.parse_indicator_data(p.body, req.fields,
                                                       p.name))
                req.row_flavor = f
            elif f in (vocab.PCLBIGRESP, vocab.PCLBIGKEEPRESP):
                req.response_flavor = f
                req.limit = int.from_bytes(p.body[:4], "big") \
                    if len(p.body) >= 4 else None
            elif f in (vocab.PCLRESP, vocab.PCLKEEPRESP):
                req.response_flavor = f
                req.limit = int.from_bytes(p.body[:2], "big") \
                    if len(p.body) >= 2 else None
            elif f == vocab.PCLMULTIVKM:
                if len(p.body) < 3:
                    raise GatewayError(E_PROTOCOL, "PCLMULTIVKM of %d bytes."
                                       % len(p.body))
                req.piece = (int.from_bytes(p.body[:2], "big"), p.body[2])
            elif f == vocab.PCLSPOPTIONS:
                req.sp_options = p.body
        if msg.counted_rows is not None and self.is_load_session():
            # Sink mode: the rows are only counted. Their number as a
            # sequence of that length that holds nothing (a list of that
            # many would be fresh memory on every message).
            req.load_rows = range(msg.counted_rows)
        return req

    def on_start(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        try:
            req = self.parse_start(msg)
        except (GatewayError, ProtocolError) as e:
            err = e if isinstance(e, GatewayError) else \
                GatewayError(E_PROTOCOL, str(e))
            if err.code == E_PROTOCOL:
                self.gw.report_error(self, "Start Request: %s" % err.text,
                                     closing=False)
            self.fail(msg, err.code, err.text, post, statement=1,
                      end_request=True)
            return
        self.gw.record_request(req)
        # The gateway takes no request larger than the limit it reported.
        limit = self.gw.config.limit("MaxRequestSizeInBytes")
        body = msg.body_size
        if limit and body > limit:
            self.fail(msg, E_REQUEST_TOO_LARGE, "The request of %d bytes "
                      "exceeds the request size limit of %d bytes."
                      % (body, limit), post, statement=1, end_request=True)
            return
        if not (self.logged_on or self.gw.settings.lenient):
            self.fail(msg, E_NOT_LOGGED_ON, "The session is not logged on.",
                      post, statement=1, end_request=True)
            return
        self.running = req
        self.withheld = None
        req.post_rules = post
        try:
            self._pre(msg, rules, req)
            answered = msg
            for r in rules:
                if r.action == "elicit_file":
                    answered = self._elicit_file(answered, req, *r.args)
            canned = self._canned(rules)
            if canned is not None:
                self._send_canned(answered, canned, req, req.post_rules)
                return
            # A block reply goes in one message: the block was sized to
            # the response limit when the export's SELECT ran, and the
            # client has its next block request on the wire while it reads
            # this reply, so a Continue would meet that request's reply.
            whole = False
            if req.piece is not None:
                units = self._procedure_piece(req)
            elif self.is_export_session():
                units = self.gw.drain.block_request(self, req)
                whole = True
                if isinstance(units, bytes):
                    # encoded beforehand: recorded by its header alone
                    self._send_units(answered, req, None,
                                     PreEncodedSpool(units, req.keep),
                                     whole=True)
                    return
            elif req.text is None and not req.run_startup:
                if not self.is_load_session():
                    raise GatewayError(E_PROTOCOL, "A request without text "
                                       "on a session that is not a load "
                                       "session.")
                units = self.gw.bulk.receive_rows(self, req)
            else:
                units = self._bulk_or_none(req)
            if units is None:
                answered = self._bind_values(answered, req)
                units = self.gw.drain.select(self, req)
            if units is None:
                units = self._execute(req)
            self._send_units(answered, req, units, whole=whole)
        except AbortedRequest:
            req.aborted = True
        except GatewayError as e:
            self.fail(msg, e.code, e.text, req.post_rules, statement=1,
                      end_request=True)
        finally:
            if self.running is req:
                self.running = None

    def is_load_session(self):
        return (self.partition or "").strip().lower() == "bulkfill"

    def is_export_session(self):
        """A Bulkdrain export session: partition "export" and the logon
        sequence number of a control session. Without a number the session
        belongs to no export and its requests run as ordinary text."""
        return is_export_partition(self.partition) and \
            bool(self.logon_sequence_number)

    def _bulk_or_none(self, req):
        """A load's control statement answered, or None for an ordinary
        request (whose database-qualified table names are made plain)."""
        if req.text is None:
            return None
        units = self.gw.drain.control_statement(self, req)
        if units is not None:
            return units
        bulk = self.gw.bulk
        units = bulk.control_statement(self, req.text)
        if units is not None:
            return units
        con = self.engine().con
        req.text = strip_database_qualifiers(con, req.text)
        bulk.check_locked(self, req.text)
        return None

    def _limit(self, req):
        limit = req.limit if req is not None and req.limit else \
            self.gw.config.limit("MaxResponseSizeInBytes") or 1 << 20
        cap = self.gw.settings.response_limit_cap
        if cap:
            limit = min(limit, cap)
        return limit

    def _send_units(self, answered, req, units, spool=None, whole=False):
        """Sends the first message of a response, the rest kept for
        Continue; `whole` sends it all in that message, whatever its
        size."""
        if spool is None:
            spool = Spool(units, req.keep)
        first = spool.take(UNBOUNDED if whole else self._limit(req))
        if not spool.done or req.keep:
            self.spools[req.number] = spool
        else:
            self.spools.pop(req.number, None)
        rules = req.post_rules
        req.post_rules = []
        self.reply(answered, first, rules, pre_encoded=spool.pre_encoded)

    def _send_canned(self, answered, rule, req, post):
        a = rule.action
        if a == "reply":
            parcels = rule.args[0]
            if callable(parcels):
                parcels = parcels(req if req is not None else answered)
            units = [[p] for p in parcels]
        elif a == "reply_response":
            if req is None:
                self.reply(answered, [bytes(rule.args[0])], post,
                           pre_encoded=True)
                return
            req.post_rules = post
            self._send_units(answered, req, None,
                             PreEncodedSpool(rule.args[0], req.keep))
            return
        elif a == "reply_error":
            code, text, failure, statement = rule.args
            p = P.failure(statement, code, text) if failure else \
                P.error(statement, code, text)
            units = [[p] + ([P.end_request()] if req is not None else [])]
        else:
            columns, rows, activity, warning_code, warning_text = rule.args
            result = self._canned_result(columns, rows, activity)
            result.warning_code = warning_code
            result.warning_text = warning_text
            units = self._units(req, [result])
        if req is None:
            parcels = [p for u in units for p in u]
            self.reply(answered, parcels, post)
            return
        req.post_rules = post
        self._send_units(answered, req, units)

    def _canned_result(self, columns, rows, activity):
        from .parcels import Column, record_body
        date_form = self.date_form()
        cols = []
        for name, tname in columns:
            ct = parse_type(tname)
            if ct is None:
                raise ValueError("reply_rows: unknown type %r" % tname)
            cols.append(Column(name, ct, date_form=date_form,
                               position=len(cols) + 1))
        r = Result(1, activity)
        r.columns = cols
        r.records = [record_body(cols, [None if v is None else
                                        encode_field(c.ctype, v, date_form)
                                        for c, v in zip(cols, row)])
                     for row in rows]
        r.count = len(rows)
        return r

    # -- uploads --------------------------------------------------------
    def _next_in_request(self, req):
        while True:
            got = self.read()
            if got.kind == vocab.KIND_ELICIT and not got.error:
                return got
            self._interrupt(got, req)

    def _upload(self, answered, req, ask, received, prefix):
        """Sends an elicit parcel and gathers the chunks of the upload.
        Returns the last Elicit message (the one the response answers) and
        the bytes."""
        rules = req.post_rules
        req.post_rules = []
        self.reply(answered, [ask], rules)
        data = bytearray()
        first = True
        while True:
            m = self._next_in_request(req)
            chunk = b"".join(p.body for p in m.parcels
                             if p.flavor == vocab.PCLMULTIPARTDATA)
            if first and prefix:
                if len(chunk) < 8:
                    self.fail(m, E_PROTOCOL, "The first chunk of a deferred "
                              "value lacks its 8-byte length field.",
                              statement=1, end_request=True)
                    self._abandon(req)
                    raise AbortedRequest()
                chunk = chunk[8:]
            first = False
            data += chunk
            if m.parcel(vocab.PCLENDMULTIPARTDATA) is not None:
                return m, bytes(data)
            self.reply(m, [received])

    def _elicit_file(self, answered, req, name, language, file_type,
                     supplied):
        answered, data = self._upload(
            answered, req, P.elicit_file(name, language, file_type, supplied),
            P.elicit_received(0), prefix=False)
        self.gw.record_upload(Upload(self.conn_id, req.number, "file", name,
                                     data))
        return answered

    def _bind_values(self, answered, req):
        """Turns the bound rows into SQLite values, uploading deferred large
        values first."""
        fields = req.fields or []
        rows = []
        for raw_row in req.rows:
            row = []
            for f, v in zip(fields, raw_row):
                if v is None:
                    row.append(None)
                elif f.cooked in vocab.DEFERRED_TYPES:
                    token = int.from_bytes(v, "big", signed=True)
                    answered, data = self._upload(
                        answered, req, P.elicit_data(token),
                        P.elicit_received(token), prefix=True)
                    self.gw.record_upload(Upload(self.conn_id, req.number,
                                                 "data", token, data))
                    if f.cooked == 404:
                        row.append(data)
                    else:
                        row.append(data.decode("utf-8", "replace"))
                else:
                    row.append(decode_bound(f.cooked, v, f.precision,
                                            f.scale))
            rows.append(row)
        req.values = rows
        return answered

    # -- execution ------------------------------------------------------
    def _execute(self, req):
        results = self._run_text(req)
        req.results = results
        return self._units(req, results)

    def _run_text(self, req):
        """Runs the request's text on SQLite: the list of Results."""
        engine = self.engine()
        settings = self.gw.settings
        engine.statement_timeout = settings.statement_timeout
        engine.date_form = self.date_form()
        engine.con.execute("PRAGMA busy_timeout=%d"
                           % int(settings.lock_timeout * 1000))
        if req.run_startup:
            text = self.gw.settings.startup_text
            if not text:
                r = Result(1, vocab.ACT_NULL)
                return [r]
            req.text = text
        independence = req.options is not None and \
            req.options.statement_independence
        prepare = req.options is not None and req.options.rpo == "S"
        try:
            if prepare:
                results = engine.prepare_request(req.text)
            else:
                results = engine.run_request(req.text, req.values or None,
                                             independence)
        except GatewayError as e:
            results = [engine._fail(1, vocab.ACT_NULL, e)]
        return results

    def _units(self, req, results):
        settings = self.gw.settings
        options = req.options if req is not None else None
        lob = options is not None and options.lob_mode
        units = []
        for i, r in enumerate(results):
            last = i == len(results) - 1
            if r.error is not None:
                units.append([_error_parcel(r.error_kind, r.number, r.error),
                              P.end_request()])
                return units
            ncols = len(r.columns) if r.columns is not None else 0
            if settings.status_parcel == "statement_status":
                warnings = [(r.warning_code, 0, r.warning_text)] \
                    if r.warning_code else []
                head = [P.statement_status(r.number, r.count, r.activity,
                                           field_count=ncols,
                                           warnings=warnings)]
            else:
                head = [P.success(r.number, r.count, r.activity,
                                  r.warning_code, ncols, r.warning_text)]
            for number, err in r.row_errors:
                head.append(P.statement_error(number, err.code, err.text))
            if r.params and options is not None and \
                    options.want_statement_info:
                head.extend(P.statement_info(r.columns or [], r.params))
            elif r.columns is not None:
                style = settings.metadata
                if style == "auto":
                    style = "statement_info" if options is not None and \
                        options.want_statement_info else "prep_info"
                if style == "statement_info":
                    head.extend(P.statement_info(r.columns))
                elif style == "data_info":
                    head.append(P.data_info(r.columns, extended=lob))
                else:
                    head.append(P.prep_info(r.columns, extended=lob))
            tail = [P.end_statement(r.number)]
            if last:
                tail.append(P.end_request())
            if r.columns is None and not r.records:
                # A statement without rows has its end-statement where the
                # metadata would stand: the client reads both from the
                # status's message, so the three go together.
                units.append(head + tail)
                continue
            units.append(head)
            chunk = settings.multipart_chunk
            for body in r.records or ():
                if lob and chunk and len(body) > chunk:
                    units.extend([p] for p in P.multipart_record(body, chunk))
                else:
                    units.append([P.record(body)])
            units.append(tail)
        return units

    def _procedure_piece(self, req):
        seq, last = req.piece
        expected = len(self.vkm_pieces) + 1
        if seq != expected:
            self.vkm_pieces = []
            return [[P.failure(1, E_PROTOCOL, "Procedure text piece %d where "
                               "piece %d was expected." % (seq, expected)),
                     P.end_request()]]
        self.vkm_pieces.append(req.text_bytes)
        first_words = b"".join(self.vkm_pieces)[:64].split()
        activity = vocab.ACT_REPLACE_PROCEDURE if first_words and \
            first_words[0].upper() == b"REPLACE" else vocab.ACT_CREATE_PROCEDURE
        if not last:
            return [[P.success(1, 0, activity), P.end_statement(1),
                     P.end_request()]]
        pieces = self.vkm_pieces
        self.vkm_pieces = []
        if len(pieces) > 1 and not pieces[-1]:
            return [[P.failure(1, E_ABORTED, "The procedure text upload was "
                               "abandoned."), P.end_request()]]
        try:
            text = b"".join(pieces).decode("utf-8")
        except UnicodeDecodeError:
            return [[P.failure(1, E_UNTRANSLATABLE, "The procedure text "
                               "contains an untranslatable character."),
                     P.end_request()]]
        req.text = text
        name = self.engine().store_procedure(text)
        self.gw.record_procedure(name, text)
        return [[P.success(1, 0, activity), P.end_statement(1),
                 P.end_request()]]

    # -- Continue, cancel and Abort -----------------------------------------
    def on_continue(self, msg, rules):
        post = [r for r in rules if r.action in POST]
        number = msg.header.request
        if msg.parcel(vocab.PCLCANCEL) is not None:
            self.spools.pop(number, None)
            self.reply(msg, [P.success(1, 0, vocab.ACT_ABORT),
                             P.end_request()], post)
            return
        resp = msg.parcel(vocab.PCLBIGRESP) or \
            msg.parcel(vocab.PCLBIGKEEPRESP)
        spool = self.spools.get(number)
        if spool is None:
            self.fail(msg, E_REQUEST_NOT_ACTIVE, "Request %d is not active."
                      % number, post)
            return
        limit = int.from_bytes(resp.body[:4], "big") \
            if resp is not None and len(resp.body) >= 4 else 0
        if not limit:
            limit = self.gw.config.limit("MaxResponseSizeInBytes") or 1 << 20
        cap = self.gw.settings.response_limit_cap
        if cap:
            limit = min(limit, cap)
        out = spool.take(limit)
        pre_encoded = spool.pre_encoded and bool(out)
        out = out or [P.end_request()]
        if spool.done and not spool.keep:
            del self.spools[number]
        self.reply(msg, out, post, pre_encoded=pre_encoded)

    def on_abort(self, msg, rules, request=None):
        """An Abort: ends the running (or withheld) request with the abort
        error; without one it is ignored unless a rule answers it."""
        post = [r for r in rules if r.action in POST]
        for r in rules:
            if r.action == "delay":
                self._sleep(r.args[0])
        canned = self._canned(rules)
        target = request or self.withheld
        if target is None and canned is None and not post:
            self.gw.log.debug("%s: Abort for request %d with no request "
                              "running: ignored", self, msg.header.request)
            return
        if target is not None:
            self._abandon(target)
            self.spools.pop(target.number, None)
            self.withheld = None
        if canned is not None:
            self._send_canned(msg, canned, None, post)
            return
        self.reply(msg, [P.failure(1, self.gw.settings.abort_code,
                                   "Transaction ABORTed due to an Abort "
                                   "request.")], post)
