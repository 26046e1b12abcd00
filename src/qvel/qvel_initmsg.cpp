// Laying out and reading the init message of the first context tokens.
#include "qvel/qvel_initmsg.h"

#include <cstring>

#include "platform/bytes.h"

// Fixed layout: 4 version octets, six 32-bit integers at offsets 4 to 24, then ResForExp from 28.
// pOut needs room for 28 octets plus ResForExp, as no size is passed.
void QX2_INT_PutInitMsg(const InitMsg_struct& msg, unsigned char* pOut) {
  std::memcpy(pOut, msg.MethodVersion, 4);
  plat::putU32(pOut + 4, msg.cbPKeyLength);
  plat::putU32(pOut + 8, msg.cbGKeyLength);
  plat::putU32(pOut + 12, msg.cbPublicKey);
  plat::putU32(pOut + 16, msg.fVerifyDHKey);
  plat::putU32(pOut + 20, msg.cbParcelLength);
  plat::putU32(pOut + 24, msg.cbEncryptedLogdata);
  std::memcpy(pOut + 28, msg.ResForExp, sizeof msg.ResForExp);
}

// Reverses QX2_INT_PutInitMsg, so offsets must change in both together. The lengths come back as
// read, and the caller has to check them before use.
void QX2_INT_GetInitMsg(const unsigned char* pIn, InitMsg_struct* pMsg) {
  std::memcpy(pMsg->MethodVersion, pIn, 4);
  pMsg->cbPKeyLength = plat::getU32(pIn + 4);
  pMsg->cbGKeyLength = plat::getU32(pIn + 8);
  pMsg->cbPublicKey = plat::getU32(pIn + 12);
  pMsg->fVerifyDHKey = plat::getU32(pIn + 16);
  pMsg->cbParcelLength = plat::getU32(pIn + 20);
  pMsg->cbEncryptedLogdata = plat::getU32(pIn + 24);
  std::memcpy(pMsg->ResForExp, pIn + 28, sizeof pMsg->ResForExp);
}

// Same offsets as QX2_INT_GetInitMsg, but the integers are copied raw, in the machine's byte
// order. Octets 00 00 00 10 (hex) give 16 on a big-endian machine and 268435456 on a little-endian
// one.
void QX2_INT_ExtractInitMsg(const unsigned char* pIn, InitMsg_struct* pMsg) {
  std::memcpy(pMsg->MethodVersion, pIn, 4);
  std::memcpy(&pMsg->cbPKeyLength, pIn + 4, 4);
  std::memcpy(&pMsg->cbGKeyLength, pIn + 8, 4);
  std::memcpy(&pMsg->cbPublicKey, pIn + 12, 4);
  std::memcpy(&pMsg->fVerifyDHKey, pIn + 16, 4);
  std::memcpy(&pMsg->cbParcelLength, pIn + 20, 4);
  std::memcpy(&pMsg->cbEncryptedLogdata, pIn + 24, 4);
  std::memcpy(pMsg->ResForExp, pIn + 28, sizeof pMsg->ResForExp);
}
