// Messages stamped with the session's numbers. A connection builds its
// messages on the thread of its current exchange, one exchange at a time,
// so the counters need no lock.
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {
}

uint32_t corvantaConnection::makeMessageInPlace(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber,
                                                plat::Bytes& abMessage) {
  if (abMessage.size() < MESSAGE_HEADER_LENGTH) abMessage.resize(MESSAGE_HEADER_LENGTH, 0);
  return makeMessageInPlace(uClass, uKind, uRequestNumber, std::span<uint8_t>(abMessage));
}

uint32_t corvantaConnection::makeMessageInPlace(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber,
                                                std::span<uint8_t> abMessage) {
  std::string_view sKind = nameOf(MESSAGE_KIND, uKind);
  std::string_view sClass = nameOf(MESSAGE_CLASS, uClass);
  if (hasTraceLog()) traceLog(plat::Logf("> enter makeMessage %v %v %v", String(), sKind, sClass));

  if (uRequestNumber == kNewRequestNumber) uRequestNumber = m_uCurrentRequestNumber++;
  writeMessageHeader(abMessage.data(), uClass, uKind, m_uSessionNumber, m_uCryptoNonce, uRequestNumber,
                     kCharsetUTF8, uint32_t(abMessage.size() - MESSAGE_HEADER_LENGTH));
  // Every message built uses up a nonce, whether it is sent or not.
  ++m_uCryptoNonce;

  if (hasTraceLog()) {
    traceLog(plat::Logf("< leave makeMessage %v req=%v %v %v len=%v", String(), uRequestNumber, sKind, sClass,
                           abMessage.size()));
  }
  return uRequestNumber;
}

plat::Bytes corvantaConnection::makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber,
                                            std::span<const plat::Bytes> aParcels) {
  // The parcels laid out behind a header that makeMessageInPlace stamps.
  plat::Bytes abMessage = corvantasql::makeMessage(uClass, uKind, 0, 0, 0, kCharsetUTF8, aParcels);
  makeMessageInPlace(uClass, uKind, uRequestNumber, abMessage);
  return abMessage;
}

}  // namespace corvantasql
