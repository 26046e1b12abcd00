// Text conversion among UTF-8, UTF-16, UTF-32 (machine byte order) and
// ISO 8859-1. The Unicode forms are converted strictly: surrogates outside
// a pair, overlong UTF-8, code points above U+10FFFF and characters cut off
// at the end are refused. UTF-8 to ISO 8859-1 goes through iconv.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <iconv.h>
#include <openssl/crypto.h>

#include "qxgss/gsspapi.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Only exhausted, meaning too little output room, leads to another attempt with a larger buffer.
// Truncated means the input ends inside a character, and illegal means the octets present are
// already wrong.
enum class Step { ok, exhausted, truncated, illegal };

// The cursors of one pass: readers advance pIn and writers advance pOut, so copying the struct
// saves the whole position.
struct Attempt {
  const std::uint8_t* pIn;
  const std::uint8_t* pInEnd;
  std::uint8_t* pOut;
  std::uint8_t* pOutEnd;
};

using gssp_help::isSurrogate;

// Reads one character; on anything but ok the position is unchanged.
Step readUtf8(Attempt& a, std::uint32_t& c) {
  const std::uint8_t* p = a.pIn;
  std::size_t nLeft = static_cast<std::size_t>(a.pInEnd - p);
  std::uint8_t b = p[0];
  std::size_t nNeed;
  if (b < 0x80) {
    c = b;
    a.pIn = p + 1;
    return Step::ok;
  }
  // c0 and c1 are left out because they could only carry values below 0x80, which take one byte.
  if (b >= 0xc2 && b <= 0xdf) nNeed = 2;
  else if (b >= 0xe0 && b <= 0xef) nNeed = 3;
  else if (b >= 0xf0 && b <= 0xf4) nNeed = 4;
  else return Step::illegal;  // a stray continuation byte, an overlong lead, or beyond U+10FFFF
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xbf;
  // For example e0 80 would start an overlong form, ed a0 the surrogate U+D800, f0 80 another
  // overlong form, and f4 90 the value U+110000.
  if (b == 0xe0) lo = 0xa0;
  else if (b == 0xed) hi = 0x9f;
  else if (b == 0xf0) lo = 0x90;
  else if (b == 0xf4) hi = 0x8f;
  // The bytes that are present are checked before a shortage is reported. At the end of the input,
  // e2 82 is truncated but e2 41 is illegal.
  std::size_t nHave = nLeft < nNeed ? nLeft : nNeed;
  for (std::size_t i = 1; i < nHave; ++i) {
    std::uint8_t t = p[i];
    if (i == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xbf)) return Step::illegal;
  }
  if (nHave < nNeed) return Step::truncated;
  // The shift leaves the lead byte's payload bits: 0x1f, 0x0f or 0x07 for two, three or four
  // bytes. e2 82 ac gives 2, then 0x82, then 0x20ac.
  std::uint32_t v = b & (0x7f >> nNeed);
  for (std::size_t i = 1; i < nNeed; ++i) v = (v << 6) | (p[i] & 0x3f);
  c = v;
  a.pIn = p + nNeed;
  return Step::ok;
}

// Reads one unit, or two for a surrogate pair, and moves pIn only once the character is complete.
Step readUtf16(Attempt& a, std::uint32_t& c) {
  std::size_t nLeft = static_cast<std::size_t>(a.pInEnd - a.pIn);
  if (nLeft < 2) return Step::truncated;
  std::uint16_t u;
  // memcpy because the input is a plain octet buffer that need not be aligned for 16-bit access.
  std::memcpy(&u, a.pIn, 2);
  // A low surrogate is valid only as the second unit of a pair, which is consumed below.
  if (u >= 0xdc00 && u <= 0xdfff) return Step::illegal;
  if (u >= 0xd800 && u <= 0xdbff) {
    if (nLeft < 4) return Step::truncated;
    std::uint16_t u2;
    std::memcpy(&u2, a.pIn + 2, 2);
    if (u2 < 0xdc00 || u2 > 0xdfff) return Step::illegal;
    // Each surrogate carries 10 bits. d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    c = 0x10000 + ((std::uint32_t(u) - 0xd800) << 10) + (std::uint32_t(u2) - 0xdc00);
    a.pIn += 4;
    return Step::ok;
  }
  c = u;
  a.pIn += 2;
  return Step::ok;
}

Step readUtf32(Attempt& a, std::uint32_t& c) {
  if (a.pInEnd - a.pIn < 4) return Step::truncated;
  std::uint32_t v;
  std::memcpy(&v, a.pIn, 4);
  // A 32-bit unit can hold values that are not characters, so range and surrogates are checked
  // here; the writers rely on that and do not check again.
  if (v > 0x10ffff || isSurrogate(v)) return Step::illegal;
  c = v;
  a.pIn += 4;
  return Step::ok;
}

// Each octet is its own code point, so this cannot fail. It relies on convertUnicode calling it
// only while input remains.
Step readLatin1(Attempt& a, std::uint32_t& c) {
  c = *a.pIn++;
  return Step::ok;
}

// The room for the whole character is checked before the first byte is written, so exhausted never
// leaves part of a character behind.
Step writeUtf8(Attempt& a, std::uint32_t c) {
  std::size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (static_cast<std::size_t>(a.pOutEnd - a.pOut) < n) return Step::exhausted;
  std::uint8_t* p = a.pOut;
  if (n == 1) {
    p[0] = static_cast<std::uint8_t>(c);
  } else {
    static constexpr std::uint8_t kLead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
    // Fills from the last byte backwards, six bits at a time, and what remains goes into the lead
    // byte. U+20AC gives ac, then 82, then e0 | 2 = e2.
    for (std::size_t i = n - 1; i > 0; --i) {
      p[i] = static_cast<std::uint8_t>(0x80 | (c & 0x3f));
      c >>= 6;
    }
    p[0] = static_cast<std::uint8_t>(kLead[n] | c);
  }
  a.pOut += n;
  return Step::ok;
}

Step writeUtf16(Attempt& a, std::uint32_t c) {
  std::size_t nRoom = static_cast<std::size_t>(a.pOutEnd - a.pOut);
  if (c < 0x10000) {
    if (nRoom < 2) return Step::exhausted;
    std::uint16_t u = static_cast<std::uint16_t>(c);
    std::memcpy(a.pOut, &u, 2);
    a.pOut += 2;
    return Step::ok;
  }
  if (nRoom < 4) return Step::exhausted;
  // The reverse of the pair step in readUtf16: U+1F600 becomes 0xf600, whose upper bits 0x3d give
  // d83d and whose lower ten bits 0x200 give de00.
  c -= 0x10000;
  std::uint16_t u[2] = {static_cast<std::uint16_t>(0xd800 + (c >> 10)),
                        static_cast<std::uint16_t>(0xdc00 + (c & 0x3ff))};
  std::memcpy(a.pOut, u, 4);
  a.pOut += 4;
  return Step::ok;
}

Step writeUtf32(Attempt& a, std::uint32_t c) {
  if (a.pOutEnd - a.pOut < 4) return Step::exhausted;
  std::memcpy(a.pOut, &c, 4);
  a.pOut += 4;
  return Step::ok;
}

using Reader = Step (*)(Attempt&, std::uint32_t&);
using Writer = Step (*)(Attempt&, std::uint32_t);

// Converts one character at a time through a 32-bit code point, so any reader can be joined with
// any writer. It stops at the first step that is not ok.
Step convertUnicode(Attempt& a, Reader read, Writer write) {
  while (a.pIn < a.pInEnd) {
    Attempt saved = a;
    std::uint32_t c = 0;
    Step s = read(a, c);
    if (s != Step::ok) return s;
    s = write(a, c);
    if (s != Step::ok) {
      // The character was read but not written, so both cursors go back to the end of the last
      // complete one.
      a = saved;
      return s;
    }
  }
  return Step::ok;
}

// iconv's descriptor, closed on every path.
class IconvHandle {
 public:
  // iconv_open takes the target encoding first and the source second.
  IconvHandle() : m_cd(iconv_open("ISO8859-1", "UTF-8")) {}
  ~IconvHandle() {
    // A failed iconv_open yields (iconv_t)-1, which is not a descriptor and must not be closed.
    if (ok()) iconv_close(m_cd);
  }
  // A copy would close the same descriptor a second time.
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// One supported direction. Null read and write mark the conversion that runs through iconv, so
// gssp_convert_utf must test read before calling it.
struct Pair {
  gssp_utf_format_t in;
  gssp_utf_format_t out;
  double factor;  // output octets per input octet of the first attempt
  Reader read;
  Writer write;
};

// ISO 8859-1 to UTF-8 writes each octet above 0x7f as its two-octet form:
// copied unchanged those octets would not be UTF-8 at all.
constexpr Pair kPairs[] = {
    {GSSP_UTF8, GSSP_UTF16, 2.25, readUtf8, writeUtf16},
    {GSSP_UTF8, GSSP_UTF32, 4.25, readUtf8, writeUtf32},
    {GSSP_UTF8, GSSP_ISO8859_1, 2.0, nullptr, nullptr},
    {GSSP_UTF16, GSSP_UTF8, 0.75, readUtf16, writeUtf8},
    {GSSP_UTF16, GSSP_UTF32, 2.5, readUtf16, writeUtf32},
    {GSSP_UTF32, GSSP_UTF8, 0.35, readUtf32, writeUtf8},
    {GSSP_UTF32, GSSP_UTF16, 0.75, readUtf32, writeUtf16},
    {GSSP_ISO8859_1, GSSP_UTF8, 2.0, readLatin1, writeUtf8},
};

// Wipes the buffer before freeing it, since it may hold converted text. The size must be the
// allocated one, nCap + 1.
void discard(void* p, std::size_t n) {
  OPENSSL_cleanse(p, n);
  std::free(p);
}

// Sets the minor code and returns the major one; the success paths use it too.
OM_uint32 fail(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  gssp_set_minor(pMinor, minor);
  return major;
}

}  // namespace

// Checks the arguments, picks the conversion pair and retries with growing buffers until the
// result fits. On success pOut receives a malloc buffer without a terminator; on failure pOut is
// left alone.
OM_uint32 gssp_convert_utf(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, qxgss_buffer_t pOut,
                           const gssp_utf_convert_flags_t* pFlags) {
  if (!pIn || !pIn->value || pIn->length == 0 || !pFlags)
    return fail(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_UTF_ARGUMENT);
  if (!pOut) return fail(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_UTF_ARGUMENT);
  // Lengths travel as 32-bit counts.
  if (pIn->length > 0xffffffffu) return fail(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_UTF_ARGUMENT);
  gssp_utf_format_t in = pFlags->InputFormat, out = pFlags->OutputFormat;
  // The range test alone would let GSSP_EBCDIC through, so it is excluded by name.
  auto known = [](gssp_utf_format_t f) { return f >= GSSP_UTF8 && f <= GSSP_ISO8859_1 && f != GSSP_EBCDIC; };
  if (!known(in) || !known(out)) return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_UTF_ARGUMENT);

  // Equal formats are copied octet for octet, without the checks the readers make.
  if (in == out) {
    void* pCopy = std::malloc(pIn->length);
    if (!pCopy) return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    std::memcpy(pCopy, pIn->value, pIn->length);
    pOut->value = pCopy;
    pOut->length = pIn->length;
    return fail(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  }
  const Pair* pPair = nullptr;
  for (const Pair& p : kPairs)
    if (p.in == in && p.out == out) pPair = &p;
  // Two known formats may still have no entry, as with UTF-16 to ISO 8859-1.
  if (!pPair) return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_UTF_ARGUMENT);

  const auto* pSrc = static_cast<const std::uint8_t*>(pIn->value);
  double factor = pPair->factor;
  // Every attempt starts again from the first input octet with a fresh buffer. Growth ends because
  // the output per input octet is bounded, at most four for UTF-8 to UTF-32.
  while (true) {
    std::size_t nCap = static_cast<std::size_t>(static_cast<double>(pIn->length) * factor);
    // The extra octet keeps the request above zero when nCap rounds down to 0, as for one octet at
    // factor 0.75. The converters are not told of it.
    auto* pBuf = static_cast<std::uint8_t*>(std::malloc(nCap + 1));
    if (!pBuf) return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    Step s;
    std::size_t nMade = 0;
    if (pPair->read) {
      Attempt a{pSrc, pSrc + pIn->length, pBuf, pBuf + nCap};
      s = convertUnicode(a, pPair->read, pPair->write);
      nMade = static_cast<std::size_t>(a.pOut - pBuf);
    } else {
      // Opened inside the loop, so a repeated attempt starts with a new conversion state.
      IconvHandle cd;
      if (!cd.ok()) {
        discard(pBuf, nCap + 1);
        return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_ICONV_OPEN);
      }
      char* pInPos = const_cast<char*>(reinterpret_cast<const char*>(pSrc));
      std::size_t nInLeft = pIn->length;
      char* pOutPos = reinterpret_cast<char*>(pBuf);
      std::size_t nOutLeft = nCap;
      s = Step::ok;
      if (iconv(cd.get(), &pInPos, &nInLeft, &pOutPos, &nOutLeft) == static_cast<std::size_t>(-1)) {
        // errno is read straight after the call, before anything else can change it. EINVAL means
        // an incomplete sequence at the end of the input.
        s = errno == E2BIG ? Step::exhausted : errno == EINVAL ? Step::truncated : Step::illegal;
      }
      nMade = nCap - nOutLeft;
      // The iconv path reports truncated and illegal input with its own codes, so only ok and
      // exhausted reach the switch from here.
      if (s == Step::truncated) {
        discard(pBuf, nCap + 1);
        return fail(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_ICONV_INCOMPLETE);
      }
      if (s == Step::illegal) {
        discard(pBuf, nCap + 1);
        return fail(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_ICONV_ILLEGAL);
      }
    }
    switch (s) {
      case Step::ok:
        // The buffer now belongs to the caller; it may be larger than the length reported.
        pOut->value = pBuf;
        pOut->length = nMade;
        return fail(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
      case Step::exhausted:
        discard(pBuf, nCap + 1);
        // Four three-byte characters in UTF-32 are 16 octets and need 12 in UTF-8: factor 0.35
        // gives room for 5, 0.60 for 9 and 0.85 for 13, so the third attempt fits.
        factor += 0.25;
        break;
      case Step::truncated:
        discard(pBuf, nCap + 1);
        return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_UTF_TRUNCATED);
      case Step::illegal:
        discard(pBuf, nCap + 1);
        return fail(pMinor, GSS_S_FAILURE, QXGSS_MINOR_UTF_ILLEGAL);
    }
  }
}
