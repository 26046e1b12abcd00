// The copy limit: what moving the response's bytes costs at the least.
// Reads a response body (the canned response of the fetch benchmark) and
// reports, per row of it:
//   - memcpy of the whole payload into a buffer faulted in beforehand;
//   - reading the payload from a loopback TCP socket into one reused 1 MiB
//     buffer, a writer thread on the other end: the reading thread's CPU
//     time (user and system) and the wall time of the transfer.
//
//   copy_limit_bench --file PATH --rows N [--runs K]
//
// Prints "RESULT copy_memcpy_ns_per_row", "copy_socket_cpu_ns_per_row",
// "copy_socket_wall_ns_per_row", "copy_bytes_per_row" (best of K runs).
#include "bench/bench_args.h"
#include "bench/bench_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char* s) {
  std::perror(s);
  std::exit(1);
}

volatile uint64_t g_uSink;

__attribute__((noinline)) void copyPayload(std::vector<uint8_t>& abDst, const std::vector<uint8_t>& abSrc) {
  std::memcpy(abDst.data(), abSrc.data(), abSrc.size());
  g_uSink = abDst[abDst.size() / 2];
}

struct SocketRun {
  double dCpu = 0;
  double dWall = 0;
};

SocketRun readFromSocket(const std::vector<uint8_t>& ab) {
  const int fdListen = socket(AF_INET, SOCK_STREAM, 0);
  if (fdListen < 0) die("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fdListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (listen(fdListen, 1) != 0) die("listen");
  socklen_t nLen = sizeof sa;
  getsockname(fdListen, reinterpret_cast<sockaddr*>(&sa), &nLen);

  std::thread writer([&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
    size_t nSent = 0;
    while (nSent < ab.size()) {
      const size_t n = std::min<size_t>(ab.size() - nSent, 1 << 20);
      const ssize_t k = send(fd, ab.data() + nSent, n, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        die("send");
      }
      nSent += size_t(k);
    }
    close(fd);
  });
  const int fd = accept(fdListen, nullptr, nullptr);
  if (fd < 0) die("accept");
  std::vector<uint8_t> abBuf(1 << 20);
  SocketRun run;
  const double dCpu0 = bench::cpuSeconds(RUSAGE_THREAD);
  const double dWall0 = bench::wallSeconds();
  size_t nRead = 0;
  uint64_t uSum = 0;
  for (;;) {
    const ssize_t k = recv(fd, abBuf.data(), abBuf.size(), 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      die("recv");
    }
    if (k == 0) break;
    nRead += size_t(k);
    uSum += abBuf[0];
  }
  run.dWall = bench::wallSeconds() - dWall0;
  run.dCpu = bench::cpuSeconds(RUSAGE_THREAD) - dCpu0;
  g_uSink = uSum;
  writer.join();
  close(fd);
  close(fdListen);
  if (nRead != ab.size()) {
    std::fprintf(stderr, "read %zu of %zu bytes\n", nRead, ab.size());
    std::exit(1);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sFile;
  uint64_t nRows = 0;
  int nRuns = 5;
  bench::Args args(argc, argv, "copy_limit_bench --file PATH --rows N [--runs K]");
  while (args.next()) {
    if (args.is("--file")) sFile = args.file();
    else if (args.is("--rows")) nRows = args.whole<uint64_t>(1, 10000000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else args.unknown();
  }
  args.require("--file", !sFile.empty());
  args.require("--rows", nRows != 0);
  std::ifstream in(sFile, std::ios::binary);
  std::vector<uint8_t> ab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ab.empty()) die("read");
  const double n = double(nRows);

  std::vector<uint8_t> abDst(ab.size(), 1);
  double dCopy = 1e30;
  for (int r = 0; r < nRuns; ++r) {
    const double d0 = bench::wallSeconds();
    copyPayload(abDst, ab);
    dCopy = std::min(dCopy, bench::wallSeconds() - d0);
  }
  SocketRun best{1e30, 1e30};
  for (int r = 0; r < nRuns; ++r) {
    const SocketRun s = readFromSocket(ab);
    best.dCpu = std::min(best.dCpu, s.dCpu);
    best.dWall = std::min(best.dWall, s.dWall);
  }
  bench::result("copy_bytes_per_row", double(ab.size()) / n);
  bench::result("copy_memcpy_ns_per_row", dCopy * 1e9 / n);
  bench::result("copy_memcpy_mb_per_s", double(ab.size()) / dCopy / 1e6);
  bench::result("copy_socket_cpu_ns_per_row", best.dCpu * 1e9 / n);
  bench::result("copy_socket_wall_ns_per_row", best.dWall * 1e9 / n);
  return 0;
}
