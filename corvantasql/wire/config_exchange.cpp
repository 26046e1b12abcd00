// The client's configuration parcel.
#include "corvantasql/wire/config_exchange.h"

#include <array>

#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// The length counts the content alone, not the four bytes of type and length before it.
void putItem(plat::BeWriter& w, uint16_t uItem, plat::ByteView abContent) {
  w.u16(uItem).u16(uint16_t(abContent.size())).bytes(abContent);
}

}  // namespace

plat::Bytes makeClientConfigParcel() {
  static constexpr std::array<uint8_t, 4> kItem2 = {0x0E, 0x0A, 0x00, 0x01};
  static constexpr std::array<uint8_t, 1> kOne = {0x01};
  // The body takes 50 bytes: 4 for the leading number, then 8, 16, 4, 5, 5, 4 and 4 for the items
  // in the order written.
  plat::BeWriter body(50);
  body.u32(1);
  putItem(body, 2, kItem2);
  putItem(body, 1, plat::asBytes("QTK 15.00.00"));  // the client tools' version text
  putItem(body, 4, {});
  putItem(body, 8, kOne);
  putItem(body, 11, kOne);
  putItem(body, 14, {});
  putItem(body, 15, {});
  return makeParcelEx(false, PCLCLIENTCONFIG, {plat::ByteView(body.data())});
}

}  // namespace corvantasql
