/*
 * Errors are shared, immutable nodes, with a null pointer for no error. Copies share a node, and
 * withKind and withCode change a copy of it, so other holders see nothing. The questions follow
 * the cause links in a loop and recurse only into the two errors of a chain.
 */
#include "platform/error.h"

#include <string.h>

#include "platform/bytes.h"

namespace plat {

const std::string& Error::text() const {
  static const std::string s_sEmpty;
  return m_p ? m_p->text : s_sEmpty;
}

bool Error::is(const Error& target) const {
  // The loop never compares a null node, so no error matches only no error here.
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
  // The copy is a new node: `is` no longer matches the error it was made from, only that error's
  // causes.
  Rep rep = *m_p;
  rep.pKind = &kind;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::withCode(int64_t nCode) const {
  if (!m_p) return Error();
  Rep rep = *m_p;
  rep.nCode = nCode;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

int64_t Error::code() const {
  for (const Rep* p = m_p.get(); p; p = p->cause.m_p.get()) {
    if (p->nCode != 0) return p->nCode;
    if (p->first || p->second) {
      const int64_t nFirst = p->first.code();
      return nFirst != 0 ? nFirst : p->second.code();
    }
  }
  return 0;
}

bool Error::onlyOfKind(const ErrorKind& kind) const {
  for (const Rep* p = m_p.get(); p; p = p->cause.m_p.get()) {
    if (p->pKind) return p->pKind == &kind;
    // A failure of its own, told by its code.
    if (p->nCode != 0) return false;
    // A chain, or a wrapper around one: each of its errors decides.
    if (p->first || p->second) return p->first.onlyOfKind(kind) && p->second.onlyOfKind(kind);
  }
  return false;
}

bool Error::tellsOfKind(const ErrorKind& kind) const noexcept {
  for (const Rep* p = m_p.get(); p; p = p->cause.m_p.get()) {
    if (p->pKind == &kind) return true;
    if (p->first.tellsOfKind(kind) || p->second.tellsOfKind(kind)) return true;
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
  // Unlike memset, explicit_bzero is not optimised away before a free.
  if (p && n) explicit_bzero(p, n);
}

}  // namespace plat
