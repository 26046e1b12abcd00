// The identity provider's token answer, walked in place: a JSON document
// parser keeps its own growing copies of every string it reads (the token
// among them) and frees them unzeroed.
#include "corvantasql/session/token_answer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "corvantasql/base/json_text.h"
#include "corvantasql/base/json_walk.h"
#include "platform/clock.h"

namespace corvantasql {

namespace {

// A JSON number as the JSON writer writes it out: an integer that fits 64
// bits as that integer, anything else as the nearest double.
std::string numberText(std::string_view s) {
  return std::visit([](auto v) { return nlohmann::json(v).dump(); }, jsonNumberValue(s));
}

// Follows the walk of the answer: the top value must be an object, and the
// value of its member sMember (the last one of that name) is the token.
class tokenMemberReader final : public jsonWalkHandler {
 public:
  tokenMemberReader(std::string_view sText, std::string_view sMember, plat::SecretText& sToken,
                    plat::MonoTime deadline)
      : m_sText(sText), m_sMember(sMember), m_sToken(sToken), m_deadline(deadline) {}

  bool found() const { return m_bFound; }
  bool late() const { return m_bLate; }

  bool null() override {
    if (wanted()) {
      m_sToken.clear();
      m_bFound = false;
    }
    return topIsObject() && inTime();
  }
  bool boolean(bool b) override {
    if (wanted()) take(b ? std::string_view("true") : std::string_view("false"));
    return topIsObject() && inTime();
  }
  bool number(std::string_view sText) override {
    if (wanted()) {
      m_sToken = numberText(sText);
      m_bFound = true;
    }
    return topIsObject() && inTime();
  }
  bool string(plat::SecretText& s) override {
    if (wanted()) take(s.view());
    return topIsObject() && inTime();
  }
  bool key(plat::SecretText& s) override {
    m_bWanted = m_nDepth == 1 && s.view() == m_sMember;
    return inTime();
  }
  bool startObject() override { return open() && inTime(); }
  bool startArray() override { return m_nDepth > 0 && open() && inTime(); }
  bool endObject() override { return close() && inTime(); }
  bool endArray() override { return close() && inTime(); }

 private:
  // False, for good, once the deadline has passed.
  bool inTime() {
    if (!m_bLate && m_deadline != plat::MonoTime::max() && plat::monoNow() >= m_deadline) m_bLate = true;
    return !m_bLate;
  }
  // Whether the value that comes now is the token; asked once per value.
  bool wanted() {
    const bool b = m_nDepth == 1 && m_bWanted;
    if (m_nDepth == 1) m_bWanted = false;
    return b;
  }
  bool topIsObject() const { return m_nDepth > 0; }
  void take(std::string_view s) {
    m_sToken.assign(s.data(), s.size());
    m_bFound = true;
  }
  // An object or an array as the token is its text in the answer.
  bool open() {
    if (wanted()) m_nTokenStart = nOffset;
    ++m_nDepth;
    return true;
  }
  bool close() {
    if (--m_nDepth == 1 && m_nTokenStart != kNone) {
      take(m_sText.substr(m_nTokenStart, nOffset - m_nTokenStart));
      m_nTokenStart = kNone;
    }
    return true;
  }

  static constexpr size_t kNone = ~size_t(0);
  std::string_view m_sText;
  std::string_view m_sMember;
  plat::SecretText& m_sToken;
  size_t m_nDepth = 0;
  bool m_bWanted = false;
  bool m_bFound = false;
  size_t m_nTokenStart = kNone;
  const plat::MonoTime m_deadline;
  bool m_bLate = false;
};

}  // namespace

tokenAnswer readTokenAnswer(std::string_view sJSON, std::string_view sMember, plat::SecretText& sToken,
                            plat::MonoTime deadline) {
  sToken.clear();
  tokenMemberReader reader(sJSON, sMember, sToken, deadline);
  const bool bObject = walkJSON(sJSON, reader, kMaxJSONDepth, /*bWhole=*/true) == jsonWalk::done;
  const tokenAnswer r = reader.late() ? tokenAnswer::late
                        : !bObject    ? tokenAnswer::malformed
                        : reader.found() ? tokenAnswer::found
                                         : tokenAnswer::missing;
  if (r != tokenAnswer::found) sToken.clear();
  return r;
}

}  // namespace corvantasql
