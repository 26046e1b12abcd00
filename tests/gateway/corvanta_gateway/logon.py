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


def _trailer_oid(token):
    """The mechanism OID (DER contents) of a first token's trailer, or None
    when the token carries no well-formed trailer."""
    t = bytes(token)
    L = len(t)
    if L < 8 or t[-1] != 0x01:
        return None
    T = int.from_bytes(t[L - 3:L - 1], "big")
    if T > L or T < 8 or t[L - T] != 0x06:
        return None
    n = t[L - T + 1]
    if L - T + 2 + n > L:
        return None
    return t[L - T + 2:L - T + 2 + n]


class MechanismSet(Mechanism):
    """Several mechanisms side by side: the client's first token names its
    mechanism by the OID in its trailer, and the session keeps to that
    mechanism for the rest of its exchange and its protected messages."""

    name = "mechanisms"

    def __init__(self, mechanisms):
        self.mechanisms = list(mechanisms)

    def auth_mechs(self):
        return [m.auth_mech() for m in self.mechanisms
                if hasattr(m, "auth_mech")]

    @staticmethod
    def _chosen(conn):
        return getattr(conn, "mech_chosen", None)

    def first_token(self, conn, token):
        oid = _trailer_oid(token)
        mech = next((m for m in self.mechanisms
                     if getattr(m, "oid", None) == oid), None)
        conn.mech_chosen = mech
        if mech is None:
            raise GatewayError(E_LOGON_FAILED, "The gateway does not run the "
                               "logon mechanism the client chose.")
        return mech.first_token(conn, token)

    def _mech(self, conn):
        mech = self._chosen(conn)
        if mech is None:
            raise GatewayError(E_LOGON_FAILED, "No logon mechanism was "
                               "chosen on this session.")
        return mech

    def next_token(self, conn, trip, token):
        return self._mech(conn).next_token(conn, trip, token)

    def check_connect(self, conn, credentials):
        return self._mech(conn).check_connect(conn, credentials)

    def unwrap(self, conn, token):
        return self._mech(conn).unwrap(conn, token)

    def wrap(self, conn, clear, confidential):
        return self._mech(conn).wrap(conn, clear, confidential)
