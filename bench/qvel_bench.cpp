// The qvel layer's DER wrap token, sealed and opened as the mechanisms do
// (the seal step, the token read in place, new_unwrap, buffers released), against
// libcrypto's EVP AES-128-GCM encrypting and decrypting the same message
// bytes directly, in the same run. Messages of 1 KB, 64 KB and 2 MB; the
// QOPs GCM96 (the tag alone authenticates) and GCM (tag and HMAC-SHA256).
// The figure is wrap+unwrap MB/s and the ratio qvel / raw (goal: at least
// 0.9 at 64 KB for GCM96). Best of 7 passes of 64 MB each, thread CPU time.
//
// Each figure is taken twice: with the C library's default heap settings,
// under which every round trip's blocks (the token and the plaintext) are
// handed back to the system when freed and faulted in again by the next
// one (costly in a virtual machine), and then with the heap kept
// (mallopt: no trimming, no mmap below 32 MB), as in a host whose heap is
// warm. The raw baseline reuses its two buffers and allocates nothing.
//
// Usage: qvel_bench
#include <malloc.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algapi/algapi.h"
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"

namespace {

constexpr size_t kTotalBytes = 64u << 20;
constexpr int kRuns = 7;
volatile unsigned g_sink;

void die(const char* what) {
  std::fprintf(stderr, "qvel_bench: %s failed\n", what);
  std::exit(1);
}

unsigned char g_key[32];

struct QvelSide {
  AlgQOP qop{};
  AlgCtx ctx = nullptr;
  QvelSecCtx_t send = nullptr, recv = nullptr;
  std::uint64_t seq = 1;
  explicit QvelSide(ALG_uint32 mode) {
    if (!AlgINIT_InitializeLibrary(nullptr)) die("layer initialisation");
    qop = AlgQOP{1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 128, mode, 0, 0, 0};
    ctx = AlgINIT_AllocateContext(&qop, nullptr);
    if (!ctx || !AlgCIPHER_InitializeContext(ctx, &qop, g_key, 32, nullptr) ||
        !AlgDIGEST_SetKeyInDigestCtx(ctx, &qop, g_key, 32, nullptr))
      die("keying");
    qxgss_buffer_desc secret{32, g_key};
    if (QvelSecCtx_init_f(nullptr, nullptr, ctx, &qop, &secret, 0x15, &send) ||
        QvelSecCtx_init_f(nullptr, nullptr, ctx, &qop, &secret, 0x15, &recv))
      die("state");
  }
  ~QvelSide() {
    QvelSecCtx_delete_f(nullptr, nullptr, &send);
    QvelSecCtx_delete_f(nullptr, nullptr, &recv);
    AlgINIT_FreeContext(ctx, nullptr);
  }
  void roundTrip(std::vector<unsigned char>& m) {
    Qx2TokenHdr hdr{};
    QX2_INT_BuildTokenHdr(3, 7, 2, 0, 1, 4, 0, 0, seq++, &hdr);
    qxgss_buffer_desc in{m.size(), m.data()};
    qxgss_buffer_desc token{};
    if (qvel_mech_seal_f(nullptr, nullptr, send, true, &in, &hdr, &token)) die("wrap");
    Qx2TokenHdr got{};
    qxgss_buffer_desc tag{}, mac{}, msg{}, out{};
    if (Qvel_ASN1_ViewWrapToken(nullptr, &msg, &got, &mac, &tag, &token) ||
        qvel_generic_new_unwrap_f(nullptr, nullptr, recv, &msg, &got, &tag, &mac, &out))
      die("unwrap");
    g_sink = static_cast<unsigned char*>(out.value)[out.length - 1];
    gssp_release_buffer(nullptr, &token);
    // Released as the driver releases what it unwraps: the plaintext is
    // its own, copied on into its message.
    gssp_release_buffer(nullptr, &out);
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The floor: one AES-128-GCM encryption and one decryption with its tag
// check over the same bytes, a fresh EVP context for each.
struct RawGcm {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  std::vector<unsigned char> ct, pt;
  unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  RawGcm() {
    if (!cipher) die("fetch");
  }
  ~RawGcm() { EVP_CIPHER_free(cipher); }
  void roundTrip(std::vector<unsigned char>& m) {
    ct.resize(m.size());
    pt.resize(m.size());
    unsigned char tag[16];
    int n = 0, f = 0;
    CipherCtx e(EVP_CIPHER_CTX_new());
    if (!e || EVP_EncryptInit_ex2(e.get(), cipher, g_key, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(e.get(), ct.data(), &n, m.data(), static_cast<int>(m.size())) != 1 ||
        EVP_EncryptFinal_ex(e.get(), ct.data() + n, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(e.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
      die("raw encryption");
    CipherCtx d(EVP_CIPHER_CTX_new());
    if (!d || EVP_DecryptInit_ex2(d.get(), cipher, g_key, iv, nullptr) != 1 ||
        EVP_DecryptUpdate(d.get(), pt.data(), &n, ct.data(), static_cast<int>(ct.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(d.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(d.get(), pt.data() + n, &f) != 1)
      die("raw decryption");
    g_sink = pt.back();
  }
};

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <typename F>
double onePass(size_t size, F f) {
  const size_t nMessages = kTotalBytes / size;
  const double t0 = threadSeconds();
  for (size_t i = 0; i < nMessages; ++i) f();
  return threadSeconds() - t0;
}

double mbPerSecond(size_t size, double seconds) { return double(kTotalBytes / size * size) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "qvel_bench");
  while (args.next()) args.unknown();
  for (int i = 0; i < 32; ++i) g_key[i] = static_cast<unsigned char>(0x40 + i);
  const struct {
    const char* name;
    ALG_uint32 mode;
  } modes[] = {{"gcm96", ALG_MODE_GCM96}, {"gcm", ALG_MODE_GCM}};
  const struct {
    const char* name;
    size_t size;
  } sizes[] = {{"1k", 1024}, {"64k", 64 * 1024}, {"2m", 2 * 1024 * 1024}};
  RawGcm raw;
  for (const char* heap : {"default", "kept"}) {
    if (std::string(heap) == "kept") {
      mallopt(M_TRIM_THRESHOLD, 256 << 20);
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    for (const auto& m : modes) {
      QvelSide q(m.mode);
      for (const auto& s : sizes) {
        std::vector<unsigned char> msg(s.size, 0x5a);
        double tQvel = 1e30, tRaw = 1e30;
        for (int run = 0; run < kRuns; ++run) {
          tRaw = std::min(tRaw, onePass(s.size, [&] { raw.roundTrip(msg); }));
          tQvel = std::min(tQvel, onePass(s.size, [&] { q.roundTrip(msg); }));
        }
        const double dQvel = mbPerSecond(s.size, tQvel), dRaw = mbPerSecond(s.size, tRaw);
        const std::string key = std::string("qvel_") + heap + "_heap_" + m.name + "_" + s.name;
        bench::result(key + "_mb_per_s", dQvel);
        bench::result(key + "_evp_gcm_mb_per_s", dRaw);
        bench::result(key + "_ratio", dQvel / dRaw);
        std::printf("%-7s heap  qvel DER wrap+unwrap %-5s %4s  %8.1f MB/s  raw EVP AES-128-GCM %8.1f MB/s  "
                    "qvel/raw %.3f\n",
                    heap, m.name, s.name, dQvel, dRaw, dQvel / dRaw);
      }
    }
  }
  return 0;
}
