// Logon strings (8-bit and UTF-16), logon data and user-property records
// handed to a mechanism: any bytes give a result whose fields lie inside
// what was given, or a failure; nothing past the input is read, nothing
// leaks. The first byte chooses the reader and its flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvel/qvel_logondata.h"
#include "qvel/qvel_userprops.h"
#include "qxgss/qvellogon.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

void checkFields(const qvel_logon_s* l) {
  if (l == nullptr) return;
  const char* lo = l->kl_buf;
  const char* hi = l->kl_buf + (l->kl_utf ? l->kl_buflen : l->kl_buflen + 1);
  check(l->kl_cur <= l->kl_max);
  for (std::uint32_t i = 0; i < qvel_get_count(l); ++i) {
    for (const qvel_buffer_t* b : {qvel_get_user(l, i), qvel_get_password(l, i), qvel_get_realm(l, i)}) {
      if (b == nullptr) continue;
      check(b->kb_value >= lo && b->kb_value + b->kb_length < hi);
      if (l->kl_utf) check(b->kb_characters <= b->kb_length / 2);
    }
  }
}

OM_uint32 mapper(std::int32_t s) { return static_cast<OM_uint32>(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  std::uint8_t mode = pData[0];
  std::uint32_t flags = (mode >> 4) & 7;
  std::vector<uint8_t> ab(pData + 1, pData + nSize);
  switch (mode & 3) {
    case 0: {
      std::string s(ab.begin(), ab.end());
      qvel_logon_t l = qvel_parse(s.c_str(), flags);
      checkFields(l);
      qvel_free(l);
      break;
    }
    case 1: {
      qvel_logon_t l = qvel_parse_utf16(ab.empty() ? nullptr : ab.data(), ab.size(), flags);
      checkFields(l);
      qvel_free(l);
      break;
    }
    case 2: {
      std::string s(ab.begin(), ab.end());
      char* v[11] = {};
      OM_uint32 minor = 0;
      // Half the runs leave some outputs unasked.
      bool all = (mode & 4) == 0;
      OM_uint32 major = qvel_parse_logon_f(mapper, &minor, s.c_str(), &v[0], &v[1], &v[2], all ? &v[3] : nullptr,
                                           &v[4], all ? &v[5] : nullptr, &v[6], &v[7], &v[8], &v[9],
                                           all ? &v[10] : nullptr, flags);
      for (char*& p : v) {
        if (major != GSS_S_COMPLETE) check(p == nullptr);
        if (p != nullptr) check(std::strlen(p) <= s.size());
        qvel_free_secret_text(&p);
      }
      check(qvel_validate_kerberos_logdata_f(mapper, &minor, s.c_str()) <= GSS_S_FAILURE);
      break;
    }
    case 3: {
      // Records as a mechanism hands them over: a copy of exactly the
      // input's bytes, so that any read past them is caught.
      qxgss_buffer_desc b{ab.size(), ab.empty() ? nullptr : ab.data()};
      std::vector<uint8_t> before = ab;
      bool found = false;
      std::int32_t status = qvel_INT_mark_authenticated(&b, 1, &found);
      if (status != QVEL_S_SUCCESS) check(ab == before && !found);
      // A text record written back and read again.
      std::vector<uint8_t> out(ab.size() + 16, 0);
      std::string text(ab.begin(), ab.end());
      text = text.c_str();
      std::size_t n = InsertItem(out.data(), 9, text.c_str(), out.size());
      if (n != 0) {
        std::uint16_t len, tl;
        std::memcpy(&len, out.data() + 2, 2);
        std::memcpy(&tl, out.data() + 4, 2);
        check(len == n && n % 4 == 0 && tl == text.size() && std::memcmp(out.data() + 6, text.data(), tl) == 0);
      }
      break;
    }
  }
  return 0;
}
