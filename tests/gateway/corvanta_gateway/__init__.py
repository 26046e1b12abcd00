"""A simulated Corvanta database gateway for tests: it speaks the gateway's
side of the wire protocol on loopback addresses, on the legacy port and on a
TLS port with the WebSocket upgrade, and runs SQL on SQLite."""

from .server import Gateway, Settings, HostOptions, MessageRecord
from .config import ServerConfig, GatewayFeatures, AuthMech
from .logon import Mechanism, ScriptedMechanism, MechanismSet
from .qx2 import QX2Mechanism
from .ldap import LdapMechanism, DirectoryEntry
from .jwt import JwtMechanism
from .errors import GatewayError
from .tlsutil import Certificate, make_certificate, default_certificate

__all__ = ["Gateway", "Settings", "HostOptions", "MessageRecord",
           "ServerConfig", "GatewayFeatures", "AuthMech", "Mechanism",
           "ScriptedMechanism", "QX2Mechanism", "MechanismSet",
           "LdapMechanism", "DirectoryEntry", "JwtMechanism", "GatewayError", "Certificate",
           "make_certificate", "default_certificate"]
