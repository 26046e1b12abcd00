// Framing throughput, in MB/s, against a memcpy of the same bytes in the
// same run:
//   split    a response body (the fetch benchmark's canned response, read
//            from a file, or one made here) cut into its parcels, as every
//            received message is
//   walk     the same parcels read one by one with viewParcel, as the row
//            fetch steps through records
//   compose  the same parcels written into one message (makeMessage)
//
//   framing_bench [--file PATH] [--runs K]
//
// Prints "RESULT framing_<what>_mb_per_s" and "framing_memcpy_mb_per_s".
#include "bench/bench_args.h"
#include "bench/bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/response_parcels.h"
#include "corvantasql/wire/vocab.h"

using namespace corvantasql;

namespace {

volatile uint64_t g_uSink;

// About 100 MB of record parcels of 40 to 160 bytes.
plat::Bytes madeBody() {
  plat::Bytes ab;
  for (size_t i = 0; ab.size() < (size_t(100) << 20); ++i) {
    const size_t n = 40 + i * 37 % 120;
    const size_t nOld = ab.size();
    ab.resize(nOld + 4 + n, uint8_t(i));
    plat::putU16(ab.data() + nOld, 10);
    plat::putU16(ab.data() + nOld + 2, uint16_t(4 + n));
  }
  return ab;
}

using bench::best;

}  // namespace

int main(int argc, char** argv) {
  std::string sFile;
  int nRuns = 5;
  bench::Args args(argc, argv, "framing_bench [--file RESPONSE] [--runs K]");
  while (args.next()) {
    if (args.is("--file")) sFile = args.file();
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else args.unknown();
  }
  plat::Bytes abBody;
  if (!sFile.empty()) {
    std::ifstream in(sFile, std::ios::binary);
    abBody.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (abBody.empty()) args.fail("--file " + sFile + " holds no response");
  }
  if (abBody.empty()) abBody = madeBody();
  const auto pMessage = std::make_shared<const plat::Bytes>(std::move(abBody));
  const plat::Bytes& ab = *pMessage;
  const double dMB = double(ab.size()) / 1e6;
  corvantaConnection con;

  plat::Bytes abCopy(ab.size(), 1);
  const double dCopy = best(nRuns, [&] {
    std::memcpy(abCopy.data(), ab.data(), ab.size());
    g_uSink = abCopy[abCopy.size() / 2];
  });

  std::vector<plat::ByteView> aViews;
  const double dSplit = best(nRuns, [&] {
    plat::Result<responseParcels> r = splitResponseParcels(con, pMessage, plat::ByteView(ab.data(), ab.size()));
    if (r.err) {
      std::fprintf(stderr, "split: %s\n", r.err.text().c_str());
      std::exit(1);
    }
    g_uSink = r.value.size();
    aViews = std::move(r.value.m_aViews);
  });

  const double dWalk = best(nRuns, [&] {
    plat::ByteView abRest(ab.data(), ab.size());
    uint64_t uSum = 0;
    while (!abRest.empty()) {
      plat::Result<ParcelView> v = viewParcel(abRest);
      if (v.err || v.value.bTruncated) {
        std::fprintf(stderr, "walk: %s\n", v.err.text().c_str());
        std::exit(1);
      }
      uSum += v.value.abBody.size();
      abRest = abRest.subspan(v.value.uLength);
    }
    g_uSink = uSum;
  });

  // The parcels (each view cut to its own length) written into one message.
  std::vector<plat::ByteView> aParcels;
  aParcels.reserve(aViews.size());
  for (const plat::ByteView& v : aViews) aParcels.push_back(v.first(viewParcel(v).value.uLength));
  const double dCompose = best(nRuns, [&] {
    plat::Bytes m = makeMessage(kClassRequest, kKindAssign, 7, 1, 2, kCharsetUTF8, aParcels);
    g_uSink = m.size();
  });

  bench::result("framing_bytes", double(ab.size()));
  bench::result("framing_memcpy_mb_per_s", dMB / dCopy);
  bench::result("framing_split_mb_per_s", dMB / dSplit);
  bench::result("framing_walk_mb_per_s", dMB / dWalk);
  bench::result("framing_compose_mb_per_s", dMB / dCompose);
  return 0;
}
