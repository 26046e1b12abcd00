// The init message of the first context tokens: its 64 bytes written out
// by hand from the layout (offsets 0, 4, 8, ... 28; big-endian words), not
// produced by the writer.
#include "qvel/qvel_initmsg.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

using Bytes64 = std::array<unsigned char, 64>;

InitMsg_struct sample() {
  InitMsg_struct m{};
  const unsigned char abVersion[4] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(m.MethodVersion, abVersion, 4);
  m.cbPKeyLength = 0x00000080u;
  m.cbGKeyLength = 0x00000001u;
  m.cbPublicKey = 0x00000180u;
  m.fVerifyDHKey = 0x00000001u;
  m.cbParcelLength = 0x0A0B0C0Du;
  m.cbEncryptedLogdata = 0x11223344u;
  m.ResForExp[0] = 0xAA;
  m.ResForExp[35] = 0x55;
  return m;
}

Bytes64 golden() {
  Bytes64 a{};
  const unsigned char abHead[28] = {
      0x01, 0x02, 0x03, 0x04,  // method version, as it lies
      0x00, 0x00, 0x00, 0x80,  // P length
      0x00, 0x00, 0x00, 0x01,  // G length
      0x00, 0x00, 0x01, 0x80,  // public key length
      0x00, 0x00, 0x00, 0x01,  // verify the secret
      0x0A, 0x0B, 0x0C, 0x0D,  // parcel length
      0x11, 0x22, 0x33, 0x44,  // encrypted logon data length
  };
  std::memcpy(a.data(), abHead, sizeof abHead);
  a[28] = 0xAA;
  a[63] = 0x55;
  return a;
}

TEST(InitMsg, LengthsOfTheFirstTokens) {
  EXPECT_EQ(QX2_HDR_LENGTH, 16u);
  EXPECT_EQ(QX2_INITMSG_LENGTH, 64u);
  EXPECT_EQ(QX2_FIRST_TOKEN_FIXED, 80u);
}

TEST(InitMsg, PutWritesTheGoldenBytes) {
  Bytes64 a;
  a.fill(0xCC);  // the writer must write every byte
  QX2_INT_PutInitMsg(sample(), a.data());
  EXPECT_EQ(a, golden());
}

TEST(InitMsg, GetReadsTheGoldenBytesIntoHostOrder) {
  const Bytes64 a = golden();
  InitMsg_struct m;
  std::memset(&m, 0xCC, sizeof m);
  QX2_INT_GetInitMsg(a.data(), &m);
  const InitMsg_struct want = sample();
  EXPECT_EQ(std::memcmp(m.MethodVersion, want.MethodVersion, 4), 0);
  EXPECT_EQ(m.cbPKeyLength, 0x80u);
  EXPECT_EQ(m.cbGKeyLength, 1u);
  EXPECT_EQ(m.cbPublicKey, 0x180u);
  EXPECT_EQ(m.fVerifyDHKey, 1u);
  EXPECT_EQ(m.cbParcelLength, 0x0A0B0C0Du);
  EXPECT_EQ(m.cbEncryptedLogdata, 0x11223344u);
  EXPECT_EQ(std::memcmp(m.ResForExp, want.ResForExp, sizeof m.ResForExp), 0);
}

TEST(InitMsg, ExtractKeepsTheWireByteOrder) {
  const Bytes64 a = golden();
  InitMsg_struct m;
  std::memset(&m, 0xCC, sizeof m);
  QX2_INT_ExtractInitMsg(a.data(), &m);
  const bool bLittle = std::endian::native == std::endian::little;
  EXPECT_EQ(m.cbPKeyLength, bLittle ? 0x80000000u : 0x80u);
  EXPECT_EQ(m.cbPublicKey, bLittle ? 0x80010000u : 0x180u);
  EXPECT_EQ(m.cbParcelLength, bLittle ? 0x0D0C0B0Au : 0x0A0B0C0Du);
  EXPECT_EQ(m.cbEncryptedLogdata, bLittle ? 0x44332211u : 0x11223344u);
  EXPECT_EQ(m.ResForExp[0], 0xAA);
  EXPECT_EQ(m.ResForExp[35], 0x55);
}

}  // namespace
