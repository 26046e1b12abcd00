"""The session transport against the simulated gateway, on the legacy port
and over TLS with WebSocket framing: message sizes at the frame-header
boundaries, cancellation and request deadlines with the asynchronous
Abort, and peers that go away."""

import re

import pytest

ABORT = 7
PCLABORT = 6
SIZES = [125, 126, 65535, 65536]


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def tls(request):
    return request.param


def test_messages_at_the_frame_header_boundaries(gateway, wire_harness, tls):
    steps = wire_harness(gateway, ["config"] + ["size=%d" % n for n in SIZES],
                         tls=tls)
    assert steps[0]["code"] == 0, steps[0]
    for s in steps[1:]:
        assert (s["code"], s["kind"], s["flavor"]) == (0, 5, 8), s
    starts = gateway.received("Start")
    assert [len(m.raw) for m in starts] == SIZES


@pytest.mark.parametrize("how", ["cancel", "timeout"])
def test_interrupted_requests_send_the_abort(gateway, wire_harness, tls, how):
    gateway.script.on(kind="Start", sql=re.compile("slow")).stall()
    steps = wire_harness(gateway, ["config", "%s=150" % how,
                                   "start=SELECT 'slow'",
                                   "start=SELECT 1"], tls=tls)
    interrupted, after = steps[1], steps[2]
    assert interrupted["abort"] == 1 and interrupted["closed"] == 0
    if how == "cancel":
        assert interrupted["code"] == 530, interrupted
    else:
        assert interrupted["code"] == 531, interrupted
        assert "so an Abort Request was sent" in interrupted["text"]
    # The gateway stalls for ever: only the cancel or the deadline ended the
    # request (how soon after depends on the scheduling, not on the driver).
    # the Abort names the interrupted request; the session goes on
    start = gateway.received("Start")[0]
    abort, = gateway.received("Abort")
    assert abort.header.request == start.header.request
    assert [p.flavor for p in abort.parcels] == [PCLABORT]
    assert (after["code"], after["flavor"]) == (0, 8), after


def test_a_context_already_cancelled_sends_nothing(gateway, wire_harness, tls):
    steps = wire_harness(gateway, ["config", "cancelled", "start=SELECT 1"],
                         tls=tls)
    assert steps[1]["code"] == 530 and steps[1]["abort"] == 0
    assert "Abort" not in steps[1]["text"]
    assert gateway.received("Start") == []


@pytest.mark.parametrize("fault", [("close_mid_header", 10),
                                   ("close_mid_body", 5),
                                   ("close", None)])
def test_a_peer_closing_mid_reply_is_lost_connection(gateway, wire_harness,
                                                    tls, fault):
    name, arg = fault
    rule = gateway.script.on(kind="Start", sql="SELECT 7")
    getattr(rule, name)(*([arg] if arg is not None else []))
    steps = wire_harness(gateway, ["config", "start=SELECT 7",
                                   "start=SELECT 1"], tls=tls)
    lost, after = steps[1], steps[2]
    assert lost["code"] == 503 and lost["closed"] == 1, lost
    assert "Lost connection to the Corvanta Database" in lost["text"]
    assert "Connection is closed" in after["text"], after


@pytest.mark.parametrize("interrupt,code,why", [
    ("cancel=100", 530, "has been canceled by another thread"),
    ("timeout=100", 531, "so an Abort Request was sent"),
])
def test_a_silent_gateway_does_not_hold_the_cancel(gateway, wire_harness,
                                                   tls, interrupt, code, why):
    gateway.script.on(kind="Start", sql=re.compile("slow")).stall()
    gateway.script.on(kind="Abort").withhold()
    steps = wire_harness(gateway, ["config", interrupt,
                                   "start=SELECT 'slow'"],
                         tls=tls, abort_reply_ms=300)
    s = steps[1]
    assert s["abort"] == 1 and s["closed"] == 1, s
    # Still the request's interrupt, by its code, and then the Abort that
    # went unanswered.
    assert s["code"] == code, s
    assert why in s["text"], s
    assert "No reply to the Abort message" in s["text"]
    assert s["text"].index(why) < s["text"].index("No reply to the Abort")
    assert gateway.received("Abort")
    # the 300 ms set, not the default 10 s: named in the text, and never
    # less (an upper bound would fail on a stalled machine)
    assert "within 300 ms" in s["text"], s
    assert s["ms"] >= 300, s
