"""The two private arcs the logon mechanisms' OIDs lie under, as the
library was built with them (-DQXGSS_OID_ARC_1/2): a library built with
other arcs names its mechanisms by other OIDs, and the gateway must answer
with the same ones.

The arcs come from the environment (CVT_QXGSS_OID_ARCS, "ARC1 ARC2"; the
command line's --oid-arcs sets it), read when a mechanism is made, else
the build's defaults. A build tree names its arcs in the file
`qxgss_oid_arcs` at its top (from_build)."""

import os
import re

DEFAULT = ("1.3.6.1.4.1.32473.1", "1.3.6.1.4.1.32473.2")
ENV = "CVT_QXGSS_OID_ARCS"
BUILD_FILE = "qxgss_oid_arcs"
_DOTTED = re.compile(r"^[0-2](\.[0-9]+)+$")


def parse(text):
    """("ARC1", "ARC2") from "ARC1 ARC2" (or "ARC1,ARC2")."""
    parts = text.replace(",", " ").split()
    if len(parts) != 2 or not all(_DOTTED.match(p) for p in parts):
        raise ValueError("OID arcs: two dotted OIDs (the first arc, then the "
                         "second) are needed, not %r" % text)
    return tuple(parts)


def arcs():
    text = os.environ.get(ENV, "").strip()
    return parse(text) if text else DEFAULT


# Each mechanism's OID: its arc and what follows it, as the library's
# src/qxgss/qxgss_oid_arcs.h builds them.
_UNDER = {"QX2": (1, ".1.9"), "LDAP": (1, ".20"), "QXNEGO": (2, ".3"), "JWT": (2, ".4")}


def mechanism_oid(name):
    """The dotted OID of the mechanism NAME (QX2, LDAP, QXNEGO, JWT)."""
    arc, tail = _UNDER[name]
    return arcs()[arc - 1] + tail


def from_build(build_dir):
    """The arcs a build tree was configured with, or None without its file."""
    try:
        with open(os.path.join(build_dir, BUILD_FILE), encoding="ascii") as f:
            return parse(f.read())
    except FileNotFoundError:
        return None
