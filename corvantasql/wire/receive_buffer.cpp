#include "corvantasql/wire/receive_buffer.h"

#include <cstdint>
#include <utility>

namespace corvantasql {

plat::Bytes receiveBufferPool::take(size_t n) {
  plat::Bytes ab;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_abSpare.capacity() >= n) ab.swap(m_abSpare);
  }
  if (ab.capacity() < n) {
    // Room for a little more than this message: the messages of one
    // response differ a little in size (each is cut at a parcel's end), and
    // a buffer with no room to spare would fit only the smaller ones.
    ab.reserve(n > SIZE_MAX - n / 8 ? n : n + n / 8);
  }
  ab.resize(n);
  return ab;
}

void receiveBufferPool::give(plat::Bytes&& ab) {
  if (ab.capacity() > kMaxSpareBytes) return;
  plat::Bytes abOld;  // freed outside the lock
  std::lock_guard<std::mutex> lk(m_mu);
  if (ab.capacity() <= m_abSpare.capacity()) return;
  abOld.swap(m_abSpare);
  m_abSpare.swap(ab);
}

std::shared_ptr<const plat::Bytes> receiveBufferPool::share(plat::Bytes&& ab) {
  auto pOwned = std::make_unique<plat::Bytes>(std::move(ab));
  std::weak_ptr<receiveBufferPool> wPool = weak_from_this();
  // The deleter owns the message: it hands the buffer back, then frees the
  // holder.
  return std::shared_ptr<const plat::Bytes>(pOwned.release(), [wPool](const plat::Bytes* p) {
    std::unique_ptr<plat::Bytes> pMessage(const_cast<plat::Bytes*>(p));
    if (std::shared_ptr<receiveBufferPool> pool = wPool.lock()) pool->give(std::move(*pMessage));
  });
}

}  // namespace corvantasql
