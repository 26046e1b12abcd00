// Received messages and parcel bodies: arbitrary bytes go through the header
// reader, the split into parcels, the parcel view and the peek at the next
// flavor. None of them may read outside the bytes or fail to end; every
// result must lie inside the bytes given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

namespace {

// Touches every byte, so that the sanitizer sees a read past the end.
uint8_t touch(plat::ByteView ab) {
  uint8_t by = 0;
  for (uint8_t b : ab) by ^= b;
  return by;
}

void splitAndView(plat::ByteView ab) {
  auto split = getParcelHeadersFromCurrent(ab);
  // Every parcel but a malformed last one takes at least 4 bytes.
  check(split.value.size() <= ab.size() / PARCEL_SHORT_HEADER_LENGTH + 1);
  if (split.err) check(split.err.is(ErrMalformedMessage()));
  for (size_t i = 0; i < split.value.size(); ++i) {
    plat::ByteView abPos = split.value[i];
    check(inside(abPos, ab));
    check(abPos.data() + abPos.size() == ab.data() + ab.size());
    auto v = viewParcel(abPos);
    if (v.err) {
      // Only the last position can be one that could not be split off.
      check(split.err && i + 1 == split.value.size());
      check(v.err.is(ErrMalformedMessage()));
    } else {
      check(inside(v.value.abBody, abPos));
      check(v.value.nHeaderLength + v.value.abBody.size() <= abPos.size());
      check(v.value.bTruncated == (v.value.uLength > abPos.size()));
      check(!v.value.bTruncated || i + 1 == split.value.size());
      (void)nameOf(FLAVOR, v.value.uCookedFlavor);
      static volatile uint8_t g_bySink;
      g_bySink = touch(v.value.abBody);
    }
    auto peek = peekNextCookedParcelFlavor(abPos);
    check(peek.value < PARCEL_LONG_FORM_BIT);
    if (peek.err) check(peek.value == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  plat::ByteView ab(pData, nSize);

  // As a whole message: header, title, and the body after the header.
  auto header = readMessageHeader(ab);
  check(header.err ? nSize < MESSAGE_HEADER_LENGTH : nSize >= MESSAGE_HEADER_LENGTH);
  std::string sTitle = MessageTitle(ab);
  check(sTitle.empty() == (nSize < MESSAGE_HEADER_LENGTH));
  if (nSize >= MESSAGE_HEADER_LENGTH) splitAndView(ab.subspan(MESSAGE_HEADER_LENGTH));

  // As a body from some parcel on.
  splitAndView(ab);

  // A parcel built around the bytes reads back as the same body.
  if (nSize >= 3) {
    uint16_t uFlavor = uint16_t(((pData[0] << 8) | pData[1]) & 0x7FFF);
    bool bForceLong = (pData[2] & 1) != 0;
    plat::ByteView abBody = ab.subspan(3);
    plat::Bytes abParcel = makeParcelEx(bForceLong, uFlavor, {abBody});
    auto v = viewParcel(abParcel);
    check(!v.err && !v.value.bTruncated);
    check(v.value.uCookedFlavor == uFlavor && v.value.uLength == abParcel.size());
    check(v.value.abBody.size() == abBody.size());
    check(std::equal(abBody.begin(), abBody.end(), v.value.abBody.begin()));
    auto peek = peekNextCookedParcelFlavor(abParcel);
    check(!peek.err && peek.value == 0);
  }
  return 0;
}
