"""Numbers of the wire vocabulary that the gateway speaks: message kinds and
classes, parcel flavors, activity types and the data-type table."""

# Message classes (header byte 1, low 7 bits).
CLASS_REQUEST = 1
CLASS_RESPONSE = 2
CLASS_PROTECTED = 0x80

# Message kinds (header byte 2).
KIND_ASSIGN = 1
KIND_REASSIGN = 2
KIND_CONNECT = 3
KIND_RECONNECT = 4
KIND_START = 5
KIND_CONTINUE = 6
KIND_ABORT = 7
KIND_LOGOFF = 8
KIND_TEST = 9
KIND_CONFIG = 10
KIND_AUTHMETHODS = 11
KIND_SSO = 12
KIND_ELICIT = 13
KIND_ELICIT_START_RESP = 14
KIND_MESSAGE_RECEIVED = 15

KIND_NAMES = ["", "Assign", "Reassign", "Connect", "Reconnect", "Start",
              "Continue", "Abort", "Logoff", "Test", "Config", "AuthMethods",
              "SSO", "Elicit", "ElicitStartResp", "MessageReceived"]
CLASS_NAMES = ["", "Request", "Response"]


def kind_name(kind):
    if 0 <= kind < len(KIND_NAMES) and KIND_NAMES[kind]:
        return KIND_NAMES[kind]
    return "unknown"


def kind_number(kind):
    """Accepts a kind number or its name ("Start", "start")."""
    if isinstance(kind, int):
        return kind
    for i, name in enumerate(KIND_NAMES):
        if name and name.lower() == str(kind).lower():
            return i
    raise ValueError("unknown message kind %r" % (kind,))


# Parcel flavors used by the gateway.
PCLREQUEST = 1
PCLRUNSTARTUP = 2
PCLDATA = 3
PCLRESP = 4
PCLKEEPRESP = 5
PCLABORT = 6
PCLCANCEL = 7
PCLSUCCESS = 8
PCLFAILURE = 9
PCLRECORD = 10
PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLLOGON = 36
PCLLOGOFF = 37
PCLUCABORT = 40
PCLCONFIGRESP = 43
PCLERROR = 49
PCLINDICDATA = 68
PCLINDICREQ = 69
PCLDATAINFO = 71
PCLOPTIONS = 85
PCLPREPINFO = 86
PCLCONNECT = 88
PCLLSN = 89
PCLASSIGN = 100
PCLASSIGNRSP = 101
PCLSESSOPT = 114
PCLPREPINFOX = 125
PCLMULTIVKM = 128
PCLSPOPTIONS = 129
PCLSSOREQ = 132
PCLSSORESP = 134
PCLMULTIPARTDATA = 140
PCLENDMULTIPARTDATA = 141
PCLMULTIPARTINDICDATA = 142
PCLENDMULTIPARTINDICDATA = 143
PCLMULTIPARTRECORD = 144
PCLENDMULTIPARTRECORD = 145
PCLDATAINFOX = 146
PCLELICITDATA = 150
PCLELICITFILE = 151
PCLELICITDATARECEIVED = 152
PCLBIGRESP = 153
PCLBIGKEEPRESP = 154
PCLGTWCONFIG = 165
PCLCLIENTCONFIG = 166
PCLAUTHMECH = 167
PCLSTATEMENTINFO = 169
PCLSTATEMENTINFOEND = 170
PCLRESULTSET = 172
PCLCLIENTATTRIBUTES = 189
PCLSTMTERROR = 192
PCLSTMTSTATUS = 205
PCLSECURITYPOLICY = 206

_FLAVOR_NAMES = {v: k for k, v in globals().items()
                 if k.startswith("PCL") and isinstance(v, int)}


def flavor_name(flavor):
    return _FLAVOR_NAMES.get(flavor & 0x7FFF, "flavor %d" % (flavor & 0x7FFF))


# Activity types reported in success and statement-status parcels.
ACT_SELECT = 1
ACT_INSERT = 2
ACT_UPDATE = 3
ACT_DELETE = 5
ACT_CREATE_TABLE = 6
ACT_MODIFY_TABLE = 7
ACT_CREATE_VIEW = 8
ACT_DROP_TABLE = 10
ACT_DROP_VIEW = 11
ACT_DROP_INDEX = 13
ACT_RENAME_TABLE = 14
ACT_CREATE_INDEX = 17
ACT_CREATE_DATABASE = 18
ACT_DROP_DATABASE = 23
ACT_DATABASE = 25
ACT_BT = 26
ACT_ET = 27
ACT_ABORT = 28
ACT_NULL = 29
ACT_REPLACE_VIEW = 34
ACT_ROLLBACK = 38
ACT_SET_SESSION = 61
ACT_COMMIT_WORK = 90
ACT_CREATE_TRIGGER = 97
ACT_DROP_TRIGGER = 98
ACT_DROP_PROCEDURE = 103
ACT_CREATE_PROCEDURE = 104
ACT_CALL = 105
ACT_REPLACE_PROCEDURE = 107
ACT_SET_QUERY_BAND = 165
ACT_HELP = 50
ACT_BEGIN_BULKDRAIN = 74
ACT_END_BULKDRAIN = 75
ACT_CHECK_WORKLOAD_FOR = 195
ACT_BULKDRAIN_NO_SPOOL = 196
ACT_CHECK_WORKLOAD_END = 197


# The data-type table: cooked code -> (length-prefix width, variable length,
# precision and scale, bindable, SQL type name).
DATA_TYPES = {
    400: (8, True, False, False, "BLOB"),
    404: (0, False, False, True, "BLOB"),
    408: (2, True, False, True, "LOCATOR(BLOB)"),
    412: (0, True, False, False, "BLOB"),
    416: (8, True, False, False, "CLOB"),
    420: (0, False, False, True, "CLOB"),
    424: (2, True, False, True, "LOCATOR(CLOB)"),
    428: (0, True, False, False, "CLOB"),
    440: (0, True, False, False, "STRUCT"),
    448: (2, True, False, True, "VARCHAR"),
    452: (0, False, False, True, "CHAR"),
    456: (2, True, False, True, "LONG VARCHAR"),
    464: (2, True, False, False, "VARGRAPHIC"),
    468: (0, False, False, False, "GRAPHIC"),
    472: (2, True, False, False, "LONG VARGRAPHIC"),
    480: (0, False, False, True, "FLOAT"),
    484: (0, False, True, True, "DECIMAL"),
    496: (0, False, False, True, "INTEGER"),
    500: (0, False, False, True, "SMALLINT"),
    504: (2, True, False, False, "ARRAY"),
    508: (2, True, False, False, "ARRAY"),
    512: (2, True, False, False, "DATASET STORAGE FORMAT AVRO"),
    516: (2, True, False, False, "DATASET STORAGE FORMAT CSV"),
    600: (0, False, False, True, "BIGINT"),
    604: (1, True, True, True, "NUMBER"),
    688: (2, True, False, True, "VARBYTE"),
    692: (0, False, False, True, "BYTE"),
    696: (2, True, False, True, "LONG VARBYTE"),
    748: (0, False, False, True, "DATE"),
    752: (0, False, False, True, "DATE"),
    756: (0, False, False, True, "BYTEINT"),
    760: (0, False, True, True, "TIME"),
    764: (0, False, True, True, "TIMESTAMP"),
    768: (0, False, True, True, "TIME WITH TIME ZONE"),
    772: (0, False, True, True, "TIMESTAMP WITH TIME ZONE"),
    776: (0, False, False, True, "INTERVAL YEAR"),
    780: (0, False, False, True, "INTERVAL YEAR TO MONTH"),
    784: (0, False, False, True, "INTERVAL MONTH"),
    788: (0, False, False, True, "INTERVAL DAY"),
    792: (0, False, False, True, "INTERVAL DAY TO HOUR"),
    796: (0, False, False, True, "INTERVAL DAY TO MINUTE"),
    800: (0, False, True, True, "INTERVAL DAY TO SECOND"),
    804: (0, False, False, True, "INTERVAL HOUR"),
    808: (0, False, False, True, "INTERVAL HOUR TO MINUTE"),
    812: (0, False, True, True, "INTERVAL HOUR TO SECOND"),
    816: (0, False, False, True, "INTERVAL MINUTE"),
    820: (0, False, True, True, "INTERVAL MINUTE TO SECOND"),
    824: (0, False, True, True, "INTERVAL SECOND"),
    832: (0, False, False, True, "PERIOD(DATE)"),
    836: (0, False, True, True, "PERIOD(TIME)"),
    840: (0, False, True, True, "PERIOD(TIME WITH TIME ZONE)"),
    844: (2, False, True, True, "PERIOD(TIMESTAMP)"),
    848: (2, False, True, True, "PERIOD(TIMESTAMP WITH TIME ZONE)"),
    852: (8, True, False, True, "XML"),
    856: (0, True, False, True, "XML"),
    860: (2, True, False, True, "LOCATOR(XML)"),
    880: (8, True, False, True, "JSON"),
    884: (2, True, False, True, "LOCATOR(JSON)"),
    888: (0, False, False, True, "JSON"),
}

# Deferred large values: a 4-byte token in the bound data, uploaded on demand.
DEFERRED_TYPES = (404, 420, 856, 888)


def cooked_type(raw):
    """A raw type code lowered by 500 from 900 on, low two bits cleared."""
    if raw >= 900:
        raw -= 500
    return raw & ~3


def prefix_width(cooked):
    return DATA_TYPES.get(cooked, (0, False, False, False, "unknown"))[0]


def type_name(cooked):
    return DATA_TYPES.get(cooked, (0, False, False, False, "unknown"))[4]


def decimal_width(precision):
    """Byte width of a DECIMAL's unscaled integer for its precision."""
    if precision <= 2:
        return 1
    if precision <= 4:
        return 2
    if precision <= 9:
        return 4
    if precision <= 18:
        return 8
    return 16
