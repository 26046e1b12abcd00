// The readers and writers of the security bridge that touch bytes from the
// network or from a mechanism: the gateway's logon-mechanism parcel
// (flavor 167), the packed property records of a mechanism, the user
// properties a failed logon step leaves behind, the logon name text, and
// the texts of the bridge's log lines. Every length read is checked
// against the bytes that hold it before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

// One logon-mechanism parcel of the gateway, all integers big-endian:
// flavor, parcel length (header included), extension flag, OID length,
// the OID's DER contents, then property records {id, record length,
// type, value} when the extension flag is 1.
struct authMechParcel {
  plat::ByteView abOid;              // into the parcel
  bool bServerDefault = false;       // a record with id 16 and a non-zero value
  bool bServerDefaultNego = false;   // a record with id 112 and a non-zero value
  bool bRecordsCutShort = false;     // a record's length was 0, too short or ran past the parcel
};

// nullopt for a parcel of another flavor (ignored by the caller). A
// parcel whose header or OID does not fit inside it is an error (the
// texts name what was wrong). The record walk stops at the first record
// that cannot be read whole; what it found before that counts.
std::optional<plat::Result<authMechParcel>> parseAuthMechParcel(plat::ByteView abParcel);

// Walks a mechanism's property records (host byte order: 16-bit id,
// 16-bit record length, 32-bit type, then the value) and hands the id and
// 32-bit value word of each integer (type 1) and boolean (type 3) record to
// fVisit; records of other types are passed over. A record shorter than 12
// bytes or running past the buffer ends the walk; returns false then.
bool walkMechProperties(plat::ByteView abProps, const std::function<void(uint16_t, uint32_t)>& fVisit);

// The text of the negotiation log (user property 20: 16-bit text length
// at offset 4, text from offset 6) among user-property records (host byte
// order: 16-bit id, 16-bit record length). Empty when there is none; a
// record or text running past its bounds ends the walk.
std::string findNegotiationLog(plat::ByteView abUserProps);

// The forms of the logon name text.
enum class logonTextForm { EightBit, Utf16 };

// The direct sign-on text: opening quote, user name, two at-signs,
// password, closing quote, and the logon data after a blank. User name and
// password may come in double quotes (inner quotes doubled); both are
// escaped (slash, at-sign, backslash, backspace, tab, line feed) so that
// neither can add a component to the text. With bMask the password and
// the logon data are replaced by asterisks: the form for log lines. In the
// 16-bit form every input is whole 16-bit units in the machine's order.
// A value that begins with a double quote but cannot hold a closing one,
// or a 16-bit input of odd length, is an error.
plat::Result<plat::Bytes> buildDirectSignOnText(logonTextForm form, plat::ByteView abUser, plat::ByteView abPassword,
                                                plat::ByteView abLogonData, bool bMask);

// The gateway's service name: "CORVANTA/" and the host name.
std::string buildTargetNameText(std::string_view sHost);

// A mechanism name blank-padded (or cut) to 8 characters.
std::string padMechName8(std::string_view sName);
// The name of an 8-character field: up to its first blank.
std::string_view mechName8(std::string_view s8);

// The OID dump line: "<title> length = <n> (0x<nn>) raw hex bytes = <hex>
// oid = <dotted>", each of the two texts at most 99 characters.
std::string formatOidDump(std::string_view sTitle, plat::ByteView abOid);

// The prefix of a bridge log line: local time with milliseconds, thread
// id, "KOVASSO-" and the category, "kovasso:" and the line number.
std::string kovassoLogPrefix(std::string_view sCategory, int nLine);

// One item of the available-mechanism list: the name padded to 8, 'D' or
// blank, 'Y' or 'N', zeros up to nItemLength (at least 10).
void writeAvailableMechItem(uint8_t* pItem, size_t nItemLength, std::string_view sName, bool bDefault,
                            bool bGenerateCred);

}  // namespace corvantasql
