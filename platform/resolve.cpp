#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/format.h"
#include "platform/thread_failure.h"

namespace plat {

namespace {

// The name the test hook knows the look-up's thread by.
constexpr std::string_view kThreadName = "resolver";

// A look-up's result, shared between the waiting caller and the thread
// that runs the blocking resolver call; whichever lets go last frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool bDone = false;
  bool bCtxDone = false;
  Result<std::vector<std::string>> result;
};

// Runs `fn` on a thread of its own and waits for it or for the context.
Result<std::vector<std::string>> runBounded(const Context& ctx, const ErrorText& sOp, std::string_view sWhere,
                                            std::function<Result<std::vector<std::string>>()> fn) {
  if (ctx.Done()) return {{}, Error::Wrap(Messagef("%v: %v", sOp, ctx.Err()), ctx.Err())};
  auto p = std::make_shared<Pending>();
  reserveThreadFailure();
  try {
    std::thread([p, fn = std::move(fn), sWhere = std::string(sWhere)] {
      Result<std::vector<std::string>> r;
      try {
        runThreadPointHook(kThreadName, threadPoint::start);
        r = fn();
        runThreadPointHook(kThreadName, threadPoint::midway);
      } catch (...) {
        // Memory that ran out, or any other fault, fails the look-up; the
        // waiter is told, whatever its context.
        r = {{}, errorOfCurrentException(sWhere)};
      }
      std::lock_guard lock(p->mutex);
      p->result = std::move(r);
      p->bDone = true;
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {{}, Errorf("%v: cannot start the resolver thread: %v", sOp, e.what())};
  }
  DoneRegistration reg = ctx.onDone([p] {
    std::lock_guard lock(p->mutex);
    p->bCtxDone = true;
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mutex);
  p->cv.wait(lock, [&] { return p->bDone || p->bCtxDone; });
  if (p->bDone) return std::move(p->result);
  return {{}, Error::Wrap(Messagef("%v: %v", sOp, ctx.Err()), ctx.Err())};
}

std::string gaiText(int nCode) {
  if (nCode == EAI_NONAME || nCode == EAI_NODATA) return "no such host";
  return gai_strerror(nCode);
}

}  // namespace

bool isIPAddress(std::string_view s) {
  // inet_pton reads up to the first NUL: "10.0.0.1\0other" is no address.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN + 8 || s.find('\0') != std::string_view::npos) return false;
  std::string sCopy(s);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, sCopy.c_str(), &a4) == 1 || inet_pton(AF_INET6, sCopy.c_str(), &a6) == 1;
}

Result<std::vector<std::string>> lookupHost(const Context& ctx, std::string_view sHost) {
  std::string sName(sHost);
  // The name is the host's: the op text, which starts every error of the
  // look-up, escapes it.
  ErrorText sOp = Messagef("lookup %v", sName);
  if (isIPAddress(sName)) return {{sName}, Error()};
  if (sName.empty() || sName.find('\0') != std::string::npos) return {{}, Errorf("%v: no such host", sOp)};
  return runBounded(ctx, sOp, Sprintf("lookup %v", sName), [sName, sOp]() -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    int nCode = getaddrinfo(sName.c_str(), nullptr, &hints, &pList);
    if (nCode != 0) return {{}, Errorf("%v: %v", sOp, gaiText(nCode))};
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(pList, freeaddrinfo);
    std::vector<std::string> as;
    for (addrinfo* p = pList; p; p = p->ai_next) {
      char ac[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, ac, sizeof ac);
      } else if (p->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, ac, sizeof ac);
      } else {
        continue;
      }
      std::string s(ac);
      if (std::find(as.begin(), as.end(), s) == as.end()) as.push_back(std::move(s));
    }
    if (as.empty()) return {{}, Errorf("%v: no such host", sOp)};
    return {std::move(as), Error()};
  });
}

Result<std::vector<std::string>> lookupAddr(const Context& ctx, std::string_view sAddress) {
  std::string sAddr(sAddress);
  ErrorText sOp = Messagef("lookup %v", sAddr);
  sockaddr_storage ss{};
  socklen_t nLen = 0;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (!isIPAddress(sAddr)) return {{}, Errorf("%v: unrecognized address", sOp)};
  if (inet_pton(AF_INET, sAddr.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    nLen = sizeof(sockaddr_in);
  } else {
    inet_pton(AF_INET6, sAddr.c_str(), &sin6->sin6_addr);
    sin6->sin6_family = AF_INET6;
    nLen = sizeof(sockaddr_in6);
  }
  return runBounded(ctx, sOp, Sprintf("lookup %v", sAddr), [ss, nLen, sOp]() -> Result<std::vector<std::string>> {
    char acHost[NI_MAXHOST] = {};
    int nCode = getnameinfo(reinterpret_cast<const sockaddr*>(&ss), nLen, acHost, sizeof acHost, nullptr, 0,
                            NI_NAMEREQD);
    if (nCode != 0) return {{}, Errorf("%v: %v", sOp, gaiText(nCode))};
    return {{std::string(acHost)}, Error()};
  });
}

}  // namespace plat
