"""What the gateway tells a client in the configuration exchange: the
database's configuration response, the gateway's own features and the logon
mechanisms it offers. Every value is a plain attribute that tests may change
between sessions; the reply is encoded afresh for every Config message."""

import struct

from . import vocab
from .framing import make_parcel

# Item 7: limits after the four required fields, in wire order, with widths.
LIMITS = [
    ("MaxRowSizeInBytes", 4), ("MaxLOBSizeInBytes", 8),
    ("MaxRequestSizeInBytes", 4), ("MaxResponseSizeInBytes", 4),
    ("MaxSPParameterCount", 4), ("MaxColumnsInGroupBy", 4),
    ("MaxColumnsInOrderBy", 4), ("MaxColumnsInSelect", 4),
    ("MaxColumnsInTable", 4), ("MaxObjectNameLengthInChars", 4),
    ("MaxTablesInSelect", 4), ("MaxUsingFieldCount", 4),
    ("MaxUsingDataSizeInBytes", 4), ("MaxByteLiteralLengthInChars", 4),
    ("MaxCharLiteralLengthInChars", 4), ("MaxDecimalPrecision", 4),
    ("MaxColumnDataSizeInBytes", 4), ("MaxVarcharLengthInChars", 4),
    ("MaxCharLengthInChars", 4), ("MaxGraphicLengthInChars", 4),
    ("MaxVargraphicLengthInChars", 4), ("MaxVarbyteSizeInBytes", 4),
    ("MaxByteSizeInBytes", 4), ("MaxParameterCountInRequest", 4),
    ("MaxTimeScale", 4), ("MaxTimestampScale", 4),
    ("MaxIntervalToSecondScale", 4), ("MaxDeferredByNameFileNameBytes", 4),
    ("MaxAvailableBytesInResponseRow", 4), ("MaxJsonByteCount", 4),
    ("MaxRequestTextByteCount", 4), ("MaxRecordCountInIteratedRequest", 4),
]

# Items 10, 11, 12 and 14: one-byte feature levels in wire order; the first
# `required` of each row are required by the client, the rest optional.
FEATURE_ITEMS = {
    10: (12, ["AtomicUpsertSupport", "DMLArraySupport", "MergeIntoSupport",
              "OUTParamArgMarkerSupport", "LargeDecimalAndBigintSupport",
              "AGKRSupport", "QueryBandSupport", "FullANSIMergeSupport",
              "LoggingErrorsSupport", "ColumnCorrelationSupport",
              "TemporalSemanticsSupport", "QueryBandProxyUserSupport",
              "UserDefinedIndexSupport", "TrustedSQLRequestSupport",
              "MandatoryAccessControlSupport", "UserDefinedOperatorSupport",
              "XMLDataTypeAndXQuerySupport", "TemporalEnabledLevel",
              "PartitionLevelLockingSupport", "BooleanDataTypeSupport",
              "JSONDataTypeSupport", "SecureZonesSupport",
              "UnicodePassThroughSupport", "AvroDatasetDataTypeSupport",
              "CSVDatasetDataTypeSupport"]),
    11: (3, ["MultipartParcelAndLOBSupport", "APHRequestSupport",
             "1MBExtendedResponseSupport", "SSRCursorPositioningSupport",
             "UDTSupport", "APHResponseSupport", "SIPResponseSupport",
             "IncreasedHashBucketsSupport", "SPDynamicResultSetsSupport",
             "MSRCursorPositioningSupport", "SIPRequestSupport",
             "StructSupport", "PeriodDataTypeSupport",
             "ElicitByNameSupport", "ClientAttributesParcelSupport",
             "FetchRowCountParcelSupport", "StatementIndependenceSupport",
             "RNPSupport", "ArrayDataTypeSupport", "RowDataTypeSupport",
             "RedriveSupport", "ControlDataSupport",
             "OverrideGeneratedValuesSupport", "NumberDataTypeSupport",
             "EnhancedStatementStatusSupport", "QXWMFailFastSupport",
             "MeridorClientAttributesSupport", "QXWMMeridorSupport",
             "MeridorStoredProcedureSupport", "SLOBClientToServerSupport",
             "SLOBServerToClientSupport", "MeridorCDCSupport"]),
    12: (1, ["LoadIdentityColumnSupport", "BulkdrainNoSpoolSupport",
             "CheckWorkloadSupport", "MergefeedXProtocolSupport",
             "MonitorPartitionAsyncAbort", "MultipleTransformSupport"]),
    14: (4, ["ExtendedObjectNamesOnDisk", "ExtendedObjectNamesInViews",
             "ExtendedObjectNameProcessing",
             "ExtendedObjectNamesInParcels"]),
}

FEATURE_NAMES = {name for _, names in FEATURE_ITEMS.values() for name in names}

DEFAULT_LIMITS = {
    "MaxRowSizeInBytes": 1048500,
    "MaxLOBSizeInBytes": 2097088000,
    "MaxRequestSizeInBytes": 7340032,
    "MaxResponseSizeInBytes": 7340032,
    "MaxSPParameterCount": 2048,
    "MaxColumnsInGroupBy": 64,
    "MaxColumnsInOrderBy": 64,
    "MaxColumnsInSelect": 2048,
    "MaxColumnsInTable": 2048,
    "MaxObjectNameLengthInChars": 128,
    "MaxTablesInSelect": 128,
    "MaxUsingFieldCount": 2536,
    "MaxUsingDataSizeInBytes": 1048500,
    "MaxByteLiteralLengthInChars": 31000,
    "MaxCharLiteralLengthInChars": 31000,
    "MaxDecimalPrecision": 38,
    "MaxColumnDataSizeInBytes": 1048500,
    "MaxVarcharLengthInChars": 64000,
    "MaxCharLengthInChars": 64000,
    "MaxGraphicLengthInChars": 32000,
    "MaxVargraphicLengthInChars": 32000,
    "MaxVarbyteSizeInBytes": 64000,
    "MaxByteSizeInBytes": 64000,
    "MaxParameterCountInRequest": 2536,
    "MaxTimeScale": 6,
    "MaxTimestampScale": 6,
    "MaxIntervalToSecondScale": 6,
    "MaxDeferredByNameFileNameBytes": 1024,
    "MaxAvailableBytesInResponseRow": 1046500,
    "MaxJsonByteCount": 16776192,
    "MaxRequestTextByteCount": 7340032,
    "MaxRecordCountInIteratedRequest": 16383,
}

# A plausible current database: large decimals, multipart parcels and LOBs,
# statement information both ways, client attributes (level 2), statement
# independence, dynamic result sets and extended object names.
DEFAULT_FEATURES = {
    "LargeDecimalAndBigintSupport": 1,
    "QueryBandSupport": 1,
    "XMLDataTypeAndXQuerySupport": 0,
    "JSONDataTypeSupport": 1,
    "MultipartParcelAndLOBSupport": 1,
    "APHRequestSupport": 1,
    "1MBExtendedResponseSupport": 1,
    "APHResponseSupport": 1,
    "SIPResponseSupport": 1,
    "SIPRequestSupport": 1,
    "SPDynamicResultSetsSupport": 1,
    "PeriodDataTypeSupport": 1,
    "ElicitByNameSupport": 1,
    "ClientAttributesParcelSupport": 2,
    "StatementIndependenceSupport": 1,
    "NumberDataTypeSupport": 1,
    "EnhancedStatementStatusSupport": 1,
    "LoadIdentityColumnSupport": 1,
    "BulkdrainNoSpoolSupport": 1,
    "ExtendedObjectNamesOnDisk": 1,
    "ExtendedObjectNamesInViews": 1,
    "ExtendedObjectNameProcessing": 1,
    "ExtendedObjectNamesInParcels": 2,
}


def _text_field(text, width):
    b = text.encode("utf-8")[:width]
    return b + b" " * (width - len(b))


def _char(c):
    """A one-character field: the character's code as one byte."""
    if isinstance(c, int):
        return bytes([c & 0xFF])
    code = ord(c) if c else 0
    if code > 255:
        raise ValueError("one-character field needs a code below 256: %r" % c)
    return bytes([code])


class ServerConfig:
    """The database's side of the configuration reply (the PCLCONFIGRESP
    parcel). Fields follow the parcel's layout; `item_overrides` replaces an
    item's content with raw bytes (None drops the item), `extra_items` adds
    raw items, and `raw_body` replaces the whole body."""

    def __init__(self):
        self.first_session_number = 1000
        self.first_request_number = 1
        self.max_session_count = 120
        self.vprocs = [(16383, 1), (16382, 1)]   # (number, state)
        self.amp_numbers = [0, 1, 2, 3]
        self.default_charset_code = 127
        self.charsets = [(127, 0, "ASCII"), (191, 0, "UTF8"),
                         (63, 0, "UTF16")]
        self.in_doubt_sessions_exist = "N"
        self.extension_area_follows = 1
        # item 1
        self.default_transaction_semantics = "K"
        # item 6
        self.ansi_datetime_support = 1
        self.default_date_form = "I"
        # item 7
        self.default_row_size = "L"
        self.max_multivkm_segment_count = 31
        self.max_multivkm_segment_size = 999500
        self.limits = dict(DEFAULT_LIMITS)
        self.limit_count = len(LIMITS)   # how many optional limits to send
        # item 9
        self.sso_supported = 1
        # items 10, 11, 12, 14
        self.features = {name: 0 for name in FEATURE_NAMES}
        self.features.update(DEFAULT_FEATURES)
        self.feature_counts = {item: len(names)
                               for item, (_, names) in FEATURE_ITEMS.items()}
        # item 13
        self.vellum_version = "17.20.03.05"
        self.database_version = "17.20.03.05"
        self.item_order = [1, 6, 7, 9, 10, 11, 12, 13, 14]
        self.item_overrides = {}
        self.extra_items = []       # list of (type, bytes)
        self.raw_body = None
        self.listeners = []         # called after set()

    def limit(self, name):
        return self.limits.get(name, 0)

    def feature(self, name):
        return self.features.get(name, 0)

    def set(self, **values):
        """Sets limits, feature levels or plain attributes by name, for
        example set(MaxResponseSizeInBytes=4096, SIPResponseSupport=0)."""
        for key, value in values.items():
            if key in DEFAULT_LIMITS or any(key == n for n, _ in LIMITS):
                self.limits[key] = value
            elif key in FEATURE_NAMES:
                self.features[key] = value
            elif hasattr(self, key):
                setattr(self, key, value)
            else:
                raise KeyError("unknown configuration value %r" % key)
        for listener in list(self.listeners):
            listener()
        return self

    def _item(self, item):
        if item == 1:
            return _char(self.default_transaction_semantics)
        if item == 6:
            return bytes([self.ansi_datetime_support & 0xFF]) + \
                _char(self.default_date_form)
        if item == 7:
            out = _char(self.default_row_size) + b"\0" + \
                struct.pack(">HI", self.max_multivkm_segment_count,
                            self.max_multivkm_segment_size)
            for name, width in LIMITS[:self.limit_count]:
                out += self.limit(name).to_bytes(width, "big")
            return out
        if item == 9:
            return bytes([self.sso_supported & 0xFF])
        if item in FEATURE_ITEMS:
            _, names = FEATURE_ITEMS[item]
            return bytes(self.feature(n) & 0xFF
                         for n in names[:self.feature_counts[item]])
        if item == 13:
            return _text_field(self.vellum_version, 30) + \
                _text_field(self.database_version, 32)
        raise ValueError("no such configuration item %d" % item)

    def encode_body(self):
        if self.raw_body is not None:
            return bytes(self.raw_body)
        out = struct.pack(">IIHH", self.first_session_number,
                          self.first_request_number, self.max_session_count,
                          len(self.vprocs))
        for number, state in self.vprocs:
            out += struct.pack(">HBB", number, state, 0)
        out += struct.pack(">H", len(self.amp_numbers))
        for amp in self.amp_numbers:
            out += struct.pack(">H", amp)
        out += bytes([self.default_charset_code, 0])
        out += struct.pack(">H", len(self.charsets))
        for code, ihash, name in self.charsets:
            out += bytes([code, ihash]) + _text_field(name, 30)
        out += _char(self.in_doubt_sessions_exist)
        out += bytes([self.extension_area_follows])
        items = []
        for item in self.item_order:
            if item in self.item_overrides:
                content = self.item_overrides[item]
                if content is None:
                    continue
            else:
                content = self._item(item)
            items.append((item, content))
        items.extend(self.extra_items)
        for item, content in items:
            out += struct.pack(">HH", item, len(content)) + bytes(content)
        return out

    def parcel(self):
        return make_parcel(vocab.PCLCONFIGRESP, self.encode_body())


class GatewayFeatures:
    """The gateway's capabilities (the PCLGTWCONFIG parcel). A feature whose
    attribute is None is left out. `enabled` False sends a zero feature flag
    and no features; `send` False sends no parcel at all."""

    def __init__(self):
        self.send = True
        self.enabled = True
        self.sso_support = 1                  # feature 1
        self.qxgss_version = bytes([17, 20, 0, 5])   # feature 2
        self.utf16_credentials = True         # feature 3
        self.gateway_node_id = 1              # feature 4
        self.recoverable_protocol = False     # feature 5
        self.control_data = False             # feature 6
        self.redrive = False                  # feature 7
        self.security_policy = None           # feature 10
        self.nego_mech = 1                    # feature 12
        self.identity_provider = None         # feature 15: (client id, URL)
        self.tls_offers = (1, 1)              # feature 16: (legacy, https)
        self.oidc_scope = None                # feature 17
        self.extra_features = []              # list of (type, content)
        self.raw_body = None

    def encode_body(self):
        if self.raw_body is not None:
            return bytes(self.raw_body)
        if not self.enabled:
            return struct.pack(">I", 0)
        feats = []
        if self.sso_support is not None:
            feats.append((1, bytes([self.sso_support])))
        if self.qxgss_version is not None:
            feats.append((2, bytes(self.qxgss_version)))
        if self.utf16_credentials:
            feats.append((3, b""))
        if self.gateway_node_id is not None:
            feats.append((4, struct.pack(">H", self.gateway_node_id)))
        if self.recoverable_protocol:
            feats.append((5, b""))
        if self.control_data:
            feats.append((6, b""))
        if self.redrive:
            feats.append((7, b""))
        if self.security_policy is not None:
            feats.append((10, bytes([self.security_policy])))
        if self.nego_mech is not None:
            feats.append((12, bytes([self.nego_mech])))
        if self.identity_provider is not None:
            cid, url = (s.encode("utf-8") for s in self.identity_provider)
            feats.append((15, struct.pack(">H", len(cid)) + cid +
                          struct.pack(">H", len(url)) + url))
        if self.tls_offers is not None:
            feats.append((16, bytes(self.tls_offers)))
        if self.oidc_scope is not None:
            s = self.oidc_scope.encode("utf-8")
            feats.append((17, struct.pack(">H", len(s)) + s))
        feats.extend(self.extra_features)
        out = struct.pack(">I", 1)
        for ftype, content in feats:
            out += struct.pack(">HH", ftype, len(content) + 4) + content
        return out

    def parcel(self):
        return make_parcel(vocab.PCLGTWCONFIG, self.encode_body())


class AuthMech:
    """One logon mechanism offered in a PCLAUTHMECH parcel: the mechanism's
    OID (DER contents), whether it is the gateway's default mechanism or
    default negotiating mechanism, and further property records as
    (id, type, value) triples."""

    def __init__(self, oid, default=False, default_nego=False, records=()):
        self.oid = bytes(oid)
        self.records = []
        if default:
            self.records.append((16, 0, 1))
        if default_nego:
            self.records.append((112, 0, 1))
        self.records.extend(records)

    def parcel(self):
        body = struct.pack(">II", 1 if self.records else 0, len(self.oid))
        body += self.oid
        for rid, rtype, value in self.records:
            body += struct.pack(">HHII", rid, 12, rtype, value)
        return make_parcel(vocab.PCLAUTHMECH, body)


def config_reply_parcels(server, features, mechs):
    parcels = [server.parcel()]
    if features.send:
        parcels.append(features.parcel())
    parcels.extend(m.parcel() if isinstance(m, AuthMech) else bytes(m)
                   for m in mechs)
    return parcels
