// Logon data. The keyless first item is the logon text the bridge builds
// (user@@password, the password escaped); the items after it are keyed.
// The scratch buffer and every output can hold a password, so each is
// cleared before it is freed.
#include "qvel/qvel_logondata.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qvel/qvel_minor.h"
#include "qxgss/qvellogon.h"

namespace {

// The terminating zero also counts as an end, so a loop that stops here needs no separate
// end-of-text test.
constexpr bool isValueEnd(unsigned char c) { return c <= ' ' || c == ','; }

// The source needs no terminator, since one is added. A length of 0 gives an empty text rather
// than null, so null means that the allocation failed and a non-null output marks an item as
// already seen.
char* copyText(const char* p, std::size_t n) {
  char* psz = static_cast<char*>(std::malloc(n + 1));
  if (psz == nullptr) return nullptr;
  std::memcpy(psz, p, n);
  psz[n] = 0;
  return psz;
}

// A null out means that the caller does not want the item. Its value is still read, so that the
// parse can move past it, but it is neither stored nor checked for repeats.
struct KeyedItem {
  const char* key;
  std::size_t keyLength;
  char** out;
  std::int32_t repeated;  // status when the key is given twice
};

// The keyless first item taken apart as a logon string: one component with
// a user, its realm appended when there is one.
std::int32_t krbStyleLogon(const char* value, char** authcid, char** password) {
  qvel_logon_t l = qvel_parse(value, QVEL_FLAG_UNESCAPE_ALL);
  std::int32_t status = QVEL_S_SUCCESS;
  const qvel_buffer_t* u = qvel_get_user(l, 0);
  const qvel_buffer_t* r = qvel_get_realm(l, 0);
  const qvel_buffer_t* pw = qvel_get_password(l, 0);
  auto holdsZero = [](const qvel_buffer_t* b) {
    return b != nullptr && std::memchr(b->kb_value, 0, b->kb_length) != nullptr;
  };
  if (l == nullptr || qvel_get_count(l) != 1 || u == nullptr) {
    status = QVEL_S_UNKNOWN_PROPERTY;
  } else if (holdsZero(u) || holdsZero(r) || holdsZero(pw)) {
    // An escaped zero would cut the text short where it is used as a C
    // string: refuse it rather than log on with a shortened name or
    // password.
    status = QVEL_S_UNKNOWN_PROPERTY;
  } else {
    if (authcid != nullptr) {
      // One byte goes to the '@' and one to the terminator: user "bob" with realm "CORP" gives n =
      // 3 + 1 + 4 = 8 and a 9-byte block.
      std::size_t n = u->kb_length + (r != nullptr ? 1 + r->kb_length : 0);
      *authcid = static_cast<char*>(std::malloc(n + 1));
      if (*authcid == nullptr) {
        status = QVEL_S_NO_MEMORY;
      } else {
        std::memcpy(*authcid, u->kb_value, u->kb_length);
        if (r != nullptr) {
          (*authcid)[u->kb_length] = '@';
          std::memcpy(*authcid + u->kb_length + 1, r->kb_value, r->kb_length);
        }
        (*authcid)[n] = 0;
      }
    }
    // A missing password is no error: *password stays null and the status remains success.
    if (status == QVEL_S_SUCCESS && password != nullptr && pw != nullptr) {
      *password = copyText(pw->kb_value, pw->kb_length);
      if (*password == nullptr) status = QVEL_S_NO_MEMORY;
    }
  }
  qvel_free(l);
  return status;
}

// The keyless first item split at its last "@@": the identity before it as
// written, the password after it unescaped.
std::int32_t nonUpnLogon(char* value, char** authcid, char** password) {
  std::size_t n = std::strlen(value);
  std::size_t at = n;
  // Searches backwards from the last pair of characters, so the identity may hold "@@" itself and
  // a password with a literal "@@" has to escape it. "a@@@b" has n = 5 and matches at i = 2,
  // giving identity "a@" and password "b". With n below 2 the loop does not run.
  for (std::size_t i = n >= 2 ? n - 1 : 0; i-- > 0;) {
    if (value[i] == '@' && value[i + 1] == '@') {
      at = i;
      break;
    }
  }
  // Refuses a text with no separator, with an empty identity or with an empty password.
  if (at == n || at == 0 || at + 2 == n) return QVEL_S_UNKNOWN_PROPERTY;
  qvel_buffer_t pw{value + at + 2, n - at - 2, 0};
  qvel_unescape(&pw);
  if (std::memchr(pw.kb_value, 0, pw.kb_length) != nullptr) return QVEL_S_UNKNOWN_PROPERTY;
  *authcid = copyText(value, at);
  *password = copyText(pw.kb_value, pw.kb_length);
  // One copy may exist when the other failed. It is left in its output, where the failure path of
  // qvel_parse_logon_f clears and frees it.
  return *authcid != nullptr && *password != nullptr ? QVEL_S_SUCCESS : QVEL_S_NO_MEMORY;
}

}  // namespace

void qvel_free_secret_text(char** ppsz) {
  if (ppsz == nullptr || *ppsz == nullptr) return;
  // A plain memset just before free could be optimised away. The length comes from strlen, so the
  // text must be terminated, and bytes behind an earlier zero would not be cleared.
  OPENSSL_cleanse(*ppsz, std::strlen(*ppsz) + 1);
  std::free(*ppsz);
  *ppsz = nullptr;
}

const char* GetString(const char* in, char* s) {
  char* w = s;
  if (w != nullptr) *w = 0;
  if (in == nullptr || w == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  // Looks ahead without moving p: nothing but white space left means the end of the text. A value
  // that starts with a space reads as empty, so for " bob" s becomes "" and the result points at
  // "bob".
  const unsigned char* q = p;
  while (*q != 0 && std::isspace(*q)) ++q;
  if (*q == 0) return nullptr;
  if (*p == '"' || *p == '\'') {
    unsigned char quote = *p++;
    // Spaces and commas are ordinary characters in here. 'it''s' yields it's, and a value whose
    // closing quote is missing runs to the end of the text.
    while (*p != 0) {
      if (*p == quote) {
        if (p[1] != quote) {
          ++p;  // the closing quote
          break;
        }
        ++p;  // a doubled quote stands for one
      }
      *w++ = static_cast<char>(*p++);
    }
  } else {
    while (!isValueEnd(*p)) *w++ = static_cast<char>(*p++);
  }
  *w = 0;
  while (*p >= 1 && *p <= ' ') ++p;
  // A comma is not skipped, so the caller finds it as the first character of the rest and decides
  // what it means.
  return *p != 0 ? reinterpret_cast<const char*>(p) : nullptr;
}

OM_uint32 qvel_parse_logon_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, const char* input, char** upn,
                             char** authcid, char** password, char** realm, char** authzid, char** mech,
                             char** user, char** profile, char** encuserprops, char** encexpcredtoken,
                             char** token, std::uint32_t f) {
  char** outputs[] = {upn, authcid, password, realm, authzid, mech, user, profile, encuserprops, encexpcredtoken, token};
  // Null also means "not seen yet" to the repeat test below, and the failure path frees whatever
  // is not null, so this must come before the first return.
  for (char** pp : outputs) {
    if (pp != nullptr) *pp = nullptr;
  }
  if (input == nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_INVALID_INPUT);

  // No value is longer than the input it is read from, so one buffer of this size serves every
  // GetString call below.
  std::size_t cbScratch = std::strlen(input) + 1;
  char* scratch = static_cast<char*>(std::malloc(cbScratch));
  if (scratch == nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_NO_MEMORY);

  const KeyedItem keys[] = {
      {"authcid=", 8, authcid, QVEL_S_MULTIPLE_AUTHCID},
      {"password=", 9, password, QVEL_S_MULTIPLE_PASSWORD},
      {"realm=", 6, realm, QVEL_S_MULTIPLE_REALM},
      {"authzid=", 8, authzid, QVEL_S_MULTIPLE_AUTHZID},
      {"mech=", 5, mech, QVEL_S_MULTIPLE_MECH},
      {"user=", 5, user, QVEL_S_MULTIPLE_USER},
      {"profile=", 8, profile, QVEL_S_MULTIPLE_PROFILE},
      {"userproperties=", 15, encuserprops, QVEL_S_MULTIPLE_USERPROPERTIES},
      {"cred=", 5, encexpcredtoken, QVEL_S_MULTIPLE_CRED},
      {"token=", 6, token, QVEL_S_MULTIPLE_TOKEN},
  };

  std::int32_t status = QVEL_S_SUCCESS;
  const char* p = input;
  // A leading ",,value," is skipped.
  if (p[0] == ',' && p[1] == ',') {
    // For ",,abc,user=bob" this reads "abc" and returns ",user=bob", so parsing goes on at
    // "user=bob". The item found there still counts as the first and may be keyless.
    const char* rest = GetString(p + 2, scratch);
    if (rest == nullptr || *rest != ',') {
      status = QVEL_S_LOGON_SYNTAX;
    } else {
      p = rest + 1;
    }
  }
  for (bool first = true; status == QVEL_S_SUCCESS; first = false) {
    while (*p == ' ') ++p;
    if (*p == 0) break;
    const KeyedItem* item = nullptr;
    for (const KeyedItem& k : keys) {
      // A key with nothing behind it does not match: a final "user=" is taken as the keyless item
      // when it comes first and is an unknown property otherwise. The comparison has to succeed
      // before p[k.keyLength] is read, which keeps that read inside the text.
      if (strncasecmp(p, k.key, k.keyLength) == 0 && p[k.keyLength] != 0) {
        item = &k;
        break;
      }
    }
    const char* rest = nullptr;
    if (item != nullptr) {
      rest = GetString(p + item->keyLength, scratch);
      if (item->out != nullptr) {
        // The output may also have been filled from the keyless first item, so "bob@@pw authcid=x"
        // fails as a repeated authcid when that item was split.
        if (*item->out != nullptr) {
          status = item->repeated;
        } else if ((*item->out = copyText(scratch, std::strlen(scratch))) == nullptr) {
          status = QVEL_S_NO_MEMORY;
        }
      }
    } else if (*p == ',') {
      break;  // what follows a comma is not ours
    } else if (!first) {
      status = QVEL_S_UNKNOWN_PROPERTY;
    } else {
      rest = GetString(p, scratch);
      // The copy is taken before the item is split, because nonUpnLogon lets qvel_unescape work on
      // the scratch text itself. With neither unescape flag set, this copy is the sole use of the
      // keyless item.
      if (upn != nullptr && *upn == nullptr && (*upn = copyText(scratch, std::strlen(scratch))) == nullptr) {
        status = QVEL_S_NO_MEMORY;
      } else if ((f & QVEL_FLAG_UNESCAPE_ALL) == QVEL_FLAG_UNESCAPE_ALL) {
        status = krbStyleLogon(scratch, authcid, password);
      } else if ((f & QVEL_FLAG_UNESCAPE_PASSWORD) != 0 && authcid != nullptr && password != nullptr) {
        // Splitting needs both outputs; if either is missing, the next branch refuses the item
        // instead of dropping half of the logon.
        status = nonUpnLogon(scratch, authcid, password);
      } else if ((f & QVEL_FLAG_UNESCAPE_PASSWORD) != 0) {
        status = QVEL_S_UNKNOWN_PROPERTY;
      }
    }
    if (status != QVEL_S_SUCCESS || rest == nullptr) break;
    p = rest;
  }
  // Clears the full size, not just the current text, since a short value read last leaves the tail
  // of a longer one behind it.
  OPENSSL_cleanse(scratch, cbScratch);
  std::free(scratch);

  if (status != QVEL_S_SUCCESS) {
    // Items stored before the failure are taken back too, so the caller never gets a partial
    // result.
    for (char** pp : outputs) qvel_free_secret_text(pp);
    return qvel_INT_report(mapper, pMinorStatus, status);
  }
  return qvel_INT_report(mapper, pMinorStatus, QVEL_S_SUCCESS);
}

OM_uint32 qvel_validate_kerberos_logdata_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                           const char* pLogdata) {
  if (pLogdata != nullptr && (std::strstr(pLogdata, "authcid=") != nullptr || std::strstr(pLogdata, "password=") != nullptr)) {
    return qvel_INT_report(mapper, pMinorStatus, QVEL_S_UNKNOWN_PROPERTY);
  }
  return qvel_INT_report(mapper, pMinorStatus, QVEL_S_SUCCESS);
}
