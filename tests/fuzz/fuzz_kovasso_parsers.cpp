// Every reader of the security bridge that sees bytes from the network or
// a mechanism: the gateway's logon-mechanism parcel, mechanism property
// records, user-property records with the negotiation log, the logon text
// built from arbitrary user name, password and logon data, and the OID
// dump. The first byte picks the reader; nothing may read outside the
// input, loop, or leave a secret byte in the masked logon text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantasql/session/kovasso_parse.h"
#include "fuzz_support.h"

using fuzzing::check;
using fuzzing::inside;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  const uint8_t uWhich = pData[0];
  plat::ByteView ab(pData + 1, nSize - 1);
  switch (uWhich % 5) {
    case 0: {
      auto r = corvantasql::parseAuthMechParcel(ab);
      if (r.has_value() && r->err.ok()) {
        check(inside(r->value.abOid, ab));
        check(!r->value.abOid.empty());
        check(r->value.abOid.data() == ab.data() + 12);
      }
      break;
    }
    case 1: {
      size_t nSeen = 0;
      corvantasql::walkMechProperties(ab, [&](uint16_t, uint32_t) { ++nSeen; });
      check(nSeen <= ab.size() / 12);
      break;
    }
    case 2: {
      std::string s = corvantasql::findNegotiationLog(ab);
      check(s.size() + 6 <= ab.size() || s.empty());
      break;
    }
    case 3: {
      // Three parts split at the next two bytes' positions.
      if (ab.size() < 2) break;
      size_t a = ab[0] % (ab.size() - 1), b = ab[1] % (ab.size() - 1);
      plat::ByteView rest = ab.subspan(2);
      a = a > rest.size() ? rest.size() : a;
      b = b > rest.size() - a ? rest.size() - a : b;
      plat::ByteView abUser = rest.first(a), abPassword = rest.subspan(a, b), abData = rest.subspan(a + b);
      for (auto form : {corvantasql::logonTextForm::EightBit, corvantasql::logonTextForm::Utf16}) {
        auto clear = corvantasql::buildDirectSignOnText(form, abUser, abPassword, abData, false);
        auto masked = corvantasql::buildDirectSignOnText(form, abUser, abPassword, abData, true);
        check(clear.err.ok() == masked.err.ok());
        if (!clear.err.ok()) continue;
        // Escaping at most doubles each input; the separators and quotes
        // add a fixed few units.
        check(clear.value.size() <= 2 * (abUser.size() + abPassword.size()) + abData.size() + 12);
        // The masked form carries the user name only: no longer than the
        // escaped user name plus the fixed parts and two masks.
        check(masked.value.size() <= 2 * abUser.size() + 28);
      }
      break;
    }
    default: {
      std::string s = corvantasql::formatOidDump("t", ab);
      check(s.size() < 260);
      break;
    }
  }
  return 0;
}
