// A protection state over a keyed algorithm context, for the qvel tests:
// the key material is 40 41 ... 5f (32 bytes), of which AES-128 and its
// HMAC use the first 16 bytes; the state's secret key buffer is all 32.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "algapi/algapi.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"

namespace qveltest {

using Bytes = std::vector<unsigned char>;

// Spaces may separate byte pairs, so "4a 4B" gives 4a 4b. The loop needs two characters per byte,
// and an empty string gives an empty vector.
inline Bytes hex(std::string_view s) {
  Bytes out;
  // Or-ing in 0x20 folds upper case to lower: 'B' is 0x42, becomes 0x62, and 0x62 - 0x61 + 10 is
  // 11.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    i += 2;
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes keyMaterial() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(0x40 + i);
  return k;
}

// The digest comes before the key bits here, so a caller that wants another key size must name the
// digest too.
inline AlgQOP qop(ALG_uint32 mode, ALG_uint32 digest = ALG_DIGEST_SHA256, ALG_uint32 keyBits = 128,
                  ALG_uint32 padding = ALG_PADDING_PKCS5) {
  return AlgQOP{1, ALG_CIPHER_AES, digest, keyBits, mode, padding, 0, 0};
}

// A null value gives an empty vector whatever the length says.
inline Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p ? Bytes(p, p + b.length) : Bytes();
}

// The descriptor borrows the vector's storage, so the vector must outlive it and must not be
// resized meanwhile. Empty input becomes a null pointer with length 0.
inline qxgss_buffer_desc view(const Bytes& b) {
  return {b.size(), b.empty() ? nullptr : const_cast<unsigned char*>(b.data())};
}

// The header is read from the token's last 16 bytes. A shorter token fails the expectation and
// yields a zeroed header, as the subtraction would otherwise point before the data.
inline Qx2TokenHdr trailerOf(const Bytes& token) {
  Qx2TokenHdr h{};
  EXPECT_GE(token.size(), 16u);
  if (token.size() >= 16) {
    EXPECT_EQ(QX2_INT_ExtractHeader_f(token.data() + token.size() - 16, &h), QVEL_SUCCESS);
  }
  return h;
}

// Owns a released-on-scope-exit buffer that the library handed out.
struct OutBuffer {
  qxgss_buffer_desc b{0, nullptr};
  ~OutBuffer() {
    OM_uint32 m = 0;
    gssp_release_buffer(&m, &b);
  }
  Bytes bytes() const { return bytesOf(b); }
};

// The mapper of the tests: the layer's status as it is.
inline OM_uint32 identityMapper(std::int32_t status) { return static_cast<OM_uint32>(status); }

class State {
 public:
  // The steps build on each other: library, context, cipher key, digest key, then the protection
  // state over the keyed context. The checks are EXPECT because gtest's ASSERT macros return from
  // the function, which a constructor does not allow.
  State(const AlgQOP& q, std::uint32_t caps) : m_qop(q) {
    ALG_uint32 st = 0;
    EXPECT_EQ(AlgINIT_InitializeLibrary(&st), 1);
    m_ctx = AlgINIT_AllocateContext(&m_qop, &st);
    EXPECT_NE(m_ctx, nullptr);
    Bytes key = keyMaterial();
    EXPECT_EQ(AlgCIPHER_InitializeContext(m_ctx, &m_qop, key.data(), static_cast<ALG_int32>(key.size()), &st), 1);
    EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(m_ctx, &m_qop, key.data(), static_cast<ALG_uint32>(key.size()), &st), 1);
    qxgss_buffer_desc secret = view(key);
    OM_uint32 minor = 0;
    EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, m_ctx, &m_qop, &secret, caps, &m_sec), GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);
  }
  // The protection state goes first, since it was built over the algorithm context freed after it.
  ~State() {
    OM_uint32 minor = 0;
    QvelSecCtx_delete_f(identityMapper, &minor, &m_sec);
    if (m_ctx) AlgINIT_FreeContext(m_ctx, nullptr);
  }
  // A copy would hold the same two handles, and both destructors would release them.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  QvelSecCtx_t get() const { return m_sec; }
  AlgCtx alg() const { return m_ctx; }

 private:
  AlgQOP m_qop;
  AlgCtx m_ctx = nullptr;
  QvelSecCtx_t m_sec = nullptr;
};

// Headers as the mechanisms build them for wrap and MIC tokens.
inline Qx2TokenHdr v3Header(std::uint32_t type, bool fConf, std::uint64_t seq, bool fServer = false,
                            std::uint32_t qopNumber = 0) {
  Qx2TokenHdr h{};
  QX2_INT_BuildTokenHdr(3, type, 2, fServer ? 1 : 0, 1, fConf ? 4 : 0, qopNumber, 0, seq, &h);
  return h;
}
inline Qx2TokenHdr v1Header(std::uint32_t type, bool fConf) {
  Qx2TokenHdr h{};
  // This form has no sequence parameter; the number is fixed at 0.
  QX2_INT_BuildTokenHdr(1, type, 2, 0, 0xFF, fConf ? 4 : 0, 0, 0, 0, &h);
  return h;
}

}  // namespace qveltest
