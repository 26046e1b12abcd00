// Stored-procedure text: a request whose text begins CREATE PROCEDURE or
// REPLACE PROCEDURE is sent in numbered pieces, one Start message each,
// instead of one Start message; each piece's reply is processed as a
// response bundle, so the rows object shows the results of the last piece.
//
// A piece ends 999,496 bytes after its start, moved forward by at most
// three bytes so that no UTF-8 character is split; a rest of at most
// 999,500 bytes is the last piece. Only the first piece carries the options
// and stored-procedure options parcels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

// Where pieces are cut.
inline constexpr size_t kProcedurePieceBytes = 999496;
inline constexpr size_t kProcedureLastPieceMaxBytes = 999500;
// A character is finished by at most this many continuation bytes.
inline constexpr size_t kMaxUTF8ContinuationBytes = 3;

// The text splits at runs of white space into at least three parts, the
// first "CREATE" or "REPLACE" and the second "PROCEDURE", without regard to
// case. Text that begins with white space has an empty first part.
bool isCreateProcedureText(std::string_view sText);

// One piece of the text: the bytes [start, end) and whether it is the last.
struct procedurePiece {
  size_t nEnd = 0;
  bool bLastPass = false;
};
// The piece that starts at nStart (at most the text's length).
procedurePiece nextProcedurePiece(std::string_view sText, size_t nStart);

// The long parcel header on every PCLMULTIVKM parcel when the whole text
// plus 4 exceeds 65535 bytes.
bool procedureForcesLongHeader(size_t nTextBytes);

// isCreateProcedure of the rows object: its m_sNativeSQL, with TRACE lines.
bool isCreateProcedure(const CorvantaRows& rows);

// The Start message of one piece: PCLMULTIVKM (sequence number, last flag),
// on the first piece PCLOPTIONS (after m_byRPO is set to 'E'), PCLINDICREQ
// with the piece, on the first piece PCLSPOPTIONS, and PCLBIGRESP with the
// response limit; a new request number.
plat::Bytes composeVKMStartRequestMessage(CorvantaRows& rows, plat::ByteView abVKMBuffer, uint16_t uVKMSequenceNumber,
                                          bool bLastPass, bool bForceAPH);

// Sends the rows object's procedure text piece by piece, each exchange
// without the context; the context is looked at before each piece. A
// cancellation after the first piece sends one empty last piece, which
// abandons the procedure on the database.
plat::Error executeCreateProcedure(CorvantaRows& rows, const plat::Context& ctx);

}  // namespace corvantasql
