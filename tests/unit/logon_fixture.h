// Pieces for tests of the logon and of the session's close: a security
// bridge that scripts its answers and records what it was given, a
// loopback peer that plays the gateway from a script and records every
// message it receives, and hand-written reply messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/conparams.h"
#include "corvantasql/session/security_bridge.h"
#include "loopback_peer.h"
#include "platform/bytes.h"
#include "platform/format.h"
#include "wire_bytes.h"

namespace logon_test {

using plat::Bytes;
using plat::ByteView;
using wire_bytes::cat;
using wire_bytes::replyMessage;

// What happened, in order, across the bridge, the peer and the socket.
class EventLog {
 public:
  void add(std::string s) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_a.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_a;
  }
  int count(const std::string& s) const {
    std::lock_guard<std::mutex> lk(m_mu);
    return int(std::count(m_a.begin(), m_a.end(), s));
  }

 private:
  mutable std::mutex m_mu;
  std::vector<std::string> m_a;
};

// Protection on the legacy port: every byte XOR 0x5A, so a wrapped message
// never shows its clear bytes.
inline void xorBytes(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] ^= 0x5A;
}

// A bridge that answers from a script. gss_call answers with the steps in
// order (status, token); any call named in mapFail fails with that status.
struct ScriptBridge : corvantasql::securityBridge {
  struct Step {
    uint32_t uStatus = 0;
    Bytes abToken;
  };
  EventLog* pEvents = nullptr;
  std::vector<Step> aSteps;
  size_t iStep = 0;
  std::vector<std::optional<Bytes>> aCallInputs;  // the gateway tokens gss_call was given
  std::map<std::string, uint32_t> mapFail;
  bool bTermThrows = false;  // gss_term throws std::bad_alloc (the heap exhausted)
  int nGenCred = 0;
  bool bMakeContext = true;  // mechanism parcels make a security context
  int nRecord = 0;           // stands for the bridge's record
  // What the logon handed over.
  std::string sMechName8, sLogonData, sHost, sUser, sPassword;
  uint32_t uCharSet = 0, uNegoLevel = 99;
  int nOutstanding = 0;  // buffers handed out and not released
  int nCalls = 0;        // every logon or close call

  std::list<Bytes> held;

  ~ScriptBridge() override {
    for (Bytes& ab : held) plat::secureZero(ab);
    plat::secureZero(sPassword);
  }

  security_struct* record() { return reinterpret_cast<security_struct*>(&nRecord); }
  void event(std::string s) {
    if (pEvents) pEvents->add(std::move(s));
  }
  std::optional<uint32_t> failing(const std::string& sCall) {
    ++nCalls;
    event(sCall);
    auto it = mapFail.find(sCall);
    if (it == mapFail.end()) return std::nullopt;
    return it->second;
  }
  void handOut(Bytes ab, corvantasql::qxgss_buffer_desc_struct* out) {
    held.push_back(std::move(ab));
    out->length = held.back().size();
    out->value = held.back().empty() ? nullptr : held.back().data();
    ++nOutstanding;
  }

  uint32_t gss_append_common_mechs_list(security_struct** pp, uint64_t, uint32_t* puMinor, ByteView) override {
    *puMinor = 0;
    if (bMakeContext && *pp == nullptr) *pp = record();
    return 0;
  }
  uint32_t kovasso_gss_wrap(security_struct** pp, uint32_t*, int nConf, uint32_t,
                            corvantasql::qxgss_buffer_desc_struct* in, int* pApplied,
                            corvantasql::qxgss_buffer_desc_struct* out) override {
    if (*pp == nullptr) return 1201;
    *pApplied = nConf;
    auto* p = static_cast<uint8_t*>(in->value);
    Bytes ab(p, p + in->length);
    xorBytes(ab.data(), ab.size());
    handOut(std::move(ab), out);
    return 0;
  }
  uint32_t kovasso_gss_unwrap(security_struct** pp, uint32_t*, corvantasql::qxgss_buffer_desc_struct* in,
                              corvantasql::qxgss_buffer_desc_struct* out, int* pConf, uint32_t* pQOP) override {
    if (*pp == nullptr) return 1201;
    auto* p = static_cast<uint8_t*>(in->value);
    Bytes ab(p, p + in->length);
    xorBytes(ab.data(), ab.size());
    *pConf = 1;
    *pQOP = 0;
    handOut(std::move(ab), out);
    return 0;
  }
  uint32_t do_gss_release_buffer(uint32_t* puMinor, corvantasql::qxgss_buffer_desc_struct* b) override {
    if (puMinor) *puMinor = 0;
    if (b->value == nullptr && b->length == 0) return 0;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->data() == b->value) {
        plat::secureZero(*it);
        held.erase(it);
        --nOutstanding;
        break;
      }
    }
    b->value = nullptr;
    b->length = 0;
    return 0;
  }
  uint32_t do_gss_inquire_version_v2(uint64_t, uint32_t* puMinor, corvantasql::qxgss_version* pVersion,
                                     corvantasql::qxgss_buffer_desc_struct* pMessage) override {
    *puMinor = 0;
    if (auto u = failing("do_gss_inquire_version_v2")) {
      // A failed configuration still hands back its load-status text.
      handOut(wire_bytes::text("Alt bin file failed to open.\nconfiguration image unreadable\n"), pMessage);
      return *u;
    }
    *pVersion = {17, 20, 0, 1};
    handOut(wire_bytes::text("configured"), pMessage);
    return 0;
  }
  uint32_t gss_get_available_mechs(security_struct**, uint64_t, uint32_t* puMinor,
                                   corvantasql::qxgss_buffer_desc_struct* pList, size_t uItemLength) override {
    *puMinor = 0;
    if (auto u = failing("gss_get_available_mechs")) return *u;
    Bytes ab = wire_bytes::padded("QX2", 8);
    ab.push_back('D');
    ab.push_back('N');
    ab.resize(uItemLength, 0);
    handOut(std::move(ab), pList);
    return 0;
  }
  uint32_t gss_set_user_mech_info(security_struct** pp, uint64_t, uint32_t* puMinor, const char* pMech,
                                  const char* pszData, size_t nData) override {
    *puMinor = 0;
    if (auto u = failing("gss_set_user_mech_info")) return *u;
    if (*pp == nullptr) return 1201;
    sMechName8.assign(pMech, 8);
    sLogonData.assign(pszData, nData);
    return 0;
  }
  uint32_t gss_set_mech_char_set(security_struct** pp, uint32_t* puMinor, uint32_t uCode) override {
    *puMinor = 0;
    if (auto u = failing("gss_set_mech_char_set")) return *u;
    uCharSet = uCode;
    return 0;
  }
  uint32_t gss_set_gtw_negomech_level(security_struct**, uint32_t uLevel) override {
    if (auto u = failing("gss_set_gtw_negomech_level")) return *u;
    uNegoLevel = uLevel;
    return 0;
  }
  uint32_t gss_init(security_struct** pp, uint64_t, uint32_t* puMinor, uint32_t* puMax, const void* pMechs,
                    const char* pszHost, size_t nUser, const char* pszUser, size_t nPassword, const char* pszPassword,
                    size_t nDomain, const char* pszDomain) override {
    *puMinor = 0;
    if (auto u = failing("gss_init")) return *u;
    EXPECT_EQ(pMechs, nullptr);
    EXPECT_EQ(nDomain, 0u);
    EXPECT_EQ(pszDomain, nullptr);
    EXPECT_EQ(std::strlen(pszUser), nUser);
    EXPECT_EQ(std::strlen(pszPassword), nPassword);
    sHost = pszHost;
    sUser.assign(pszUser, nUser);
    plat::secureZero(sPassword);
    sPassword.assign(pszPassword, nPassword);
    *puMax = 64000;
    return 0;
  }
  int gss_gen_cred_from_logon(security_struct**) override {
    event("gss_gen_cred_from_logon");
    return nGenCred;
  }
  uint32_t gss_call(security_struct**, uint64_t, uint32_t* puMinor, corvantasql::qxgss_buffer_desc_struct* pIn,
                    corvantasql::qxgss_buffer_desc_struct* pOut) override {
    *puMinor = 7;
    if (auto u = failing("gss_call")) return *u;
    if (pIn->length == 0) {
      aCallInputs.push_back(std::nullopt);
    } else {
      auto* p = static_cast<uint8_t*>(pIn->value);
      aCallInputs.push_back(Bytes(p, p + pIn->length));
    }
    if (iStep >= aSteps.size()) return 0x70000;
    const Step& s = aSteps[iStep++];
    handOut(s.abToken, pOut);
    return s.uStatus;
  }
  uint32_t gss_get_actual_mech_name(security_struct**, uint64_t, uint32_t* puMinor,
                                    corvantasql::qxgss_buffer_desc_struct* pName) override {
    *puMinor = 0;
    if (auto u = failing("gss_get_actual_mech_name")) return *u;
    handOut(wire_bytes::text("QX2"), pName);
    return 0;
  }
  uint32_t gss_term(security_struct** pp, uint64_t, uint32_t* puMinor) override {
    *puMinor = 3;
    if (auto u = failing("gss_term")) return *u;
    if (bTermThrows) throw std::bad_alloc();
    *pp = nullptr;
    return 0;
  }
};

// Installs a bridge for one test and puts the previous one back.
class BridgeGuard {
 public:
  explicit BridgeGuard(corvantasql::securityBridge* p) : m_pPrevious(corvantasql::setSecurityBridge(p)) {}
  ~BridgeGuard() { corvantasql::setSecurityBridge(m_pPrevious); }
  BridgeGuard(const BridgeGuard&) = delete;
  BridgeGuard& operator=(const BridgeGuard&) = delete;

 private:
  corvantasql::securityBridge* m_pPrevious;
};

// ---- hand-written replies

inline Bytes u16(size_t n) { return {uint8_t(n >> 8), uint8_t(n)}; }

// A Config Response: sessions from 5, no vprocs or AMPs, one extension
// area with the default transaction semantics (item 1), the feature
// levels of item 11 (client attributes at its 15th byte) and item 12
// (check-workload at its 3rd byte).
inline Bytes configRespParcel(uint8_t uClientAttributes, char cSemantics, uint8_t uCheckWorkload) {
  Bytes abItem11(32, 0);
  abItem11[14] = uClientAttributes;
  Bytes abBody = cat({
      {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x00,
       'N', 0x01},
      {0x00, 0x01, 0x00, 0x01, uint8_t(cSemantics)},
      {0x00, 0x0B, 0x00, 0x20},
      abItem11,
      {0x00, 0x0C, 0x00, 0x06, 0x00, 0x00, uCheckWorkload, 0x00, 0x00, 0x00},
  });
  return cat({{0x00, 0x2B}, u16(4 + abBody.size()), abBody});
}

// One logon mechanism of the gateway: OID 2B 06 01 04, marked default.
inline Bytes authMechParcel() {
  return {0x00, 0xA7, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x2B, 0x06,
          0x01, 0x04, 0x00, 0x10, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
}

inline Bytes configReply(uint8_t uClientAttributes = 0, char cSemantics = 'K', uint8_t uCheckWorkload = 0,
                         bool bAuthMech = true) {
  if (!bAuthMech) return replyMessage(10, {configRespParcel(uClientAttributes, cSemantics, uCheckWorkload)});
  return replyMessage(10, {configRespParcel(uClientAttributes, cSemantics, uCheckWorkload), authMechParcel()});
}

// PCLASSIGNRSP: 94 body bytes, host id at 92.
inline Bytes assignRespParcel(uint16_t uHostID) {
  Bytes ab = {0x00, 0x65, 0x00, 98};
  ab.resize(98, 0);
  ab[96] = uint8_t(uHostID >> 8);
  ab[97] = uint8_t(uHostID);
  return ab;
}

// PCLSSORESP: four unread bytes, the token length, the token.
inline Bytes ssoRespParcel(const Bytes& abToken) {
  return cat({{0x00, 0x86}, u16(10 + abToken.size()), {0xEE, 0xEE, 0xEE, 0xEE}, u16(abToken.size()), abToken});
}

// PCLSUCCESS of statement 1, activity type 29 (Null).
inline Bytes successParcel() {
  return {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x1D, 0, 0};
}

// PCLFAILURE (9) or PCLERROR (49) with a code and a text.
inline Bytes errorParcel(uint16_t uFlavor, uint16_t uCode, std::string_view sText) {
  return cat({u16(uFlavor), u16(12 + sText.size()), {0x00, 0x01, 0x00, 0x00}, u16(uCode), u16(sText.size()),
              wire_bytes::text(sText)});
}

constexpr uint32_t kSession = 0x0102ABCD;

inline Bytes assignReply(const Bytes& abToken, uint16_t uHostID = 0x0203) {
  return replyMessage(1, {assignRespParcel(uHostID), ssoRespParcel(abToken)}, kSession);
}
inline Bytes ssoReply(const Bytes& abToken) { return replyMessage(12, {ssoRespParcel(abToken)}, kSession); }
inline Bytes connectReply(std::initializer_list<Bytes> aMore = {}) {
  Bytes abBody = successParcel();
  for (const Bytes& p : aMore) abBody.insert(abBody.end(), p.begin(), p.end());
  return cat({wire_bytes::replyHeader(2, 3, uint32_t(abBody.size()), kSession), abBody});
}
inline Bytes logoffReply() { return replyMessage(8, {successParcel()}, kSession); }

// ---- the peer

// One step of the peer: read a message, then answer with the bytes (none:
// answer nothing), or hold the message unanswered until the client hangs
// up.
struct PeerStep {
  Bytes abReply;
  bool bStall = false;
};

struct PeerMessage {
  Bytes abClear;     // unwrapped, the protection bit cleared
  bool bWrapped = false;
  uint8_t kind() const { return abClear.size() > 2 ? abClear[2] : 0; }
  ByteView body() const { return ByteView(abClear).subspan(std::min<size_t>(52, abClear.size())); }
};

class ScriptedPeer {
 public:
  loopback::Listener listener;
  EventLog* pEvents = nullptr;

  ~ScriptedPeer() { join(); }

  void start(std::vector<PeerStep> aSteps) {
    m_thread = std::thread([this, aSteps = std::move(aSteps)] { run(aSteps); });
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<PeerMessage> received() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_aReceived;
  }
  bool sawEOF() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_bEOF;
  }
  uint32_t port() const { return listener.uPort; }

 private:
  // One message, or none at the end of the stream or after 20 s.
  std::optional<PeerMessage> readMessage(int fd) {
    Bytes abHeader = loopback::recvBytes(fd, 52, std::chrono::seconds(60));
    if (abHeader.size() < 52) return std::nullopt;
    size_t nBody = (size_t(abHeader[3]) << 24) | (size_t(abHeader[4]) << 16) | (size_t(abHeader[8]) << 8) |
                   size_t(abHeader[9]);
    Bytes abBody = loopback::recvBytes(fd, nBody, std::chrono::seconds(60));
    if (abBody.size() < nBody) return std::nullopt;
    PeerMessage m;
    m.abClear = cat({abHeader, abBody});
    if (m.abClear[1] & 0x80) {
      m.bWrapped = true;
      m.abClear[1] &= 0x7F;
      xorBytes(m.abClear.data() + 24, m.abClear.size() - 24);
    }
    return m;
  }

  void run(const std::vector<PeerStep>& aSteps) {
    pollfd p{listener.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    plat::UniqueFd fd(::accept(listener.fd.get(), nullptr, nullptr));
    for (const PeerStep& step : aSteps) {
      std::optional<PeerMessage> m = readMessage(fd.get());
      if (!m) break;
      if (pEvents) pEvents->add(plat::Sprintf("peer:%v", int(m->kind())));
      {
        std::lock_guard<std::mutex> lk(m_mu);
        m_aReceived.push_back(*m);
      }
      if (step.bStall) break;
      if (!step.abReply.empty()) loopback::sendBytes(fd.get(), step.abReply);
    }
    // Whatever else comes, until the client hangs up.
    while (std::optional<PeerMessage> m = readMessage(fd.get())) {
      if (pEvents) pEvents->add(plat::Sprintf("peer:%v", int(m->kind())));
      std::lock_guard<std::mutex> lk(m_mu);
      m_aReceived.push_back(*m);
    }
    uint8_t by = 0;
    pollfd pe{fd.get(), POLLIN, 0};
    bool bEOF = ::poll(&pe, 1, 20000) > 0 && ::recv(fd.get(), &by, 1, 0) == 0;
    std::lock_guard<std::mutex> lk(m_mu);
    m_bEOF = bEOF;
  }

  std::thread m_thread;
  std::mutex m_mu;
  std::vector<PeerMessage> m_aReceived;
  bool m_bEOF = false;
};

// The parameters of a session with the peer at 127.0.0.1:port, plain TCP.
inline corvantasql::ConParams peerParams(uint32_t uPort, const std::string& sExtraJSON = "") {
  std::string sJSON = plat::Sprintf(R"({"host":"127.0.0.1","dbs_port":"%v","sslmode":"DISABLE")", uPort);
  if (!sExtraJSON.empty()) sJSON += "," + sExtraJSON;
  sJSON += "}";
  auto [params, err] = corvantasql::ParseConParams(sJSON);
  EXPECT_FALSE(err) << err.text();
  return params;
}

// The parcels of a message body: (flavor, body) pairs, short headers only.
inline std::vector<std::pair<uint16_t, Bytes>> parcelsOf(ByteView abBody) {
  std::vector<std::pair<uint16_t, Bytes>> a;
  size_t i = 0;
  while (i + 4 <= abBody.size()) {
    uint16_t uFlavor = uint16_t((abBody[i] << 8) | abBody[i + 1]);
    size_t n = size_t((abBody[i + 2] << 8) | abBody[i + 3]);
    if (n < 4 || i + n > abBody.size()) break;
    a.emplace_back(uFlavor, Bytes(abBody.begin() + ptrdiff_t(i + 4), abBody.begin() + ptrdiff_t(i + n)));
    i += n;
  }
  return a;
}

}  // namespace logon_test
