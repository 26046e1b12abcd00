// Uploads that the database elicits while it executes a request: a
// deferred large value, which the bind validation left in the session's
// deferred-LOB registry under a token (PCLELICITDATA), and a client file
// asked for by name (PCLELICITFILE). Each is sent in chunks, one Elicit
// message per chunk under the request's number; the reply to the last chunk
// continues the request's response.
//
// The chunks are not exchanged under the request's context: the context is
// looked at before each chunk, and a cancellation or a passed deadline ends
// the upload with the asynchronous Abort in its upload form (PCLUCABORT).
//
// What a gateway may ask for is checked: a token that the session does not
// hold, a malformed elicit parcel and server limits too small for a chunk
// end the request (with the Abort, so that the database does not wait for
// an upload that will not come), and a client file is uploaded only when
// the request's own SQL text names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvantasql/request/request_seams.h"
#include "corvantasql/wire/response_parcels.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// Server limits at or below this leave no room for a chunk.
inline constexpr uint32_t kElicitLimitReserve = 100;

// PCLELICITDATA: the token of the value asked for. The parcel is given from
// its header on; a body shorter than 4 bytes is malformed.
plat::Result<int32_t> readElicitDataParcel(const corvantaConnection& con, plat::ByteView abParcelHeader);

// PCLELICITFILE: the three flag bytes (logged only) and the file's name.
struct elicitFileRequest {
  uint8_t uLanguage = 0;
  uint8_t uFileType = 0;
  uint8_t uFileSupplied = 0;
  std::string sFileName;
};
plat::Result<elicitFileRequest> readElicitFileParcel(const corvantaConnection& con, plat::ByteView abParcelHeader);

// The chunk size for a server limit: the limit less 100 bytes. A limit of
// 100 bytes or less (0 when the server sent none) leaves no room for a
// chunk and is an error naming the limit.
plat::Result<uint32_t> elicitChunkSize(const corvantaConnection& con, std::string_view sLimitName, uint32_t uLimit);

// True when the SQL text names the file: the name, not empty and without a
// NUL byte, stands inside a single-quoted string literal of the text (where
// file names are written, as in EXTERNAL NAME 'CS!f!/src/f.c!F!f'), from
// the literal's start or a '!' to its end or a '!'. A part of a name, or a word outside a literal, is not
// taken for a named file.
bool sqlTextNamesFile(std::string_view sSQL, std::string_view sFileName);

// abParcelHeader is the elicit parcel from its header on.
elicitResult processElicitDataParcel(CorvantaRows& rows, const plat::Context& ctx, plat::ByteView abParcelHeader);
elicitResult processElicitFileParcel(CorvantaRows& rows, const plat::Context& ctx, plat::ByteView abParcelHeader);

// One Elicit exchange; the reply's parcels, or no parcels and the error.
plat::Result<responseParcels> sendElicitedChunk(CorvantaRows& rows, plat::ByteView abBuffer,
                                                plat::ByteView abElicitDataLength, bool bEOF);
plat::Result<responseParcels> sendElicitedFileChunk(CorvantaRows& rows, plat::ByteView abBuffer, bool bEOF);

// These uploads as the request path's elicited uploads (request_seams.h).
elicitedUploads& driverElicitedUploads();

}  // namespace corvantasql
