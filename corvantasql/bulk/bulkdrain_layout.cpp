#include "corvantasql/bulk/bulkdrain_layout.h"

#include <algorithm>
#include <optional>

#include "corvantasql/base/driver_codes.h"
#include "platform/bytes.h"
#include "platform/format.h"

namespace corvantasql {

std::string makeBlockId(uint32_t uStmtNumber, uint64_t uBlkNumber, bool bNoSpool) {
  uint8_t ab[8];
  if (bNoSpool) {
    plat::putU32(ab, uStmtNumber);
    return std::string(reinterpret_cast<const char*>(ab), 4);
  }
  // The statement in the high half, the block added below it; a block
  // number beyond 32 bits carries into the statement as the sum does.
  plat::putU64(ab, (uint64_t(uStmtNumber) << 32) + uBlkNumber);
  return std::string(reinterpret_cast<const char*>(ab), 8);
}

std::string blockIdText(std::string_view sId) {
  std::string s;
  for (char c : sId) s += plat::Sprintf("\\u%04x", unsigned(static_cast<unsigned char>(c)));
  return s;
}

size_t sessionsInUse(uint64_t uBlkCount, size_t nSessions) {
  return uBlkCount < uint64_t(nSessions) ? size_t(uBlkCount) : nSessions;
}

exportRefusal exportRefusalOf(uint16_t uCookedDataType, bool bCSV) {
  switch (uCookedDataType) {
    case 448:  // VARCHAR
    case 452:  // CHAR
    case 456:  // LONG VARCHAR
    case 480:  // FLOAT
    case 484:  // DECIMAL
    case 496:  // INTEGER
    case 500:  // SMALLINT
    case 600:  // BIGINT
    case 604:  // NUMBER
    case 748:  // DATE
    case 752:  // DATE
    case 756:  // BYTEINT
    case 760:  // TIME
    case 764:  // TIMESTAMP
    case 768:  // TIME WITH TIME ZONE
    case 772:  // TIMESTAMP WITH TIME ZONE
    case 832:  // PERIOD(DATE)
    case 836:  // PERIOD(TIME)
    case 840:  // PERIOD(TIME WITH TIME ZONE)
    case 844:  // PERIOD(TIMESTAMP)
    case 848:  // PERIOD(TIMESTAMP WITH TIME ZONE)
      return exportRefusal::none;
    case 688:  // VARBYTE
    case 692:  // BYTE
    case 696:  // LONG VARBYTE
      return bCSV ? exportRefusal::notInCSV : exportRefusal::none;
    default:
      // The thirteen INTERVAL types.
      if (uCookedDataType >= 776 && uCookedDataType <= 824 && uCookedDataType % 4 == 0) return exportRefusal::none;
      return exportRefusal::unsupported;
  }
}

sessionCount workloadSessionCount(uint32_t uRequested, uint32_t uMax) {
  sessionCount c;
  c.uPermitted = uRequested == 0 ? uMax : std::min(uRequested, uMax);
  if (c.uPermitted < uRequested) c.nWarningCode = kWarningSessionsByWorkload;
  return c;
}

sessionCount ampSessionCount(uint32_t uRequested, uint32_t uAMPCount) {
  sessionCount c;
  if (uRequested != 0) {
    c.uPermitted = std::min(uRequested, uAMPCount);
    if (c.uPermitted < uRequested) c.nWarningCode = kWarningSessionsOverAMPLimit;
  } else {
    c.uPermitted = std::min(uAMPCount, kDefaultMaxExportSessions);
  }
  return c;
}

bool isPlainEscapeArgument(std::string_view s) {
  if (s.empty()) return false;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  if (isBlank(s.front()) || isBlank(s.back())) return false;
  if (s.find_first_of("{}(),'\"\r\n") != std::string_view::npos) return false;
  // Comments, and the pass-through markers that begin with "@".
  if (s.find("--") != std::string_view::npos || s.find("/*") != std::string_view::npos) return false;
  if (s.find('@') != std::string_view::npos) return false;
  // A NUL would end the text for some hosts before the clause does.
  return s.find('\0') == std::string_view::npos;
}

void blockSchedule::start(uint32_t uStmtNumber, bool bNoSpool, uint64_t uActivityCount, size_t nSessions) {
  m_uStmtNumber = uStmtNumber;
  m_bNoSpool = bNoSpool;
  m_uBlkCount = bNoSpool ? kNoSpoolBlockCount : uActivityCount;
  m_uBlkNumberSend = 1;
  m_uBlkNumberReceive = 1;
  // A session that ran out of one statement's data still has the next
  // statement's: each statement starts with every session.
  m_abFinished.assign(nSessions, false);
  m_nRowsIndex = 0;
}

void blockSchedule::clear() { start(0, false, 0, 0); }

bool blockSchedule::exhausted() const {
  if (!m_bNoSpool) return m_uBlkNumberReceive > m_uBlkCount;
  const size_t n = inUse();
  for (size_t i = 0; i < n; ++i) {
    if (!m_abFinished[i]) return false;
  }
  return true;
}

Error blockSchedule::request(const sendFn& send) {
  const size_t n = inUse();
  bool bFirst = true;
  for (size_t i = 0; i < n && m_uBlkCount >= m_uBlkNumberSend; ++i) {
    if (m_abFinished[i]) continue;
    if (Error err = send(i, makeBlockId(m_uStmtNumber, m_uBlkNumberSend, m_bNoSpool))) return err;
    ++m_uBlkNumberSend;
    if (bFirst) m_nRowsIndex = i;
    bFirst = false;
  }
  return Error();
}

Error blockSchedule::receive(const receiveFn& recv) {
  const size_t n = inUse();
  std::optional<size_t> first;
  // Only replies to requests sent can be read: a read without one would
  // wait for ever.
  for (size_t i = 0; i < n && m_uBlkCount >= m_uBlkNumberReceive && m_uBlkNumberReceive < m_uBlkNumberSend; ++i) {
    if (m_abFinished[i]) continue;
    bool bNoMoreData = false;
    if (Error err = recv(i, bNoMoreData)) return err;
    if (bNoMoreData) {
      m_abFinished[i] = true;
    } else if (!first) {
      first = i;
    }
    ++m_uBlkNumberReceive;
  }
  // The earliest block of the round is read first, also when no request
  // follows it (the statement's last round).
  if (first) m_nRowsIndex = *first;
  return Error();
}

bool blockSchedule::next(const std::function<bool(size_t)>& hasRows) {
  const size_t n = inUse();
  if (n == 0) return false;
  size_t k = m_nRowsIndex;
  for (size_t step = 0; step < n; ++step) {
    k = k + 1 >= n ? 0 : k + 1;
    if (m_abFinished[k]) continue;
    if (hasRows(k)) {
      m_nRowsIndex = k;
      return true;
    }
  }
  return false;
}

}  // namespace corvantasql
