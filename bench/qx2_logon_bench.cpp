// The CPU time of one QX2 logon on the client's side (the two initiator
// calls: the first token, then the server's answer and the third token),
// against what no logon can avoid: a Diffie-Hellman key pair and shared
// secret on the same 2048-bit group by raw libcrypto calls, in the same
// run. The acceptor's calls run in the same process but are not counted.
// The ratio is the initiator's CPU time over the baseline's.
// The baseline calls libcrypto's DH functions directly, as the layer once did.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/dh.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algapi/algdh.h"
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "gssp2qx2/qx2.h"
#include "qxgss/qxgss_configure.h"

namespace {

constexpr int kLogons = 40;

// The calling thread's CPU time in seconds, to the nanosecond: a logon
// takes milliseconds, finer than getrusage's ticks.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void die(const char* what) {
  std::fprintf(stderr, "qx2_logon_bench: %s failed\n", what);
  std::exit(1);
}

struct Token {
  qxgss_buffer_desc b{0, nullptr};
  ~Token() { gssp_release_buffer(nullptr, &b); }
};

// One logon; returns the initiator's thread CPU seconds. The server's
// answer (token 2) is kept for the baseline's group.
double oneLogon(std::vector<unsigned char>* pToken2) {
  qxgss_ctx_id_t client = nullptr, server = nullptr;
  Token t1, t2, t3, t4;
  OM_uint32 minor = 0, flags = 0, time = 0;
  qxgss_buffer_desc none{0, nullptr};
  double d0 = threadCpu();
  if (QX2_init_sec_context(&minor, nullptr, &client, nullptr, nullptr, 0, 0, nullptr, &none, nullptr, &t1.b, &flags,
                           &time) != GSS_S_CONTINUE_NEEDED)
    die("token 1");
  double dClient = threadCpu() - d0;
  if (QX2_accept_sec_context(&minor, &server, nullptr, &t1.b, nullptr, nullptr, nullptr, &t2.b, &flags, &time,
                             nullptr) != GSS_S_CONTINUE_NEEDED)
    die("token 2");
  d0 = threadCpu();
  if (QX2_init_sec_context(&minor, nullptr, &client, nullptr, nullptr, 0, 0, nullptr, &t2.b, nullptr, &t3.b, &flags,
                           &time) != GSS_S_COMPLETE)
    die("token 3");
  dClient += threadCpu() - d0;
  if (QX2_accept_sec_context(&minor, &server, nullptr, &t3.b, nullptr, nullptr, nullptr, &t4.b, &flags, &time,
                             nullptr) != GSS_S_COMPLETE)
    die("acceptance");
  if (pToken2 != nullptr) {
    const auto* p = static_cast<const unsigned char*>(t2.b.value);
    pToken2->assign(p, p + t2.b.length);
  }
  QX2_delete_sec_context(&minor, &client, nullptr);
  QX2_delete_sec_context(&minor, &server, nullptr);
  return dClient;
}

// The unavoidable part: a key pair and a shared secret on the server's
// group (P and G at offsets 80 and 336 of its token, 256 bytes each).
double rawDh(const std::vector<unsigned char>& token2) {
  const unsigned char* p = token2.data() + 80;
  const unsigned char* g = p + 256;
  const unsigned char* peer = g + 256;
  const double d0 = threadCpu();
  DH* dh = DH_new();
  BIGNUM* bp = BN_bin2bn(p, 256, nullptr);
  BIGNUM* bg = BN_bin2bn(g, 256, nullptr);
  if (dh == nullptr || bp == nullptr || bg == nullptr || !DH_set0_pqg(dh, bp, nullptr, bg)) die("raw group");
  DH_set_length(dh, 512);
  if (!DH_generate_key(dh)) die("raw key pair");
  BIGNUM* y = BN_bin2bn(peer, 256, nullptr);
  unsigned char secret[256];
  if (y == nullptr || DH_compute_key(secret, y, dh) < 0) die("raw secret");
  BN_free(y);
  DH_free(dh);
  return threadCpu() - d0;
}

// The same through the algorithm layer's Diffie-Hellman context, which
// the mechanism uses: how much of the logon is the layer's key agreement.
double layerDh(const std::vector<unsigned char>& token2) {
  const unsigned char* p = token2.data() + 80;
  const unsigned char* g = p + 256;
  const unsigned char* peer = g + 256;
  const double d0 = threadCpu();
  ALG_uint32 status = 0;
  AlgDHCtx dh = AlgDH_Allocate(2048, &status);
  if (dh == nullptr || !AlgDH_SetDHKey(dh, ALG_DH_KEY_P, p, 256, &status) ||
      !AlgDH_SetDHKey(dh, ALG_DH_KEY_G, g, 256, &status) || !AlgDH_GenerateKey(dh, &status) ||
      !AlgDH_ComputeKey(dh, peer, 256, &status))
    die("layer key agreement");
  AlgDH_Free(dh, nullptr);
  return threadCpu() - d0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "qx2_logon_bench");
  while (args.next()) args.unknown();
  OM_uint32 minor = 0;
  if (qxgss_configure(&minor, 1, nullptr, nullptr) != GSS_S_COMPLETE) die("library configuration");
  std::vector<unsigned char> token2;
  oneLogon(&token2);  // warm-up
  std::vector<double> ours, raw, layer;
  for (int i = 0; i < kLogons; ++i) {
    ours.push_back(oneLogon(&token2));
    raw.push_back(rawDh(token2));
    layer.push_back(layerDh(token2));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double dOurs = median(ours), dRaw = median(raw);
  bench::result("qx2_logon_layer_dh_cpu_us", median(layer) * 1e6);
  bench::result("qx2_logon_client_cpu_us", dOurs * 1e6);
  bench::result("qx2_logon_dh_baseline_cpu_us", dRaw * 1e6);
  bench::result("qx2_logon_ratio", dRaw > 0 ? dOurs / dRaw : 0);
  return 0;
}
