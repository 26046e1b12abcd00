"""The gateway's side of a logon mechanism.

A mechanism answers the client's tokens in the Assign and single-sign-on
exchanges, checks the credential text of the Connect message, and protects
messages on the legacy port once the context is set up. The real mechanisms
join the gateway as their client sides are built; until then a gateway has
no mechanism (Assign is refused) or a ScriptedMechanism that tests drive."""

from .errors import GatewayError, E_LOGON_FAILED


class Mechanism:
    """Interface of a mechanism's gateway side. One instance serves every
    session of a gateway; per-session state lives in `conn.mech_state`."""

    name = "mechanism"

    def first_token(self, conn, token):
        """The client's first token (Assign). Returns (reply token,
        complete)."""
        raise GatewayError(E_LOGON_FAILED, "Logon mechanism %s has no "
                           "gateway side." % self.name)

    def next_token(self, conn, trip, token):
        """A later token (single-sign-on message with trip number)."""
        raise GatewayError(E_LOGON_FAILED, "Logon mechanism %s has no "
                           "gateway side." % self.name)

    def check_connect(self, conn, credentials):
        """The credential text of the Connect message; raise GatewayError
        to refuse the logon."""

    def unwrap(self, conn, token):
        raise GatewayError(E_LOGON_FAILED, "No security context to unwrap "
                           "the message.")

    def wrap(self, conn, clear, confidential):
        raise GatewayError(E_LOGON_FAILED, "No security context to wrap the "
                           "message.")


class ScriptedMechanism(Mechanism):
    """A stand-in for tests: answers each client token with the next token
    of `replies`, reports the context complete after `complete_after` client
    tokens, accepts every credential text unless `refuse` holds a
    (code, text), and protects messages by an identity transform (the token
    is the clear bytes). It checks nothing and must never face a real
    client outside tests."""

    name = "scripted"

    def __init__(self, replies=(b"",), complete_after=1, refuse=None):
        self.replies = list(replies)
        self.complete_after = complete_after
        self.refuse = refuse
        self.tokens = []        # (connection id, trip, token) received

    def _step(self, conn, trip, token):
        self.tokens.append((conn.conn_id, trip, bytes(token)))
        n = conn.mech_state = (conn.mech_state or 0) + 1
        reply = self.replies[min(n - 1, len(self.replies) - 1)] \
            if self.replies else b""
        return reply, n >= self.complete_after

    def first_token(self, conn, token):
        conn.mech_state = 0
        return self._step(conn, 0, token)

    def next_token(self, conn, trip, token):
        return self._step(conn, trip, token)

    def check_connect(self, conn, credentials):
        if self.refuse:
            raise GatewayError(*self.refuse)

    def unwrap(self, conn, token):
        return bytes(token)

    def wrap(self, conn, clear, confidential):
        return bytes(clear)
