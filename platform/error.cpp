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

Error Error::Chain(ErrorText text, Error first, Error second) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text).take(), Error(), nullptr, std::move(first), std::move(second)}));
}

Error Error::withKind(const ErrorKind& kind) const {
  if (!m_p) return Error();
  return Error(std::make_shared<const Rep>(Rep{m_p->text, m_p->cause, &kind, m_p->first, m_p->second}));
}

bool Error::onlyOfKind(const ErrorKind& kind) const {
  for (const Rep* p = m_p.get(); p; p = p->cause.m_p.get()) {
    if (p->pKind == &kind) return true;
    // A chain, or a wrapper around one: each of its errors decides.
    if (p->first || p->second) return p->first.onlyOfKind(kind) && p->second.onlyOfKind(kind);
  }
  return false;
}

void ErrorText::wipe() {
  if (m_sOwn) {
    secureZero(m_sOwn->data(), m_sOwn->capacity());
    m_sOwn->clear();
  }
  m_sLiteral = {};
}

void secureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace plat
