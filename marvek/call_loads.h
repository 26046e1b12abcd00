// The last resort of an exported call that runs on a connection: when its
// body throws (the heap exhausted past what the bulk jobs catch, say), the
// answer it could not make is lost, and with it what the call did to a
// Bulkfill load (rows it committed, a load it left holding the table). The
// load's stage words that, made when the load began; the last resort takes
// the words of the loads whose stage the call moved and hands them to the
// host behind the failure, with no memory but the one text's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace corvantasql {

class callLoads {
 public:
  // The most loads a last resort tells of.
  static constexpr size_t kMaxTold = 4;

  // A call on no connection: its last resort tells of no load.
  callLoads() noexcept = default;
  callLoads(const callLoads&) = delete;
  callLoads& operator=(const callLoads&) = delete;

  // The call on connection handle uConnHandle begins: its session is
  // noted (kept here, for a close takes the handle out of the table), and
  // what its loads did before this call counts as told (another call on the
  // session that runs meanwhile keeps its own news). Allocates nothing.
  void begin(unsigned long long uConnHandle) noexcept;
  // The call on rows handle uRowsHandle begins: as begin, on the connection
  // handle the rows belong to (a close of the rows ends their job, and with
  // it a load). A handle not in the table (swept with its connection, or
  // never issued) notes no session. Allocates nothing.
  void beginOnRows(unsigned long long uRowsHandle) noexcept;
  // The words of the loads of the call's session whose stage moved during
  // the call and that nothing told; the count. Allocates nothing.
  size_t takeWords(std::span<plat::Error, kMaxTold> aOut) noexcept;

 private:
  // A session's name is a short counter; a longer one is not noted.
  std::array<char, 40> m_acSession{};
  size_t m_nSession = 0;
  // The loads' moves as the call began (loadMovesSoFar).
  uint64_t m_uSince = 0;
};

// The text of a call's last resort on the C heap, for the host: "Unexpected
// failure in the Corvanta SQL driver", the failure's own words (szWhat,
// when there are any) and then each load's words on a line of its own,
// made in one allocation of the C heap and none other. When that one
// cannot be had, the first load's words alone; then a fixed text; null when
// the C heap has nothing left at all.
char* lastResortText(const char* szWhat, std::span<const plat::Error> aWords) noexcept;

}  // namespace corvantasql
