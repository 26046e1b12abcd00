/*
 * Notes a call's session and the load-move count at its start, so that a call that throws can
 * still tell what its loads did. begin or beginOnRows must run before the body; takeWords later
 * asks for that session's words since that count, and lastResortText joins them to the failure's
 * own.
 */
#include "marvek/call_loads.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "corvantasql/bulk/bulkfill_load_life.h"
#include "marvek/handles.h"
#include "marvek/host_memory.h"

namespace corvantasql {

void callLoads::begin(unsigned long long uConnHandle) noexcept {
  // Cleared first, so that each early return leaves takeWords answering 0.
  m_nSession = 0;
  const std::shared_ptr<leasedConnection> conn = g_connHandles().find(uConnHandle);
  if (!conn || conn->m_sSessionID.size() > m_acSession.size()) return;
  std::memcpy(m_acSession.data(), conn->m_sSessionID.data(), conn->m_sSessionID.size());
  m_nSession = conn->m_sSessionID.size();
  m_uSince = loadMovesSoFar();
}

void callLoads::beginOnRows(unsigned long long uRowsHandle) noexcept {
  m_nSession = 0;
  const std::shared_ptr<activeRow> row = g_rowsHandles().find(uRowsHandle);
  if (row && row->m_uConnHandle != 0) begin(row->m_uConnHandle);
}

size_t callLoads::takeWords(std::span<plat::Error, kMaxTold> aOut) noexcept {
  if (m_nSession == 0) return 0;
  return takeUntoldLoadWords(std::string_view(m_acSession.data(), m_nSession), m_uSince, aOut);
}

char* lastResortText(const char* szWhat, std::span<const plat::Error> aWords) noexcept {
  constexpr std::string_view kFailure = "Unexpected failure in the Corvanta SQL driver";
  constexpr std::string_view kColon = ": ";
  constexpr std::string_view kLine = "\n";
  const std::string_view sWhat = szWhat ? std::string_view(szWhat) : std::string_view();
  // Must count exactly what the puts below write: "std::bad_alloc" as szWhat and one load text of
  // 20 bytes give 45 + 2 + 14 + 1 + 20 = 82, and malloc gets 83 for the ending zero.
  size_t n = kFailure.size() + (sWhat.empty() ? 0 : kColon.size() + sWhat.size());
  for (const plat::Error& err : aWords) n += kLine.size() + err.text().size();
  if (auto* pc = static_cast<char*>(std::malloc(n + 1))) {
    char* p = pc;
    auto put = [&p](std::string_view s) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put(kFailure);
    if (!sWhat.empty()) {
      put(kColon);
      put(sWhat);
    }
    for (const plat::Error& err : aWords) {
      put(kLine);
      put(err.text());
    }
    *p = '\0';
    return pc;
  }
  // What the load left matters more to the host than what failed.
  if (!aWords.empty()) {
    if (char* pc = newHostText(aWords.front().text())) return pc;
  }
  return newHostText(kOutOfMemoryText);
}

}  // namespace corvantasql
