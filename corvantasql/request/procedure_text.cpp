/*
 * Recognises a request that creates or replaces a stored procedure and uploads its text in
 * numbered pieces, one exchange after another. The executor loops: it cuts a piece, composes a
 * Start message, waits for the reply, and lets the rows object process that reply before the next
 * cut. The rows object carries the shared state, namely the text, the request number, and the
 * flags that decide whether a failed request is closed afterwards. Pieces must go out in order,
 * because the first message alone carries the options and the last flag ends the loop.
 */
#include "corvantasql/request/procedure_text.h"

#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/request/elicit_upload.h"
#include "corvantasql/request/execute_request.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/wire/vocab.h"
#include "platform/ascii.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

constexpr uint8_t kRequestProcessingExecute = 'E';
// Numbering starts at 1, so at most 65,535 pieces fit. The byte limit below works out to 65,534 *
// 999,496 + 999,500 = 65,501,970,364.
constexpr uint16_t kMaxSequenceNumber = 0xFFFF;
// The longest text that surely fits the sequence numbers: every piece but
// the last holds at least kProcedurePieceBytes.
constexpr uint64_t kMaxProcedureTextBytes =
    uint64_t(kMaxSequenceNumber - 1) * kProcedurePieceBytes + kProcedureLastPieceMaxBytes;

// White space as the request text's word splitting knows it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The word that starts at n, and where the white space after it ends.
std::string_view wordAt(std::string_view s, size_t n, size_t& nNext) {
  size_t nEnd = n;
  while (nEnd < s.size() && !isSpace(s[nEnd])) ++nEnd;
  // Without white space after the word, nNext stays at the word's end; callers compare the two to
  // learn whether another part follows.
  nNext = nEnd;
  while (nNext < s.size() && isSpace(s[nNext])) ++nNext;
  return s.substr(n, nEnd - n);
}

}  // namespace

// The third part may be empty: "CREATE PROCEDURE " with its trailing blank passes, while the same
// text without the blank does not.
bool isCreateProcedureText(std::string_view sText) {
  size_t nSecond = 0;
  std::string_view sFirst = wordAt(sText, 0, nSecond);
  // Without white space after the first word there is no second part.
  if (nSecond == sFirst.size()) return false;
  size_t nThird = 0;
  std::string_view sSecond = wordAt(sText, nSecond, nThird);
  if (nThird == nSecond + sSecond.size()) return false;  // no third part
  return (plat::equalFoldASCII(sFirst, "CREATE") || plat::equalFoldASCII(sFirst, "REPLACE")) &&
         plat::equalFoldASCII(sSecond, "PROCEDURE");
}

// nStart must not exceed the text's length, or the unsigned subtraction wraps. A text of 1,000,000
// ASCII bytes gives a piece ending at 999,496 and a last piece of 504 bytes; an empty text gives
// one empty last piece.
procedurePiece nextProcedurePiece(std::string_view sText, size_t nStart) {
  procedurePiece p;
  if (sText.size() - nStart <= kProcedureLastPieceMaxBytes) {
    p.nEnd = sText.size();
    p.bLastPass = true;
    return p;
  }
  // More than the last piece may hold remains, so the cut and the bytes
  // that finish a character all lie inside the text, and something is left.
  p.nEnd = nStart + kProcedurePieceBytes;
  // Steps over UTF-8 continuation bytes (10xxxxxx). If a three-byte character starts at offset
  // 999,495 of the piece, the end moves from 999,496 to 999,498. The cap keeps malformed text from
  // pushing the cut further.
  for (size_t i = 0; i < kMaxUTF8ContinuationBytes && (uint8_t(sText[p.nEnd]) & 0xC0) == 0x80; ++i) ++p.nEnd;
  return p;
}

// A text of 65,531 bytes still gives false and one of 65,532 gives true. The whole text's size is
// what counts, so a short last piece gets the same header form as the first.
bool procedureForcesLongHeader(size_t nTextBytes) { return nTextBytes + PARCEL_SHORT_HEADER_LENGTH > 0xFFFF; }

bool isCreateProcedure(const CorvantaRows& rows) {
  const bool bTrace = rows.con().hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter isCreateProcedure %v", rows.String()));
  bool bReturn = isCreateProcedureText(rows.m_sNativeSQL);
  if (bTrace) traceLog(plat::Logf("< leave isCreateProcedure bReturn=%v %v", bReturn, rows.String()));
  return bReturn;
}

plat::Bytes composeVKMStartRequestMessage(CorvantaRows& rows, plat::ByteView abVKMBuffer, uint16_t uVKMSequenceNumber,
                                          bool bLastPass, bool bForceAPH) {
  corvantaConnection& c = rows.con();
  const bool bFirst = uVKMSequenceNumber == 1;
  std::vector<plat::Bytes> aParcels;
  // The first piece needs all five parcels, later ones three.
  aParcels.reserve(5);

  uint8_t abMultiVKM[3];
  plat::putU16(abMultiVKM, uVKMSequenceNumber);
  abMultiVKM[2] = bLastPass ? 1 : 0;
  aParcels.push_back(makeParcelEx(bForceAPH, PCLMULTIVKM, {plat::ByteView(abMultiVKM)}));

  if (bFirst) {
    // Must be set before the options parcel is composed from the rows object.
    rows.m_byRPO = kRequestProcessingExecute;
    optionsBody options = composeOptionsParcel(rows);
    aParcels.push_back(makeParcelEx(false, PCLOPTIONS, {options.sent()}));
  }
  aParcels.push_back(makeParcelEx(false, PCLINDICREQ, {abVKMBuffer}));
  if (bFirst) {
    const uint8_t abSPOptions[2] = {'N', uint8_t(c.m_params.M_bSaveSPL ? 'Y' : 'N')};
    aParcels.push_back(makeParcelEx(false, PCLSPOPTIONS, {plat::ByteView(abSPOptions)}));
  }
  uint8_t abResponseLimit[4];
  plat::putU32(abResponseLimit, rows.m_uResponseLimit);
  aParcels.push_back(makeParcelEx(false, PCLBIGRESP, {plat::ByteView(abResponseLimit)}));

  return c.makeMessage(kClassRequest, kKindStart, kNewRequestNumber, aParcels);
}

namespace {

// One piece's Start exchange, without a context and not abortable.
plat::Result<plat::Bytes> exchangePiece(CorvantaRows& rows, plat::ByteView abPiece, uint16_t uSequenceNumber,
                                        bool bLastPass, bool bForceAPH) {
  corvantaConnection& c = rows.con();
  plat::Bytes abMessage = composeVKMStartRequestMessage(rows, abPiece, uSequenceNumber, bLastPass, bForceAPH);
  // The background context keeps a cancellation from cutting an exchange short; the caller looks
  // at the real context between pieces.
  exchangeResult x = c.socketSendAndReceiveContext(c.m_socket.get(), plat::Background(), abMessage, false, false);
  return {std::move(x.abReply), std::move(x.err)};
}

}  // namespace

Error executeCreateProcedure(CorvantaRows& rows, const plat::Context& ctx) {
  rowsTraceScope trace(rows, "executeCreateProcedure");
  corvantaConnection& c = rows.con();
  // A view into the rows object's own string, so m_sNativeSQL must stay unchanged until the loop
  // ends.
  const std::string_view sText = rows.m_sNativeSQL;
  const bool bForceAPH = procedureForcesLongHeader(sText.size());
  // Refused before anything is sent: a procedure half uploaded would wait
  // on the database for pieces that cannot be numbered.
  if (sText.size() > kMaxProcedureTextBytes) {
    return c.makeDriverError(Error(), "The procedure text of %v bytes is too long to be sent in %v pieces",
                             sText.size(), kMaxSequenceNumber);
  }

  size_t nQueryStartIndex = 0;
  uint16_t uVKMSequenceNumber = 1;
  for (;;) {
    const procedurePiece piece = nextProcedurePiece(sText, nQueryStartIndex);

    if (ctx.Done()) {
      Error err = c.makeInterruptError(ctx.Err(), false);
      // At number 1 nothing has been sent, so there is nothing to abandon. Otherwise the closing
      // message takes the next unused number.
      if (uVKMSequenceNumber >= 2) {
        // An empty last piece abandons the procedure on the database.
        plat::Result<plat::Bytes> closing = exchangePiece(rows, plat::ByteView(), uVKMSequenceNumber, true, bForceAPH);
        err = c.chainErrors(err, closing.err);
      }
      return err;
    }

    const plat::ByteView abPiece = plat::asBytes(sText.substr(nQueryStartIndex, piece.nEnd - nQueryStartIndex));
    plat::Result<plat::Bytes> reply = exchangePiece(rows, abPiece, uVKMSequenceNumber, piece.bLastPass, bForceAPH);
    if (reply.err) return reply.err;
    // Measured before the reply is moved away below. Once set it stays set, and
    // requestDispatch::finish reads it to decide whether a failed request needs a Close.
    rows.m_bRequestNumbered = rows.m_bRequestNumbered || reply.value.size() >= MESSAGE_HEADER_LENGTH;
    plat::Result<responseParcels> split =
        splitReplyParcels(c, std::move(reply.value), "executeCreateProcedure", &rows.m_uRequestNumber);
    if (split.err) return split.err;
    responseParcels parcels = std::move(split.value);

    Error cause;
    // The reply may ask for a file first. A connection error ends the request at once, whereas a
    // file error travels on as the cause, to be processed with the parcels that replaced this
    // reply.
    if (parcels.cookedFlavor(0) == PCLELICITFILE) {
      elicitResult o = processElicitFileParcel(rows, ctx, parcels.m_aViews[0]);
      if (o.errCon) return o.errCon;
      parcels = std::move(o.parcels);
      cause = std::move(o.errFile);
    }

    // Done before the bundle is processed, so that if processing fails, finish already knows the
    // response is over and skips the Close.
    if (piece.bLastPass) {
      for (size_t i = 0; i < parcels.size(); ++i) {
        if (parcels.cookedFlavor(i) == PCLENDREQUEST) {
          rows.m_bFreedSpool = true;
          break;
        }
      }
    }

    if (Error err = rows.processResponseBundle(cause, parcels)) return err;
    if (Error err = rows.fetchMessagesFromResultSet()) return err;

    if (Error err = warningAsError(rows)) {
      if (c.hasDebugLog()) debugLog(plat::Logf("warningIsReallyError: %v %v", rows.String(), err));
      return err;
    }

    if (piece.bLastPass) return Error();
    ++uVKMSequenceNumber;
    // The next piece starts exactly where this one ended, including any bytes added to complete a
    // character, so nothing is skipped or repeated.
    nQueryStartIndex = piece.nEnd;
  }
}

}  // namespace corvantasql
