#include "platform/error.h"

#include <string.h>

#include "platform/bytes.h"

namespace plat {

const std::string& Error::text() const {
  static const std::string s_sEmpty;
  return m_p ? m_p->text : s_sEmpty;
}

bool Error::is(const Error& target) const {
  if (!target) return !m_p;
  for (const Rep* p = m_p.get(); p; p = p->cause.m_p.get()) {
    if (p == target.m_p.get()) return true;
  }
  return false;
}

void secureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace plat
