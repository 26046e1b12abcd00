#include "corvantasql/bulk/bulkfill_load_life.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantasql {

namespace {

// The moves of every life's stage so far: a move takes the next number.
std::atomic<uint64_t> g_uMoves{0};

// The lives of loads by application session and table. One is kept while
// a job holds it or while its load may hold the table; the others are let
// go as the next is looked up.
class loadLives {
 public:
  std::shared_ptr<loadLife> of(const std::string& sCon, const std::string& sTable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_map.begin(); it != m_map.end();) {
      const bool bIdle = it->second.use_count() == 1 && !it->second->mayHoldTable();
      it = bIdle ? m_map.erase(it) : std::next(it);
    }
    std::pair<std::string, std::string> key(sCon, sTable);
    if (auto it = m_map.find(key); it != m_map.end()) return it->second;
    // Made before it is entered: a life that cannot be made leaves no
    // empty entry behind for the lookups that follow.
    std::shared_ptr<loadLife> p = std::make_shared<loadLife>();
    m_map.emplace(std::move(key), p);
    return p;
  }

  std::vector<Error> heldBy(const std::string& sCon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Error> a;
    for (const auto& [key, p] : m_map) {
      if (key.first == sCon && p->mayHoldTable() && p->words()) a.push_back(p->words());
    }
    return a;
  }

  size_t takeUntold(std::string_view sCon, uint64_t uSince, std::span<Error> aOut) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& [key, p] : m_map) {
      if (n == aOut.size()) break;
      if (key.first != sCon || p->movedAt() <= uSince || !p->untold() || p->stage() == loadStage::loading) continue;
      const Error& words = p->words();
      if (!words) continue;
      p->markTold();
      aOut[n++] = words;
    }
    return n;
  }

 private:
  std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<loadLife>> m_map;
};

loadLives& g_lives() {
  static auto* s_p = new loadLives();
  return *s_p;
}

}  // namespace

const char* loadStageName(loadStage s) noexcept {
  switch (s) {
    case loadStage::none: return "none";
    case loadStage::beginOut: return "BEGIN LOADING out";
    case loadStage::loading: return "loading";
    case loadStage::heldOpen: return "held open";
    case loadStage::beginLost: return "BEGIN LOADING lost";
    case loadStage::endOut: return "END LOADING out";
    case loadStage::committed: return "committed";
    case loadStage::abortEndOut: return "a rollback's END LOADING out";
    case loadStage::rowsKept: return "rows kept";
    case loadStage::endedEmpty: return "ended empty";
  }
  return "?";
}

void loadLife::on(loadEvent ev) noexcept {
  using S = loadStage;
  using E = loadEvent;
  const S s = stage();
  S to = s;
  switch (ev) {
    case E::beginSent:
      // From a load known over; a load that may hold the table is carried
      // on by it and stays what it was.
      if (s == S::none || s == S::committed || s == S::rowsKept || s == S::endedEmpty) to = S::beginOut;
      break;
    case E::beginAnswered:
      if (s == S::beginOut || s == S::heldOpen || s == S::beginLost) to = S::loading;
      break;
    case E::beginRefused:
      // No load began; one carried on is as it was.
      if (s == S::beginOut) to = S::none;
      break;
    case E::endSent:
      if (s == S::loading) to = S::endOut;
      break;
    case E::endAnswered:
      if (s == S::endOut) to = S::committed;
      break;
    case E::endRefused:
      if (s == S::endOut) to = S::loading;
      break;
    case E::abortEndSent:
      if (s == S::loading) to = S::abortEndOut;
      break;
    case E::abortEndAnswered:
      if (s == S::abortEndOut) to = S::rowsKept;
      break;
    case E::abortEndRefused:
      if (s == S::abortEndOut) to = S::loading;
      break;
    case E::replyLost:
      // What went out may have been carried out or not: the stage that
      // says both stays until the database is asked.
      break;
    case E::askedHeld:
      if (s == S::beginOut || s == S::loading || s == S::endOut || s == S::abortEndOut || s == S::beginLost) {
        to = S::heldOpen;
      }
      break;
    case E::askedFree:
      if (s == S::endOut) {
        to = S::committed;
      } else if (s == S::abortEndOut) {
        to = S::rowsKept;
      } else if (s == S::beginOut || s == S::loading || s == S::heldOpen || s == S::beginLost) {
        to = S::none;
      }
      break;
    case E::deleted:
      if (s == S::rowsKept) to = S::endedEmpty;
      break;
    case E::sessionsGone:
      // What was known of the load stays known: a BEGIN LOADING whose
      // answer went unread may have begun none.
      if (s == S::beginOut) {
        to = S::beginLost;
      } else if (s == S::loading) {
        to = S::heldOpen;
      }
      break;
  }
  if (to == s) return;
  m_stage.store(to, std::memory_order_release);
  m_bUntold.store(true);
  m_uMovedAt.store(g_uMoves.fetch_add(1) + 1);
}
const Error& loadLife::words() const noexcept {
  static const Error s_none;
  switch (stage()) {
    case loadStage::beginOut:
    case loadStage::beginLost: return m_words.errBeginUnread;
    case loadStage::loading:
    case loadStage::heldOpen: return m_words.errLeftOpen;
    case loadStage::endOut: return m_words.errUnread;
    case loadStage::committed: return m_words.errCommitted;
    case loadStage::abortEndOut: return m_words.errEither;
    case loadStage::rowsKept: return m_words.errKept;
    case loadStage::endedEmpty: return m_words.errRolledBack;
    case loadStage::none: break;
  }
  return s_none;
}

bool loadLife::mayHoldTable() const noexcept {
  const loadStage s = stage();
  return s == loadStage::beginOut || s == loadStage::loading || s == loadStage::heldOpen ||
         s == loadStage::beginLost || s == loadStage::endOut || s == loadStage::abortEndOut;
}

bool loadLife::leftOnTable() const noexcept { return mayHoldTable() || stage() == loadStage::rowsKept; }

std::shared_ptr<loadLife> lifeOf(const std::string& sCon, const std::string& sTable) {
  return g_lives().of(sCon, sTable);
}

std::vector<Error> heldLoadsOf(const std::string& sCon) { return g_lives().heldBy(sCon); }

uint64_t loadMovesSoFar() noexcept { return g_uMoves.load(); }

size_t takeUntoldLoadWords(std::string_view sCon, uint64_t uSince, std::span<Error> aOut) noexcept {
  if (sCon.empty() || g_uMoves.load() <= uSince) return 0;
  return g_lives().takeUntold(sCon, uSince, aOut);
}

}  // namespace corvantasql
