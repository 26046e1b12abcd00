// Diffie-Hellman agreement through the algorithm layer in every supported
// prime size: two peers agree, and the secret equals Python's pow() on the
// same numbers, laid out from the first byte with zeros after a short one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "alg_vectors.h"

using algvec::Bytes;
using algvec::fromHex;
using algvec::toHex;

namespace {

// Safe primes of 512, 640 and 1024 bits (openssl prime -generate -safe)
// and the 2048-bit group of RFC 7919 (ffdhe2048); generator 2.
struct Group {
  ALG_uint32 bits;
  const char* p;
};
const Group kGroups[] = {
    {512, "F27FD46D6910CDDA28C64D9480E457328E207C54C31D6C2FFA139AFBAD793D542D9B81EB0DFEB5F29BB8320EC22BFFDC79B1C0B2"
          "378612EEA507AA70D537E0FF"},
    {640, "EF74B5053061D920ACD0C771ACEEC14E907B3C02D73E177AC7AB59887EE441862C9D628231532E1A1973F192FB6D8B6710436CD7"
          "4A07C2D6D5DD52F019D05A3196CE6F9086E3EF2D90DEE3B9CEEDCC0F"},
    {1024, "F70734F72F588187F8C6B82B0FC140A65D7419E687D102536E4A0E0B96AAD7FCC4E2429022BAAAF856B2098C1F009B4D85BB51C99"
           "DD0C658E72AC72C51A318FEA36EB2E453C2BCBD80E6D9E16937F17BEDF86441EDD037BE1865293CFA353808D15F13623B584D42CA"
           "7ECE7FF0804679BFEE9D2513F1A566D7FED3662E249213"},
    {2048, "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF97D2FE3636"
           "30C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935984F0C70E0E68B77E2"
           "A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FBB96ADAB760D7F4681D4F42A3DE3"
           "94DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F619172FE9CE98583FF8E4F1232EEF28183C3FE"
           "3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA886B423861285C97FFFFFFFFFFFFFFFF"},
};

Bytes generator(size_t size) {
  Bytes g(size, 0);
  g.back() = 2;
  return g;
}

struct Dh {
  AlgDHCtx ctx = nullptr;
  size_t size = 0;
  explicit Dh(const Group& g) : size(g.bits / 8) {
    EXPECT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
    ctx = AlgDH_Allocate(g.bits, nullptr);
    EXPECT_NE(ctx, nullptr);
    const Bytes p = fromHex(g.p), gen = generator(size);
    EXPECT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_G, gen.data(), static_cast<ALG_uint32>(size), nullptr), 1);
    EXPECT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_P, p.data(), static_cast<ALG_uint32>(size), nullptr), 1);
  }
  ~Dh() { AlgDH_Free(ctx, nullptr); }
  Dh(const Dh&) = delete;
  Dh& operator=(const Dh&) = delete;

  Bytes get(ALG_uint32 which, ALG_uint32* pStatus = nullptr) const {
    Bytes out(size + 3, 0xEE);
    ALG_uint32 n = static_cast<ALG_uint32>(out.size());
    if (!AlgDH_GetDHKey(ctx, which, out.data(), &n, pStatus)) return {};
    EXPECT_EQ(n, size);
    return Bytes(out.begin(), out.begin() + n);
  }
};

}  // namespace

TEST(AlgDh, PeersAgreeInEverySupportedSize) {
  for (const Group& g : kGroups) {
    Dh a(g), b(g);
    ALG_uint32 st = 0;
    ASSERT_EQ(AlgDH_GenerateKey(a.ctx, &st), 1) << g.bits << std::hex << " " << st;
    ASSERT_EQ(AlgDH_GenerateKey(b.ctx, &st), 1) << g.bits;
    const Bytes pa = a.get(ALG_DH_KEY_PUBLIC), pb = b.get(ALG_DH_KEY_PUBLIC);
    ASSERT_EQ(pa.size(), g.bits / 8);
    ASSERT_EQ(AlgDH_ComputeKey(a.ctx, pb.data(), static_cast<ALG_uint32>(pb.size()), &st), 1) << std::hex << st;
    ASSERT_EQ(AlgDH_ComputeKey(b.ctx, pa.data(), static_cast<ALG_uint32>(pa.size()), &st), 1);
    const Bytes sa = a.get(ALG_DH_KEY_SECRET, &st);
    EXPECT_EQ(st, 0x240000c8u);
    EXPECT_EQ(sa.size(), g.bits / 8);
    EXPECT_EQ(sa, b.get(ALG_DH_KEY_SECRET)) << g.bits;
    // P comes back as it was set; G right-aligned with its leading zeros.
    EXPECT_EQ(toHex(a.get(ALG_DH_KEY_P)), algvec::toHex(fromHex(g.p)));
    EXPECT_EQ(a.get(ALG_DH_KEY_G), generator(g.bits / 8));
  }
}

// The other side is Python: it picks exponents until the agreed value is
// one byte shorter than the prime (so the layout rule shows), and prints
// its public key and pow(A, b, p).
TEST(AlgDh, SecretEqualsPythonPowAndIsLaidOutFromTheFirstByte) {
  for (const Group& g : kGroups) {
    Dh a(g);
    ASSERT_EQ(AlgDH_GenerateKey(a.ctx, nullptr), 1);
    const Bytes pa = a.get(ALG_DH_KEY_PUBLIC);
    const size_t size = g.bits / 8;
    const std::string program =
        "p = int('" + std::string(g.p) + "', 16)\n"
        "A = int('" + toHex(pa) + "', 16)\n"
        "size = " + std::to_string(size) + "\n"
        "b = 0x1234567\n"
        "while True:\n"
        "    s = pow(A, b, p)\n"
        "    if (s.bit_length() + 7) // 8 == size - 1: break\n"
        "    b += 1\n"
        "print(pow(2, b, p).to_bytes(size, 'big').hex())\n"
        "print(s.to_bytes(size - 1, 'big').hex())\n";
    const std::vector<std::string> answer = algvec::lines(algvec::python(program));
    ASSERT_EQ(answer.size(), 2u);
    const Bytes pb = fromHex(answer[0]);
    ALG_uint32 st = 0;
    ASSERT_EQ(AlgDH_ComputeKey(a.ctx, pb.data(), static_cast<ALG_uint32>(pb.size()), &st), 1) << std::hex << st;
    EXPECT_EQ(toHex(a.get(ALG_DH_KEY_SECRET)), answer[1] + "00") << g.bits;
  }
}

TEST(AlgDh, StepsOutOfOrderAndBadArguments) {
  ALG_uint32 st = 0;
  EXPECT_EQ(AlgDH_Allocate(768, &st), nullptr);
  EXPECT_EQ(st, 0xe40000d4u);
  EXPECT_EQ(AlgDH_Allocate(4096, &st), nullptr);
  EXPECT_EQ(st, 0xe40000d4u);

  const Group& g = kGroups[3];
  AlgDHCtx ctx = AlgDH_Allocate(2048, &st);
  ASSERT_NE(ctx, nullptr);
  Bytes buf(256);
  ALG_uint32 n = 256;
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_P, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000ddu);
  const Bytes p = fromHex(g.p), gen = generator(256);
  EXPECT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_P, p.data(), 255, &st), 0);
  EXPECT_EQ(st, 0xe40000d4u);
  EXPECT_EQ(AlgDH_SetDHKey(ctx, 3, p.data(), 256, &st), 0);
  EXPECT_EQ(st, 0xe40000dcu);
  EXPECT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_P, nullptr, 256, &st), 0);
  EXPECT_EQ(st, 0xe40000eeu);
  ASSERT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_P, p.data(), 256, &st), 1);
  EXPECT_EQ(AlgDH_GenerateKey(ctx, &st), 0);  // no G yet
  EXPECT_EQ(st, 0xe40000e3u);
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_G, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000deu);
  ASSERT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_G, gen.data(), 256, &st), 1);
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_PUBLIC, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000dfu);
  EXPECT_EQ(AlgDH_ComputeKey(ctx, p.data(), 256, &st), 0);  // no key pair
  EXPECT_EQ(st, 0xe40000e3u);
  ASSERT_EQ(AlgDH_GenerateKey(ctx, &st), 1);
  EXPECT_EQ(AlgDH_GenerateKey(ctx, &st), 0);
  EXPECT_EQ(st, 0xe40000e3u);
  EXPECT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_G, gen.data(), 256, &st), 0);
  EXPECT_EQ(st, 0xe40000d9u);
  n = 255;
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_PUBLIC, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000d8u);
  n = 256;
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_SECRET, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000e0u);
  EXPECT_EQ(AlgDH_GetDHKey(ctx, 5, buf.data(), &n, &st), 0);
  EXPECT_EQ(st, 0xe40000dcu);
  EXPECT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_P, nullptr, &n, &st), 0);
  EXPECT_EQ(st, 0xe40000eeu);

  // Peer keys that libcrypto refuses (0, 1, p - 1), and one of the wrong
  // length, leave the context able to take a good one.
  Bytes zero(256, 0), one(256, 0), pMinus1 = p;
  one.back() = 1;
  pMinus1.back() -= 1;
  for (const Bytes* bad : {&zero, &one, &pMinus1}) {
    EXPECT_EQ(AlgDH_ComputeKey(ctx, bad->data(), 256, &st), 0);
    EXPECT_EQ(st, 0xe40000e7u);
  }
  EXPECT_EQ(AlgDH_ComputeKey(ctx, gen.data(), 255, &st), 0);
  EXPECT_EQ(st, 0xe40000d4u);
  EXPECT_EQ(AlgDH_ComputeKey(ctx, gen.data(), 256, &st), 1);
  EXPECT_EQ(AlgDH_ComputeKey(ctx, gen.data(), 256, &st), 0);
  EXPECT_EQ(st, 0xe40000e3u);
  EXPECT_EQ(AlgDH_Free(ctx, &st), 1);

  EXPECT_EQ(AlgDH_Free(nullptr, &st), 0);
  EXPECT_EQ(st, 0xe40000d2u);
  EXPECT_EQ(AlgDH_GenerateKey(nullptr, &st), 0);
  EXPECT_EQ(st, 0xe40000d2u);
}

TEST(AlgDh, RandomBytesFillTheBuffer) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  Bytes a(64, 0), b(64, 0);
  ALG_uint32 st = 0;
  ASSERT_EQ(AlgPRNG_Generate(a.data(), 64, &st), 1);
  EXPECT_EQ(st, 0x240000c8u);
  ASSERT_EQ(AlgPRNG_Generate(b.data(), 64, &st), 1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
}

// The private exponent is 512 bits long in a 2048-bit group as in every
// other. A public key hides its exponent, so the group is chosen to give
// it away: P = 131739 * 2^2030 + 1 is prime and 5 is not a square mod P,
// so 5^x determines x mod 2^2030, which Python recovers bit by bit
// (Pohlig-Hellman in the subgroup of order 2^2030). The first 540 bits are
// enough: a 512-bit exponent comes back whole, with its top bit at 512,
// and a full-length one would show bits above it.
TEST(AlgDh, PrivateExponentIs512BitsInA2048BitGroup) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  std::string sP = "80A6C";
  sP.append(506, '0');
  sP.append("1");
  ASSERT_EQ(sP.size(), 512u);
  const Bytes p = fromHex(sP);
  Bytes g(256, 0);
  g.back() = 5;
  AlgDHCtx ctx = AlgDH_Allocate(2048, nullptr);
  ASSERT_NE(ctx, nullptr);
  ALG_uint32 st = 0;
  ASSERT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_P, p.data(), 256, &st), 1) << std::hex << st;
  ASSERT_EQ(AlgDH_SetDHKey(ctx, ALG_DH_KEY_G, g.data(), 256, &st), 1) << std::hex << st;
  ASSERT_EQ(AlgDH_GenerateKey(ctx, &st), 1) << std::hex << st;
  Bytes pub(256, 0);
  ALG_uint32 n = 256;
  ASSERT_EQ(AlgDH_GetDHKey(ctx, ALG_DH_KEY_PUBLIC, pub.data(), &n, &st), 1);
  AlgDH_Free(ctx, nullptr);
  const std::string program =
      "p = int('" + sP + "', 16)\n"
      "h = int('" + toHex(pub) + "', 16)\n"
      "g = 5\n"
      "assert pow(g, (p - 1) // 2, p) == p - 1\n"
      "t, step, x = h, pow(g, -1, p), 0\n"
      "for i in range(540):\n"
      "    if pow(t, (p - 1) >> (i + 1), p) != 1:\n"
      "        x |= 1 << i\n"
      "        t = t * step % p\n"
      "    step = step * step % p\n"
      "print(x.bit_length())\n";
  const std::vector<std::string> answer = algvec::lines(algvec::python(program));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], "512");
}
