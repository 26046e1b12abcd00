/*
 * Works out which addresses a session tries and in what order. discoverCops looks up each
 * candidate name through a short-lived nameLookup, gathers one lookupResult per name, rotates that
 * list when it holds two or more names, and flattens it into pairs without repeated addresses. Two
 * pieces of process-wide state are involved, each under its own mutex and never locked together
 * here: the random generator and the map of rotation starts. The random draw takes effect only for
 * a host the map does not hold yet, and the generator has to be seeded before it.
 */
#include "corvantasql/session/discovery.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/startup.h"
#include "corvantasql/base/text_helpers.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/resolve.h"

namespace corvantasql {

namespace {

// The process-wide pseudo-random generator: seeded once from the clock by
// the first discovery that needs it, drawn from under the same mutex.
std::mutex g_mutexRandSeed;
bool g_bRandSeeded = false;
std::mt19937_64& randGenerator() {
  static std::mt19937_64* s_p = new std::mt19937_64();
  return *s_p;
}

}  // namespace

const LookupHostFunc& defaultLookupHost() {
  // The system resolver with no time limit of its own.
  static const LookupHostFunc* s_p = new LookupHostFunc([](const std::string& sHostName) {
    return plat::lookupHost(plat::Background(), sHostName);
  });
  return *s_p;
}

void randSeed() {
  std::lock_guard<std::mutex> lk(g_mutexRandSeed);
  // Tested under the lock, so that two threads arriving together seed once; a second seeding would
  // restart the sequence between other callers' draws.
  if (g_bRandSeeded) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(plat::wallNow().time_since_epoch()).count();
  randGenerator().seed(static_cast<uint64_t>(ns));
  g_bRandSeeded = true;
}

int randIntn(int n) {
  std::lock_guard<std::mutex> lk(g_mutexRandSeed);
  // Both bounds belong to the range, hence n - 1: with n = 3 the draws are 0, 1 and 2.
  std::uniform_int_distribution<int> dist(0, n - 1);
  return dist(randGenerator());
}

bool isIPAddressText(const std::string& s) { return plat::isIPAddress(s); }

void formatValue(std::string& out, const lookupResult& r, char) {
  out += plat::Sprintf("{%v %v}", r.m_sHostName, r.m_asAddresses);
}

void formatValue(std::string& out, const nameAddress& na, char) {
  out += plat::Sprintf("{%v %v}", na.m_sHostName, na.m_sAddress);
}

nameLookup::Addresses nameLookup::getAddresses() {
  // A failure is stored like a success, so the same object does not ask the resolver again after
  // an error.
  if (!m_bLookupDone) {
    plat::MonoTime tStart = plat::monoNow();
    plat::Result<std::vector<std::string>> r = (*m_lookupHost)(m_sHostName);
    if (m_con->hasTimingLog()) {
      // The error goes in as it stands: its text escaped the name already.
      timingLog(plat::Logf("Hostname lookup for %v took %v and returned ", m_sHostName, formatElapsed(tStart)) +
                (r.err ? plat::Logf("error %v", r.err) : plat::Logf("%v address(es) %v", r.value.size(), r.value)));
    }
    if (r.err) {
      m_err = m_con->makeDriverError(r.err, "Hostname lookup failed for %v", m_sHostName);
    } else if (r.value.empty()) {
      // A resolver that answers without an address has not found the name
      // either; an empty answer would otherwise look like a host with
      // nothing to connect to.
      m_err = m_con->makeDriverError(Error::New("no addresses"), "Hostname lookup failed for %v", m_sHostName);
    } else {
      m_aAddresses = std::move(r.value);
    }
    m_bLookupDone = true;
  }
  return {m_sHostName, m_aAddresses, m_err};
}

plat::Result<std::vector<nameAddress>> discoverCops(const corvantaConnection& con) {
  return discoverCops(con, defaultLookupHost());
}

plat::Result<std::vector<nameAddress>> discoverCops(const corvantaConnection& con, const LookupHostFunc& lookupHost) {
  const std::string& sHost = con.m_params.M_sHostName;
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter discoverCops %v", con.String()));
  struct Leave {
    const corvantaConnection& con;
    ~Leave() {
      if (con.hasTraceLog()) traceLog(plat::Logf("< leave discoverCops %v", con.String()));
    }
  } leave{con};

  std::vector<lookupResult> aResults;
  auto lookup = [&](const std::string& sName) {
    nameLookup nl(con, sName, lookupHost);
    return nl.getAddresses();
  };

  if (isIPAddressText(sHost)) {
    auto a = lookup(sHost);
    if (a.err) return {{}, a.err};
    aResults.push_back({a.sHostName, a.asAddresses});
  } else if (con.m_params.M_bCop) {
    // The number goes in before the first dot: "gw.lab" splits into "gw" and ".lab" and gives
    // "gwcop1.lab", while "gw" without a dot gives "gwcop1".
    size_t nDot = sHost.find('.');
    std::string sBase = sHost.substr(0, nDot);
    std::string sDomain = nDot == std::string::npos ? std::string() : sHost.substr(nDot);

    std::optional<lookupResult> copLast;
    if (con.m_params.M_bCopLast) {
      auto a = lookup(sBase + "coplast" + sDomain);
      if (a.err) return {{}, a.err};
      copLast = lookupResult{a.sHostName, a.asAddresses};
    }
    // A resolver that answers every name (a wildcard domain) would never
    // end the list: no gateway has more communication processors than this.
    constexpr uint64_t kMaxCopNames = 1024;
    for (uint64_t n = 1; n <= kMaxCopNames; ++n) {
      auto a = lookup(sBase + "cop" + std::to_string(n) + sDomain);
      if (a.err) break;  // the first name that does not resolve ends the list
      aResults.push_back({a.sHostName, a.asAddresses});
      // Compared after the result was added, so the last name is part of the list. Calling front()
      // needs a non-empty list, which getAddresses ensures by turning an empty answer into an
      // error.
      if (copLast && a.asAddresses.front() == copLast->m_asAddresses.front()) {
        if (con.hasTimingLog()) timingLog(plat::Logf("discoverCops: Reached last cop %v", a.asAddresses.front()));
        break;
      }
    }
  }

  // Reached for a plain name with M_bCop off, or when the first numbered name did not resolve. The
  // host name itself is then the last resort, and its failure is final.
  if (aResults.empty()) {
    auto a = lookup(sHost);
    if (a.err) return {{}, a.err};
    aResults.push_back({a.sHostName, a.asAddresses});
  }

  if (aResults.size() >= 2) {
    randSeed();
    int nCount = static_cast<int>(aResults.size());
    int nIndex = randIntn(nCount);
    {
      std::lock_guard<std::mutex> lk(g_mutexHostNameRotations());
      auto& map = g_mapHostNameRotations();
      auto it = map.find(sHost);
      // A remembered start replaces the random one: with three names and a last start of 2, (2 +
      // 1) % 3 gives 0. Taking the remainder by the present count keeps the index valid when the
      // list has become shorter.
      if (it != map.end()) nIndex = (it->second + 1) % nCount;
      map[sHost] = nIndex;
    }
    if (con.hasDebugLog()) debugLog(plat::Logf("discoverCops: original %v", aResults));
    std::rotate(aResults.begin(), aResults.begin() + nIndex, aResults.end());
    if (con.hasDebugLog()) debugLog(plat::Logf("discoverCops: rotated %v %v", nIndex, aResults));
  }

  std::vector<nameAddress> aTargets;
  std::set<std::string> setSeen;
  for (const lookupResult& r : aResults) {
    for (const std::string& sAddress : r.m_asAddresses) {
      // Repeats are dropped after the rotation, so an address shared by two names stays with the
      // one that now comes first.
      if (setSeen.insert(sAddress).second) aTargets.push_back({r.m_sHostName, sAddress});
    }
  }
  return {std::move(aTargets), Error()};
}

}  // namespace corvantasql
