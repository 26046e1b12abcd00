#include "corvantasql/session/kovasso_parse.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

constexpr size_t kParcelHeader = 12;  // flavor, length, extension flag, OID length
constexpr size_t kRecordHeader = 8;   // id, length, type
constexpr size_t kRecordWithValue = 12;
// The property record types that carry a 32-bit value word.
constexpr uint32_t kPropTypeInteger = 1;
constexpr uint32_t kPropTypeBoolean = 3;
constexpr uint16_t kPropDefaultMechanism = 16;
constexpr uint16_t kPropDefaultNegotiatingMechanism = 112;
constexpr uint16_t kUserPropNegotiationLog = 20;

uint16_t hostU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t hostU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Characters that separate or escape components of the logon text, and
// the letter each is written as after the backslash.
char escapeLetter(uint8_t c) {
  switch (c) {
    case '/': return '/';
    case '@': return '@';
    case '\\': return '\\';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    default: return 0;
  }
}

// One input of the logon text split into its unit size.
struct units {
  plat::ByteView ab;
  size_t nUnit;
  size_t count() const { return ab.size() / nUnit; }
  bool isQuote(size_t i) const {
    return ab[i * nUnit] == '"' && (nUnit == 1 || ab[i * nUnit + 1] == 0);
  }
  bool beginsQuoted() const { return count() > 0 && isQuote(0); }
  bool endsQuoted() const { return count() > 0 && isQuote(count() - 1); }
};

void putUnit(plat::Bytes& ab, size_t nUnit, uint8_t c) {
  ab.push_back(c);
  if (nUnit == 2) ab.push_back(0);
}

// The inside of a quoted value (or the whole value), escaped unit by unit.
// In the 16-bit form only units whose second byte is zero are escaped.
// A user name keeps a lone at-sign, which names the user's realm
// ("user@REALM"); at-signs that stand together, or one that ends the name
// next to the separator, would read as the start of the password and are
// escaped, as are slashes, which would start another
// component, and backslashes, which the mechanisms unescape.
void appendEscaped(plat::Bytes& abOut, const units& u, bool bQuoted, bool bUser = false) {
  size_t nFirst = bQuoted ? 1 : 0;
  size_t nEnd = u.count() - ((bQuoted && u.endsQuoted()) ? 1 : 0);
  auto isAt = [&](size_t i) {
    const uint8_t* p = u.ab.data() + i * u.nUnit;
    return p[0] == '@' && (u.nUnit == 1 || p[1] == 0);
  };
  for (size_t i = nFirst; i < nEnd; ++i) {
    const uint8_t* p = u.ab.data() + i * u.nUnit;
    char e = (u.nUnit == 1 || p[1] == 0) ? escapeLetter(p[0]) : 0;
    if (e == '@' && bUser && !(i > nFirst && isAt(i - 1)) && i + 1 < nEnd && !isAt(i + 1)) e = 0;
    if (e != 0) {
      putUnit(abOut, u.nUnit, '\\');
      putUnit(abOut, u.nUnit, static_cast<uint8_t>(e));
    } else {
      abOut.insert(abOut.end(), p, p + u.nUnit);
    }
  }
}

void appendMask(plat::Bytes& abOut, size_t nUnit) {
  for (int i = 0; i < 4; ++i) putUnit(abOut, nUnit, '*');
}

}  // namespace

std::optional<plat::Result<authMechParcel>> parseAuthMechParcel(plat::ByteView abParcel) {
  using R = plat::Result<authMechParcel>;
  if (abParcel.size() < 4) return R{{}, plat::Error::New("logon-mechanism parcel shorter than its header")};
  if (plat::getU16(abParcel.data()) != PCLAUTHMECH) return std::nullopt;
  const size_t nLength = plat::getU16(abParcel.data() + 2);
  if (nLength < kParcelHeader || nLength > abParcel.size())
    return R{{}, plat::Errorf("logon-mechanism parcel length %v does not fit %v bytes", nLength, abParcel.size())};
  plat::ByteView ab = abParcel.first(nLength);
  const uint32_t uExtension = plat::getU32(ab.data() + 4);
  const uint32_t uOidLength = plat::getU32(ab.data() + 8);
  if (uOidLength == 0 || uOidLength > nLength - kParcelHeader)
    return R{{}, plat::Errorf("logon-mechanism parcel OID length %v does not fit the parcel", uOidLength)};
  authMechParcel parcel;
  parcel.abOid = ab.subspan(kParcelHeader, uOidLength);
  if (uExtension != 1) return R{parcel, {}};
  plat::ByteView abRecords = ab.subspan(kParcelHeader + uOidLength);
  size_t nOffset = 0;
  while (nOffset < abRecords.size()) {
    const size_t nLeft = abRecords.size() - nOffset;
    if (nLeft < kRecordHeader) {
      parcel.bRecordsCutShort = true;
      break;
    }
    const uint8_t* p = abRecords.data() + nOffset;
    const size_t nRecord = plat::getU16(p + 2);
    // A record length of zero would never advance; one shorter than a
    // value or running past the parcel would read outside it.
    if (nRecord < kRecordWithValue || nRecord > nLeft) {
      parcel.bRecordsCutShort = true;
      break;
    }
    const uint16_t uId = plat::getU16(p);
    const uint32_t uValue = plat::getU32(p + kRecordHeader);
    if (uId == kPropDefaultMechanism && uValue != 0) parcel.bServerDefault = true;
    if (uId == kPropDefaultNegotiatingMechanism && uValue != 0) parcel.bServerDefaultNego = true;
    nOffset += nRecord;
  }
  return R{parcel, {}};
}

bool walkMechProperties(plat::ByteView abProps, const std::function<void(uint16_t, uint32_t)>& fVisit) {
  size_t nOffset = 0;
  while (nOffset < abProps.size()) {
    const size_t nLeft = abProps.size() - nOffset;
    if (nLeft < kRecordWithValue) return false;
    const uint8_t* p = abProps.data() + nOffset;
    const size_t nRecord = hostU16(p + 2);
    if (nRecord < kRecordWithValue || nRecord > nLeft) return false;
    // Only an integer or a boolean has a value word: a string record's
    // bytes at that place are its length and text, no number.
    const uint32_t uType = hostU32(p + 4);
    if (uType == kPropTypeInteger || uType == kPropTypeBoolean) fVisit(hostU16(p), hostU32(p + kRecordHeader));
    nOffset += nRecord;
  }
  return true;
}

std::string findNegotiationLog(plat::ByteView abUserProps) {
  size_t nOffset = 0;
  while (nOffset < abUserProps.size()) {
    const size_t nLeft = abUserProps.size() - nOffset;
    if (nLeft < 4) break;
    const uint8_t* p = abUserProps.data() + nOffset;
    const size_t nRecord = hostU16(p + 2);
    if (nRecord < 4 || nRecord > nLeft) break;
    if (hostU16(p) == kUserPropNegotiationLog) {
      if (nRecord < 6) break;
      const size_t nText = hostU16(p + 4);
      if (nText > nRecord - 6) break;  // the text must lie inside its record
      return std::string(reinterpret_cast<const char*>(p + 6), nText);
    }
    nOffset += nRecord;
  }
  return std::string();
}

plat::Result<plat::Bytes> buildDirectSignOnText(logonTextForm form, plat::ByteView abUser, plat::ByteView abPassword,
                                                plat::ByteView abLogonData, bool bMask) {
  using R = plat::Result<plat::Bytes>;
  const size_t nUnit = form == logonTextForm::Utf16 ? 2 : 1;
  for (plat::ByteView ab : {abUser, abPassword, abLogonData})
    if (ab.size() % nUnit != 0) return R{{}, plat::Error::New("logon text of odd length in the 16-bit form")};
  units user{abUser, nUnit}, password{abPassword, nUnit};
  for (const units* u : {&user, &password})
    if (u->beginsQuoted() && u->count() < 2)
      return R{{}, plat::Error::New("logon text value opens a double quote it cannot close")};
  const bool bOpen = user.beginsQuoted() || password.beginsQuoted();
  const bool bClose = user.endsQuoted() || password.endsQuoted();
  plat::Bytes abOut;
  abOut.reserve(2 * (abUser.size() + abPassword.size()) + abLogonData.size() + 8 * nUnit);
  if (bOpen) putUnit(abOut, nUnit, '"');
  appendEscaped(abOut, user, user.beginsQuoted(), true);
  putUnit(abOut, nUnit, '@');
  putUnit(abOut, nUnit, '@');
  if (bMask) appendMask(abOut, nUnit);
  else appendEscaped(abOut, password, password.beginsQuoted());
  if (bClose) putUnit(abOut, nUnit, '"');
  if (!abLogonData.empty()) {
    putUnit(abOut, nUnit, ' ');
    if (bMask) appendMask(abOut, nUnit);
    else abOut.insert(abOut.end(), abLogonData.begin(), abLogonData.end());
  }
  return R{std::move(abOut), {}};
}

std::string buildTargetNameText(std::string_view sHost) { return "CORVANTA/" + std::string(sHost); }

std::string padMechName8(std::string_view sName) {
  std::string s(sName.substr(0, 8));
  s.resize(8, ' ');
  return s;
}

std::string_view mechName8(std::string_view s8) {
  s8 = s8.substr(0, 8);
  size_t n = s8.find(' ');
  return n == std::string_view::npos ? s8 : s8.substr(0, n);
}

std::string formatOidDump(std::string_view sTitle, plat::ByteView abOid) {
  static const char kHex[] = "0123456789abcdef";
  std::string sHex;
  for (size_t i = 0; i < abOid.size() && sHex.size() < 99; ++i) {
    if (i) sHex += ' ';
    sHex += kHex[abOid[i] >> 4];
    sHex += kHex[abOid[i] & 0xf];
  }
  if (sHex.size() > 99) sHex.resize(99);
  std::string sDotted;
  if (!abOid.empty()) {
    sDotted = std::to_string(abOid[0] / 40) + "." + std::to_string(abOid[0] % 40);
    uint64_t uArc = 0;
    for (size_t i = 1; i < abOid.size() && sDotted.size() < 99; ++i) {
      // An arc too long for 64 bits is shown saturated rather than wrapped.
      uArc = (uArc > (UINT64_MAX >> 7)) ? UINT64_MAX : (uArc << 7) | (abOid[i] & 0x7f);
      if ((abOid[i] & 0x80) == 0) {
        sDotted += "." + std::to_string(uArc);
        uArc = 0;
      }
    }
    if (sDotted.size() > 99) sDotted.resize(99);
  }
  char szLength[32];
  std::snprintf(szLength, sizeof szLength, "%d (0x%02x)", static_cast<int>(abOid.size()),
                static_cast<unsigned>(abOid.size()));
  return std::string(sTitle) + " length = " + szLength + " raw hex bytes = " + sHex + " oid = " + sDotted;
}

std::string kovassoLogPrefix(std::string_view sCategory, int nLine) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const int nMillis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tmLocal{};
  localtime_r(&t, &tmLocal);
  char szTime[100];
  std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &tmLocal);
  char szPrefix[200];
  std::snprintf(szPrefix, sizeof szPrefix, "%s.%03d [tid %ld] KOVASSO-%.*s %s:%d ", szTime, nMillis,
                static_cast<long>(syscall(SYS_gettid)), static_cast<int>(sCategory.size()), sCategory.data(), "kovasso",
                nLine);
  return szPrefix;
}

void writeAvailableMechItem(uint8_t* pItem, size_t nItemLength, std::string_view sName, bool bDefault,
                            bool bGenerateCred) {
  std::memset(pItem, 0, nItemLength);
  std::string s = padMechName8(sName);
  std::memcpy(pItem, s.data(), std::min<size_t>(8, nItemLength));
  if (nItemLength > 8) pItem[8] = bDefault ? 'D' : ' ';
  if (nItemLength > 9) pItem[9] = bGenerateCred ? 'Y' : 'N';
}

}  // namespace corvantasql
