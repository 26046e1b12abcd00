// The response to a Start message as the gateway might send it: arbitrary
// bytes are read by a receive-only request on the legacy port, which takes
// the request number from the header, cuts the body into parcels, serves
// elicit parcels through a stand-in that answers with the next message on
// the stream, processes the first bundle, turns warnings into errors and
// walks the result sets of an export. Nothing may read past the message,
// loop without end or crash, whatever the bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/request/request_seams.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "memory_conn.h"

using namespace corvantasql;

namespace {

// Answers each elicit parcel with the next message of the stream, at most
// a few times per request.
class StreamUploads final : public elicitedUploads {
 public:
  int m_nLeft = 4;
  elicitResult next(CorvantaRows& rows) {
    elicitResult o;
    if (m_nLeft-- <= 0) {
      o.errCon = Error::New("too many uploads");
      return o;
    }
    corvantaConnection& con = rows.con();
    plat::Result<plat::Bytes> r = con.socketReceiveMessage(con.m_socket.get());
    if (r.err) {
      o.errCon = r.err;
      return o;
    }
    if (r.value.size() < MESSAGE_HEADER_LENGTH) std::abort();
    auto p = std::make_shared<const plat::Bytes>(std::move(r.value));
    plat::Result<responseParcels> s = splitResponseParcels(con, p, plat::ByteView(*p).subspan(MESSAGE_HEADER_LENGTH));
    o.parcels = std::move(s.value);
    o.errCon = s.err;
    o.errFile = Error::New("file");
    return o;
  }
  elicitResult processElicitFileParcel(CorvantaRows& rows, const plat::Context&, const responseParcels&) override {
    return next(rows);
  }
  elicitResult processElicitDataParcel(CorvantaRows& rows, const plat::Context&, const responseParcels&) override {
    return next(rows);
  }
};

// The export writes nothing; the move to each further result set is the
// row fetch's own, over what the stream holds, at most a few times.
class Sets final : public resultSetExport {
 public:
  int m_nLeft = 8;
  Error exportResultSet(CorvantaRows&, bool, int nResultSet) override {
    if (nResultSet < 0 || nResultSet > 64) std::abort();
    return m_nLeft-- > 0 ? Error() : Error::New("enough");
  }
  plat::Result<std::string> fetchLocatorText(CorvantaRows&, plat::ByteView, uint16_t) override {
    return {std::string(), Error::New("no locator is read here")};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 2) return 0;
  StreamUploads uploads;
  Sets sets;
  setElicitedUploadsTestHook(&uploads);
  setResultSetExport(&sets);

  // First byte: the rows object's options.
  const uint8_t by = pData[0];
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  con.m_params.M_sPartition = (by & 1) ? "EXPORT" : "SYK/SQL";
  con.m_socket = std::make_unique<MemoryConn>(plat::ByteView(), plat::ByteView(pData + 1, nSize - 1), false);
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_bReceiveOnly = true;
  rows.m_bProcessingBatchRequest = (by & 2) != 0;
  rows.m_bUseLOB = (by & 4) != 0;
  rows.m_byLOBSelect = (by & 8) ? 'D' : 'I';
  rows.m_bFakeResultSets = (by & 16) != 0;
  rows.m_bColumnName = (by & 32) != 0;
  if (by & 64) rows.m_sExportPathName = "out.csv";

  (void)rows.executeSQLRequest(plat::Background(), {}, {});

  setElicitedUploadsTestHook(nullptr);
  setResultSetExport(nullptr);
  return 0;
}
