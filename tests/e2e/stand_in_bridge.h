// The security bridge of the end-to-end harnesses until the security
// library exists: it yields the client tokens "T1", "T2", ... and reports
// the context complete at step nCompleteAt; it protects messages by
// identity, as the gateway's scripted mechanism does. It records the
// gateway tokens it received and the security contexts it released.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "corvantasql/session/security_bridge.h"
#include "platform/bytes.h"
#include "platform/format.h"
#include "harness_common.h"

namespace e2e {

using corvantasql::qxgss_buffer_desc_struct;

// Plays a security mechanism without any cryptography. Each output buffer passes through handOut,
// which keeps the bytes in m_held and lends the caller a pointer, and do_gss_release_buffer finds
// the entry again by that pointer. The bridge therefore has to outlive the buffers it lent. The
// mutex guards m_held alone; the public counters and asInputs are changed without it.
class StandInBridge final : public corvantasql::securityBridge {
 public:
  // Compared with the running nCalls, which no method resets, so a second context on the same
  // bridge goes on counting: after T1 and T2 it starts with T3.
  int nCompleteAt = 1;
  int nCalls = 0;
  int nTerms = 0;
  std::vector<std::string> asInputs;

  uint32_t gss_append_common_mechs_list(security_struct** pp, uint64_t, uint32_t* puMinor, plat::ByteView) override {
    *puMinor = 0;
    // The handle only has to be non-null, so the address of a member serves; nothing here reads
    // through it. A handle already set is kept.
    if (*pp == nullptr) *pp = reinterpret_cast<security_struct*>(&m_nRecord);
    return 0;
  }
  uint32_t kovasso_gss_wrap(security_struct**, uint32_t*, int nConf, uint32_t, qxgss_buffer_desc_struct* in,
                            int* pApplied, qxgss_buffer_desc_struct* out) override {
    *pApplied = nConf;
    auto* p = static_cast<uint8_t*>(in->value);
    handOut(plat::Bytes(p, p + in->length), out);
    return 0;
  }
  // Confidentiality is reported as 1 whatever nConf the wrap was given, since the bytes carry no
  // mark of it.
  uint32_t kovasso_gss_unwrap(security_struct**, uint32_t*, qxgss_buffer_desc_struct* in,
                              qxgss_buffer_desc_struct* out, int* pConf, uint32_t* pQOP) override {
    *pConf = 1;
    *pQOP = 0;
    auto* p = static_cast<uint8_t*>(in->value);
    handOut(plat::Bytes(p, p + in->length), out);
    return 0;
  }
  uint32_t do_gss_release_buffer(uint32_t* puMinor, qxgss_buffer_desc_struct* b) override {
    if (puMinor) *puMinor = 0;
    std::lock_guard<std::mutex> lk(m_mu);
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
      // Matched by address, not content, so two buffers with equal bytes stay distinct.
      if (it->data() == b->value) {
        // Wiped before the erase, while the list still owns the memory.
        plat::secureZero(*it);
        m_held.erase(it);
        break;
      }
    }
    b->value = nullptr;
    b->length = 0;
    return 0;
  }
  uint32_t do_gss_inquire_version_v2(uint64_t, uint32_t* puMinor, corvantasql::qxgss_version* pVersion,
                                     qxgss_buffer_desc_struct* pMessage) override {
    *puMinor = 0;
    *pVersion = {17, 20, 0, 0};
    *pMessage = {};
    return 0;
  }
  uint32_t gss_get_available_mechs(security_struct**, uint64_t, uint32_t* puMinor, qxgss_buffer_desc_struct* pList,
                                   size_t uItemLength) override {
    *puMinor = 0;
    plat::Bytes ab = plat::toBytes("QX2     DN");
    // Fits the entry to exactly one item: with uItemLength 32, the 10 characters are followed by
    // 22 zero bytes; a smaller length cuts them.
    ab.resize(uItemLength, 0);
    handOut(std::move(ab), pList);
    return 0;
  }
  uint32_t gss_set_user_mech_info(security_struct**, uint64_t, uint32_t* puMinor, const char*, const char*,
                                  size_t) override {
    *puMinor = 0;
    return 0;
  }
  uint32_t gss_set_mech_char_set(security_struct**, uint32_t* puMinor, uint32_t) override {
    *puMinor = 0;
    return 0;
  }
  uint32_t gss_set_gtw_negomech_level(security_struct**, uint32_t) override { return 0; }
  uint32_t gss_init(security_struct**, uint64_t, uint32_t* puMinor, uint32_t* puMax, const void*, const char*, size_t,
                    const char*, size_t, const char*, size_t, const char*) override {
    *puMinor = 0;
    *puMax = 64000;
    return 0;
  }
  uint32_t gss_call(security_struct**, uint64_t, uint32_t* puMinor, qxgss_buffer_desc_struct* pIn,
                    qxgss_buffer_desc_struct* pOut) override {
    *puMinor = 0;
    // An empty input is recorded as "-", so the first call of a handshake still leaves an entry.
    asInputs.push_back(pIn->length == 0 ? "-" : toHex(plat::ByteView(static_cast<uint8_t*>(pIn->value), pIn->length)));
    ++nCalls;
    handOut(plat::toBytes("T" + std::to_string(nCalls)), pOut);
    // With nCompleteAt 2, the first call yields T1 and asks to continue, the second yields T2 and
    // returns 0.
    return nCalls >= nCompleteAt ? 0 : corvantasql::kKovassoContinueNeeded;
  }
  uint32_t gss_get_actual_mech_name(security_struct**, uint64_t, uint32_t* puMinor,
                                    qxgss_buffer_desc_struct* pName) override {
    *puMinor = 0;
    handOut(plat::toBytes("QX2"), pName);
    return 0;
  }
  uint32_t gss_term(security_struct** pp, uint64_t, uint32_t* puMinor) override {
    *puMinor = 0;
    // Counted only for a live handle; as it is then nulled, terminating twice counts once.
    if (*pp != nullptr) ++nTerms;
    *pp = nullptr;
    return 0;
  }

 private:
  void handOut(plat::Bytes ab, qxgss_buffer_desc_struct* out) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_held.push_back(std::move(ab));
    // Read from the stored element, because ab has been moved from.
    out->length = m_held.back().size();
    out->value = m_held.back().data();
  }

  int m_nRecord = 0;
  std::mutex m_mu;
  // A list, so adding or erasing one buffer leaves the others in place and their lent pointers
  // valid.
  std::list<plat::Bytes> m_held;
};

}  // namespace e2e
