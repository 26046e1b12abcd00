"""Load and export sessions of the fast modes served by worker processes.

The gateway serves every connection on a thread of one Python process, so
however many load or export sessions a job opens, their rows are counted or
encoded one core's worth at a time. In the two fast modes (load rows counted
and kept nowhere, `gw.settings.bulk_sink`; synthetic export rows,
`gw.drain.synthetic`) a load or export session that has logged on on the
legacy port is handed to a worker process, which reads the session's
messages from then on and does the per-row work itself: it counts the rows
of a load message and passes the message on without them, and it encodes
the records of an export block. The session's thread in the gateway keeps
everything else as before (the job's state and row counts, every reply but
a block's, faults, errors, the record); its transport (`WorkerTransport`)
talks to the worker instead of the socket.

An export session's blocks are dealt to its worker once, when the export's
SELECT runs (the export sessions are fixed then): DEAL hands the worker the
statement's shape (its number, block count and bounds, the session's place
among the export sessions) and a small memory shared with the gateway
(`DealShare`): whether the worker may answer on its own (the export is
live, no scripted fault, no session to drop), the size limits of the
moment, and one slot per session with the state of its share (the next
block to deal, whether it has run out) and its counts. The worker then
answers every block request that the gateway would have answered with a
block on its own, without a word to the gateway; anything else (a block id
the export lacks, a session past its share, a fault waiting) still goes to
the gateway as a BLOCK or a MSG, and the gateway reads and writes the
session's slot for it, so that both sides deal from one state. The
synthetic rows are encoded once: a second memory shared by every worker
(the synthetic table's `RowCache`) keeps each row's record as first
encoded, and a block found there whole is sent straight from it.

Workers are started on demand, serve one session at a time and are kept for
the next session; `Gateway.stop` ends them. A worker ends by itself when the
gateway's end of its channel closes, so a gateway that dies leaves none
behind.

The channel is a stream socket pair carrying frames: a kind byte, a 32-bit
big-endian length, the payload.

  worker to gateway                      gateway to worker
  MSG     a message, whole               HANDOFF  the client's socket (its
  ROWS    row count, body size, the               descriptor rides along)
          load message without its rows  SEND     bytes for the client
  BLOCK   a block request taken apart    TAKEN    the oldest ROWS message
  EOF     the client went away (or sent           is answered as counted
                                         FULL     the oldest ROWS message
                                                  again, whole, as MSG
          something malformed)           REPLY    a block's rows, the
  CLOSED  the client is let go                    reply's session number
  READY   the worker has started                  and header flags
                                         FORWARD  handle the block request
                                                  as MSG after all
                                         DONE     the block request is
                                                  answered (by SEND)
                                         DRAIN    read and drop until the
                                                  client closes
                                         CLOSE    let go of the client
                                         DEAL     a statement's blocks, the
                                                  number of descriptors
                                                  that ride along (the
                                                  deal's memory, the row
                                                  cache's), its shape as
                                                  JSON
                                         SHARE    the load sessions'
                                                  memory (its descriptor
                                                  rides along), before the
                                                  worker's first load
                                                  session
                                         SYNC     a number to put into the
                                                  session's slot once every
                                                  answer begun is counted

A load session's counted messages are answered the same way: the memory of
the load sessions (`LoadShare`, one per gateway, one slot per session) says
whether the worker may answer one on its own (the session is logged on, its
load takes rows, no fault is scripted, nothing of the session is held
back), the limits and the reply's header fields of the moment, and how many
of the messages passed to the gateway it has dealt with; a message that
comes while the gateway is still at one passed before goes to it too, so
the replies keep their order. The worker answers with the reply the gateway
would make, without a word to the gateway, and adds the rows and the
message to its slot's counts, which the gateway takes into the load's
counts where it reports them (END LOADING).
"""

import collections
import json
import mmap
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from . import vocab, parcels as P
from .bulkdrain import Synthetic
from .framing import CHARSET_UTF8, HEADER_LEN, ProtocolError, make_header, \
    parse_header
from .transport import Closed, IDLE, TICK, Transport

MSG, ROWS, BLOCK, EOF, CLOSED, READY = 1, 2, 3, 4, 5, 6
HANDOFF, SEND, FULL, REPLY, FORWARD, DONE, DRAIN, CLOSE, TAKEN, DEAL = \
    11, 12, 13, 14, 15, 16, 17, 18, 19, 20
SHARE, SYNC = 21, 22

_FRAME = struct.Struct(">BI")
_RECV = 1 << 22
IDLE_WORKERS = 16          # workers kept for later sessions
STOP_WAIT = 3.0            # seconds a worker has to end before it is killed

# Parcels a load message may carry beside its rows and still be counted by
# the worker: anything else (request text, data of another form) goes to
# the gateway whole.
_LOAD_OTHER = frozenset((vocab.PCLOPTIONS, vocab.PCLRESP, vocab.PCLKEEPRESP,
                         vocab.PCLBIGRESP, vocab.PCLBIGKEEPRESP))


class Channel:
    """Frames over one end of the socket pair. A descriptor sent with a
    frame is kept apart and handed out with the next HANDOFF frame."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.fds = []
        self.chunk = bytearray(65536)
        # Every read takes descriptors (the worker's end: HANDOFF and DEAL
        # carry some, and a read that does not take them drops them).
        self.take_fds = False
        # Several session threads may write to one worker (a DEAL from the
        # control session's thread beside the session's own frames).
        self.send_lock = threading.Lock()

    def send(self, kind, payload=b"", fds=None):
        head = _FRAME.pack(kind, len(payload))
        with self.send_lock:
            if fds:
                socket.send_fds(self.sock, [head], fds)
            elif len(payload) < 65536:
                self.sock.sendall(head + payload)
                return
            else:
                self.sock.sendall(head)
            if payload:
                self.sock.sendall(payload)

    def _frame(self):
        buf = self.buf
        if len(buf) < 5:
            return None
        kind, n = _FRAME.unpack_from(buf)
        if len(buf) < 5 + n:
            return None
        payload = bytes(buf[5:5 + n])
        del buf[:5 + n]
        fds = []
        want = 1 if kind in (HANDOFF, SHARE) else \
            payload[0] if kind == DEAL and payload else 0
        while want and self.fds:
            fds.append(self.fds.pop(0))
            want -= 1
        return kind, payload, fds

    def pending(self):
        """A whole frame is waiting in the buffer."""
        if len(self.buf) < 5:
            return False
        return len(self.buf) >= 5 + _FRAME.unpack_from(self.buf)[1]

    def _want(self):
        """Bytes to ask for: the rest of the frame begun, at least a small
        read's worth. (A read buffer is allocated whole for every read, so
        a large one costs on every small frame.)"""
        need = 65536
        if len(self.buf) >= 5:
            need = max(need, 5 + _FRAME.unpack_from(self.buf)[1] -
                       len(self.buf))
        return min(need, _RECV)

    def recv(self, timeout=None, fds=False):
        """The next frame (kind, payload, descriptors); None when nothing
        came within `timeout` seconds; EOFError when the other end closed.
        Descriptors are taken only with `fds` (a reader that does not take
        them would drop them): a worker takes them while it waits for a
        session, and nothing else sends any."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            got = self._frame()
            if got is not None:
                return got
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                readable, _, _ = select.select([self.sock], [], [], left)
                if not readable:
                    return None
            want = self._want()
            if fds or self.take_fds:
                data, got, _, _ = socket.recv_fds(self.sock, want, 4)
                self.fds.extend(got)
                if not data:
                    raise EOFError("the channel closed")
                self.buf += data
            elif want <= len(self.chunk):
                n = self.sock.recv_into(self.chunk, want)
                if not n:
                    raise EOFError("the channel closed")
                self.buf += memoryview(self.chunk)[:n]
            else:
                data = self.sock.recv(want)
                if not data:
                    raise EOFError("the channel closed")
                self.buf += data

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []
        try:
            self.sock.close()
        except OSError:
            pass


# ----------------------------------------------------------------------
# the worker process
# ----------------------------------------------------------------------
class _LetGo(Exception):
    """The gateway let go of the client (CLOSE)."""


class _Gone(Exception):
    """The client went away or broke the framing."""

    def __init__(self, text, malformed=False):
        super().__init__(text)
        self.malformed = malformed


def _parcel_head(body, pos, n):
    """The flavor, length and header length of the parcel at pos, the long
    form (flavor bit 0x8000, a 4-byte length) included; None when the
    header or the parcel runs past the body's n bytes."""
    if n - pos < 4:
        return None
    flavor, length = struct.unpack_from(">HH", body, pos)
    hlen = 4
    if flavor & 0x8000:
        if n - pos < 8:
            return None
        length, = struct.unpack_from(">I", body, pos + 4)
        hlen = 8
        flavor &= 0x7FFF
    if length < hlen or pos + length > n:
        return None
    return flavor, length, hlen


class RowRuns:
    """Counts runs of row parcels without a Python step per row.

    A row parcel is walked in Python only when its length has not been met
    before; the length is then learned, and from there on a run of rows of
    learned lengths is skipped by compiled patterns that each match exactly
    1, 2, 4, ... `RUN` whole parcels: a run is taken by doubling sizes
    while they match, `RUN` at a time once there, and its end by halving
    sizes, so the count comes from which sizes matched and a short run
    costs a few matches. A pattern matches a parcel only as the walk would
    take it (the row flavor in the short form, a learned length, the whole
    parcel inside the body), so what it skips is what the walk would have
    counted. The lengths are kept for the worker's later sessions: a job's
    rows tend to have few."""

    RUN = 256
    MAX_LENGTHS = 32    # past that, rows of other lengths are walked

    def __init__(self, flavor=vocab.PCLINDICDATA):
        self.flavor = flavor
        self.lengths = []       # in the order met
        self.known = set()
        self.matchers = None    # match of 1, 2, 4, ... RUN rows

    def learn(self, length):
        if length in self.known or length < 4 or \
                len(self.lengths) >= self.MAX_LENGTHS:
            return
        self.lengths.append(length)
        self.known.add(length)
        self.matchers = None

    def _compile(self):
        def lit(data):
            return b"".join(b"\\x%02x" % c for c in data)
        one = b"%s(?:%s)" % (lit(struct.pack(">H", self.flavor)), b"|".join(
            lit(struct.pack(">H", n)) + b".{%d}" % (n - 4)
            for n in self.lengths))
        out = []
        k = 1
        while k <= self.RUN:
            out.append(re.compile(b"(?:%s){%d}+" % (one, k),
                                  re.DOTALL).match)
            k *= 2
        return out

    def skip(self, body, pos, most=None):
        """(end, rows) of the run of rows of learned lengths at pos; with
        `most`, it may stop once that many rows are taken."""
        if not self.lengths:
            return pos, 0
        matchers = self.matchers
        if matchers is None:
            matchers = self.matchers = self._compile()
        rows = 0
        top = len(matchers) - 1
        i = 0
        # Up by doubling sizes, then RUN rows at a time...
        while True:
            m = matchers[i](body, pos)
            if m is None:
                break
            pos = m.end()
            rows += 1 << i
            if i < top:
                i += 1
            elif most is not None and rows >= most:
                return pos, rows
        # ... fewer rows than the size that failed are left: down by
        # halves.
        while i > 0:
            i -= 1
            m = matchers[i](body, pos)
            if m is not None:
                pos = m.end()
                rows += 1 << i
        return pos, rows


_ROW_RUNS = RowRuns()
_SKIP_DEBT = 256


# A run of rows of one length is taken by looking at every length-th byte:
# the four bytes of each row's parcel header (the row flavor, the length, in
# the short form) sit that far apart, so in a strided slice of each of the
# four, the run is the stretch from the start where the slice holds that
# header byte throughout (what lstrip takes off); C does the looking, a few
# bytes a row. The slices are taken over windows doubling from SAME_FIRST
# rows while the run fills them, so a short run costs one window.
SAME_FIRST = 32
SAME_MOST = 1 << 16
SAME_PAYS = 64          # a run shorter costs about what the patterns do
_PROBE_GAP = 256        # rows walked or skipped after a short run
_HEADS = {}             # length -> its row header's four bytes
_PATTERN_MOST = 512     # rows the patterns take before the next try


def same_length_run(body, pos, n, length):
    """(rows, end) of the run of rows of `length` bytes in the short form
    at pos that end by n. `body` is bytes or a bytearray (whose strided
    slices are quick to make)."""
    if length < 4:
        return 0, pos
    heads = _HEADS.get(length)
    if heads is None:
        heads = (bytes((vocab.PCLINDICDATA >> 8,)),
                 bytes((vocab.PCLINDICDATA & 0xFF,)),
                 bytes((length >> 8,)), bytes((length & 0xFF,)))
        if len(_HEADS) < 1024:
            _HEADS[length] = heads
    rows = 0
    window = SAME_FIRST
    while True:
        k = min(window, (n - pos) // length)
        if k <= 0:
            break
        for j, head in enumerate(heads):
            # The first k rows' header bytes at j; those that hold it
            # from the start (counted first: it is quicker, and mostly
            # all of them do).
            part = body[pos + j:pos + k * length:length]
            if part.count(head) != k:
                k -= len(part.lstrip(head))
                if not k:
                    break
        rows += k
        pos += k * length
        if k < window:
            break
        if window < SAME_MOST:
            window *= 2
    return rows, pos


def count_load_rows(raw, runs=None, flat=None):
    """(rows, message without its row parcels) of a load message whose
    parcels are rows and response options only; None for any other
    message (protected, not a Start, malformed, other parcels). `raw` may
    be a view of a buffer that is used again: nothing returned refers to
    it. `flat` is bytes or a bytearray that begins with raw's bytes (the
    buffer a view `raw` shows from its start); without it a view is
    copied once."""
    if len(raw) < HEADER_LEN or raw[1] & 0x80 or \
            raw[2] != vocab.KIND_START:
        return None
    runs = _ROW_RUNS if runs is None else runs
    body = memoryview(raw)[HEADER_LEN:]
    n = len(body)
    pos = rows = 0
    kept = []
    row = vocab.PCLINDICDATA
    if flat is None:
        flat = bytes(raw) if isinstance(raw, memoryview) else raw
    probe_at = 0
    # What skipping has saved so far, in rows, less what its tries cost (a
    # try that finds no run costs about what walking a few rows does): with
    # rows of too many lengths to learn it stops paying, and the rest of
    # the message is walked.
    credit = 0
    while pos < n:
        head = _parcel_head(body, pos, n)
        if head is None:
            return None
        flavor, length, hlen = head
        if flavor == row:
            if hlen == 4 and rows >= probe_at:
                k, end = same_length_run(flat, HEADER_LEN + pos,
                                         HEADER_LEN + n, length)
                if k < SAME_PAYS:
                    # Runs this short pay less than their tries: the
                    # patterns take the next stretch.
                    probe_at = rows + k + _PROBE_GAP
                if k:
                    rows += k
                    pos = end - HEADER_LEN
                    continue
            rows += 1
            pos += length
            if credit > -_SKIP_DEBT:
                if hlen == 4:
                    runs.learn(length)
                pos, k = runs.skip(body, pos, _PATTERN_MOST)
                rows += k
                credit += k - 4
            continue
        if flavor in _LOAD_OTHER:
            kept.append(body[pos:pos + length])
        else:
            return None
        pos += length
    if not rows:
        return None
    rest = b"".join(kept)
    head = bytearray(raw[:HEADER_LEN])
    struct.pack_into(">H", head, 3, len(rest) >> 16)
    struct.pack_into(">H", head, 8, len(rest) & 0xFFFF)
    return rows, bytes(head) + rest


# BLOCK: the request's header, its body size, the response limit it asked
# for (0: none), the block id's length, then the block id.
_BLOCK = struct.Struct(">%dsIIH" % HEADER_LEN)
# REPLY: the block's rows first+1 .. end, its row count, the session number
# and the header flags of the reply.
_REPLY = struct.Struct(">QQQIB")
# A block reply's message header: version, class, kind, the body length's
# high half, flags, its low half, session number, nonce and request number
# (as the request had them), character set; every other byte zero.
_RESPONSE_HEAD = struct.Struct(">BBBHB2xH10xIQIxB14x")
_NONCE_REQUEST = struct.Struct(">QI")
# The end of the statement and of the request that close a block reply.
_BLOCK_TAIL = P.end_statement(1) + P.end_request()


def block_parts(raw):
    """(block id, response limit or 0, body size) of an export session's
    block request: a Start message of a block id and at most a response
    limit. None for any other message."""
    if len(raw) < HEADER_LEN or raw[1] & 0x80 or \
            raw[2] != vocab.KIND_START:
        return None
    body = memoryview(raw)[HEADER_LEN:]
    n = len(body)
    pos = 0
    block_id = None
    limit = 0
    while pos < n:
        head = _parcel_head(body, pos, n)
        if head is None:
            return None
        flavor, length, hlen = head
        part = body[pos + hlen:pos + length]
        if flavor == vocab.PCLREQUEST and block_id is None:
            block_id = bytes(part)
        elif flavor == vocab.PCLBIGRESP and not limit:
            limit = int.from_bytes(part[:4], "big") if len(part) >= 4 else 0
        elif flavor == vocab.PCLRESP and not limit:
            limit = int.from_bytes(part[:2], "big") if len(part) >= 2 else 0
        else:
            return None
        pos += length
    if block_id is None or len(block_id) > 0xFFFF:
        return None
    return block_id, limit, n


def block_question(raw, parts=None):
    """What the gateway needs to deal the block of an export session's
    block request (BLOCK's payload); None for any other message."""
    parts = parts or block_parts(raw)
    if parts is None:
        return None
    block_id, limit, n = parts
    return _BLOCK.pack(bytes(raw[:HEADER_LEN]), n, limit,
                       len(block_id)) + block_id


# The memory a deal shares between the gateway and its workers: a head,
# then one slot per export session of the statement (in logon order). The
# gateway writes the head; a slot is written by the session's worker while
# it answers on its own and by the gateway while the worker waits for it.
#   head: may the workers answer on their own (1), the largest request
#         body the gateway takes (0: any), the response limit of a request
#         that names none, the gateway's cap on a response (0: none), the
#         size of the reply to the statement's widest block
#   slot: the session was handed the deal and is logged on (1), the header
#         flags of its replies, its share is used up (1), the requests its
#         share has dealt, the blocks it answered, the blocks and rows the
#         worker answered on its own
_SHARE_HEAD = struct.Struct("=B7xQQQQ")
_SHARE_SLOT = struct.Struct("=BBB5xQQQQ")
_HEAD_SIZE = 64
_SLOT_SIZE = 64


def _shared_memory(name, fd, size):
    """A memory shared between the gateway and its workers, mapped: made
    anew (of `size` bytes, its descriptor kept and returned) when fd is
    None, else the one fd names (fd closed once mapped, None returned, size
    not used)."""
    own = fd is None
    if own:
        fd = os.memfd_create(name, os.MFD_CLOEXEC)
        os.ftruncate(fd, size)
    try:
        mem = mmap.mmap(fd, 0)
    finally:
        if not own:
            os.close(fd)
    return mem, (fd if own else None)


class DealShare:
    """The deal's shared memory, on either side."""

    def __init__(self, slots=None, fd=None):
        # The gateway keeps the descriptor until every worker has its own.
        self.mem, self.fd = _shared_memory(
            "cvt-drain-deal", fd, _HEAD_SIZE + _SLOT_SIZE * (slots or 0))

    def drop_fd(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def close(self):
        self.drop_fd()
        self.mem.close()

    # -- the head -------------------------------------------------------
    def head(self):
        return _SHARE_HEAD.unpack_from(self.mem, 0)

    def set_head(self, open_, max_request, default_limit, cap, widest):
        _SHARE_HEAD.pack_into(self.mem, 0, 1 if open_ else 0, max_request,
                              default_limit, cap, widest)

    def set_open(self, open_):
        self.mem[0] = 1 if open_ else 0

    # -- the slots --------------------------------------------------------
    def slot(self, i):
        """(handed, flags, used up, dealt, served, blocks, rows)."""
        return _SHARE_SLOT.unpack_from(self.mem, _HEAD_SIZE + _SLOT_SIZE * i)

    def set_slot(self, i, *values):
        _SHARE_SLOT.pack_into(self.mem, _HEAD_SIZE + _SLOT_SIZE * i, *values)

    def update(self, i, **changes):
        names = ("handed", "flags", "used_up", "dealt", "served", "blocks",
                 "rows")
        values = list(self.slot(i))
        for name, value in changes.items():
            values[names.index(name)] = value
        self.set_slot(i, *values)

    def totals(self, slots):
        """(blocks, rows) the workers of these slots answered on their
        own."""
        blocks = rows = 0
        for i in slots:
            got = self.slot(i)
            blocks += got[5]
            rows += got[6]
        return blocks, rows


class WorkerDeal:
    """A statement's blocks dealt to this worker's session: answers the
    block requests that the gateway would answer with a block, alone."""

    def __init__(self, shape, fds):
        self.share = DealShare(fd=fds[0])
        self.cache = _row_cache(shape, fds[1:])
        self.number = shape["statement"]
        self.no_spool = shape["no_spool"]
        self.block_count = shape["blocks"]
        self.empty = shape["empty"]
        self.per = shape["per"]
        self.rows = shape["rows"]
        self.slot = shape["slot"]
        self.dealers = shape["dealers"]
        self.session = shape["session"]
        self.id_length = 4 if self.no_spool else 8
        self.successes = {}

    def close(self):
        self.share.close()

    def bounds(self, block):
        if block <= self.empty:
            return 0, 0
        first = (block - self.empty - 1) * self.per
        return first, min(first + self.per, self.rows)

    def answer(self, ws, raw, parts):
        """Answers the request when the gateway would answer it with a
        block of this deal: True when done."""
        block_id, limit, body_size = parts
        share = self.share
        open_, max_request, default_limit, cap, widest = share.head()
        if not open_ or len(block_id) != self.id_length or \
                (max_request and body_size > max_request):
            return False
        limit = limit or default_limit
        if cap:
            limit = min(limit, cap)
        if widest > limit:
            return False
        handed, flags, used_up, dealt, served, blocks, rows = \
            share.slot(self.slot)
        if not handed or used_up:
            return False
        if self.no_spool:
            number, = struct.unpack(">I", block_id)
            block = dealt * self.dealers + self.slot + 1
        else:
            number, block = struct.unpack(">II", block_id)
        # Past the share, or not a block of the statement: the gateway
        # answers (and marks the share used up).
        if number != self.number or not 1 <= block <= self.block_count:
            return False
        first, end = self.bounds(block)
        share.set_slot(self.slot, handed, flags, used_up,
                       dealt + 1 if self.no_spool else dealt, served + 1,
                       blocks + 1, rows + end - first)
        ws.send_block_parts(raw, first, end, end - first, self.session,
                            flags, self.cache, self.successes)
        return True


# The memory the gateway shares with the workers of its load sessions: one
# slot per session handed to a worker, each in two parts.
#   written by the gateway: may the worker answer a counted message on its
#     own (1), the reply's header flags, the session number, the largest
#     request body the gateway takes (0: any), the response limit of a
#     request that names none, the gateway's cap on a response (0: none);
#     then, apart (at 32), the messages passed to the gateway that it has
#     dealt with
#   written by the worker (at 64): the rows and messages it answered on
#     its own, the last number SYNC asked for
_LOAD_GW = struct.Struct("=BBxxIQQQ")
_LOAD_Q = struct.Struct("=Q")
_LOAD_WORKER = struct.Struct("=QQQ")
_LOAD_SLOT_SIZE = 128
LOAD_SLOTS = 256


class LoadShare:
    """The load sessions' shared memory, on either side."""

    def __init__(self, fd=None, slots=LOAD_SLOTS):
        self.mem, self.fd = _shared_memory("cvt-load-share", fd,
                                           _LOAD_SLOT_SIZE * slots)
        self.slots = len(self.mem) // _LOAD_SLOT_SIZE

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        self.mem.close()

    @staticmethod
    def at(i):
        return _LOAD_SLOT_SIZE * i

    # -- the gateway's side ---------------------------------------------
    def clear(self, i):
        o = self.at(i)
        self.mem[o:o + _LOAD_SLOT_SIZE] = bytes(_LOAD_SLOT_SIZE)

    def set_state(self, i, open_, flags, session, max_request,
                  default_limit, cap):
        _LOAD_GW.pack_into(self.mem, self.at(i), 1 if open_ else 0, flags,
                           session & 0xFFFFFFFF, max_request, default_limit,
                           cap)

    def set_settled(self, i, n):
        _LOAD_Q.pack_into(self.mem, self.at(i) + 32, n)

    def counts(self, i):
        """(rows, messages, last SYNC number) the worker wrote."""
        return _LOAD_WORKER.unpack_from(self.mem, self.at(i) + 64)

    # -- the worker's side ----------------------------------------------
    def settled(self, i):
        return _LOAD_Q.unpack_from(self.mem, self.at(i) + 32)[0]

    def state(self, i):
        """(open, flags, session, max request, default limit, cap)."""
        return _LOAD_GW.unpack_from(self.mem, self.at(i))

    def add(self, i, rows):
        o = self.at(i) + 64
        r, m, seen = _LOAD_WORKER.unpack_from(self.mem, o)
        _LOAD_WORKER.pack_into(self.mem, o, r + rows, m + 1, seen)

    def set_seen(self, i, n):
        _LOAD_Q.pack_into(self.mem, self.at(i) + 80, n)


def load_reply(raw, rows, session, flags, successes=None):
    """The reply to a counted load message, as the gateway makes it: the
    success parcel with the row count, the end of the statement and of
    the request; the message's kind, nonce and request number."""
    success = successes.get(rows) if successes is not None else None
    if success is None:
        success = P.success(1, rows, vocab.ACT_INSERT)
        if successes is not None and len(successes) < 64:
            successes[rows] = success
    body = success + _LOAD_TAIL
    nonce, request = _NONCE_REQUEST.unpack_from(raw, 24)
    return make_header(vocab.CLASS_RESPONSE, raw[2], len(body),
                       session=session, nonce=nonce, request=request,
                       flags=flags) + body


_LOAD_TAIL = P.end_statement(1) + P.end_request()


def response_limit(rest):
    """(response parcel's flavor or None, its limit or None) of the parcels
    a counted message kept, the last one counting, as the gateway reads a
    request's response parcel."""
    flavor = limit = None
    body = memoryview(rest)[HEADER_LEN:]
    n = len(body)
    pos = 0
    while pos < n:
        head = _parcel_head(body, pos, n)
        if head is None:
            return None, None
        f, length, hlen = head
        part = body[pos + hlen:pos + length]
        if f in (vocab.PCLBIGRESP, vocab.PCLBIGKEEPRESP):
            flavor = f
            limit = int.from_bytes(part[:4], "big") if len(part) >= 4 \
                else None
        elif f in (vocab.PCLRESP, vocab.PCLKEEPRESP):
            flavor = f
            limit = int.from_bytes(part[:2], "big") if len(part) >= 2 \
                else None
        pos += length
    return flavor, limit


_CACHES = {}        # the row cache's id -> its mapping (one at a time)


def _row_cache(shape, fds):
    """The mapping of the deal's row cache, kept from one deal to the next
    while the synthetic table stays the same."""
    from .bulkdrain import RowCache
    key = shape.get("cache")
    if key is None:
        for fd in fds:
            os.close(fd)
        return None
    got = _CACHES.get(key)
    if got is not None:
        for fd in fds:
            os.close(fd)
        return got
    if not fds:
        return None
    for old in _CACHES.values():
        old.close()
    _CACHES.clear()
    got = _CACHES[key] = RowCache(shape["rows"], fd=fds[0])
    return got


class Inbox:
    """The worker's receive buffer: every message of the client is read
    into it, so that a message costs no fresh memory. It grows to the
    largest message met (a load message is up to a few MB) and is kept for
    the worker's later sessions."""

    STEP = 65536

    def __init__(self):
        self.buf = bytearray(self.STEP)

    def view(self, n, keep=0):
        """A view of the first n bytes; the first `keep` bytes stay as
        they were when the buffer grows."""
        if n > len(self.buf):
            # Views given out before keep the old buffer alive (and a
            # bytearray with views cannot be resized): a new one.
            old = self.buf
            self.buf = bytearray(-(-n // self.STEP) * self.STEP)
            self.buf[:keep] = old[:keep]
        return memoryview(self.buf)[:n]


class WorkerSession:
    """One client session inside the worker."""

    def __init__(self, chan, client, ctx, inbox=None, share=None):
        self.chan = chan
        self.inbox = Inbox() if inbox is None else inbox
        # The message in `counted` that is still a view of the inbox: it
        # is copied out before the inbox takes the next message.
        self.lent = None
        self.client = client
        self.mode = ctx["mode"]             # "load" or "export"
        self.read_timeout = ctx["read_timeout"]
        self.max_body = ctx["max_body"]
        self.counted = collections.deque()  # messages sent as ROWS
        self.gone = False                   # the client is not read any more
        self.draining = False
        self.deal = None                    # a WorkerDeal, or None
        # A load session's slot in the load sessions' memory (None: every
        # message goes to the gateway), and the messages passed to the
        # gateway so far.
        self.share = share
        self.slot = ctx.get("slot") if share is not None else None
        self.passed = 0
        self.successes = {}

    def serve(self):
        """Until the gateway lets go of the client (CLOSE)."""
        try:
            while True:
                if self.chan.pending():
                    self.on_frame(*self.chan.recv())
                    continue
                socks = [self.chan.sock] if self.gone else \
                    [self.chan.sock, self.client]
                readable, _, _ = select.select(socks, [], [])
                if self.chan.sock in readable:
                    self.on_frame(*self.chan.recv())
                    continue
                if self.draining:
                    self.drop_input()
                    continue
                try:
                    raw = self.read_message()
                except _Gone as e:
                    self.report_gone(str(e), e.malformed)
                    continue
                self.handle(raw)
        except _LetGo:
            pass
        finally:
            self.set_deal(None)
            try:
                self.client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.client.close()
        self.chan.send(CLOSED)

    def report_gone(self, text, malformed=False):
        if not self.gone:
            self.gone = True
            self.chan.send(EOF, bytes([1 if malformed else 0]) +
                           text.encode("utf-8", "replace"))

    def set_deal(self, deal):
        if self.deal is not None:
            self.deal.close()
        self.deal = deal

    # -- frames from the gateway ------------------------------------------
    def on_frame(self, kind, payload, fds=()):
        if kind == DEAL:
            try:
                self.set_deal(WorkerDeal(json.loads(payload[1:]), fds))
            except (OSError, ValueError, KeyError, IndexError):
                # Not dealt: the gateway answers every block as before.
                for fd in fds:
                    try:
                        os.close(fd)
                    except OSError:
                        pass
                self.set_deal(None)
        elif kind == SEND:
            self.write(payload)
        elif kind == TAKEN:
            if self.counted:
                self._take()
        elif kind == FULL:
            if self.counted:
                self.chan.send(MSG, self._take())
        elif kind == SYNC:
            if self.slot is not None:
                self.share.set_seen(self.slot, struct.unpack(">Q",
                                                             payload)[0])
        elif kind == DRAIN:
            self.draining = True
        elif kind == CLOSE:
            raise _LetGo()

    def _take(self):
        msg = self.counted.popleft()
        if msg is self.lent:
            self.lent = None
        return msg

    def _unlend(self):
        """The counted message still in the inbox gets its own copy (the
        client sent the next one before the gateway took it)."""
        if self.lent is None:
            return
        for i in range(len(self.counted) - 1, -1, -1):
            if self.counted[i] is self.lent:
                self.counted[i] = bytes(self.lent)
                break
        self.lent = None

    def write(self, data):
        if self.gone:
            return
        self.client.settimeout(self.read_timeout)
        try:
            self.client.sendall(data)
        except OSError as e:
            self.report_gone("send failed: %s" % e)

    # -- reading the client ---------------------------------------------
    def drop_input(self):
        self._unlend()
        self.client.settimeout(TICK)
        try:
            got = self.client.recv_into(self.inbox.view(Inbox.STEP))
        except socket.timeout:
            return
        except OSError as e:
            self.report_gone(str(e))
            return
        if not got:
            self.report_gone("connection closed by the peer")

    def recv_exact(self, n, what, into=None):
        buf = bytearray(n) if into is None else into
        view = memoryview(buf)
        got = 0
        deadline = time.monotonic() + self.read_timeout
        while got < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise _Gone("timed out after %.1f s reading %s (%d of %d "
                            "bytes)" % (self.read_timeout, what, got, n),
                            True)
            self.client.settimeout(left)
            try:
                k = self.client.recv_into(view[got:], n - got)
            except socket.timeout:
                continue
            except OSError as e:
                if got:
                    raise _Gone("connection failed after %d of %d bytes of "
                                "%s: %s" % (got, n, what, e), True)
                raise _Gone(str(e))
            if not k:
                if got:
                    raise _Gone("connection closed after %d of %d bytes of "
                                "%s" % (got, n, what), True)
                raise _Gone("connection closed by the peer")
            got += k
        return buf

    def read_message(self):
        """The next message, as a view of the inbox: good until the next
        read."""
        self._unlend()
        head = self.recv_exact(HEADER_LEN, "message header",
                               self.inbox.view(HEADER_LEN))
        try:
            h = parse_header(head)
        except ProtocolError as e:
            raise _Gone(str(e), True)
        if h.body_length > self.max_body:
            raise _Gone("message header declares a body of %d bytes, above "
                        "the gateway's limit of %d"
                        % (h.body_length, self.max_body), True)
        raw = self.inbox.view(HEADER_LEN + h.body_length, keep=HEADER_LEN)
        if h.body_length:
            self.recv_exact(h.body_length, "message body", raw[HEADER_LEN:])
        return raw

    # -- one message ------------------------------------------------------
    def handle(self, raw):
        if self.mode == "load":
            # The message is a view of the inbox from its start.
            flat = self.inbox.buf if isinstance(raw, memoryview) and \
                raw.obj is self.inbox.buf else None
            counted = count_load_rows(raw, flat=flat)
            if counted is None:
                self.chan.send(MSG, raw)
                self.passed += 1
                return
            rows, rest = counted
            if self.slot is not None and self.answer_load(raw, rows, rest):
                return
            self.counted.append(raw)
            self.lent = raw
            self.chan.send(ROWS, struct.pack(">QI", rows,
                                             len(raw) - HEADER_LEN) + rest)
            self.passed += 1
            return
        parts = block_parts(raw)
        if parts is None:
            self.chan.send(MSG, raw)
            return
        if self.deal is not None and self.deal.answer(self, raw, parts):
            return
        self.chan.send(BLOCK, block_question(raw, parts))
        while True:
            kind, payload, fds = self.chan.recv()
            if kind == FORWARD:
                self.chan.send(MSG, raw)
                return
            if kind == DONE:
                return
            if kind == REPLY:
                self.send_block(payload, raw)
                return
            self.on_frame(kind, payload, fds)

    def answer_load(self, raw, rows, rest):
        """Answers a counted load message when the gateway would answer it
        with its row count and nothing else: True when done. The gateway
        must have dealt with every message passed to it, and its replies
        to them go out first."""
        share, i = self.share, self.slot
        if share.settled(i) != self.passed or \
                raw[1] != vocab.CLASS_REQUEST:
            return False
        self.take_frames()
        # Read after the frames: a SYNC taken there comes after the
        # gateway closed the slot, and what is read here is counted
        # before the next frame is.
        open_, flags, session, max_request, default_limit, cap = \
            share.state(i)
        if not open_ or self.gone or self.draining or \
                (max_request and len(raw) - HEADER_LEN > max_request):
            return False
        flavor, limit = response_limit(rest)
        if flavor in (vocab.PCLKEEPRESP, vocab.PCLBIGKEEPRESP):
            return False
        limit = limit or default_limit
        if cap:
            limit = min(limit, cap)
        reply = load_reply(raw, rows, session, flags, self.successes)
        if len(reply) - HEADER_LEN > limit:
            # The gateway would send the reply in pieces.
            return False
        share.add(i, rows)
        self.write(reply)
        return True

    def take_frames(self):
        """Handles the frames the gateway has sent, without waiting."""
        chan = self.chan
        while chan.pending() or \
                select.select([chan.sock], [], [], 0)[0]:
            self.on_frame(*chan.recv())

    def send_block(self, payload, raw):
        first, end, rows, session, flags = _REPLY.unpack(payload)
        cache = self.deal.cache if self.deal is not None else None
        self.send_block_parts(raw, first, end, rows, session, flags, cache)

    def send_block_parts(self, raw, first, end, rows, session, flags,
                         cache=None, successes=None):
        """The reply to a block request: the success parcel with the row
        count, the records, the end of the statement and of the request,
        as the gateway's own replies are made. The records come from the
        row cache when it holds them (and go into it when not)."""
        success = successes.get(rows) if successes is not None else None
        if success is None:
            success = P.success(1, rows, vocab.ACT_SELECT)
            if successes is not None and len(successes) < 64:
                successes[rows] = success
        if cache is not None:
            records = cache.records(first, end)
        else:
            records = Synthetic.record_parcels(first, end)
        size = len(success) + len(records) + len(_BLOCK_TAIL)
        head = _RESPONSE_HEAD.pack(
            3, vocab.CLASS_RESPONSE, raw[2], (size >> 16) & 0xFFFF, flags,
            size & 0xFFFF, session,
            *_NONCE_REQUEST.unpack_from(raw, 24), CHARSET_UTF8)
        self.write_parts([head, success, records, _BLOCK_TAIL])

    def write_parts(self, parts):
        if self.gone:
            return
        self.client.settimeout(self.read_timeout)
        try:
            total = sum(len(p) for p in parts)
            sent = self.client.sendmsg(parts)
            if sent < total:
                self.client.sendall(b"".join(parts)[sent:])
        except OSError as e:
            self.report_gone("send failed: %s" % e)


def main(fd):
    """The worker process: sessions handed over the channel on `fd`, one
    after the other, until the gateway closes the channel."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    chan = Channel(socket.socket(fileno=fd))
    chan.take_fds = True
    inbox = Inbox()
    share = None
    try:
        chan.send(READY)
    except OSError:
        return
    while True:
        try:
            kind, payload, fds = chan.recv(fds=True)
        except (EOFError, OSError):
            return
        if kind == SHARE:
            if fds:
                if share is not None:
                    share.close()
                share = LoadShare(fd=fds[0])
            continue
        if kind != HANDOFF:
            # A deal that came after its session ended.
            for fd in fds:
                os.close(fd)
            continue
        if not fds:
            chan.send(CLOSED)
            continue
        client = socket.socket(fileno=fds[0])
        try:
            WorkerSession(chan, client, json.loads(payload), inbox,
                          share).serve()
        except (EOFError, OSError):
            return


# ----------------------------------------------------------------------
# the gateway's side
# ----------------------------------------------------------------------
def _cpu_of(pid):
    """User and system CPU seconds of a process (a zombie too), 0 when it
    is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _reap(proc):
    """Waits for a worker to end (kills it after STOP_WAIT seconds): the
    CPU seconds it used."""
    if proc.returncode is not None:
        return 0.0
    deadline = time.monotonic() + STOP_WAIT
    while True:
        try:
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        except ChildProcessError:
            return 0.0
        if pid:
            break
        if time.monotonic() >= deadline:
            proc.kill()
            pid, status, ru = os.wait4(proc.pid, 0)
            break
        time.sleep(0.01)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime


class Worker:
    def __init__(self, proc, chan):
        self.proc = proc
        self.chan = chan
        self.has_share = False      # the load sessions' memory was sent


class BulkWorkers:
    """The gateway's worker processes."""

    def __init__(self, gw):
        self.gw = gw
        self.lock = threading.Lock()
        self.idle = []
        self.workers = []           # every live worker
        self.retired_cpu = 0.0
        self.started = 0
        self.closed = False
        self.load_share = None      # a LoadShare, made for the first load
        self.free_slots = []        # its slots not in use

    def _start(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        package_dir = os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))
        code = ("import sys; sys.path.insert(0, %r); "
                "from corvanta_gateway.bulk_worker import main; "
                "main(int(sys.argv[1]))" % package_dir)
        try:
            proc = subprocess.Popen([sys.executable, "-c", code,
                                     str(theirs.fileno())],
                                    pass_fds=[theirs.fileno()],
                                    stdin=subprocess.DEVNULL)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        w = Worker(proc, Channel(ours))
        with self.lock:
            self.workers.append(w)
            self.started += 1
        return w

    def _acquire(self):
        with self.lock:
            if self.closed:
                raise OSError("the gateway is stopping")
            if self.idle:
                return self.idle.pop()
        return self._start()

    def prestart(self, n):
        """Starts workers until `n` wait idle (benchmarks: a session's
        first messages then do not wait for a worker's start)."""
        while True:
            with self.lock:
                if self.closed or len(self.idle) >= n:
                    return
            w = self._start()
            # Its start (the imports) is over before the caller goes on.
            try:
                got = w.chan.recv(30.0)
            except (EOFError, OSError):
                got = None
            if got is None or got[0] != READY:
                self._retire(w)
                raise OSError("a worker process did not start")
            with self.lock:
                self.idle.append(w)

    def _take_slot(self):
        """A slot of the load sessions' memory, cleared; None when every
        slot is taken (the session's messages then all go to the
        gateway)."""
        with self.lock:
            if self.closed:
                return None
            if self.load_share is None:
                try:
                    self.load_share = LoadShare()
                except OSError as e:
                    self.gw.log.warning("no memory for the load sessions: "
                                        "%s", e)
                    return None
                self.free_slots = list(range(self.load_share.slots - 1,
                                             -1, -1))
            if not self.free_slots:
                return None
            i = self.free_slots.pop()
            self.load_share.clear(i)
            return i

    def free_slot(self, i):
        with self.lock:
            if self.load_share is not None and i not in self.free_slots:
                self.free_slots.append(i)

    def hand_off(self, conn, mode):
        """Hands the connection's socket to a worker: the transport that
        reaches the client through it from now on."""
        w = self._acquire()
        settings = self.gw.settings
        ctx = {"mode": mode, "read_timeout": settings.read_timeout,
               "max_body": settings.max_body}
        t = WorkerTransport(self, w, conn, self.gw.stop_event,
                            settings.read_timeout, settings.max_body)
        t.slot = self._take_slot() if mode == "load" else None
        try:
            if t.slot is not None:
                self.gw.bulk.handing_off(conn, t)
                if not w.has_share:
                    w.chan.send(SHARE, fds=[self.load_share.fd])
                    w.has_share = True
                ctx["slot"] = t.slot
            w.chan.send(HANDOFF, json.dumps(ctx).encode(),
                        fds=[conn.sock.fileno()])
        except OSError:
            if t.slot is not None:
                self.gw.bulk.forget_session(conn)
                self.free_slot(t.slot)
            self._retire(w)
            raise
        # The worker holds its own copy of the socket now.
        conn.sock.close()
        return t

    def release(self, w):
        """The worker lets go of its client; it is kept for the next
        session when it answers in time."""
        ok = False
        try:
            w.chan.send(CLOSE)
            deadline = time.monotonic() + STOP_WAIT
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                got = w.chan.recv(left)
                if got is None:
                    break
                if got[0] == CLOSED:
                    ok = not w.chan.pending()
                    break
        except (EOFError, OSError):
            ok = False
        with self.lock:
            keep = ok and not self.closed and len(self.idle) < IDLE_WORKERS
            if keep:
                self.idle.append(w)
                return
        self._retire(w)

    def _retire(self, w):
        try:
            w.chan.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        w.chan.close()
        cpu = _reap(w.proc)
        with self.lock:
            if w in self.workers:
                self.workers.remove(w)
            if w in self.idle:
                self.idle.remove(w)
            self.retired_cpu += cpu

    def close(self):
        """Ends every worker (the gateway stops)."""
        with self.lock:
            self.closed = True
            workers = list(self.workers)
        for w in workers:
            try:
                w.chan.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for w in workers:
            self._retire(w)
        with self.lock:
            share, self.load_share = self.load_share, None
            self.free_slots = []
        if share is not None:
            share.close()

    def pids(self):
        with self.lock:
            return [w.proc.pid for w in self.workers]

    def cpu_seconds(self):
        """CPU time of every worker process so far."""
        with self.lock:
            workers = list(self.workers)
            total = self.retired_cpu
        return total + sum(_cpu_of(w.proc.pid) for w in workers)


class BlockAsk:
    """A block request as a worker passed it (BLOCK): what the gateway
    needs to deal its block, read like a Request."""

    __slots__ = ("header", "body_size", "limit", "block_id", "number",
                 "aborted")

    def __init__(self, payload):
        self.header, self.body_size, limit, n = _BLOCK.unpack_from(payload)
        self.limit = limit or None
        self.block_id = bytes(payload[_BLOCK.size:_BLOCK.size + n])
        self.number, = struct.unpack_from(">I", self.header, 32)
        self.aborted = False


class CountedMessage(bytes):
    """A load message whose rows a worker counted and left out: the rows'
    number and the size of the body as it came ride along."""

    counted_rows = None
    body_size = None


class WorkerTransport(Transport):
    """A session's transport once a worker holds its socket: messages come
    as the worker passes them on, replies go through it."""

    kind = "legacy"

    def __init__(self, pool, worker, conn, stop_event, read_timeout,
                 max_body):
        super().__init__(worker.chan.sock, stop_event, read_timeout,
                         max_body)
        self.pool = pool
        self.worker = worker
        self.chan = worker.chan
        self.conn = conn
        self.released = False
        self.backlog = collections.deque()  # frames read ahead of a FULL
        self.slot = None            # the session's load slot, if any
        self.taken = 0              # messages read from the worker

    def _next_frame(self, deadline):
        if self.backlog:
            return self.backlog.popleft()
        while True:
            if self.stop_event.is_set():
                raise Closed("gateway stopping")
            tick = TICK
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                tick = min(tick, left)
            try:
                got = self.chan.recv(tick)
            except (EOFError, OSError) as e:
                raise Closed("worker: %s" % e)
            if got is not None:
                return got[:2]

    def read_message(self, deadline=None):
        while True:
            got = self._next_frame(deadline)
            if got is None:
                return IDLE
            kind, payload = got
            if kind == MSG:
                self.taken += 1
                return payload
            if kind == ROWS:
                self.taken += 1
                if not self.conn.gw.settings.bulk_sink:
                    # Rows are stored again: the message is needed whole.
                    return self._whole()
                self.send_frame(TAKEN)
                rows, size = struct.unpack_from(">QI", payload)
                msg = CountedMessage(payload[12:])
                msg.counted_rows = rows
                msg.body_size = size
                return msg
            if kind == BLOCK:
                self.conn.worker_block(payload, self)
                continue
            if kind == EOF:
                text = payload[1:].decode("utf-8", "replace")
                if payload[:1] == b"\x01":
                    raise ProtocolError(text)
                raise Closed(text)

    def _whole(self):
        """The oldest counted message as it came. Frames that the worker
        sent before it are kept for later, in their order."""
        self.send_frame(FULL)
        ahead = []
        try:
            while True:
                got = self._next_frame(None)
                if got[0] == MSG:
                    return got[1]
                ahead.append(got)
        finally:
            self.backlog.extendleft(reversed(ahead))

    def send_frame(self, kind, payload=b""):
        try:
            self.chan.send(kind, payload)
        except OSError as e:
            raise Closed("worker: %s" % e)

    def send_deal(self, payload, fds):
        try:
            self.chan.send(DEAL, payload, fds=fds)
        except OSError as e:
            raise Closed("worker: %s" % e)

    def block_reply(self, first, end, rows, session, flags):
        self.send_frame(REPLY, _REPLY.pack(first, end, rows, session, flags))

    def send_bytes(self, data):
        self.send_frame(SEND, bytes(data))

    def drain_until_closed(self):
        self.send_frame(DRAIN)
        while True:
            try:
                got = self._next_frame(None)
            except Closed:
                return
            if got[0] == EOF:
                return

    def close(self):
        if self.released:
            return
        self.released = True
        self.pool.release(self.worker)
