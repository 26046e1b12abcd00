"""Protected replies a gateway spoils on purpose, and the check that a
logged-on session refuses each: a token with one bit flipped, the previous
reply's token sent again, and a token one sequence number ahead."""

import pytest

from corvanta_host import HostError

FAULTS = ["tampered", "replayed", "reordered"]


def flip_one_bit(session, body):
    token = bytearray(session.gw.mechanism.wrap(session, body, True))
    token[len(token) // 2] ^= 0x10
    return bytes(token)


def out_of_order(session, body):
    # A token the client never sees is made first: the reply then carries
    # a sequence number one beyond the one expected.
    session.gw.mechanism.wrap(session, b"lost in transit", True)
    return session.gw.mechanism.wrap(session, body, True)


def assert_bad_reply_refused(gateway, host, conn, fault):
    """The reply to "SELECT 2" on conn is spoiled as fault says; the host's
    call fails in the unwrap with the status that fault must give."""
    seen = []
    if fault == "replayed":
        # The first reply's token is kept, and sent again for the second.
        def keep(session, body):
            seen.append(session.gw.mechanism.wrap(session, body, True))
            return seen[-1]
        gateway.script.on(sql="SELECT 1", times=1).protect(keep)
        rows = host.create_rows(conn, "SELECT 1")
        assert host.fetch_all(rows) == [[1]]
        host.close_rows(rows)
        protect = lambda session, body: seen[0]  # noqa: E731
    else:
        protect = flip_one_bit if fault == "tampered" else out_of_order
    gateway.script.on(sql="SELECT 2", times=1).protect(protect)
    with pytest.raises(HostError) as e:
        rows = host.create_rows(conn, "SELECT 2")
        host.fetch_all(rows)
    text = e.value.text
    assert "kovasso_gss_unwrap" in text, text
    if fault == "replayed":
        # One behind: the duplicate-token bit, or old and unsequenced.
        assert "maj_stat=2 " in text or "maj_stat=12 " in text, text
    elif fault == "reordered":
        assert "maj_stat=16 " in text, text  # the gap bit
    else:
        assert "maj_stat=851968 " in text, text  # GSS_S_FAILURE
    try:
        host.close_connection(conn)
    except HostError:
        pass
