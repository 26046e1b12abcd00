// Dotted OID text to DER contents and back. The first two arcs a.b become
// the one subidentifier 40a + b, written in base 128 like every other arc,
// so that 2.48 and above take two octets.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Bounds the arc array that gssp_oidstr_to_oidder keeps on its stack.
constexpr std::size_t kMaxArcs = 128;

using gssp_help::result;

// Counts the 7-bit groups first, then writes them highest first with the top bit set on all but
// the last. 840 is 6 * 128 + 72 and gives 86 48; zero still gives one octet because the count
// starts at 1.
void putSubidentifier(std::vector<unsigned char>& out, std::uint64_t v) {
  int nGroups = 1;
  for (std::uint64_t t = v >> 7; t != 0; t >>= 7) ++nGroups;
  for (int g = nGroups - 1; g >= 0; --g)
    out.push_back(static_cast<unsigned char>(((v >> (7 * g)) & 0x7f) | (g ? 0x80 : 0)));
}

}  // namespace

// Parses the text into arcs, checks them, encodes them and only then allocates the result, so no
// error path has memory to free. "1.2.840" gives 2a 86 48, and with a header of class 0 it gives
// 06 03 2a 86 48. On failure after the first check *ppDer is null and *pnLength is unchanged.
OM_uint32 gssp_oidstr_to_oidder(OM_uint32* pMinor, int fHeader, std::uint32_t cls, const char* pszText,
                                std::uint32_t* pnLength, unsigned char** ppDer) {
  if (!pnLength || !ppDer) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_OID_TEXT_BAD);
  *ppDer = nullptr;
  if (!pszText || std::strlen(pszText) <= 2) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_SHORT);
  // The class fills the top two bits of the identifier octet, so 3 is the largest that fits.
  if (fHeader && cls > 3) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);

  // Arcs: decimal numbers of at most 32 bits, each followed by one "." or
  // by the end; a single "." may end the text.
  std::uint64_t arcs[kMaxArcs];
  std::size_t nArcs = 0;
  const char* p = pszText;
  while (*p) {
    if (*p < '0' || *p > '9') return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
      // Testing after each digit keeps v within 32 bits before the next multiplication, so a long
      // run of digits cannot wrap the 64-bit value.
      if (v > 0xffffffffu) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);
    }
    // This must come before the store below, which would otherwise write past the array on the
    // 129th arc.
    if (nArcs == kMaxArcs) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);
    arcs[nArcs++] = v;
    // After a dot the loop accepts a digit or the end: "1.2." passes, while "1..2" fails on the
    // second dot.
    if (*p == '.') ++p;
    else if (*p) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);
  }
  if (nArcs < 2) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);
  // Under 0 and 1 the second arc stops at 39 because 0.40 would encode as 40, the same as 1.0.
  // Under 2 the sum is at most 80 + 175 = 255.
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || (arcs[0] == 2 && arcs[1] > 175))
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_FIRST_ARCS);

  std::vector<unsigned char> contents;
  // Five groups of 7 bits cover a 32-bit arc, so the vector does not grow again.
  contents.reserve(nArcs * 5);
  putSubidentifier(contents, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < nArcs; ++i) putSubidentifier(contents, arcs[i]);
  // The header form has a one-octet length.
  if (fHeader && contents.size() >= 0x80) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_TEXT_BAD);

  std::size_t nOut = contents.size() + (fHeader ? 2 : 0);
  auto* pOut = static_cast<unsigned char*>(std::malloc(nOut));
  if (!pOut) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::size_t at = 0;
  if (fHeader) {
    // Tag number 6 under the class bits: class 0 gives 0x06 and class 1 gives 0x46.
    pOut[at++] = static_cast<unsigned char>(cls * 64 + 6);
    pOut[at++] = static_cast<unsigned char>(contents.size());
  }
  std::memcpy(pOut + at, contents.data(), contents.size());
  *ppDer = pOut;
  *pnLength = static_cast<std::uint32_t>(nOut);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Gathers 7-bit groups into v until an octet with a clear top bit ends the number. 2a is 42 and
// gives "1.2"; 86 48 then gives 6 * 128 + 72, so the text is "1.2.840". *ppszText is written only
// on success.
OM_uint32 gssp_oidder_to_oidstr(OM_uint32* pMinor, int fHeader, std::uint32_t* pClass, std::uint32_t nDer,
                                const unsigned char* pDer, char** ppszText) {
  if (!pDer) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_OID_DER_BAD);
  if (!ppszText) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_OID_DER_BAD);
  const unsigned char* p = pDer;
  std::uint32_t n = nDer;
  if (fHeader) {
    // The length octet must not claim more than was given.
    if (nDer < 2 || std::uint32_t(pDer[1]) + 2 >= 128 || std::uint32_t(pDer[1]) + 2 > nDer)
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);
    // The class is stored before the contents are checked, so it may be set although the call
    // fails later.
    if (pClass) *pClass = pDer[0] >> 6;
    p = pDer + 2;
    n = pDer[1];
  } else if (nDer >= 128) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);
  }
  if (n == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);

  std::string text;
  std::uint64_t v = 0;
  bool fFirst = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    v = (v << 7) | (p[i] & 0x7f);
    // The first subidentifier carries 80 on top of a 32-bit arc.
    if (v > 0xffffffffull + 80) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);
    if (p[i] & 0x80) continue;
    if (fFirst) {
      // Values from 80 up all belong to first arc 2, whose second arc may exceed 39: 128 gives
      // 2.48.
      std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      text += std::to_string(a) + "." + std::to_string(v - 40 * a);
      fFirst = false;
    } else {
      // The extra 80 allowed above is for the first subidentifier only; later arcs must fit 32
      // bits.
      if (v > 0xffffffffu) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);
      text += "." + std::to_string(v);
    }
    v = 0;
  }
  // The last octet must end a subidentifier.
  if (p[n - 1] & 0x80) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_OID_DER_BAD);
  auto* psz = static_cast<char*>(std::malloc(text.size() + 1));
  if (!psz) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(psz, text.c_str(), text.size() + 1);
  *ppszText = psz;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
