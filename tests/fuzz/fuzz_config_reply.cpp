// Whole Config replies through the exchange, over a transport that answers
// with the fuzzer's bytes and a bridge that checks what it is handed: every
// mechanism parcel exactly as the reply declares it, taken from the reply. The
// exchange must end with no error or a driver or security error, and a
// failed exchange before the Config Response leaves the records alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvantasql/session/connection_config.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/security_bridge.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

namespace {

struct CheckingBridge : securityBridge {
  const std::vector<uint8_t>* pReply = nullptr;
  uint32_t gss_append_common_mechs_list(security_struct** ppSecurity, uint64_t, uint32_t* puMinor,
                                        plat::ByteView abParcel) override {
    check(ppSecurity != nullptr && puMinor != nullptr && abParcel.size() >= 4);
    // The exchange hands over a view of its own copy of the reply: the
    // bytes must be found in the reply all the same.
    check(std::search(pReply->begin(), pReply->end(), abParcel.begin(), abParcel.end()) != pReply->end());
    check((((abParcel[0] << 8) | abParcel[1]) & 0x7FFF) == 167);
    const bool bLong = (abParcel[0] & 0x80) != 0;
    const size_t nDeclared = bLong ? (abParcel.size() >= 8 ? plat::getU32(abParcel.data() + 4) : 0)
                                   : plat::getU16(abParcel.data() + 2);
    check(nDeclared == abParcel.size());
    // Fail now and then, on the last byte's whim.
    *puMinor = abParcel.back();
    return abParcel.back() == 0xEE ? 0x10000 : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CheckingBridge* const s_pBridge = new CheckingBridge();
  static bool s_bInstalled = (setSecurityBridge(s_pBridge), true);
  (void)s_bInstalled;

  // The fuzzer's bytes are the reply's body, behind a valid header.
  std::vector<uint8_t> abReply(52, 0);
  abReply[0] = 3;
  abReply[1] = 2;
  abReply[2] = 10;
  abReply.insert(abReply.end(), pData, pData + nSize);
  s_pBridge->pReply = &abReply;

  corvantaConnection con;
  con.m_config.M_uFirstSessionNumber = 0xDEAD;
  plat::Error err = configMessageHandshake(con, [&](plat::ByteView abRequest) {
    check(abRequest.size() == 106);
    return plat::Result<plat::Bytes>{abReply, plat::Error()};
  });
  if (err) {
    const std::string& s = err.text();
    check(s.find("] [Corvanta SQL Driver] ") != std::string::npos ||
          s.find("] [Corvanta Security] ") != std::string::npos);
    if (s.find("did not provide the expected Config Response parcel") != std::string::npos) {
      check(con.m_config.M_uFirstSessionNumber == 0xDEAD);
    }
  } else {
    check(nSize >= 24);
  }
  return 0;
}
