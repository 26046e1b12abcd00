#include "corvantasql/bulk/bulkfill_load_life.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvantasql {

namespace {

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
    std::shared_ptr<loadLife>& p = m_map[std::make_pair(sCon, sTable)];
    if (!p) p = std::make_shared<loadLife>();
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
  const S s = m_stage;
  switch (ev) {
    case E::beginSent:
      // From a load known over; a load that may hold the table is carried
      // on by it and stays what it was.
      if (s == S::none || s == S::committed || s == S::rowsKept || s == S::endedEmpty) m_stage = S::beginOut;
      break;
    case E::beginAnswered:
      if (s == S::beginOut || s == S::heldOpen) m_stage = S::loading;
      break;
    case E::beginRefused:
      // No load began; one carried on is as it was.
      if (s == S::beginOut) m_stage = S::none;
      break;
    case E::endSent:
      if (s == S::loading) m_stage = S::endOut;
      break;
    case E::endAnswered:
      if (s == S::endOut) m_stage = S::committed;
      break;
    case E::endRefused:
      if (s == S::endOut) m_stage = S::loading;
      break;
    case E::abortEndSent:
      if (s == S::loading) m_stage = S::abortEndOut;
      break;
    case E::abortEndAnswered:
      if (s == S::abortEndOut) m_stage = S::rowsKept;
      break;
    case E::abortEndRefused:
      if (s == S::abortEndOut) m_stage = S::loading;
      break;
    case E::replyLost:
      // What went out may have been carried out or not: the stage that
      // says both stays until the database is asked.
      break;
    case E::askedHeld:
      if (s == S::beginOut || s == S::loading || s == S::endOut || s == S::abortEndOut) m_stage = S::heldOpen;
      break;
    case E::askedFree:
      if (s == S::endOut) {
        m_stage = S::committed;
      } else if (s == S::abortEndOut) {
        m_stage = S::rowsKept;
      } else if (s == S::beginOut || s == S::loading || s == S::heldOpen) {
        m_stage = S::none;
      }
      break;
    case E::deleted:
      if (s == S::rowsKept) m_stage = S::endedEmpty;
      break;
    case E::sessionsGone:
      if (s == S::beginOut || s == S::loading) m_stage = S::heldOpen;
      break;
  }
}

const Error& loadLife::words() const noexcept {
  static const Error s_none;
  switch (m_stage) {
    case loadStage::beginOut:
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
  return m_stage == loadStage::beginOut || m_stage == loadStage::loading || m_stage == loadStage::heldOpen ||
         m_stage == loadStage::endOut || m_stage == loadStage::abortEndOut;
}

bool loadLife::leftOnTable() const noexcept { return mayHoldTable() || m_stage == loadStage::rowsKept; }

loadLife loadLife::inStage(loadStage s, loadWords words) noexcept {
  loadLife life;
  life.m_stage = s;
  life.m_words = std::move(words);
  return life;
}

std::shared_ptr<loadLife> lifeOf(const std::string& sCon, const std::string& sTable) {
  return g_lives().of(sCon, sTable);
}

std::vector<Error> heldLoadsOf(const std::string& sCon) { return g_lives().heldBy(sCon); }

}  // namespace corvantasql
