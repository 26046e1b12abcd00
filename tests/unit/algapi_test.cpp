// The algorithm layer: initialisation, contexts and dispatch, the cipher
// suite table, the token-service stubs, and SHA digests and HMACs against
// the NIST and RFC vectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "algapi/alg_routines.h"
#include "algapi/algapi.h"
#include "algapi/algjwt.h"
#include "alg_vectors.h"

using algvec::Bytes;

namespace {

// Field order follows AlgQOP, so a reordering there would silently change what the tests ask for.
// With the defaults, a test names only the digest it needs and gets AES, CBC and 128-bit keys;
// digest 0 asks for a context without a digest.
AlgQOP qop(ALG_uint32 digest, ALG_uint32 keyBits = 128, ALG_uint32 cipher = ALG_CIPHER_AES,
           ALG_uint32 mode = ALG_MODE_CBC) {
  return AlgQOP{1, cipher, digest, keyBits, mode, ALG_PADDING_PKCS5, 0, 0};
}

// Ties a context's life to a test scope, so a failed ASSERT, which returns early, still frees it.
// The allocation status is dropped: a refused QOP shows only as a null ctx, which the destructor
// then skips.
struct CtxOwner {
  AlgCtx ctx = nullptr;
  explicit CtxOwner(const AlgQOP& q) { ctx = AlgINIT_AllocateContext(&q, nullptr); }
  ~CtxOwner() {
    if (ctx) AlgINIT_FreeContext(ctx, nullptr);
  }
};

}  // namespace

// Runs first: nothing in this program has initialised the layer yet.
TEST(AlgLayer, RefusesEveryOperationBeforeInitialisation) {
  ALG_uint32 st = 0;
  // A nonzero pattern, so that the checks of the first and last byte show the refused call left
  // the buffer alone.
  unsigned char ab[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(AlgPRNG_Generate(ab, sizeof ab, &st), 0);
  EXPECT_EQ(st, 0xe40000c9u);
  EXPECT_EQ(ab[0], 1);
  EXPECT_EQ(ab[7], 8);
  const AlgQOP q = qop(ALG_DIGEST_SHA1);
  // Each refusal here gives the same code, so st is cleared before each call; otherwise a call
  // that never wrote it would pass on the value left by the one before.
  st = 0;
  EXPECT_EQ(AlgINIT_AllocateContext(&q, &st), nullptr);
  EXPECT_EQ(st, 0xe40000c9u);
  st = 0;
  // Once the layer is initialised, the same null context gives 0xe40000cc here and 0xe40000ca from
  // AlgDIGEST_Generate. Getting 0xe40000c9 now shows that the initialisation check precedes the
  // argument checks.
  EXPECT_EQ(AlgINIT_FreeContext(nullptr, &st), 0);
  EXPECT_EQ(st, 0xe40000c9u);
  AlgDigest d{};
  st = 0;
  EXPECT_EQ(AlgDIGEST_Generate(nullptr, &d, &st), 0);
  EXPECT_EQ(st, 0xe40000c9u);
  // The cipher-suite table does not depend on it.
  ALG_uint32 n = 0;
  AlgCipherSuites* p = nullptr;
  EXPECT_EQ(AlgGetCipherSuites(&n, &p, nullptr), 1);
  // The table is allocated for the caller, who releases it with free, not delete.
  std::free(p);
}

// Eight threads race to initialise, and each must see success, whichever of them did the work. A
// later call in the same process reports the same status, and a null status pointer is accepted.
TEST(AlgLayer, InitialisesOnceFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<ALG_uint32> statuses(8, 0);
  std::vector<ALG_int32> results(8, 0);
  // The lambda copies i because the loop goes on changing it, while the vectors are taken by
  // reference. Every thread writes only its own element, so no lock is needed.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = AlgINIT_InitializeLibrary(&statuses[i]); });
  // The joins must come before the checks: they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], 1);
    EXPECT_EQ(statuses[i], 0x240000c8u);
  }
  ALG_uint32 st = 0;
  EXPECT_EQ(AlgINIT_InitializeLibrary(&st), 1);
  EXPECT_EQ(st, 0x240000c8u);
  EXPECT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
}

TEST(AlgLayer, RoutineTablesAreFoundByExactTag) {
  // Repeating the initialisation is harmless, so a test that needs the layer does it itself and
  // can also run alone under a filter.
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  const CipherFnPtr* pAes = GetCipherPointer("AES");
  ASSERT_NE(pAes, nullptr);
  EXPECT_STREQ(pAes->szLibraryName, "");
  EXPECT_EQ(pAes->pfnCipherError, nullptr);
  EXPECT_NE(pAes->pfnCipherEncryptIV, nullptr);
  // Neither case nor a trailing blank is forgiven.
  EXPECT_EQ(GetCipherPointer("aes"), nullptr);
  EXPECT_EQ(GetCipherPointer("AES "), nullptr);
  for (const char* tag : {"SHA1", "SHA256", "SHA512"}) {
    const DigestFnPtr* p = GetDigestPointer(tag);
    ASSERT_NE(p, nullptr) << tag;
    EXPECT_STREQ(p->szTag, tag);
    EXPECT_EQ(p->pfnDigestError, nullptr);
  }
  EXPECT_EQ(GetDigestPointer("MD5"), nullptr);
  EXPECT_EQ(GetDigestPointer(nullptr), nullptr);
}

TEST(AlgLayer, ContextLacksThePartItsQopDoesNotName) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  ALG_uint32 st = 0;
  EXPECT_EQ(AlgINIT_AllocateContext(nullptr, &st), nullptr);
  EXPECT_EQ(st, 0xe40000ccu);
  EXPECT_EQ(AlgINIT_FreeContext(nullptr, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);

  // No digest: digests fail, the cipher works.
  CtxOwner c(qop(0));
  // Allocation succeeds even though the QOP names no digest; the gap shows only when a digest is
  // asked for.
  ASSERT_NE(c.ctx, nullptr);
  unsigned char abData[4] = {1, 2, 3, 4};
  unsigned char abDigest[64];
  AlgDigest d{abData, 4, abDigest, 64, 0, qop(ALG_DIGEST_SHA1)};
  EXPECT_EQ(AlgDIGEST_Generate(c.ctx, &d, &st), 0);
  EXPECT_EQ(st, 0xe40000cau);
  const unsigned char key[16] = {};
  const AlgQOP q = qop(0);
  EXPECT_EQ(AlgCIPHER_InitializeContext(c.ctx, &q, key, 16, &st), 1);
  AlgCipher ci{abData, 4, 4, abDigest, 0, 64, q};
  EXPECT_EQ(AlgCIPHER_Encrypt(c.ctx, &ci, &st), 1);
  // PKCS5 fills up to the 16-byte AES block: 4 data bytes and 12 of padding make 16.
  EXPECT_EQ(ci.CipherDataLen, 16u);

  // No cipher (Blowfish has no implementation): cipher calls fail.
  CtxOwner n(qop(ALG_DIGEST_SHA256, 128, 1));
  ASSERT_NE(n.ctx, nullptr);
  // The request's QOP names AES, which is implemented, so the refusal comes from what the context
  // lacks and not from the request.
  EXPECT_EQ(AlgCIPHER_InitializeContext(n.ctx, &q, key, 16, &st), 0);
  EXPECT_EQ(st, 0xe40000cau);
  AlgDigest d2{abData, 4, abDigest, 64, 0, qop(ALG_DIGEST_SHA256)};
  EXPECT_EQ(AlgDIGEST_Generate(n.ctx, &d2, &st), 1);
  // The request that just succeeded fails without a context, with the same code as a missing part.
  EXPECT_EQ(AlgDIGEST_Generate(nullptr, &d2, &st), 0);
  EXPECT_EQ(st, 0xe40000cau);
}

TEST(AlgLayer, IvFormsRefuseMissingIvOrData) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  const AlgQOP q = qop(0, 128, ALG_CIPHER_AES, ALG_MODE_GCM);
  CtxOwner c(q);
  const unsigned char key[16] = {};
  ASSERT_EQ(AlgCIPHER_InitializeContext(c.ctx, &q, key, 16, nullptr), 1);
  unsigned char abPlain[16] = {}, abCipher[32] = {}, abIV[16] = {};
  ALG_uint32 st = 0;
  AlgCipherIV r{abPlain, 16, 16, abCipher, 0, 32, q, abIV, 0, nullptr, 0};
  EXPECT_EQ(AlgCIPHER_EncryptIV(c.ctx, &r, &st), 0);  // IV length 0
  EXPECT_EQ(st, 0xe40000ccu);
  // The length is made good before the pointer is cleared, and the pointer is restored before
  // CipherData is cleared, so each refusal has a single cause.
  r.IVLength = 16;
  r.IVData = nullptr;
  EXPECT_EQ(AlgCIPHER_EncryptIV(c.ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);
  r.IVData = abIV;
  r.CipherData = nullptr;
  EXPECT_EQ(AlgCIPHER_DecryptIV(c.ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);
  AlgCipher plain{nullptr, 16, 16, abCipher, 0, 32, q};
  EXPECT_EQ(AlgCIPHER_Encrypt(c.ctx, &plain, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);
  // The plain form of a tagged mode drops the tag it cannot return
  // (the leak checker would see it otherwise).
  plain.PlainData = abPlain;
  EXPECT_EQ(AlgCIPHER_Encrypt(c.ctx, &plain, &st), 1);
  // GCM adds no padding although the QOP names PKCS5: 16 bytes in give 16 out, where CBC would
  // give 32.
  EXPECT_EQ(plain.CipherDataLen, 16u);
}

TEST(AlgLayer, CipherSuiteTableHasItsSeventeenRows) {
  ALG_uint32 n = 0, st = 0;
  AlgCipherSuites* p = nullptr;
  ASSERT_EQ(AlgGetCipherSuites(&n, &p, &st), 1);
  EXPECT_EQ(st, 0x240000c8u);
  // Must be an ASSERT, since the loop below reads 17 rows through p.
  ASSERT_EQ(n, 17u);
  // Rows are compared by position, so their order is checked too. The columns are algorithm type,
  // algorithm value, property type and property value; the rows of type 17 hold 0xFFFFFFFF in both
  // property columns.
  const ALG_uint32 expected[17][4] = {
      {16, 2, 19, 1},   {16, 2, 19, 3},   {16, 2, 19, 4},   {16, 2, 19, 2},   {16, 2, 19, 5},
      {16, 2, 19, 6},   {16, 2, 19, 7},   {16, 2, 19, 8},   {16, 2, 19, 9},   {16, 2, 20, 4},
      {16, 2, 21, 128}, {16, 2, 21, 192}, {16, 2, 21, 256}, {17, 4, 0xFFFFFFFF, 0xFFFFFFFF},
      {17, 6, 0xFFFFFFFF, 0xFFFFFFFF},    {17, 7, 0xFFFFFFFF, 0xFFFFFFFF},    {18, 5, 22, 2048}};
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(p[i].AlgorithmType, expected[i][0]) << i;
    EXPECT_EQ(p[i].AlgorithmValue, expected[i][1]) << i;
    EXPECT_EQ(p[i].PropertyType, expected[i][2]) << i;
    EXPECT_EQ(p[i].PropertyValue, expected[i][3]) << i;
  }
  std::free(p);
  EXPECT_EQ(AlgGetCipherSuites(nullptr, &p, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);
  EXPECT_EQ(AlgGetCipherSuites(&n, nullptr, &st), 0);
  EXPECT_EQ(st, 0xe40000ccu);
}

TEST(AlgLayer, TokenServiceStubsReportNotImplemented) {
  int nStubs = 0;
// Calls a stub twice: with &st as its first argument, which must leave the 7 untouched, and then
// as its second, which receives the status. The result is 0 both times.
#define ALG_JWT_CHECK(name)                                        \
  {                                                                \
    ALG_uint32 st = 7;                                             \
    EXPECT_EQ(name(&st, nullptr), 0) << #name;                     \
    EXPECT_EQ(st, 7u) << #name;                                    \
    EXPECT_EQ(name(nullptr, &st), 0) << #name;                     \
    EXPECT_EQ(st, 0xe400014eu) << #name;                           \
    ++nStubs;                                                      \
  }
  // The list macro applies the check to each stub it names; the count below catches a stub added
  // to or dropped from that list.
  ALG_JWT_STUBS(ALG_JWT_CHECK)
#undef ALG_JWT_CHECK
  EXPECT_EQ(nStubs, 30);
}

// --- digests ---------------------------------------------------------------

namespace {

// A digest with its output length in bytes and the vector files that cover it.
struct DigestFamily {
  const char* pszName;
  ALG_uint32 digest;
  ALG_uint32 length;
  std::vector<const char*> files;
};

const std::vector<DigestFamily>& families() {
  static const std::vector<DigestFamily> v = {
      {"SHA1", ALG_DIGEST_SHA1, 20, {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"}},
      {"SHA256", ALG_DIGEST_SHA256, 32, {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}},
      {"SHA512", ALG_DIGEST_SHA512, 64, {"hashes/SHA2/SHA512ShortMsg.rsp", "hashes/SHA2/SHA512LongMsg.rsp"}},
  };
  return v;
}

}  // namespace

TEST(AlgDigest, MatchesNistVectors) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  for (const DigestFamily& f : families()) {
    CtxOwner c(qop(f.digest));
    ASSERT_NE(c.ctx, nullptr);
    int nCases = 0;
    for (const char* file : f.files) {
      for (const algvec::Record& r : algvec::readVectors(file)) {
        // Records without an expected digest are not test cases.
        if (!r.has("MD")) continue;
        Bytes msg = r.bytes("MSG");
        // LEN counts bits, so 8 means one byte. The files write the empty message as one 00 byte
        // with a length of 0; the resize turns that into no bytes at all.
        msg.resize(std::stoul(r.get("LEN")) / 8);
        unsigned char dummy = 0;
        unsigned char abOut[64];
        // An empty vector may return a null data(), and a null Data is refused with 0xe4000126, so
        // the empty message borrows the address of dummy.
        AlgDigest d{msg.empty() ? &dummy : msg.data(), static_cast<ALG_uint32>(msg.size()), abOut, 64, 0,
                    qop(f.digest)};
        ALG_uint32 st = 0;
        ASSERT_EQ(AlgDIGEST_Generate(c.ctx, &d, &st), 1) << f.pszName;
        EXPECT_EQ(d.DigestLength, f.length);
        EXPECT_EQ(algvec::toHex(abOut, f.length), r.get("MD")) << f.pszName << " Len " << r.get("LEN");
        // Verify reads the digest and the DigestLength that Generate has just left in d, so the
        // order of the two calls matters.
        EXPECT_EQ(AlgDIGEST_Verify(c.ctx, &d, &st), 1);
        // One bit in the last byte, index 19 for SHA1, so a comparison that stopped short would be
        // noticed.
        abOut[f.length - 1] ^= 1;
        EXPECT_EQ(AlgDIGEST_Verify(c.ctx, &d, &st), 0);
        EXPECT_EQ(st, 0xe400012bu);
        ++nCases;
      }
    }
    // Without this, a file that yielded no records would pass unnoticed.
    EXPECT_GT(nCases, 60) << f.pszName;
  }
}

// The layer keys its HMAC with exactly 16, 24 or 32 bytes. HMAC pads a
// short key with zero bytes to its block, so an RFC case whose key is at
// most that long gives the same MAC under its key extended with zeros.
TEST(AlgDigest, HmacMatchesRfcVectors) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  const struct {
    ALG_uint32 digest;
    ALG_uint32 length;
    const char* file;
  } sets[] = {{ALG_DIGEST_SHA1, 20, "HMAC/rfc-2202-sha1.txt"},
              {ALG_DIGEST_SHA256, 32, "HMAC/rfc-4231-sha256.txt"},
              {ALG_DIGEST_SHA512, 64, "HMAC/rfc-4231-sha512.txt"}};
  for (const auto& s : sets) {
    int nCases = 0;
    for (const algvec::Record& r : algvec::readVectors(s.file)) {
      Bytes key = r.bytes("KEY");
      const std::string md = r.get("MD");
      // Leaves out keys above the largest size and cases whose MAC is truncated: a full SHA256 MAC
      // has 64 hex digits.
      if (key.size() > 32 || md.size() != s.length * 2) continue;
      for (ALG_uint32 bits : {128u, 192u, 256u}) {
        // A key runs at every size that can hold it: one of 20 bytes is skipped at 128 bits and
        // padded to 24 and 32 bytes, one of 4 bytes runs at all three.
        if (key.size() > bits / 8) continue;
        Bytes k = key;
        k.resize(bits / 8, 0);
        const AlgQOP q = qop(s.digest, bits);
        CtxOwner c(q);
        ALG_uint32 st = 0;
        ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(c.ctx, &q, k.data(), static_cast<ALG_uint32>(k.size()), &st), 1);
        Bytes msg = r.bytes("MSG");
        unsigned char abOut[64];
        AlgDigest d{msg.data(), static_cast<ALG_uint32>(msg.size()), abOut, 64, 0, q};
        ASSERT_EQ(AlgDIGEST_GenerateHMAC(c.ctx, &d, &st), 1);
        EXPECT_EQ(algvec::toHex(abOut, s.length), md) << s.file << " key " << r.get("KEY");
        EXPECT_EQ(AlgDIGEST_VerifyHMAC(c.ctx, &d, &st), 1);
        abOut[0] ^= 0x80;
        EXPECT_EQ(AlgDIGEST_VerifyHMAC(c.ctx, &d, &st), 0);
        EXPECT_EQ(st, 0xe400012bu);
        ++nCases;
      }
    }
    EXPECT_GE(nCases, 4) << s.file;
  }
}

TEST(AlgDigest, KeyAndRequestChecks) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  unsigned char abKey[40];
  // All 40 bytes differ, so the MAC depends on which of them are taken as the key.
  for (int i = 0; i < 40; ++i) abKey[i] = static_cast<unsigned char>(i + 1);
  unsigned char abData[3] = {'a', 'b', 'c'};
  unsigned char abOut[64];
  ALG_uint32 st = 0;

  // 16 bytes for a 256-bit QOP: too short for its key length.
  const AlgQOP q256 = qop(ALG_DIGEST_SHA256, 256);
  CtxOwner c256(q256);
  EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(c256.ctx, &q256, abKey, 16, &st), 0);
  EXPECT_EQ(st, 0xe400014du);
  // 15 bytes are below even the smallest key of 16 and get a code of their own, so that check
  // precedes the one against the QOP's key length.
  EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(c256.ctx, &q256, abKey, 15, &st), 0);
  EXPECT_EQ(st, 0xe400014bu);
  AlgQOP q100 = q256;
  // 100 bits is none of the three sizes; the 32 bytes passed are enough for any of them, so only
  // the size can be at fault.
  q100.iKeySize = 100;
  EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(c256.ctx, &q100, abKey, 32, &st), 0);
  EXPECT_EQ(st, 0xe400014cu);
  // No key yet.
  AlgDigest d{abData, 3, abOut, 64, 0, q256};
  EXPECT_EQ(AlgDIGEST_GenerateHMAC(c256.ctx, &d, &st), 0);
  EXPECT_EQ(st, 0xe4000148u);
  // The right length for SHA256, so the missing key is the only reason left to refuse. The failed
  // attempts above must not have left a key behind.
  d.DigestLength = 32;
  EXPECT_EQ(AlgDIGEST_VerifyHMAC(c256.ctx, &d, &st), 0);
  EXPECT_EQ(st, 0xe4000148u);

  // 40 bytes for 192 bits: the first 24 are the key.
  const AlgQOP q192 = qop(ALG_DIGEST_SHA256, 192);
  CtxOwner a(q192), b(q192);
  // 192 bits take 24 bytes, so bytes 25 to 40 must not affect the MAC; context b, given just those
  // 24, has to agree.
  ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(a.ctx, &q192, abKey, 40, &st), 1);
  ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(b.ctx, &q192, abKey, 24, &st), 1);
  unsigned char abA[32], abB[32];
  AlgDigest da{abData, 3, abA, 32, 0, q192}, db{abData, 3, abB, 32, 0, q192};
  ASSERT_EQ(AlgDIGEST_GenerateHMAC(a.ctx, &da, &st), 1);
  ASSERT_EQ(AlgDIGEST_GenerateHMAC(b.ctx, &db, &st), 1);
  EXPECT_EQ(0, std::memcmp(abA, abB, 32));

  // Request checks, in their order.
  const AlgQOP q1 = qop(ALG_DIGEST_SHA1);
  CtxOwner c1(q1);
  // A digest length of 19 is one short of SHA1's 20. Verify refuses it, while the Generate calls
  // below, given the same 19, fail for other reasons.
  AlgDigest d1{abData, 3, abOut, 64, 19, q1};
  EXPECT_EQ(AlgDIGEST_Verify(c1.ctx, &d1, &st), 0);
  EXPECT_EQ(st, 0xe4000128u);
  // The context was made for SHA1, so a request naming another digest is refused.
  d1.QOP.iDigest = ALG_DIGEST_SHA256;
  EXPECT_EQ(AlgDIGEST_Generate(c1.ctx, &d1, &st), 0);
  EXPECT_EQ(st, 0xe4000125u);
  d1.QOP.iDigest = ALG_DIGEST_SHA1;
  d1.DigestBufferLength = 19;
  EXPECT_EQ(AlgDIGEST_Generate(c1.ctx, &d1, &st), 0);
  EXPECT_EQ(st, 0xe4000127u);
  // The buffer is still one byte short, yet the code is now the one for missing data, so the data
  // check comes first.
  d1.Data = nullptr;
  EXPECT_EQ(AlgDIGEST_Generate(c1.ctx, &d1, &st), 0);
  EXPECT_EQ(st, 0xe4000126u);
  // The length query succeeds on this same request, with no data and a short buffer, and replaces
  // the 19 with 20.
  EXPECT_EQ(AlgDIGEST_ReturnLength(c1.ctx, &d1, &st), 1);
  EXPECT_EQ(d1.DigestLength, 20u);
}
