// The algorithm layer's AES against libcrypto's EVP interface called
// directly, in the same run: AES-128-GCM (16-byte IV) and AES-128-CBC
// encryption of messages of 1 KB, 64 KB and 2 MB, each message on its own
// cipher context as any caller that may share a key across threads must.
// The ratio is the layer's time over the raw calls' time (goal: below
// 1.05). A second baseline reuses one context for every message.
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algapi/algapi.h"
#include "bench/bench_args.h"
#include "bench/bench_common.h"

namespace {

constexpr size_t kTotalBytes = 64u << 20;  // per timed run
constexpr int kRuns = 9;

unsigned char g_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
unsigned char g_iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                          0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
volatile unsigned g_sink;

void die(const char* what) {
  std::fprintf(stderr, "alg_bench: %s failed\n", what);
  std::exit(1);
}

struct Layer {
  AlgCtx ctx = nullptr;
  AlgQOP qop{};
  explicit Layer(ALG_uint32 mode) {
    if (!AlgINIT_InitializeLibrary(nullptr)) die("layer initialisation");
    qop = AlgQOP{1, ALG_CIPHER_AES, 0, 128, mode, 0, 0, 0};
    ctx = AlgINIT_AllocateContext(&qop, nullptr);
    if (!ctx || !AlgCIPHER_InitializeContext(ctx, &qop, g_key, 16, nullptr)) die("layer keying");
  }
  ~Layer() { AlgINIT_FreeContext(ctx, nullptr); }
  void encrypt(std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    AlgCipherIV r{in.data(), static_cast<ALG_uint32>(in.size()), static_cast<ALG_uint32>(in.size()), out.data(), 0,
                  static_cast<ALG_uint32>(out.size()), qop, g_iv, 16, nullptr, 0};
    if (!AlgCIPHER_EncryptIV(ctx, &r, nullptr)) die("layer encryption");
    g_sink = out[r.CipherDataLen - 1];
    std::free(r.AuthTag);
  }
};

struct Raw {
  EVP_CIPHER* cipher;
  bool gcm;
  EVP_CIPHER_CTX* reused = EVP_CIPHER_CTX_new();
  explicit Raw(bool bGcm) : gcm(bGcm) {
    cipher = EVP_CIPHER_fetch(nullptr, bGcm ? "AES-128-GCM" : "AES-128-CBC", nullptr);
    if (!cipher || !reused) die("fetch");
  }
  ~Raw() {
    EVP_CIPHER_CTX_free(reused);
    EVP_CIPHER_free(cipher);
  }
  void run(EVP_CIPHER_CTX* ctx, std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    int n = 0, f = 0;
    unsigned char tag[16];
    if (EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) != 1) die("init");
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr) != 1) die("ivlen");
    if (EVP_EncryptInit_ex2(ctx, nullptr, g_key, g_iv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f) != 1)
      die("raw encryption");
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) die("tag");
    g_sink = out[n + f - 1];
  }
  void fresh(std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    run(ctx, in, out);
    EVP_CIPHER_CTX_free(ctx);
  }
  void reuse(std::vector<unsigned char>& in, std::vector<unsigned char>& out) { run(reused, in, out); }
};

// The calling thread's CPU time, to the nanosecond (getrusage counts in
// scheduler ticks, too coarse for a pass of a few milliseconds).
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Thread CPU time of one pass of kTotalBytes in messages of `size`
// bytes: the machine may be busy, and CPU time leaves out the time the
// thread waited for it.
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
  bench::Args args(argc, argv, "alg_bench");
  while (args.next()) args.unknown();
  const struct {
    const char* name;
    ALG_uint32 mode;
  } modes[] = {{"gcm", ALG_MODE_GCM}, {"cbc", ALG_MODE_CBC}};
  const struct {
    const char* name;
    size_t size;
  } sizes[] = {{"1k", 1024}, {"64k", 64 * 1024}, {"2m", 2 * 1024 * 1024}};
  for (const auto& m : modes) {
    Layer layer(m.mode);
    Raw raw(m.mode == ALG_MODE_GCM);
    for (const auto& s : sizes) {
      std::vector<unsigned char> in(s.size, 0x5a), out(s.size + 32);
      // The three take turns, so that a busy moment of the machine hits
      // them alike; the best pass of each counts.
      double tLayer = 1e30, tRaw = 1e30, tReuse = 1e30;
      for (int run = 0; run < kRuns; ++run) {
        tRaw = std::min(tRaw, onePass(s.size, [&] { raw.fresh(in, out); }));
        tLayer = std::min(tLayer, onePass(s.size, [&] { layer.encrypt(in, out); }));
        tReuse = std::min(tReuse, onePass(s.size, [&] { raw.reuse(in, out); }));
      }
      const double dLayer = mbPerSecond(s.size, tLayer), dRaw = mbPerSecond(s.size, tRaw),
                   dReuse = mbPerSecond(s.size, tReuse);
      const std::string key = std::string("alg_") + m.name + "_" + s.name;
      bench::result(key + "_layer_mb_per_s", dLayer);
      bench::result(key + "_evp_mb_per_s", dRaw);
      bench::result(key + "_evp_reused_mb_per_s", dReuse);
      std::printf("AES-128-%s %4s  layer %8.1f MB/s  raw EVP %8.1f MB/s  layer/raw time %.3f  "
                  "(raw EVP, one context reused %8.1f MB/s)\n",
                  m.name, s.name, dLayer, dRaw, dRaw / dLayer, dReuse);
    }
  }
  return 0;
}
