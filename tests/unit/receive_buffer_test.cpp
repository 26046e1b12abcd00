// The connection's spare receive buffer: a shared message gives its buffer
// back when its last holder lets go, and the next message of the same size
// is received into it without a new allocation.
#include "corvantasql/wire/receive_buffer.h"

#include <gtest/gtest.h>

#include <memory>

using corvantasql::receiveBufferPool;

TEST(ReceiveBuffer, AMessageLetGoIsTheNextOnesBuffer) {
  auto pool = std::make_shared<receiveBufferPool>();
  plat::Bytes ab = pool->take(1000);
  ASSERT_EQ(ab.size(), 1000u);
  const uint8_t* pFirst = ab.data();
  ab[999] = 7;
  std::shared_ptr<const plat::Bytes> pMessage = pool->share(std::move(ab));
  std::shared_ptr<const plat::Bytes> pSecondHolder = pMessage;
  pMessage.reset();
  // Still held: the next message gets a buffer of its own.
  plat::Bytes abOther = pool->take(1000);
  EXPECT_NE(abOther.data(), pFirst);
  pSecondHolder.reset();
  // Let go: the same memory, written over and not cleared.
  plat::Bytes abAgain = pool->take(800);
  EXPECT_EQ(abAgain.data(), pFirst);
  EXPECT_EQ(abAgain.size(), 800u);
  // A little larger than the first: the same memory still.
  pool->give(std::move(abAgain));
  plat::Bytes abLittleLarger = pool->take(1100);
  EXPECT_EQ(abLittleLarger.data(), pFirst);
  abAgain = std::move(abLittleLarger);
  // Much larger than the spare: a new buffer, zero-filled.
  pool->give(std::move(abAgain));
  plat::Bytes abLarger = pool->take(5000);
  EXPECT_EQ(abLarger.size(), 5000u);
  EXPECT_EQ(abLarger[4999], 0);
}

TEST(ReceiveBuffer, OnlyOneSpareOfBoundedSizeIsKept) {
  auto pool = std::make_shared<receiveBufferPool>();
  plat::Bytes abSmall(100), abLarge(200);
  const uint8_t* pLarge = abLarge.data();
  pool->give(std::move(abLarge));
  pool->give(std::move(abSmall));  // smaller than the spare: freed
  EXPECT_EQ(pool->take(150).data(), pLarge);
  pool->give(plat::Bytes(receiveBufferPool::kMaxSpareBytes + 1));  // too large to keep
  EXPECT_LT(pool->take(10).capacity(), 100u);
}

TEST(ReceiveBuffer, AMessageThatOutlivesItsPoolIsFreed) {
  auto pool = std::make_shared<receiveBufferPool>();
  std::shared_ptr<const plat::Bytes> pMessage = pool->share(pool->take(64));
  pool.reset();
  pMessage.reset();  // no pool to give it to: freed (ASan sees a leak otherwise)
  SUCCEED();
}
