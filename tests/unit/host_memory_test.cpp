// Memory handed to the host: the growing block a batch of rows is written
// into, and what it hands over.
#include "marvek/host_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvantasql {
namespace {

plat::Bytes bytesAt(const void* p, size_t n) {
  const auto* pb = static_cast<const uint8_t*>(p);
  return plat::Bytes(pb, pb + n);
}

TEST(HostBlock, AppendsAcrossManyGrowthsAndHandsOverExactlyTheBytes) {
  HostBlock block;
  plat::Bytes abWant;
  // Pieces of every size from 0 to 999 bytes: the block grows from nothing
  // many times over, and each piece lands right after the one before.
  for (size_t n = 0; n < 1000; ++n) {
    plat::Bytes ab(n, uint8_t(n * 7));
    ASSERT_TRUE(block.append(ab));
    abWant.insert(abWant.end(), ab.begin(), ab.end());
    ASSERT_EQ(block.size(), abWant.size());
  }
  EXPECT_TRUE(block.view().size() == abWant.size() &&
              std::memcmp(block.view().data(), abWant.data(), abWant.size()) == 0);
  void* p = block.release();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, abWant.size()), abWant);
  std::free(p);
  // Released, the block is empty again and can be filled anew.
  EXPECT_EQ(block.size(), 0u);
  ASSERT_TRUE(block.append(plat::asBytes("again")));
  p = block.release();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, 5), plat::toBytes("again"));
  std::free(p);
}

TEST(HostBlock, RoomTakenAheadIsFilledOrGivenBack) {
  // Far more room than the bytes need: what is handed over holds the
  // bytes, and the host frees it like any other buffer.
  HostBlock block;
  ASSERT_TRUE(block.reserve(1 << 20));
  ASSERT_TRUE(block.append(plat::asBytes("abc")));
  EXPECT_EQ(block.size(), 3u);
  void* p = block.release();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, 3), plat::toBytes("abc"));
  std::free(p);

  // Room for exactly the bytes: no growth, the same bytes.
  ASSERT_TRUE(block.reserve(4));
  ASSERT_TRUE(block.append(plat::asBytes("wxyz")));
  p = block.release();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, 4), plat::toBytes("wxyz"));
  std::free(p);
}

TEST(HostBlock, AnEmptyBlockIsStillAnAddressAndAnUnreleasedOneIsFreed) {
  HostBlock empty;
  void* p = empty.release();
  EXPECT_NE(p, nullptr);
  std::free(p);
  // Dropped without a release: the sanitizer's leak check sees it freed.
  HostBlock dropped;
  ASSERT_TRUE(dropped.append(plat::Bytes(100000, 1)));
}

}  // namespace
}  // namespace corvantasql
