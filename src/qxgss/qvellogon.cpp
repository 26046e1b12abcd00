// Logon strings. Both parsers share one grammar over their own unit type:
// the text is copied, split at unescaped slashes (overwritten with zero),
// and each component walked in three states (user, realm, password) with
// "@" and the component's terminating zero as separators. A violation
// anywhere discards the whole record; there is no partial result.
#include "qxgss/qvellogon.h"
#include "qxgss/gssp_helpers.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// Turns a logon text into a record of user, realm and password fields that point into one private
// copy of the text. The parse functions make the copy, splitComponents finds each component,
// parseComponent cuts it into fields, and addComponent unescapes the fields the flags select and
// counts the slot. Record and slots share one block that may move as it grows; the copy is a
// separate block, so field pointers survive the move. Getters return pointers into the record,
// which end with qvel_free.
constexpr std::uint32_t kSlotStep = 10;
// The slot array starts right behind the header, so the header size is rounded up to the slots'
// alignment: 44 bytes with alignment 8 would become 48.
constexpr std::size_t kHeaderSize =
    (sizeof(qvel_logon_s) + alignof(kb_info_t) - 1) / alignof(kb_info_t) * alignof(kb_info_t);

using gssp_help::isSurrogate;
constexpr bool isHigh(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLow(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

qvel_logon_t newRecord(std::uint32_t utf) {
  auto* l = static_cast<qvel_logon_t>(std::malloc(kHeaderSize + kSlotStep * sizeof(kb_info_t)));
  if (l == nullptr) return nullptr;
  l->kl_max = kSlotStep;
  l->kl_cur = 0;
  l->kl_utf = utf;
  l->kl_buflen = 0;
  l->kl_buf = nullptr;
  l->kl_component = reinterpret_cast<kb_info_t*>(reinterpret_cast<char*>(l) + kHeaderSize);
  return l;
}

// The next free slot, growing the block by ten slots when all are taken.
// The record may move; the caller's pointer is updated.
kb_info_t* nextSlot(qvel_logon_t* pl) {
  qvel_logon_t l = *pl;
  if (l->kl_cur == l->kl_max) {
    std::uint32_t max = l->kl_max + kSlotStep;
    if (max < l->kl_max) return nullptr;
    auto* grown = static_cast<qvel_logon_t>(std::realloc(l, kHeaderSize + std::size_t{max} * sizeof(kb_info_t)));
    if (grown == nullptr) return nullptr;  // the old block, and its kl_max, stay as they were
    grown->kl_max = max;
    // The array pointer points into the block itself, so after realloc it must be derived again
    // from the new address.
    grown->kl_component = reinterpret_cast<kb_info_t*>(reinterpret_cast<char*>(grown) + kHeaderSize);
    *pl = l = grown;
  }
  kb_info_t* slot = &l->kl_component[l->kl_cur];
  // Zeroing leaves a null value in each field the component lacks, which the unescape functions
  // and getters rely on. The slot is not counted here; addComponent does that once parsing has
  // succeeded.
  std::memset(slot, 0, sizeof *slot);
  return slot;
}

// kl_buflen includes the terminator for UTF-16 but not for bytes. "ab" is stored as 6 in UTF-16
// and as 2 in bytes, where the allocation is 3.
std::size_t workingCopySize(const qvel_logon_s* l) { return l->kl_utf ? l->kl_buflen : l->kl_buflen + 1; }

void discard(qvel_logon_t l) {
  if (l == nullptr) return;
  if (l->kl_buf != nullptr) {
    // The copy may hold passwords in the clear, so it is wiped over its full size before being
    // freed. OPENSSL_cleanse is used because a plain memset just before free could be optimised
    // away.
    OPENSSL_cleanse(l->kl_buf, workingCopySize(l));
    std::free(l->kl_buf);
  }
  std::free(l);
}

// Characters of a run of UTF-16 units: a surrogate pair counts once.
std::size_t countUtf16(const char16_t* u, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < n; ++i, ++chars) {
    if (isHigh(u[i]) && i + 1 < n && isLow(u[i + 1])) ++i;
  }
  return chars;
}

template <class U>
qvel_buffer_t field(U* buf, std::size_t from, std::size_t to) {
  qvel_buffer_t b{reinterpret_cast<char*>(buf + from), (to - from) * sizeof(U), 0};
  if constexpr (sizeof(U) == 2) b.kb_characters = countUtf16(buf + from, to - from);
  return b;
}

// One component, buf[start..end) followed by the zero at buf[end].
template <class U>
bool parseComponent(qvel_logon_t* pl, U* buf, std::size_t start, std::size_t end) {
  constexpr bool kUtf16 = sizeof(U) == 2;
  kb_info_t* slot = nextSlot(pl);
  if (slot == nullptr) return false;
  enum { kUser, kRealm, kPassword } state = kUser;
  std::size_t fieldStart = start;
  // The loop includes end, so the terminating zero closes the last field just as "@" closes
  // earlier ones. "alice@REALM@@pw" gives user, realm and password, "alice@@pw" skips the realm,
  // and "alice@" fails on its empty realm.
  for (std::size_t p = start; p <= end; ++p) {
    // Going through the unsigned type keeps a byte such as 0xC3 from being sign-extended to
    // 0xFFFFFFC3 where char is signed.
    std::uint32_t c = static_cast<std::make_unsigned_t<U>>(buf[p]);
    if (kUtf16 && isSurrogate(c)) {
      if (isHigh(c) && p + 1 < end && isLow(static_cast<std::uint32_t>(buf[p + 1]))) {
        ++p;
        continue;
      }
      return false;  // a lone surrogate
    }
    if (c == '\\') {
      if (p + 1 >= end) return false;  // nothing left to escape
      std::uint32_t n = static_cast<std::make_unsigned_t<U>>(buf[p + 1]);
      if (kUtf16 && (n == 0 || isSurrogate(n))) return false;
      if (state == kRealm && (n == '/' || n == ':' || (!kUtf16 && n == '0'))) return false;
      ++p;
      continue;
    }
    bool atEnd = p == end;
    if (c == 0 && !atEnd) return false;  // a zero unit inside a UTF-16 component
    if (c != '@' && !atEnd) continue;
    qvel_buffer_t b = field(buf, fieldStart, p);
    buf[p] = 0;
    // Reading one unit ahead stays in bounds: p is below end here, and buf[end] holds the zero.
    bool doubled = !atEnd && buf[p + 1] == '@';
    switch (state) {
      case kUser:
        slot->ki_user = b;
        if (atEnd) return true;
        if (doubled) {
          buf[++p] = 0;
          state = kPassword;
        } else {
          state = kRealm;
        }
        fieldStart = p + 1;
        break;
      case kRealm:
        if (b.kb_length == 0) return false;
        slot->ki_realm = b;
        if (atEnd) return true;
        if (!doubled) return false;  // a third section
        buf[++p] = 0;
        state = kPassword;
        fieldStart = p + 1;
        break;
      case kPassword:
        if (!atEnd) return false;  // an unescaped "@" inside the password
        if (b.kb_length == 0) return false;
        slot->ki_password = b;
        return true;
    }
  }
  return false;
}

template <class U>
void unescapeField(qvel_buffer_t* b) {
  if constexpr (sizeof(U) == 2) {
    qvel_utf16_unescape(b);
  } else {
    qvel_unescape(b);
  }
}

template <class U>
bool addComponent(qvel_logon_t* pl, U* buf, std::size_t start, std::size_t end, std::uint32_t f) {
  if (!parseComponent(pl, buf, start, end)) return false;
  // The slot is looked up again through *pl because parsing may have moved the record. Unescaping
  // has to wait until now, since an unescaped "@" could no longer be told from a separator.
  kb_info_t& k = (*pl)->kl_component[(*pl)->kl_cur];
  if (f & QVEL_FLAG_UNESCAPE_USER) unescapeField<U>(&k.ki_user);
  if (f & QVEL_FLAG_UNESCAPE_PASSWORD) unescapeField<U>(&k.ki_password);
  if (f & QVEL_FLAG_UNESCAPE_REALM) unescapeField<U>(&k.ki_realm);
  ++(*pl)->kl_cur;
  return true;
}

// Splits buf[0..n) (buf[n] is zero) at unescaped slashes.
template <class U>
qvel_logon_t splitComponents(qvel_logon_t l, U* buf, std::size_t n, std::uint32_t f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n;) {
    if (buf[i] == '\\') {
      // An escape hides the next unit, so "\/" does not split. With a trailing backslash i passes
      // n and the loop ends; parseComponent then rejects that component.
      i += 2;
      continue;
    }
    if (buf[i] == '/') {
      buf[i] = 0;
      if (!addComponent(&l, buf, start, i, f)) {
        discard(l);
        return nullptr;
      }
      start = i + 1;
    }
    ++i;
  }
  // A trailing slash adds nothing, so "a/" has one component and an empty text gives a record with
  // none. An empty component before a slash does count: "a//b" has three, the middle one without
  // fields.
  if (start < n && !addComponent(&l, buf, start, n, f)) {
    discard(l);
    return nullptr;
  }
  return l;
}

const qvel_buffer_t* present(const qvel_logon_s* l, std::uint32_t which, qvel_buffer_t kb_info_t::*member) {
  if (l == nullptr || which >= l->kl_cur) return nullptr;
  const qvel_buffer_t* b = &(l->kl_component[which].*member);
  // An empty field still points into the copy, so the length is tested as well; callers see absent
  // and empty fields alike as null.
  return b->kb_value == nullptr || b->kb_length == 0 ? nullptr : b;
}

}  // namespace

qvel_logon_t qvel_parse(const char* s, std::uint32_t f) {
  if (s == nullptr) return nullptr;
  qvel_logon_t l = newRecord(0);
  if (l == nullptr) return nullptr;
  std::size_t n = std::strlen(s);
  l->kl_buf = static_cast<char*>(std::malloc(n + 1));
  if (l->kl_buf == nullptr) {
    std::free(l);
    return nullptr;
  }
  std::memcpy(l->kl_buf, s, n + 1);
  l->kl_buflen = n;
  return splitComponents(l, l->kl_buf, n, f);
}

qvel_logon_t qvel_parse_utf16(const void* s, std::size_t iLen, std::uint32_t f) {
  // iLen counts bytes and must leave out any terminator: a zero unit inside the given length makes
  // the parse fail. Null with length 0 is accepted and yields no components. The upper bound keeps
  // iLen + 2 from wrapping.
  if ((s == nullptr && iLen != 0) || iLen % 2 != 0 || iLen > SIZE_MAX - 2) return nullptr;
  qvel_logon_t l = newRecord(1);
  if (l == nullptr) return nullptr;
  l->kl_buf = static_cast<char*>(std::malloc(iLen + 2));
  if (l->kl_buf == nullptr) {
    std::free(l);
    return nullptr;
  }
  if (iLen != 0) std::memcpy(l->kl_buf, s, iLen);
  l->kl_buf[iLen] = 0;
  l->kl_buf[iLen + 1] = 0;
  l->kl_buflen = iLen + 2;
  return splitComponents(l, reinterpret_cast<char16_t*>(l->kl_buf), iLen / 2, f);
}

std::uint32_t qvel_get_count(const qvel_logon_s* l) { return l != nullptr ? l->kl_cur : 0; }

const qvel_buffer_t* qvel_get_user(const qvel_logon_s* l, std::uint32_t which) {
  return present(l, which, &kb_info_t::ki_user);
}

const qvel_buffer_t* qvel_get_password(const qvel_logon_s* l, std::uint32_t which) {
  return present(l, which, &kb_info_t::ki_password);
}

const qvel_buffer_t* qvel_get_realm(const qvel_logon_s* l, std::uint32_t which) {
  return present(l, which, &kb_info_t::ki_realm);
}

int qvel_in_utf16(const qvel_logon_s* l) { return l == nullptr ? -1 : (l->kl_utf ? 1 : 0); }

void qvel_free(qvel_logon_t l) { discard(l); }

// Works in place, as the result never grows. An unknown escape loses its backslash, so "\@"
// becomes "@", and a lone backslash at the end is kept. Run it once per field: a second pass would
// turn the "n" left from "\\n" into a line feed.
void qvel_unescape(qvel_buffer_t* b) {
  if (b == nullptr || b->kb_value == nullptr) return;
  char* s = b->kb_value;
  std::size_t n = b->kb_length, w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    char c = s[r];
    if (c == '\\' && r + 1 < n) {
      c = s[++r];
      switch (c) {
        case '0': c = 0; break;
        case 'b': c = 8; break;
        case 'n': c = 10; break;
        case 't': c = 9; break;
        default: break;
      }
    }
    s[w++] = c;
  }
  // The bytes the field gave up held (part of) a secret: clear them, which
  // also terminates the shortened field.
  if (w < n) OPENSSL_cleanse(s + w, n - w);
  b->kb_length = w;
}

void qvel_utf16_unescape(qvel_buffer_t* b) {
  if (b == nullptr || b->kb_value == nullptr) return;
  auto* u = reinterpret_cast<char16_t*>(b->kb_value);
  std::size_t n = b->kb_length / 2, w = 0, chars = 0;
  for (std::size_t r = 0; r < n; ++r, ++chars) {
    char16_t c = u[r];
    if (c == u'\\') {
      // An escape with nothing usable after it empties the whole field, which the getters then
      // report as null.
      if (r + 1 >= n || isSurrogate(u[r + 1])) {
        b->kb_length = 0;
        b->kb_characters = 0;
        return;
      }
      char16_t d = u[++r];
      switch (d) {
        case u'0': u[w++] = 0; break;
        case u'@': u[w++] = u'@'; break;
        case u'b': u[w++] = 8; break;
        case u'n': u[w++] = 10; break;
        case u't': u[w++] = 9; break;
        default:  // kept as written, one character
          u[w++] = c;
          u[w++] = d;
          break;
      }
      continue;
    }
    u[w++] = c;
    // A surrogate pair is copied in one round, so chars rises by one for its two units, in line
    // with countUtf16.
    if (isHigh(c) && r + 1 < n && isLow(u[r + 1])) u[w++] = u[++r];
  }
  if (w < n) OPENSSL_cleanse(u + w, (n - w) * 2);
  b->kb_length = w * 2;
  b->kb_characters = chars;
}
