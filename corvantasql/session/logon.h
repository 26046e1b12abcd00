// The logon: newCorvantaConnection (declared with corvantaConnection) turns
// connection parameters into a logged-on session: host discovery, the
// staggered connect, the configuration exchange, the set-up of the logon
// mechanism through the security bridge, the token exchange in Assign and
// single-sign-on messages, the Connect message, and the optional run-startup
// and DATABASE commands.
//
// The builders below make the logon's parcels and texts; they read only what
// they are given and are exposed so that their bytes can be checked.
// Texts that hold a password are the caller's to zero (plat::secureZero)
// when done.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;
struct clientAttributeFacts;

// Held around the first security-library call of every logon, so that the
// library is configured once per process.
std::mutex& g_mutexGssInit();

// The value in double quotes with every double quote inside doubled; an
// empty value stays empty.
std::string quoteLogonName(std::string_view s);

// The credential text of the Connect message: the quoted user name, the
// quoted password and the account in single quotes (inner single quotes
// doubled), separated by commas, empty fields written as nothing. With
// generated credentials the user name and password are left out.
std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName, std::string_view sPassword,
                              std::string_view sAccount);

// PCLASSIGN: 32 zero bytes.
plat::Bytes makeAssignParcel();

// PCLSSOREQ: 0, the trip number, the token length (16 bits) and the token.
// A token longer than 65535 bytes cannot be described: an error.
plat::Result<plat::Bytes> makeSSORequestParcel(const corvantaConnection& con, uint8_t uTrip, plat::ByteView abToken);

// The token of a PCLSSORESP parcel body: bytes 4-5 its length, then the
// token. A body too short, or a length running past it, is an error.
plat::Result<plat::Bytes> parseSSOResponseToken(const corvantaConnection& con, plat::ByteView abBody);

// The body of the last PCLSSORESP parcel of an Assign reply (bAssign) or a
// single-sign-on reply. A Failure parcel, and in an Assign reply an Error
// parcel too, is the database error it holds; a reply without a PCLSSORESP
// parcel, or one that cannot be taken apart, is a driver error.
plat::Result<plat::Bytes> ssoResponseOfReply(corvantaConnection& con, plat::ByteView abReply, bool bAssign);

// The session facts of a Connect reply that processMessageSuccessOrError
// accepted: the logon sequence number and the security policy.
plat::Error processConnectReplyParcels(corvantaConnection& con, plat::ByteView abReply);

// PCLSESSOPT: the transaction mode's letter, "NNDE", the workload flag,
// 0, 0, 1, 0.
plat::Bytes makeSessionOptionsParcel(const corvantaConnection& con);

// PCLCONNECT: the partition (16 bytes, blank-padded), the logon sequence
// number, the connect function and two zero bytes.
plat::Bytes makeConnectParcel(const corvantaConnection& con);

// The logon-source text: host (30 bytes at most), process id, user name
// (20), program base name (32), "01 LSS", separated by blanks.
std::string composeLogonSourceString(const corvantaConnection& con, const clientAttributeFacts& facts);

// The parcels of the Connect message, in order: PCLLOGON with the credential
// text, PCLSESSOPT, PCLCONNECT, then by the server's client-attributes
// support level the logon-source text (levels 0 and 1) and the client
// attributes (levels 1 and above). The first parcel holds the credential
// text: the caller zeroes it when done.
std::vector<plat::Bytes> makeConnectParcels(const corvantaConnection& con, std::string_view sCredentials,
                                            const clientAttributeFacts& facts);

// Whether the session runs in ANSI mode: "tmode" ANSI, or DEFAULT while the
// server's default transaction semantics is "A".
bool isAnsiMode(const corvantaConnection& con);

// "DATABASE " and the database name in double quotes (inner quotes
// doubled), with " ; COMMIT" in ANSI mode.
std::string composeDatabaseCommand(const corvantaConnection& con);

// The request text of the run-startup command.
inline constexpr std::string_view kRunStartupCommand = "{fn corvanta_send_run_startup_parcel}";

}  // namespace corvantasql
