#include "corvantasql/request/elicit_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "corvantasql/session/connection.h"
#include "corvantasql/request/execute_request.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_seams.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/wire/vocab.h"
#include "platform/fd.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The value length in front of the first chunk of a deferred value: zero.
constexpr std::array<uint8_t, 8> kZeroLobLength{};

constexpr size_t kElicitDataBodyMin = 4;
constexpr size_t kElicitFileNameOffset = 6;

Error malformedUpload(const corvantaConnection& con, uint16_t uFlavor, std::string sWhy) {
  return con.makeDriverError(Error(), "Malformed %v parcel: %v", nameOf(FLAVOR, uFlavor), sWhy);
}

plat::Result<plat::ByteView> elicitBody(const corvantaConnection& con, uint16_t uFlavor,
                                        plat::ByteView abParcelHeader) {
  plat::Result<ParcelView> view = viewParcel(abParcelHeader);
  if (view.err) return {{}, con.makeDriverError(view.err, "Malformed %v parcel", nameOf(FLAVOR, uFlavor))};
  if (view.value.uCookedFlavor != uFlavor) {
    return {{}, con.makeDriverError(Error(), "Expected a %v parcel, not %v %v", nameOf(FLAVOR, uFlavor),
                                    nameOf(FLAVOR, view.value.uCookedFlavor), view.value.uCookedFlavor)};
  }
  return {view.value.abBody, Error()};
}

// Inside a string literal, what separates the parts of an external name.
// White space and commas are not separators: file names may hold them.
bool isFileNameDelimiter(char c) { return c == '!'; }

bool literalNamesFile(std::string_view sLiteral, std::string_view sFileName) {
  for (size_t n = sLiteral.find(sFileName); n != std::string_view::npos; n = sLiteral.find(sFileName, n + 1)) {
    size_t nEnd = n + sFileName.size();
    bool bStart = n == 0 || isFileNameDelimiter(sLiteral[n - 1]);
    bool bEnd = nEnd == sLiteral.size() || isFileNameDelimiter(sLiteral[nEnd]);
    if (bStart && bEnd) return true;
  }
  return false;
}

// A plain error: what was done, and the system's description of errno.
Error uploadErrnoError(std::string_view sWhat, int nErrno) {
  char ac[256];
  // The GNU strerror_r returns the text, which may not be in the buffer.
  std::string sText(strerror_r(nErrno, ac, sizeof ac));
  return plat::Errorf("%v: %v", sWhat, sText);
}

}  // namespace

plat::Result<int32_t> readElicitDataParcel(const corvantaConnection& con, plat::ByteView abParcelHeader) {
  plat::Result<plat::ByteView> body = elicitBody(con, PCLELICITDATA, abParcelHeader);
  if (body.err) return {0, body.err};
  if (body.value.size() < kElicitDataBodyMin) {
    return {0, malformedUpload(con, PCLELICITDATA,
                         plat::Sprintf("its body of %v bytes is too short for the token", body.value.size()))};
  }
  return {int32_t(plat::getU32(body.value.data())), Error()};
}

plat::Result<elicitFileRequest> readElicitFileParcel(const corvantaConnection& con, plat::ByteView abParcelHeader) {
  plat::Result<elicitFileRequest> r;
  plat::Result<plat::ByteView> body = elicitBody(con, PCLELICITFILE, abParcelHeader);
  if (body.err) {
    r.err = body.err;
    return r;
  }
  plat::BeReader rd(body.value);
  uint16_t uNameLength = 0;
  plat::ByteView abName;
  if (!rd.u8(r.value.uLanguage) || !rd.u8(r.value.uFileType) || !rd.u8(r.value.uFileSupplied) || !rd.skip(1) ||
      !rd.u16(uNameLength)) {
    r.err = malformedUpload(con, PCLELICITFILE,
                      plat::Sprintf("its body of %v bytes is too short for the name length", body.value.size()));
    return r;
  }
  if (!rd.bytes(uNameLength, abName)) {
    r.err = malformedUpload(con, PCLELICITFILE,
                      plat::Sprintf("the file name of %v bytes runs past the body's end (%v bytes left)", uNameLength,
                                    body.value.size() - kElicitFileNameOffset));
    return r;
  }
  r.value.sFileName = std::string(plat::asText(abName));
  return r;
}

plat::Result<uint32_t> elicitChunkSize(const corvantaConnection& con, std::string_view sLimitName, uint32_t uLimit) {
  if (uLimit <= kElicitLimitReserve) {
    return {0, con.makeDriverError(Error(),
                                   "The Corvanta Database's %v of %v bytes leaves no room for uploading elicited data "
                                   "(more than %v bytes are needed)",
                                   sLimitName, uLimit, kElicitLimitReserve)};
  }
  return {uLimit - kElicitLimitReserve, Error()};
}

bool sqlTextNamesFile(std::string_view sSQL, std::string_view sFileName) {
  if (sFileName.empty() || sFileName.find('\0') != std::string_view::npos) return false;
  // Each single-quoted literal in turn, a doubled quote inside it standing
  // for one quote.
  std::string sLiteral;
  size_t n = sSQL.find('\'');
  while (n != std::string_view::npos) {
    sLiteral.clear();
    size_t i = n + 1;
    for (; i < sSQL.size(); ++i) {
      if (sSQL[i] != '\'') {
        sLiteral += sSQL[i];
      } else if (i + 1 < sSQL.size() && sSQL[i + 1] == '\'') {
        sLiteral += '\'';
        ++i;
      } else {
        break;
      }
    }
    if (i >= sSQL.size()) return false;  // an unterminated literal names nothing
    if (literalNamesFile(sLiteral, sFileName)) return true;
    n = sSQL.find('\'', i + 1);
  }
  return false;
}

namespace {

// The Elicit message of one chunk, laid out once: its 52 header bytes left
// for the connection to stamp, then PCLMULTIPARTDATA with the value length
// (if any) and the chunk's bytes, then PCLENDMULTIPARTDATA with the last
// chunk. The chunk's bytes are copied once, straight from the value or the
// file buffer.
plat::Bytes layOutElicitMessage(plat::ByteView abBuffer, plat::ByteView abElicitDataLength, bool bEOF) {
  const size_t nData = abElicitDataLength.size() + abBuffer.size();
  const size_t nHeader = parcelHeaderLength(nData, false);
  const size_t nEnd = bEOF ? PARCEL_SHORT_HEADER_LENGTH : 0;
  plat::Bytes ab(MESSAGE_HEADER_LENGTH + nHeader + nData + nEnd);
  uint8_t* p = ab.data() + MESSAGE_HEADER_LENGTH;
  p += writeParcelHeader(p, PCLMULTIPARTDATA, nData, false);
  if (!abElicitDataLength.empty()) p = std::copy(abElicitDataLength.begin(), abElicitDataLength.end(), p);
  if (!abBuffer.empty()) p = std::copy(abBuffer.begin(), abBuffer.end(), p);
  if (bEOF) writeParcelHeader(p, PCLENDMULTIPARTDATA, 0, false);
  return ab;
}

}  // namespace

plat::Result<responseParcels> sendElicitedChunk(CorvantaRows& rows, plat::ByteView abBuffer,
                                                plat::ByteView abElicitDataLength, bool bEOF) {
  corvantaConnection& c = rows.con();
  const bool bTrace = c.hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter sendElicitedChunk %v len=%v eof=%v", rows.String(), abBuffer.size(), bEOF));
  }
  plat::Result<responseParcels> r;
  {
    plat::Bytes abMessage = layOutElicitMessage(abBuffer, abElicitDataLength, bEOF);
    c.makeMessageInPlace(kClassResponse, kKindElicit, rows.m_uRequestNumber, abMessage);
    exchangeResult x = c.socketSendAndReceiveContext(c.m_socket.get(), plat::Background(), abMessage, false, false);
    r = x.err ? plat::Result<responseParcels>{responseParcels(), x.err}
              : splitReplyParcels(c, std::move(x.abReply), "sendElicitedChunk", nullptr);
  }
  if (r.err) r.value = responseParcels();
  if (bTrace) {
    traceLog(plat::Logf("< leave sendElicitedChunk %v len=%v eof=%v", rows.String(), abBuffer.size(), bEOF));
  }
  return r;
}

plat::Result<responseParcels> sendElicitedFileChunk(CorvantaRows& rows, plat::ByteView abBuffer, bool bEOF) {
  corvantaConnection& c = rows.con();
  const bool bTrace = c.hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter sendElicitedFileChunk %v len=%v eof=%v", rows.String(), abBuffer.size(), bEOF));
  }
  plat::Result<responseParcels> r = sendElicitedChunk(rows, abBuffer, plat::ByteView(), bEOF);
  if (bTrace) {
    traceLog(plat::Logf("< leave sendElicitedFileChunk %v len=%v eof=%v", rows.String(), abBuffer.size(), bEOF));
  }
  return r;
}

namespace {

// Ends the request on the database while it waits for an upload: the
// asynchronous Abort in its upload form. Its reply (the database's abort
// error) is read so that the stream stays in step, and is not looked at.
void abortUpload(CorvantaRows& rows) {
  (void)rows.con().executeAsynchronousAbort(true);
  rows.m_bAbortSent = true;
}

// The request's context ended between chunks: the Abort, and the interrupt
// error that says it was sent.
elicitResult interruptUpload(CorvantaRows& rows, const plat::Context& ctx, responseParcels lastReply) {
  abortUpload(rows);
  elicitResult out;
  out.parcels = std::move(lastReply);
  out.errCon = rows.con().makeInterruptError(ctx.Err(), true);
  return out;
}

// The upload cannot begin: the Abort, and the error that ends the request.
elicitResult refuseUpload(CorvantaRows& rows, Error err) {
  abortUpload(rows);
  elicitResult out;
  out.errCon = std::move(err);
  return out;
}

// A file that cannot be uploaded: one empty last chunk ends the database's
// request for it. errFile becomes the cause of the database's answer.
elicitResult endFileRequest(CorvantaRows& rows, Error errFile) {
  plat::Result<responseParcels> r = sendElicitedFileChunk(rows, plat::ByteView(), true);
  elicitResult out;
  out.parcels = std::move(r.value);
  out.errFile = std::move(errFile);
  out.errCon = std::move(r.err);
  return out;
}

bool isFailureReply(const responseParcels& parcels) {
  uint16_t u = parcels.cookedFlavor(0);
  return u == PCLFAILURE || u == PCLERROR;
}

}  // namespace

elicitResult processElicitDataParcel(CorvantaRows& rows, const plat::Context& ctx, plat::ByteView abParcelHeader) {
  rowsTraceScope trace(rows, "processElicitDataParcel");
  corvantaConnection& c = rows.con();

  plat::Result<int32_t> token = readElicitDataParcel(c, abParcelHeader);
  if (token.err) return refuseUpload(rows, token.err);
  const int32_t nDeferredLobToken = token.value;

  plat::Result<uint32_t> chunk = elicitChunkSize(c, "MaxUsingDataSizeInBytes", c.m_config.M_uMaxUsingDataSizeInBytes);
  if (chunk.err) return refuseUpload(rows, chunk.err);

  // Taken out before the upload starts, so a value is uploaded at most once.
  bool bFound = false;
  const plat::Bytes abDeferredLob = c.unRegisterDeferredLob(nDeferredLobToken, &bFound);
  if (!bFound) {
    // Uploading nothing in its place would store an empty value.
    return refuseUpload(rows, c.makeDriverError(Error(),
                                                "The Corvanta Database elicited deferred value %v, which this session "
                                                "does not hold",
                                                nDeferredLobToken));
  }
  const plat::ByteView abValue(abDeferredLob);
  const size_t uDeferredLobLen = abValue.size();
  const size_t uBufferLen = std::min<size_t>(uDeferredLobLen, chunk.value);

  if (c.hasDebugLog()) {
    debugLog(plat::Logf(
        "processElicitDataParcel: %v %v uStatementNumber=%v nDeferredLobToken=%v uDeferredLobLen=%v, uBufferLen=%v",
        c.String(), nameOf(FLAVOR, PCLELICITDATA), rows.m_uStatementNumber, nDeferredLobToken, uDeferredLobLen,
        uBufferLen));
  }

  elicitResult out;
  size_t uStartPosition = 0;
  for (;;) {
    if (ctx.Done()) return interruptUpload(rows, ctx, std::move(out.parcels));
    const bool bFirst = uStartPosition == 0;
    const bool bEOF = uDeferredLobLen <= uStartPosition + chunk.value;
    const size_t uEndPosition = bEOF ? uDeferredLobLen : uStartPosition + chunk.value;
    plat::Result<responseParcels> r =
        sendElicitedChunk(rows, abValue.subspan(uStartPosition, uEndPosition - uStartPosition),
                          bFirst ? plat::ByteView(kZeroLobLength) : plat::ByteView(), bEOF);
    out.parcels = std::move(r.value);
    if (r.err) {
      out.errCon = r.err;
      return out;
    }
    if (bEOF) return out;
    if (out.parcels.cookedFlavor(0) != PCLELICITDATARECEIVED) {
      // The database's own error, when it sent one, says why.
      Error cause = isFailureReply(out.parcels) ? c.makeDatabaseError(out.parcels.m_aViews[0]) : Error();
      out.errCon = c.makeDriverError(cause, "The Corvanta Database did not provide expected Received Elicit Data "
                                            "parcel");
      return out;
    }
    uStartPosition = uEndPosition;
  }
}

elicitResult processElicitFileParcel(CorvantaRows& rows, const plat::Context& ctx, plat::ByteView abParcelHeader) {
  rowsTraceScope trace(rows, "processElicitFileParcel");
  corvantaConnection& c = rows.con();

  plat::Result<elicitFileRequest> req = readElicitFileParcel(c, abParcelHeader);
  if (req.err) return refuseUpload(rows, req.err);
  const std::string& sFileName = req.value.sFileName;
  if (c.hasDebugLog()) {
    debugLog(plat::Logf(
        "processElicitFileParcel: %v %v uStatementNumber=%v uLanguage=%v uFileType=%v uFileSupplied=%v sFileName=%v",
        c.String(), nameOf(FLAVOR, PCLELICITFILE), rows.m_uStatementNumber, req.value.uLanguage,
        req.value.uFileType, req.value.uFileSupplied, sFileName));
  }

  plat::Result<uint32_t> chunk = elicitChunkSize(c, "MaxRequestSizeInBytes", c.m_config.M_uMaxRequestSizeInBytes);
  if (chunk.err) return refuseUpload(rows, chunk.err);

  // The gateway chooses the name; only a file that the request itself names
  // may leave the client.
  if (!sqlTextNamesFile(rows.m_sNativeSQL, sFileName)) {
    Error errRefused = c.makeDriverError(Error(),
                                         "File %q was requested by the Corvanta Database but is not named in the SQL "
                                         "request text, so it was not sent",
                                         sFileName);
    elicitResult out = endFileRequest(rows, Error());
    out.errCon = c.chainErrors(errRefused, out.errCon);
    return out;
  }

  // Opened without waiting: a named pipe without a writer would otherwise
  // hold the open, and the request, for ever.
  plat::UniqueFd fd(::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    Error cause = uploadErrnoError(plat::Sprintf("open %v", sFileName), errno);
    return endFileRequest(
        rows, c.makeDriverError(cause, "File %v was requested by the Corvanta Database and could not be opened",
                                sFileName));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    Error cause = uploadErrnoError(plat::Sprintf("stat %v", sFileName), errno);
    return endFileRequest(rows, c.makeDriverError(cause, "Could not obtain information for file %v", sFileName));
  }
  // Only a regular file has the size that tells where the upload ends; a
  // pipe, device or directory would be sent empty, cut short or endless.
  if (!S_ISREG(st.st_mode)) {
    return endFileRequest(rows, c.makeDriverError(Error(),
                                                  "File %v was requested by the Corvanta Database but is not a "
                                                  "regular file, so it was not sent",
                                                  sFileName));
  }
  if (const int nFlags = ::fcntl(fd.get(), F_GETFL); nFlags >= 0) {
    (void)::fcntl(fd.get(), F_SETFL, nFlags & ~O_NONBLOCK);
  }
  uint64_t uBytesToRead = uint64_t(st.st_size);
  plat::Bytes abBuffer(size_t(std::min<uint64_t>(uBytesToRead, chunk.value)));

  elicitResult out;
  for (;;) {
    if (ctx.Done()) return interruptUpload(rows, ctx, std::move(out.parcels));
    size_t nWanted = size_t(std::min<uint64_t>(uBytesToRead, abBuffer.size()));
    size_t nAmountRead = 0;
    Error errRead;
    while (nAmountRead < nWanted) {
      ssize_t n = ::read(fd.get(), abBuffer.data() + nAmountRead, nWanted - nAmountRead);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errRead = uploadErrnoError(plat::Sprintf("read %v", sFileName), errno);
        break;
      }
      if (n == 0) {
        errRead = Error::New("EOF");
        break;
      }
      nAmountRead += size_t(n);
    }
    if (errRead) {
      return endFileRequest(rows, c.makeDriverError(errRead, "Failure reading from resource %v", sFileName));
    }
    const bool bEOF = nAmountRead == uBytesToRead;
    plat::Result<responseParcels> r = sendElicitedFileChunk(rows, plat::ByteView(abBuffer.data(), nAmountRead), bEOF);
    out.parcels = std::move(r.value);
    if (r.err) {
      out.errCon = r.err;
      return out;
    }
    if (bEOF) return out;
    // A database that failed the request while the file was on its way has
    // ended it: its answer is the response, and the rest of the file is not
    // sent into a request that no longer runs.
    if (isFailureReply(out.parcels)) return out;
    uBytesToRead -= nAmountRead;
  }
}

namespace {

// The request path's seam, served by the operations above.
class elicitUploadService final : public elicitedUploads {
 public:
  elicitResult processElicitFileParcel(CorvantaRows& rows, const plat::Context& ctx,
                                       const responseParcels& current) override {
    return corvantasql::processElicitFileParcel(rows, ctx, firstParcel(current));
  }
  elicitResult processElicitDataParcel(CorvantaRows& rows, const plat::Context& ctx,
                                       const responseParcels& current) override {
    return corvantasql::processElicitDataParcel(rows, ctx, firstParcel(current));
  }

 private:
  static plat::ByteView firstParcel(const responseParcels& current) {
    return current.empty() ? plat::ByteView() : current.m_aViews[0];
  }
};

}  // namespace

elicitedUploads& driverElicitedUploads() {
  static elicitUploadService s_service;
  return s_service;
}

}  // namespace corvantasql
