// What a QXNEGO context reads from its peer: a NegTokenInit (acceptor) or
// a NegTokenResp (initiator), each NegMech applied to the candidate list,
// then the reply built from what was applied and the negotiation log
// rendered as text, peer texts included. The first input byte picks the
// reader and whether the rest is a whole token or bytes laid over a
// genuine one, or has one log record made of the input and rendered
// (texts and OIDs of any length and content, any state and reason).
// Nothing may read outside a token or a record, crash, or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gssp2qxnego/qxnego_log.h"
#include "gssp2qxnego/qxnego_tokens.h"

#include "mech_token_support.h"

namespace {

using namespace mech_fuzz;

unsigned char g_oidA[] = {0x2a, 0x03};
unsigned char g_oidB[] = {0x2a, 0x04};
qxgss_OID_desc g_mechA{2, g_oidA};
qxgss_OID_desc g_mechB{2, g_oidB};

// A client's first token and an acceptor's Completed reply.
const Bytes kInit = {0xE0, 0x37, 0xE0, 0x2B, 0xE0, 0x0F, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01,
                     0x01, 0xC6, 0x03, 0x01, 0x02, 0x03, 0xE0, 0x18, 0xC0, 0x02, 0x2A, 0x04, 0xC1, 0x01, 0x03,
                     0xC2, 0x01, 0x02, 0xC3, 0x03, 0x0D, 0x00, 0x00, 0xC4, 0x04, 0xE3, 0x00, 0x04, 0x06, 0xC5,
                     0x01, 0x78, 0xC1, 0x01, 0x02, 0xC2, 0x02, 0x61, 0x6C, 0xC4, 0x01, 0x75};
const Bytes kResp = {0xE1, 0x18, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x02,
                     0xC2, 0x01, 0x06, 0xC1, 0x01, 0x01, 0xC2, 0x02, 0x2A, 0x03, 0xC3, 0x01, 0x01};

NegMechEntry_desc local(qxgss_OID pOid, std::int32_t index) {
  NegMechEntry_desc e{};
  e.IsMechStateChanged = 1;
  e.pMechOid = pOid;
  e.MechState = NEG_MECH_STATE_AVAILABLE;
  e.MechReason = NEG_MECH_REASON_AVAILABLE;
  e.IsMechLocal = 1;
  e.MechIndex = index;
  return e;
}

void release(NegContext_desc& c) {
  for (std::uint32_t i = 0; i < c.NegMechList.Count; ++i) {
    NegMechEntry_desc& e = c.NegMechList.pNegMech[i];
    gssp_release_buffer(nullptr, &e.GssMinorStatusText);
    gssp_release_buffer(nullptr, &e.InputToken);
    gssp_release_buffer(nullptr, &e.OutputToken);
    gssp_release_buffer(nullptr, &e.SsoAuthenticationIdBuf);
    std::free(e.MechOidFromPeer.elements);
  }
  std::free(c.NegMechList.pNegMech);
  gssp_release_buffer(nullptr, &c.AuthenticationIdBuf);
  gssp_release_buffer(nullptr, &c.UserNameBuf);
  gssp_release_buffer(nullptr, &c.ProfileNameBuf);
  QXNEGO_INT_ReleaseNegLog(&c.NegLog);
}

void readToken(NegMechTokenType_et type, const Bytes& token) {
  NegContext_desc c{};
  c.IsInitiator = type == NEG_MECH_TOKENTYPE_RESP ? 1 : 0;
  c.TokenNum = c.IsInitiator;
  c.NegState = NEG_STATE_INCOMPLETE;
  c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
  c.SelectedMechInfoIndex = -1;
  c.SelectedMechListIndex = -1;
  c.NegMechList.Count = 2;
  c.NegMechList.pNegMech = static_cast<NegMechEntry_desc*>(std::calloc(2, sizeof(NegMechEntry_desc)));
  check(c.NegMechList.pNegMech != nullptr);
  c.NegMechList.pNegMech[0] = local(&g_mechA, 4);
  c.NegMechList.pNegMech[1] = local(&g_mechB, 5);
  check(QXNEGO_INT_InitNegLog(nullptr, &c.NegLog) == GSS_S_COMPLETE);

  qxgss_buffer_desc in{token.size(), token.empty() ? nullptr : const_cast<unsigned char*>(token.data())};
  OM_uint32 minor = 0;
  OM_uint32 major = QXNEGO_INT_ProcessInputToken(&minor, type, &in, &c);
  check(major == GSS_S_COMPLETE || minor != QXNEGO_S_SUCCESS);
  // Every entry designates an OID, and a peer-only one its own copy.
  for (std::uint32_t i = 0; i < c.NegMechList.Count; ++i) {
    const NegMechEntry_desc& e = c.NegMechList.pNegMech[i];
    check(e.pMechOid != nullptr);
    check(e.IsMechLocal || e.pMechOid == &e.MechOidFromPeer);
  }
  if (c.SelectedMechListIndex >= 0) check(static_cast<std::uint32_t>(c.SelectedMechListIndex) < c.NegMechList.Count);

  // Reply with whatever was applied, as far as the context allows.
  c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
  qxgss_buffer_desc out{0, nullptr};
  QXNEGO_INT_ConstructOutputToken(&minor, NEG_MECH_TOKENTYPE_RESP, &c, &out);
  gssp_release_buffer(nullptr, &out);

  qxgss_buffer_desc text{0, nullptr};
  check(QXNEGO_INT_GetNegLog(&minor, &c, 0, &text) == GSS_S_COMPLETE);
  check(text.length <= (std::size_t{c.NegLog.Count} + 1) * QXNEGO_LOG_BLOCK_SIZE);
  gssp_release_buffer(nullptr, &text);
  release(c);
}

std::uint32_t take32(const std::uint8_t*& p, std::size_t& n) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && n > 0; ++i, ++p, --n) v = v << 8 | *p;
  return v;
}

// A record of the input: its fixed fields, then an OID and a status text
// whose lengths the input names, then the log text up to the end.
void formatRecord(const std::uint8_t* p, std::size_t n) {
  NegLogRecord_t r{};
  r.MechState = static_cast<std::int32_t>(take32(p, n));
  r.MechReason = static_cast<std::int32_t>(take32(p, n) % 4 == 0 ? 2 : take32(p, n));
  r.GssMajorStatus = take32(p, n);
  r.GssMinorStatus = take32(p, n);
  r.IsInitiator = take32(p, n) & 1;
  r.TokenNum = take32(p, n);
  r.NegState = static_cast<std::int32_t>(take32(p, n));
  r.NegStateFromPeer = static_cast<std::int32_t>(take32(p, n));
  r.ElapsedTime = take32(p, n);
  std::size_t nOid = n ? *p % 64 : 0;
  if (n) ++p, --n;
  nOid = nOid < n ? nOid : n;
  Bytes oid(p, p + nOid);
  p += nOid;
  n -= nOid;
  r.MechOid = {oid.size(), oid.empty() ? nullptr : oid.data()};
  std::size_t nText = n >= 2 ? (std::size_t{p[0]} << 8 | p[1]) : 0;
  if (n >= 2) p += 2, n -= 2;
  nText = nText < n ? nText : n;
  Bytes text(p, p + nText);
  p += nText;
  n -= nText;
  r.GssMinorStatusText = {text.size(), text.empty() ? nullptr : text.data()};
  std::string log(reinterpret_cast<const char*>(p), n);
  r.pszLogString = n ? log.data() : nullptr;

  char* pBlock = nullptr;
  std::size_t cb = 0;
  OM_uint32 minor = 0;
  check(QXNEGO_INT_FormatOneNegLogRecord(&minor, &r, static_cast<std::int32_t>(r.TokenNum), 0, &pBlock, &cb) ==
        GSS_S_COMPLETE);
  check(pBlock != nullptr && cb < QXNEGO_LOG_BLOCK_SIZE);
  std::free(pBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  switch (mode) {
    case 0: readToken(NEG_MECH_TOKENTYPE_INIT, Bytes(data, data + size)); break;
    case 1: readToken(NEG_MECH_TOKENTYPE_RESP, Bytes(data, data + size)); break;
    case 2: readToken(NEG_MECH_TOKENTYPE_INIT, overlay(kInit, data, size)); break;
    case 3: readToken(NEG_MECH_TOKENTYPE_RESP, overlay(kResp, data, size)); break;
    default: formatRecord(data, size); break;
  }
  return 0;
}
