// The QX2 context tokens: the 64-byte init message that each side's first
// token carries behind the 16-byte header, and the readers of the three
// tokens a side receives. Every integer is big-endian; every length a
// token declares is checked against the bytes that arrived before any key
// or parcel byte is read.
//
//   token 1 (client): header | init message | cipher-suites parcel
//   token 2 (server): header | init message | P | G | server public key | [QOP parcel]
//   token 3 (client): header | client public key | [wrap token of the secret]
//   token 4 (server): one verdict byte, 0 when the secrets agree
#pragma once

#include <cstddef>
#include <cstdint>

#include "gssp2qx2/qx2.h"
#include "qvel/qvel_initmsg.h"
#include "qvel/qveltoken.h"

// A received context token taken apart: the header (when it passed the
// check), the init message of a side's first token, and the bytes behind.
struct Qx2InputMessage {
  Qx2TokenHdr Hdr;
  bool fHdrAccepted;
  std::uint32_t Capabilities;  // host order; 0 when the header was refused
  InitMsg_struct InitMsg;      // host order; zero unless the token has one
  const unsigned char* pKeys;
  std::size_t cbKeys;
};

// Takes a received token apart. fFirstToken: the token carries the init
// message. The token must hold the header (and the init message); a header
// whose declared length runs past the token is refused. A header that
// fails the check is reported through fHdrAccepted and leaves the
// capability word 0: each role decides what that means.
OM_uint32 QX2_INT_BuildInputMessageStruct(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, bool fFirstToken,
                                          Qx2InputMessage* pOut);

// Pointers into an output token under construction.
struct Qx2OutputMessage {
  unsigned char* pTokenHdr;
  unsigned char* pInitMsg;
  unsigned char* pKeys;
};
void QX2_INT_BuildOutputMessageStruct(qxgss_buffer_t pToken, bool fClientOrFirst, Qx2OutputMessage* pOut);

// The server's token 2, as the client reads it.
struct Qx2ServerKeys {
  std::uint32_t Capabilities;
  InitMsg_struct InitMsg;
  const unsigned char* pP;
  const unsigned char* pG;
  const unsigned char* pPublicKey;
  const unsigned char* pParcel;  // with capability 0x04
  std::uint32_t cbParcel;
};
// Refuses (QX2_E_TOKEN, GSS_S_DEFECTIVE_TOKEN) a token 2 whose header
// fails the check or is not a server's first context token, whose keys
// differ in length from P, or whose declared lengths run past the token.
OM_uint32 QX2_INT_ParseServerKeys(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, Qx2ServerKeys* pOut);

// The client's token 1, as the server reads it.
struct Qx2ClientHello {
  bool fHdrAccepted;
  std::uint32_t Capabilities;
  InitMsg_struct InitMsg;
  const unsigned char* pParcel;
  std::uint32_t cbParcel;
};
OM_uint32 QX2_INT_ParseClientHello(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, Qx2ClientHello* pOut);

// The client's token 3: its public key (cbPKeySize bytes) and, when the
// secret is verified, the wrap token behind it.
struct Qx2ClientKey {
  const unsigned char* pPublicKey;
  const unsigned char* pWrapToken;
  std::size_t cbWrapToken;
};
OM_uint32 QX2_INT_ParseClientKey(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, std::uint32_t cbPKeySize,
                                 Qx2ClientKey* pOut);
