// A missing real peer fails a test under CI, with the text that names the
// package, and ends it there.
#include "real_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

bool g_bAfter = false;

void missingKdc() {
  g_bAfter = false;
  CVT_REAL_PEER_MISSING("the MIT KDC is not installed (Debian package krb5-kdc)");
  g_bAfter = true;
}

TEST(RealPeer, MissingFailsUnderCI) {
  setenv("CVT_CI", "1", 1);
  EXPECT_FATAL_FAILURE(missingKdc(), "the MIT KDC is not installed (Debian package krb5-kdc)");
  EXPECT_FALSE(g_bAfter);
  unsetenv("CVT_CI");
}

// Only "1" means CI; outside it the macro is GTEST_SKIP.
class RealPeerOutsideCI : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CVT_CI"); }
};

TEST_F(RealPeerOutsideCI, OtherValuesAreNotCI) {
  setenv("CVT_CI", "0", 1);
  EXPECT_FALSE(real_peer::underCI());
  setenv("CVT_CI", "1", 1);
  EXPECT_TRUE(real_peer::underCI());
  unsetenv("CVT_CI");
}

}  // namespace
