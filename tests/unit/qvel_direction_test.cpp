// Each direction of a session has its own keystream. Both sides key a QOP
// from the same slice of the shared secret and number their tokens from 1,
// so a client wrap and a gateway wrap at one sequence number differ only
// in the header's direction byte: a mode whose IV or nonce leaves that byte
// out encrypts both under one key and nonce. The test takes every level
// that the compiled-in configuration's lists hold and the cipher suites
// this side offers support (every mode a gateway can settle on), wraps 40
// bytes each way at the same sequence number, and counts the bytes where
// the XOR of the ciphertexts equals the XOR of the plaintexts: all 40 of
// them when the keystream is shared, a handful by chance otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

#include "qvel_fixture.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgssconstants.h"

using namespace qveltest;

namespace {

constexpr std::size_t kLength = 40;

class QvelDirection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
  }
  void TearDown() override { unsetenv("QXGSS_ALLOW_SHARED_NONCE_MODES"); }
};

using Level = std::tuple<ALG_uint32, ALG_uint32, ALG_uint32>;  // mode, key bits, digest

// Every level of every mechanism's lists that the offered suites support.
std::set<Level> settleableLevels() {
  OM_uint32 minor = 0;
  gssp_cipher_suites_desc offered{0, nullptr};
  EXPECT_EQ(gssp_get_offered_cipher_suites(&minor, &offered), GSS_S_COMPLETE);
  std::set<Level> out;
  for (int m = 0; m < MechCount; ++m) {
    const MechInfo_t& mi = pMechInfo[m];
    const std::pair<const AlgQOPEx*, unsigned> lists[] = {{mi.pDefaultQOPs, mi.DefaultQopCount},
                                                          {mi.pLowQOPs, mi.LowQopCount},
                                                          {mi.pMediumQOPs, mi.MediumQopCount},
                                                          {mi.pHighQOPs, mi.HighQopCount}};
    for (const auto& [p, n] : lists) {
      for (unsigned i = 0; p != nullptr && i < n; ++i) {
        std::uint32_t fSupported = 0;
        EXPECT_EQ(gssp_test_algqop_supported(&minor, &p[i], &offered, &fSupported), GSS_S_COMPLETE);
        if (fSupported) out.insert({p[i].legacyQOP.iMode, p[i].legacyQOP.iKeySize, p[i].legacyQOP.iDigest});
      }
    }
  }
  std::free(offered.ciphersuites);
  return out;
}

Bytes ciphertext(const State& s, const Bytes& plain, bool fServer) {
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 1, fServer);
  qxgss_buffer_desc in = view(plain);
  OutBuffer tag, mac, msg;
  OM_uint32 minor = 0;
  EXPECT_EQ(qvel_generic_new_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tag.b, &mac.b, &msg.b),
            GSS_S_COMPLETE)
      << std::hex << minor;
  return msg.bytes();
}

// Bytes where c1 ^ c2 == p1 ^ p2 over the first 40.
int sharedKeystreamBytes(const Level& level) {
  const auto [mode, bits, digest] = level;
  // Each side's state, keyed alike as both sides key a QOP.
  State client(qop(mode, digest, bits), 0x15), gateway(qop(mode, digest, bits), 0x15);
  Bytes p1(kLength), p2(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    p1[i] = static_cast<unsigned char>('a' + i % 26);
    p2[i] = static_cast<unsigned char>(0x30 + (i * 7) % 64);
  }
  const Bytes c1 = ciphertext(client, p1, false), c2 = ciphertext(gateway, p2, true);
  EXPECT_GE(c1.size(), kLength);
  EXPECT_GE(c2.size(), kLength);
  int n = 0;
  for (std::size_t i = 0; i < kLength && i < c1.size() && i < c2.size(); ++i) {
    n += (c1[i] ^ c2[i]) == (p1[i] ^ p2[i]);
  }
  return n;
}

}  // namespace

TEST_F(QvelDirection, NoModeAGatewayCanSettleOnSharesKeystreamBetweenDirections) {
  const std::set<Level> levels = settleableLevels();
  ASSERT_FALSE(levels.empty());
  for (const Level& level : levels) {
    const auto [mode, bits, digest] = level;
    EXPECT_LT(sharedKeystreamBytes(level), 10) << "mode " << mode << ", " << bits << " bits, digest " << digest;
  }
}

// The measure itself: the modes left out by default are offered under the
// setting, and there each direction's wrap shares the other's keystream.
TEST_F(QvelDirection, SharedNonceModesAreOfferedOnlyUnderTheirSetting) {
  std::set<ALG_uint32> modes;
  for (const Level& level : settleableLevels()) modes.insert(std::get<0>(level));
  EXPECT_EQ(modes.count(ALG_MODE_GCM96), 0u);
  EXPECT_EQ(modes.count(ALG_MODE_CCM), 0u);

  setenv("QXGSS_ALLOW_SHARED_NONCE_MODES", "1", 1);
  const std::set<Level> levels = settleableLevels();
  bool fGcm96 = false;
  for (const Level& level : levels) {
    if (std::get<0>(level) != ALG_MODE_GCM96 && std::get<0>(level) != ALG_MODE_CCM) continue;
    fGcm96 |= std::get<0>(level) == ALG_MODE_GCM96;
    EXPECT_EQ(sharedKeystreamBytes(level), static_cast<int>(kLength)) << "mode " << std::get<0>(level);
  }
  EXPECT_TRUE(fGcm96);
  EXPECT_EQ(sharedKeystreamBytes({ALG_MODE_CCM, 128, ALG_DIGEST_SHA256}), static_cast<int>(kLength));
}
