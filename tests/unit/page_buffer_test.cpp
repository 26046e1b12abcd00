// Memory of its own for a large buffer written again and again: the room
// asked for (rounded up to whole pages), memory that reads as zeroes when
// new, 2 MB pages aligned on their own boundary for large buffers, and
// nothing given up while what is held suffices.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/page_buffer.h"

namespace plat {
namespace {

constexpr size_t kLarge = size_t(2) << 20;

TEST(PageBuffer, RoundsTheRoomUpToWholePagesOfTheRightSize) {
  struct roomCase {
    size_t nAsked;
    size_t nCapacity;
    bool bLargeAligned;
  };
  const roomCase aCases[] = {
      {1, 4096, false},
      {4096, 4096, false},
      {4097, 8192, false},
      {kLarge / 2 - 1, kLarge / 2, false},
      // From half a large page on, whole large pages on their boundary.
      {kLarge / 2, kLarge, true},
      {kLarge, kLarge, true},
      {kLarge + 1, 2 * kLarge, true},
      {5 * kLarge - 3, 5 * kLarge, true},
  };
  for (const roomCase& c : aCases) {
    PageBuffer b;
    b.reserveDiscarding(c.nAsked);
    EXPECT_EQ(b.capacity(), c.nCapacity) << c.nAsked;
    if (c.bLargeAligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kLarge, 0u) << c.nAsked;
    }
    // New memory reads as zeroes and takes writes to its last byte.
    EXPECT_EQ(b.data()[0], 0);
    EXPECT_EQ(b.data()[b.capacity() - 1], 0);
    std::memset(b.data(), 0x5A, b.capacity());
    EXPECT_EQ(b.data()[b.capacity() - 1], 0x5A);
  }
}

TEST(PageBuffer, KeepsItsMemoryWhileItSufficesAndGivesItUpWhenItGrows) {
  PageBuffer b;
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  b.reserveDiscarding(kLarge);
  uint8_t* const p = b.data();
  std::memset(p, 0xA5, b.capacity());
  b.reserveDiscarding(100);
  b.reserveDiscarding(kLarge);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.data()[kLarge - 1], 0xA5);  // kept, not cleared
  b.reserveDiscarding(kLarge + 1);
  EXPECT_EQ(b.capacity(), 2 * kLarge);
  EXPECT_EQ(b.data()[0], 0);  // new memory; the old bytes are not kept

  PageBuffer moved(std::move(b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(moved.capacity(), 2 * kLarge);
  PageBuffer other;
  other.reserveDiscarding(10);
  other = std::move(moved);
  EXPECT_EQ(other.capacity(), 2 * kLarge);
  other.data()[other.capacity() - 1] = 1;
}

}  // namespace
}  // namespace plat
