// The life of one Bulkfill load on its table, as this application session
// knows it: one stage, moved by one function right after each outcome of
// each exchange that concerns the load (BEGIN LOADING, END LOADING, the
// question whether a load holds the table, the DELETE of a rollback) and
// before any further step, and the words of each stage, made before the
// stage can be entered, so that every way out (a COMMIT, a ROLLBACK, the
// close, a time-out, a cancel, a failed allocation) tells the same thing
// with no memory to spare.
//
// A load outlives the job that began it when its sessions are gone (the
// database keeps it until a BEGIN LOADING of its table carries it on): the
// life is kept by application session and table, and the next job of the
// same session on the same table takes it over (lifeOf).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantasql/base/errors.h"

namespace corvantasql {

enum class loadStage : uint8_t {
  none,         // no load of this session's is known to hold the table
  beginOut,     // BEGIN LOADING went out, its answer unread: a load may hold the table
  loading,      // the load holds the table, and the job's sessions can end it
  heldOpen,     // a load may hold the table, and no session of the job is left to end it
  beginLost,    // as heldOpen, but BEGIN LOADING's answer went unread: no load may have begun
  endOut,       // a commit's END LOADING went out, its answer unread: committed, or still holding
  committed,    // a commit's END LOADING answered (or the database said no load is left): rows are the table's
  abortEndOut,  // a rollback's END LOADING went out, its answer unread: rows kept, or still holding
  rowsKept,     // a rollback's END LOADING ended the load: its rows stay until the DELETE
  endedEmpty,   // a rollback's DELETE emptied the table
};

// What happened to the load, each the outcome of one exchange (or of the
// job's sessions).
enum class loadEvent : uint8_t {
  beginSent,         // BEGIN LOADING is about to go out
  beginAnswered,     // the database carried BEGIN LOADING out
  beginRefused,      // the database refused it
  endSent,           // a commit's END LOADING is about to go out
  endAnswered,       // the database carried it out
  endRefused,        // the database refused it: the load runs on
  abortEndSent,      // a rollback's END LOADING is about to go out
  abortEndAnswered,  // the database carried it out
  abortEndRefused,   // the database refused it: the load runs on
  replyLost,         // the answer to what went out was not read (cut, time-out, cancel, fault)
  askedHeld,         // asked: a load of this session's still holds the table
  askedFree,         // asked: no load holds the table
  deleted,           // a rollback's DELETE ran
  sessionsGone,      // the job's sessions were closed
};

const char* loadStageName(loadStage s) noexcept;

// The words of the stages that have any, made together, for one table.
struct loadWords {
  Error errLeftOpen;    // a load holds the table (kLoadLeftOpen): loading, heldOpen
  Error errBeginUnread; // beginOut, beginLost: a load may hold the table, or none began
  Error errUnread;      // endOut: committed, or still holding
  Error errCommitted;   // committed: END LOADING committed the rows, the end did not finish
  Error errEither;      // abortEndOut: rows kept, or still holding
  Error errKept;        // rowsKept: the rows stay (kLoadRowsKept)
  Error errRolledBack;  // endedEmpty: ended and emptied, nothing committed
};

class loadLife {
 public:
  loadLife() noexcept = default;
  loadLife(const loadLife&) = delete;
  loadLife& operator=(const loadLife&) = delete;

  loadStage stage() const noexcept { return m_stage.load(std::memory_order_acquire); }
  // The one function that moves the stage. Allocates nothing; an event that
  // does not concern the stage leaves it as it is. A stage that moves is
  // news, numbered in the order of all moves (movedAt), that the last
  // resort of a host call begun before it may tell (takeUntoldLoadWords)
  // until one has told it.
  void on(loadEvent ev) noexcept;
  bool untold() const noexcept { return m_bUntold.load(); }
  // Counts the stage as told; whether it was untold.
  bool markTold() noexcept { return m_bUntold.exchange(false); }
  // The number of the stage's last move (loadMovesSoFar); 0 for none.
  uint64_t movedAt() const noexcept { return m_uMovedAt.load(); }
  // The stage's own words (none for none), as made.
  const Error& words() const noexcept;
  // The words are made before a load begins, once for the life.
  bool hasWords() const noexcept { return bool(m_words.errLeftOpen); }
  void setWords(loadWords words) noexcept { m_words = std::move(words); }

  // A load may hold the table: it is ended (asked about first where the
  // stage does not know) before another begins.
  bool mayHoldTable() const noexcept;
  // What a close must say even when it can say nothing else: a load that
  // may still hold the table, or rows a rollback's END LOADING kept.
  bool leftOnTable() const noexcept;
  // Test hook: a life in the given stage.
  static loadLife inStage(loadStage s, loadWords words) noexcept { return loadLife(s, std::move(words)); }

 private:
  loadLife(loadStage s, loadWords words) noexcept : m_stage(s), m_words(std::move(words)) {}
  // Read by the last resort of a host call on another thread than the one
  // that moves it.
  std::atomic<loadStage> m_stage{loadStage::none};
  std::atomic<bool> m_bUntold{false};
  std::atomic<uint64_t> m_uMovedAt{0};
  loadWords m_words;
};

// The life of the loads of application session sCon on sTable: the one
// another job of that session left (its load still possibly holding the
// table, or its rows' news untold), else a new one, kept from now on.
std::shared_ptr<loadLife> lifeOf(const std::string& sCon, const std::string& sTable);
// The words of every load of application session sCon that may hold its
// table: what a request refused for a table a load holds (before it knows
// which table it names) tells.
std::vector<Error> heldLoadsOf(const std::string& sCon);

// The number of stage moves of every load so far: a host call notes it as
// it begins, and what moved up to then is the earlier calls' news, told by
// their answers. A call that begins while another runs on the same session
// leaves that one's news to it. Allocates nothing.
uint64_t loadMovesSoFar() noexcept;
// The words of the loads of application session sCon whose stage moved
// after uSince (loadMovesSoFar as the host call began) and that no last
// resort has told, for the last resort of that call, which could not make
// its answer: at most aOut.size() of them, and the count. Those taken count
// as told. A load that runs on the job's sessions is no news: its next
// COMMIT or ROLLBACK ends it. Copies only the words made beforehand:
// allocates nothing.
size_t takeUntoldLoadWords(std::string_view sCon, uint64_t uSince, std::span<Error> aOut) noexcept;

}  // namespace corvantasql
