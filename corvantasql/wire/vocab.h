// Names of the numbers met on the wire (message kinds and classes, character
// sets, parcel flavors, bridge statuses, activity types) and the one table
// of facts per data type. A name in capitals (PCL..., KOVASSO_...) is the
// one the protocol or the security bridge gives the number; the driver's
// own names are kCamelCase. The driver's own error codes are in
// base/driver_codes.h, the database's codes it acts on in database_codes.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace corvantasql {

// Every message class and kind the driver writes or reads, by the name
// MESSAGE_CLASS and MESSAGE_KIND give it in log lines.
inline constexpr uint8_t kClassRequest = 1;
inline constexpr uint8_t kClassResponse = 2;
inline constexpr uint8_t kKindAssign = 1;
inline constexpr uint8_t kKindReassign = 2;
inline constexpr uint8_t kKindConnect = 3;
inline constexpr uint8_t kKindReconnect = 4;
inline constexpr uint8_t kKindStart = 5;
inline constexpr uint8_t kKindContinue = 6;
inline constexpr uint8_t kKindAbort = 7;
inline constexpr uint8_t kKindLogoff = 8;
inline constexpr uint8_t kKindConfig = 10;
inline constexpr uint8_t kKindAuthMethods = 11;
inline constexpr uint8_t kKindSSO = 12;
inline constexpr uint8_t kKindElicit = 13;

// The session character sets: the code in every message header and
// client attribute, and the logon text's for the security bridge.
inline constexpr uint8_t kCharsetUTF16 = 190;
inline constexpr uint8_t kCharsetUTF8 = 191;

// Every parcel flavor the driver writes or reads, by the name FLAVOR gives
// it in log lines (cooked: bit 0x8000 cleared).
inline constexpr uint16_t PCLREQUEST = 1;
inline constexpr uint16_t PCLRUNSTARTUP = 2;
inline constexpr uint16_t PCLDATA = 3;
inline constexpr uint16_t PCLRESP = 4;
inline constexpr uint16_t PCLABORT = 6;
inline constexpr uint16_t PCLCANCEL = 7;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLLOGON = 36;
inline constexpr uint16_t PCLLOGOFF = 37;
inline constexpr uint16_t PCLUCABORT = 40;
inline constexpr uint16_t PCLCONFIGRESP = 43;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLINDICDATA = 68;
inline constexpr uint16_t PCLINDICREQ = 69;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLOPTIONS = 85;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLCONNECT = 88;
inline constexpr uint16_t PCLLSN = 89;
inline constexpr uint16_t PCLASSIGN = 100;
inline constexpr uint16_t PCLASSIGNRSP = 101;
inline constexpr uint16_t PCLSESSOPT = 114;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLMULTIVKM = 128;
inline constexpr uint16_t PCLSPOPTIONS = 129;
inline constexpr uint16_t PCLSSOREQ = 132;
inline constexpr uint16_t PCLSSORESP = 134;
inline constexpr uint16_t PCLMULTIPARTDATA = 140;
inline constexpr uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLELICITDATA = 150;
inline constexpr uint16_t PCLELICITFILE = 151;
inline constexpr uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr uint16_t PCLBIGRESP = 153;
inline constexpr uint16_t PCLBIGKEEPRESP = 154;
inline constexpr uint16_t PCLGTWCONFIG = 165;
inline constexpr uint16_t PCLCLIENTCONFIG = 166;
inline constexpr uint16_t PCLAUTHMECH = 167;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLSTMTSTATUS = 205;
inline constexpr uint16_t PCLSECURITYPOLICY = 206;

// The security bridge's own statuses, as session and transport code both
// test them. Any other non-zero status is the security library's major
// status, passed through with its minor status beside it.
inline constexpr uint32_t kKovassoSuccess = 0;
inline constexpr uint32_t kKovassoContinueNeeded = 1;  // gss_call: another token from the gateway is needed
inline constexpr uint32_t KOVASSO_MEM_FAIL = 1200;
inline constexpr uint32_t KOVASSO_BADPARM_FAIL = 1201;      // bad parameter or handle, no security context
inline constexpr uint32_t KOVASSO_SECPKGMATCH_FAIL = 1206;  // no logon mechanism shared with the gateway
inline constexpr uint32_t KOVASSO_MECHUNAVAILABLE = 1215;   // the chosen logon mechanism is not available
inline constexpr uint32_t KOVASSO_CHARSETNOTSUPP = 1216;    // character set not supported by the mechanism

// The layout and content types of a statement-information item, by the
// names LAYOUT_TYPE and CONTENT_TYPE give them in log lines: the ones the
// driver writes or tests.
inline constexpr uint16_t kLayoutFullContent = 1;
inline constexpr uint16_t kLayoutLimitedContent = 2;
inline constexpr uint16_t kLayoutEndOfList = 4;
inline constexpr uint16_t kLayoutStructContent = 5;
inline constexpr uint16_t kContentParamMarker = 1;
inline constexpr uint16_t kContentRSSummary = 3;
inline constexpr uint16_t kContentParamValue = 8;
// The longest response row that fits the ordinary row form; longer rows
// need the big-rows form on both sides.
inline constexpr uint32_t kBigRowsThreshold = 64768;  // 0xFD00

// Name tables, indexed by the number they name. A number beyond the end or
// with an empty entry is named "unknown" by nameOf.
extern const std::span<const std::string_view> MESSAGE_KIND;   // 16 entries
extern const std::span<const std::string_view> MESSAGE_CLASS;  // 3 entries
extern const std::span<const std::string_view> FLAVOR;         // 216 entries, by cooked flavor
extern const std::span<const std::string_view> ACTIVITY;       // 251 entries

std::string_view nameOf(std::span<const std::string_view> aTable, uint64_t uNumber);

// "<kind> <class>" of a message of at least 52 bytes; empty otherwise.
std::string MessageTitle(plat::ByteView abMessage);

// Whether a statement of this activity type answers with a messages
// result set.
bool messagesResultSet(uint32_t uActivityType);

struct DataTypeInfo {
  uint8_t uLengthPrefix;   // bytes of length before a value: 0, 1, 2 or 8
  bool bVariableLength;
  bool bPrecisionScale;
  bool bBindable;
  std::string_view sTypeName;  // "unknown" for a code not in the table
};

// Facts of a cooked data-type code (the type code lowered by 500 when it is
// 900 or more, with its two low bits cleared).
const DataTypeInfo& dataTypeInfo(uint16_t uCookedDataType);

}  // namespace corvantasql
