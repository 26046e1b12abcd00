// The escape translator as it was before clauses were spliced in place:
// each closing function clause rebuilt its text from its arguments. Kept
// in the test tree only, as the reference the current translator must
// match byte for byte.
#pragma once

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "corvantasql/base/log.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/escape/escape_driver.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/escape/escape_scalar.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"

namespace escape_reference {

using namespace corvantasql;

namespace {


// Adds up the lengths first so the result is allocated once. The pieces are usually views into the
// translator's output buffer, so the new string must be complete before that buffer is changed.
std::string cat(std::initializer_list<std::string_view> a) {
  size_t n = 0;
  for (std::string_view s : a) n += s.size();
  std::string r;
  r.reserve(n);
  for (std::string_view s : a) r += s;
  return r;
}

// substr clamps to the length of s, so a text shorter than p compares unequal instead of reading
// past its end.
[[maybe_unused]] bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The arguments change places: ATAN2(1, 2) becomes ATAN2(2,1).
std::string escAtan2(EscapeCall& c) { return cat({"ATAN2(", c.a2(), ",", c.a1(), ")"}); }
std::string escChar(EscapeCall& c) { return cat({"CHR(", c.a1(), ")"}); }
std::string escConcat(EscapeCall& c) { return cat({"(", c.a1(), " || ", c.a2(), ")"}); }
std::string escCot(EscapeCall& c) { return cat({"(1 / TAN(", c.a1(), "))"}); }
std::string escCurdate(EscapeCall&) { return "CURRENT_DATE"; }
std::string escCurtime(EscapeCall&) { return "CURRENT_TIME(0)"; }
std::string escDayofmonth(EscapeCall& c) { return cat({"EXTRACT(DAY FROM ", c.a1(), ")"}); }
// Subtracts the edit distance of the two SOUNDEX codes from 4, so equal codes give 4 and each
// differing position lowers the result.
std::string escDifference(EscapeCall& c) {
  return cat({"(4 - EDITDISTANCE(SOUNDEX(", c.a1(), "),SOUNDEX(", c.a2(), ")))"});
}
std::string escHour(EscapeCall& c) { return cat({"EXTRACT(HOUR FROM ", c.a1(), ")"}); }
std::string escIfnull(EscapeCall& c) { return cat({"COALESCE(", c.a1(), ",", c.a2(), ")"}); }
// Takes four arguments, which is as many as EscapeCall has separate slots for.
std::string escInsert(EscapeCall& c) {
  return cat({"SYSJDBC.ESCINSERT(", c.a1(), ",", c.a2(), ",", c.a3(), ",", c.a4(), ")"});
}
std::string escLcase(EscapeCall& c) { return cat({"LOWER(", c.a1(), ")"}); }
// LEFT(x, 2) becomes SUBSTRING(x FROM 1 FOR 2).
std::string escLeft(EscapeCall& c) { return cat({"SUBSTRING(", c.a1(), " FROM 1 FOR ", c.a2(), ")"}); }
std::string escLength(EscapeCall& c) { return cat({"CHARACTER_LENGTH(", c.a1(), ")"}); }
// Arguments are swapped: the first one, the text to look for, becomes the second operand of INDEX.
std::string escLocate(EscapeCall& c) { return cat({"INDEX(", c.a2(), ",", c.a1(), ")"}); }
std::string escLog10(EscapeCall& c) { return cat({"LOG(", c.a1(), ")"}); }
// Writes LN because escLog10 above already uses the output name LOG for its own function.
std::string escLog(EscapeCall& c) { return cat({"LN(", c.a1(), ")"}); }
std::string escLtrim(EscapeCall& c) { return cat({"TRIM(LEADING FROM ", c.a1(), ")"}); }
std::string escMinute(EscapeCall& c) { return cat({"EXTRACT(MINUTE FROM ", c.a1(), ")"}); }
std::string escMod(EscapeCall& c) { return cat({"(", c.a1(), " MOD ", c.a2(), ")"}); }
std::string escMonth(EscapeCall& c) { return cat({"EXTRACT(MONTH FROM ", c.a1(), ")"}); }
std::string escNow(EscapeCall&) { return "CURRENT_TIMESTAMP(0)"; }
std::string escPi(EscapeCall&) { return "3.14159265358979323"; }
// A seed argument is accepted and ignored.
std::string escRand(EscapeCall&) { return "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"; }
std::string escRepeat(EscapeCall& c) { return cat({"SYSJDBC.ESCREPEAT(", c.a1(), ",", c.a2(), ")"}); }
std::string escReplace(EscapeCall& c) { return cat({"OREPLACE(", c.a1(), ",", c.a2(), ",", c.a3(), ")"}); }
std::string escRight(EscapeCall& c) { return cat({"SYSJDBC.ESCRIGHT(", c.a1(), ",", c.a2(), ")"}); }
std::string escRtrim(EscapeCall& c) { return cat({"TRIM(TRAILING FROM ", c.a1(), ")"}); }
std::string escSecond(EscapeCall& c) { return cat({"EXTRACT(SECOND FROM ", c.a1(), ")"}); }
std::string escSpace(EscapeCall& c) { return cat({"RPAD('', ", c.a1(), ")"}); }
std::string escSubstring(EscapeCall& c) {
  return cat({"SUBSTRING(", c.a1(), " FROM ", c.a2(), " FOR ", c.a3(), ")"});
}
std::string escTruncate(EscapeCall& c) { return cat({"TRUNC(", c.a1(), ",", c.a2(), ")"}); }
std::string escUcase(EscapeCall& c) { return cat({"UPPER(", c.a1(), ")"}); }
std::string escWeek(EscapeCall& c) { return cat({"EXTRACT(WEEK FROM ", c.a1(), ")"}); }
std::string escYear(EscapeCall& c) { return cat({"EXTRACT(YEAR FROM ", c.a1(), ")"}); }
std::string escConvert(EscapeCall& c) { return cat({"CAST(", c.a1(), " AS ", corvantasql::convertTypeName(c.a2()), ")"}); }
// Arguments are unit, count and timestamp. With unit DAY, count 3 and timestamp t the result is
// ((t) + (3) * INTERVAL '1' DAY). The inner parentheses keep an argument such as a + b together
// under the multiplication; the MONTH form needs none, as commas separate its operands.
std::string escTimestampadd(EscapeCall& c) {
  const std::string sUnit = corvantasql::intervalUnit(c.a1());
  if (sUnit == "MONTH") return cat({"ADD_MONTHS(", c.a3(), ",", c.a2(), ")"});
  return cat({"((", c.a3(), ") + (", c.a2(), ") * INTERVAL '1' ", sUnit, ")"});
}
// Subtracts the second argument from the third, so the result is positive when the third is the
// later time. The difference is taken as an interval in the requested unit and then cast to a
// whole number.
std::string escTimestampdiff(EscapeCall& c) {
  return cat({"CAST((((", c.a3(), ") - (", c.a2(), ")) ", corvantasql::intervalUnit(c.a1()), ") AS INTEGER)"});
}

// Compared with >= in processEscapeBlock, so 151000 itself already counts as having the function.
// On 172003 the RIGHT entry is passed over and the call's text stays as written, unless a driver
// function matches it.
constexpr uint32_t kRightBuiltInVersion = 151000;

// Entry with one accepted argument count. The -1 in the second slot can't match, because an
// argument count is zero or more.
#define CVT_REF_F(i, n, fn) EscFunction{kScalarEscapeNames[i], {n, -1}, false, fn}

// Each index picks the name from kScalarEscapeNames that the producer beside it serves. Order
// matters as well: the recognisers match the beginning of a text and the first hit wins, so a name
// that is the start of another name has to come after the longer one. RAND lists two counts and
// accepts one argument or none.
const EscFunction kScalar[] = {
    CVT_REF_F(0, 2, escAtan2),      CVT_REF_F(1, 1, escChar),       CVT_REF_F(2, 2, escConcat),
    CVT_REF_F(3, 1, escCot),        CVT_REF_F(4, 0, escCurdate),    CVT_REF_F(5, 0, escCurtime),
    CVT_REF_F(6, 1, escDayofmonth), CVT_REF_F(7, 2, escDifference), CVT_REF_F(8, 1, escHour),
    CVT_REF_F(9, 2, escIfnull),     CVT_REF_F(10, 4, escInsert),    CVT_REF_F(11, 1, escLcase),
    CVT_REF_F(12, 2, escLeft),      CVT_REF_F(13, 1, escLength),    CVT_REF_F(14, 2, escLocate),
    CVT_REF_F(15, 1, escLog10),     CVT_REF_F(16, 1, escLog),       CVT_REF_F(17, 1, escLtrim),
    CVT_REF_F(18, 1, escMinute),    CVT_REF_F(19, 2, escMod),       CVT_REF_F(20, 1, escMonth),
    CVT_REF_F(21, 0, escNow),       CVT_REF_F(22, 0, escPi),
    EscFunction{kScalarEscapeNames[23], {1, 0}, false, escRand},
    CVT_REF_F(24, 2, escRepeat),    CVT_REF_F(25, 3, escReplace),
    // Databases from this version on have a RIGHT function of their own.
    EscFunction{kScalarEscapeNames[26], {2, -1}, false, escRight, kRightBuiltInVersion},
    CVT_REF_F(27, 1, escRtrim),     CVT_REF_F(28, 1, escSecond),    CVT_REF_F(29, 1, escSpace),
    CVT_REF_F(30, 3, escSubstring), CVT_REF_F(31, 2, escTruncate),  CVT_REF_F(32, 1, escUcase),
    CVT_REF_F(33, 1, escWeek),      CVT_REF_F(34, 1, escYear),      CVT_REF_F(35, 2, escConvert),
    CVT_REF_F(36, 3, escTimestampadd), CVT_REF_F(37, 3, escTimestampdiff),
};

#undef CVT_REF_F

// Catches a missing or surplus entry, but not an index paired with the wrong producer.
static_assert(std::size(kScalar) == kScalarEscapeNames.size());



// Escape syntax is recognised in NORMAL only. The other states copy their text until their end
// marker, so a brace in a string or a comment opens or closes nothing.
enum LexState : uint8_t {
  NORMAL = 0,
  LINE_COMMENT = 1,
  BLOCK_COMMENT = 2,
  QUOTED_STRING = 3,
  QUOTED_NAME = 4,
  PASS_THRU = 5,
};

// Both markers are compared case-sensitively and are themselves copied to the output.
constexpr std::string_view kBeginPassThru = "@BEGIN_PASS_THRU";
constexpr std::string_view kEndPassThru = "@END_PASS_THRU";

// One open escape block. Its separators (output positions of its "(",
// top-level commas and ")") are kept on a stack shared by all open blocks,
// from index nSepBegin on: an inner block's separators are dropped when it
// closes, before its outer block records any more.
struct blockElement {
  size_t iBlockStart;  // output length when the block's brace was read
  // Set for blocks whose text is replaced by a producer's result when they close.
  bool bFunc;
  // Set for blocks that get an empty argument list on closing if they have none.
  bool bCall;
  int nParenDepth;
  // Completed outermost pairs. It stays at 0 or 1, since parenthesis() refuses to open a second
  // pair.
  int nParenPairCount;
  size_t nSepBegin;
};

struct Opener {
  std::string_view sWord;
  std::string_view sKeyword;  // written in place of the brace and the word
  bool bFunc;
  bool bCall;
};

// Tried in order. The match takes in the white space after the word, so {d '2024-01-31'} loses "{d
// " and gains "date ". The empty keyword of the function opener makes the block's output begin
// directly with the function name, which processEscapeBlock relies on.
constexpr Opener kOpeners[] = {
    {kEscapeClauseWords[0], "date ", false, false}, {kEscapeClauseWords[1], "time ", false, false},
    {kEscapeClauseWords[2], "timestamp ", false, false}, {kEscapeClauseWords[3], "", true, false},
    {kEscapeClauseWords[4], "", false, false},       {kEscapeClauseWords[5], "call ", false, true},
    {kEscapeClauseWords[6], "escape ", false, false},
};

// Bytes that end a run of plain text, per lexical state. Each one may start
// a construct; where it does not (a lone "-" or "@"), it is copied.
struct StopTables {
  bool aNormal[256] = {};
  // Parentheses and commas count only inside an escape block; outside one they are plain text and
  // don't interrupt a run.
  bool aNormalInBlock[256] = {};
};

constexpr StopTables makeStopTables() {
  StopTables t;
  // Every character that run() tests for in the NORMAL state must be listed here. One left out
  // would be copied as part of a run and its construct missed.
  for (unsigned char c : std::string_view("\r\n'\"-/@{}")) t.aNormal[c] = t.aNormalInBlock[c] = true;
  for (unsigned char c : std::string_view("(),")) t.aNormalInBlock[c] = true;
  return t;
}

constexpr StopTables kStops = makeStopTables();

// The candidates grouped by the first letter of their names, each group in
// dispatch order; a name can only begin with one of these letters (or with
// U+017F, which matches S).
struct CandidateIndex {
  std::vector<const EscFunction*> aByLetter[26];
};

// Built on first use; the language makes the initialisation of a local static safe across threads.
// The index stores pointers into the tables, so these must stay in place.
const CandidateIndex& candidateIndex() {
  static const CandidateIndex s_index = [] {
    CandidateIndex idx;
    // Scalar functions go in before driver functions, so within a letter they are tried first.
    // Taking 'A' from the first character requires names that start with an upper-case ASCII
    // letter.
    for (auto tbl : {std::span<const EscFunction>(kScalar), driverEscapeFunctions()})
      for (const EscFunction& f : tbl) idx.aByLetter[f.sName[0] - 'A'].push_back(&f);
    return idx;
  }();
  return s_index;
}

// Translates one request in a single pass, appending to the output. Inner blocks close first, so
// an outer function sees arguments that are already translated: {fn UCASE({fn LCASE(x)})} holds
// UCASE(LOWER(x)) when its outer brace closes, and ends as UPPER(LOWER(x)). An error return leaves
// both stacks as they were, so use an object for one run only.
class Translator {
 public:
  Translator(CorvantaRows& rows, corvantaConnection& con, bool bExport)
      : m_rows(rows), m_con(con), m_bExport(bExport) {}

  Error run(std::string_view sIn, std::string& out);

 private:
  Error openBlock(std::string_view sRest, std::string& out, size_t& nConsumed);
  Error closeBlock(std::string& out);
  Error parenthesis(char c, size_t nPos);
  Error processEscapeBlock(const blockElement& b, std::string& out);
  Error escFunc(const EscFunction& f, EscapeCall& call, const blockElement& b, std::string& out);

  // The raw tail of an export session: a send-only request ends with the
  // binary block request of a Bulkdrain job, passed on untranslated.
  bool rawTailPossible() const { return m_bExport && m_rows.m_bSendOnly && m_con.m_nBulkdrainReqMsgLen > 0; }

  CorvantaRows& m_rows;
  corvantaConnection& m_con;
  const bool m_bExport;
  // The innermost open block is at the back; parentheses and commas are counted for that block
  // alone.
  std::vector<blockElement> m_blockStack;
  std::vector<size_t> m_aiSeparators;
};

// Each round either handles a construct and continues, or leaves the switch and copies plain text.
// On an error, out holds a partial translation that the caller must discard.
Error Translator::run(std::string_view s, std::string& out) {
  const size_t n = s.size();
  size_t i = 0;
  LexState state = NORMAL;
  while (i < n) {
    // Checked ahead of the lexical state, so the tail is recognised even inside an open quote or
    // comment. It is found purely by the number of bytes left, and is copied without touching its
    // line ends or braces.
    if (rawTailPossible() && n - i == size_t(m_con.m_nBulkdrainReqMsgLen)) {
      out.append(s.substr(i));
      break;
    }
    const char c = s[i];
    switch (state) {
      case NORMAL:
        // Each line-end character becomes its own carriage return, so "\r\n" yields two. Strings,
        // quoted names, block comments and pass-through text keep their line ends.
        if (c == '\r' || c == '\n') {
          out += '\r';
          ++i;
          continue;
        }
        // A doubled quote needs no case of its own: in 'it''s' the string ends at the second quote
        // and a new one starts at the third, which gives the same output.
        if (c == '\'') {
          out += c;
          ++i;
          state = QUOTED_STRING;
          continue;
        }
        if (c == '"') {
          out += c;
          ++i;
          state = QUOTED_NAME;
          continue;
        }
        if (c == '-' && i + 1 < n && s[i + 1] == '-') {
          out += "--";
          i += 2;
          state = LINE_COMMENT;
          continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
          out += "/*";
          i += 2;
          state = BLOCK_COMMENT;
          continue;
        }
        if (c == '@' && s.substr(i, kBeginPassThru.size()) == kBeginPassThru) {
          out += kBeginPassThru;
          i += kBeginPassThru.size();
          state = PASS_THRU;
          continue;
        }
        if (c == '{') {
          size_t nConsumed = 0;
          if (Error err = openBlock(s.substr(i), out, nConsumed)) return err;
          i += nConsumed;
          continue;
        }
        if (c == '}') {
          ++i;
          if (Error err = closeBlock(out)) return err;
          continue;
        }
        if (!m_blockStack.empty() && (c == '(' || c == ')' || c == ',')) {
          // The character is appended only afterwards, so out.size() is exactly the position it
          // will occupy.
          if (Error err = parenthesis(c, out.size())) return err;
          out += c;
          ++i;
          continue;
        }
        break;
      case LINE_COMMENT:
        if (c == '\r' || c == '\n') {
          out += '\r';
          ++i;
          state = NORMAL;
          continue;
        }
        break;
      case BLOCK_COMMENT:
        // Block comments don't nest; the first closing marker ends the comment.
        if (c == '*' && i + 1 < n && s[i + 1] == '/') {
          out += "*/";
          i += 2;
          state = NORMAL;
          continue;
        }
        break;
      case QUOTED_STRING:
        if (c == '\'') {
          out += c;
          ++i;
          state = NORMAL;
          continue;
        }
        break;
      case QUOTED_NAME:
        if (c == '"') {
          out += c;
          ++i;
          state = NORMAL;
          continue;
        }
        break;
      case PASS_THRU:
        if (c == '@' && s.substr(i, kEndPassThru.size()) == kEndPassThru) {
          out += kEndPassThru;
          i += kEndPassThru.size();
          state = NORMAL;
          continue;
        }
        break;
    }

    // Plain text. While a raw tail may follow, go one character at a time so
    // that every position where it could begin is looked at.
    if (rawTailPossible()) {
      const size_t k = decodeRune(s.substr(i)).len;
      out.append(s, i, k);
      i += k;
      continue;
    }
    // Otherwise copy the whole run up to the next byte that matters in this
    // state; such bytes are ASCII, so the run ends on a character boundary.
    size_t j = i + 1;
    // The scan starts one past i because the character at i was found to start nothing. It is
    // copied even if it is a stop byte, which also guarantees progress.
    switch (state) {
      case NORMAL: {
        const bool* aStop = m_blockStack.empty() ? kStops.aNormal : kStops.aNormalInBlock;
        while (j < n && !aStop[static_cast<unsigned char>(s[j])]) ++j;
        break;
      }
      case LINE_COMMENT:
        while (j < n && s[j] != '\r' && s[j] != '\n') ++j;
        break;
      default: {
        // Each of these states can end at one byte only. For "*" and "@" the byte is just a
        // candidate: the next round checks the full marker and otherwise copies it as text.
        const char cStop = state == BLOCK_COMMENT ? '*' : state == QUOTED_STRING ? '\'' : state == QUOTED_NAME ? '"' : '@';
        const void* p = std::memchr(s.data() + j, cStop, n - j);
        j = p ? size_t(static_cast<const char*>(p) - s.data()) : n;
        break;
      }
    }
    out.append(s, i, j - i);
    i = j;
  }

  // Also reached when a quote swallows the closing brace, as in {d 'x}. An unterminated quote or
  // comment outside any block is not an error here.
  if (!m_blockStack.empty()) return m_con.makeDriverError(Error(), "Missing escape syntax character }");
  return Error();
}

Error Translator::openBlock(std::string_view sRest, std::string& out, size_t& nConsumed) {
  for (const Opener& o : kOpeners) {
    const size_t k = matchEscapeClauseOpener(sRest, o.sWord);
    if (k == 0) continue;
    // The start is taken before the keyword is written, and the current separator count marks
    // where this block's own separators begin.
    m_blockStack.push_back(blockElement{out.size(), o.bFunc, o.bCall, 0, 0, m_aiSeparators.size()});
    out += o.sKeyword;
    nConsumed = k;
    return Error();
  }
  return m_con.makeDriverError(Error(), "Unrecognized escape syntax %v", sRest);
}

// Tracks nesting for the innermost block and records the separators of its outermost pair. For
// F(a,G(b,c)) these are the first "(", the first comma and the last ")"; the inner comma is at
// depth 2 and is skipped. The limit of one pair holds for every kind of block, not just functions.
Error Translator::parenthesis(char c, size_t nPos) {
  blockElement& b = m_blockStack.back();
  if (c == '(') {
    if (b.nParenDepth == 0) {
      if (b.nParenPairCount > 0)
        return m_con.makeDriverError(Error(), "Too many pairs of parentheses inside escape syntax");
      m_aiSeparators.push_back(nPos);
    }
    ++b.nParenDepth;
  } else if (c == ')') {
    --b.nParenDepth;
    if (b.nParenDepth == 0) {
      ++b.nParenPairCount;
      m_aiSeparators.push_back(nPos);
    } else if (b.nParenDepth < 0) {
      // The pair must open in the same block: a ")" that belongs to an outer block's "(" ends here
      // too.
      return m_con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
    }
  } else if (b.nParenDepth == 1) {
    m_aiSeparators.push_back(nPos);
  }
  return Error();
}

Error Translator::closeBlock(std::string& out) {
  if (m_blockStack.empty()) return m_con.makeDriverError(Error(), "Unexpected escape syntax character }");
  // A copy, because the element is gone once it is popped.
  const blockElement b = m_blockStack.back();
  m_blockStack.pop_back();
  Error err;
  if (b.nParenDepth > 0) {
    err = m_con.makeDriverError(Error(), "Too many open parentheses inside escape syntax");
  } else if (b.bCall && b.nParenPairCount == 0) {
    while (out.size() > b.iBlockStart && out.back() == ';') out.pop_back();
    // Semicolons at the very end are dropped first, so {call p;} becomes call p().
    out += "()";
  } else if (b.bFunc) {
    err = processEscapeBlock(b, out);
  }
  // Must follow processEscapeBlock, which still reads these positions. It leaves the outer block's
  // separators on top, ready for its next comma or parenthesis.
  m_aiSeparators.resize(b.nSepBegin);
  return err;
}

// Splits the block's output into a name and arguments, then lets the first matching function
// replace it.
Error Translator::processEscapeBlock(const blockElement& b, std::string& out) {
  // The name and arguments below are views into out, so out must not change until the producer has
  // returned.
  const std::string_view sOut(out);
  const size_t* aSep = m_aiSeparators.data() + b.nSepBegin;
  const size_t nSep = m_aiSeparators.size() - b.nSepBegin;

  EscapeCall call{m_rows, m_con, {}, 0, {}, {}, Error()};
  // Without parentheses the whole block is the name. White space before the "(" stays in it, which
  // the recognisers allow.
  call.sFuncName = sOut.substr(b.iBlockStart, (nSep ? aSep[0] : sOut.size()) - b.iBlockStart);
  // A block with separators has closed its one pair, so they are at least
  // its "(" and its ")".
  if (nSep >= 2) {
    // Separators enclose one argument fewer than their number: (a,b) has three separators and two
    // arguments.
    call.nArgCount = int(nSep - 1);
    // Only four arguments get a slot, but nArgCount counts them all, so a fifth still fails a
    // fixed-count check. Functions that take more can read sAllArgs.
    for (size_t a = 0; a < 4 && a + 1 < nSep; ++a)
      call.asArgs[a] = trimSpace(sOut.substr(aSep[a] + 1, aSep[a + 1] - aSep[a] - 1));
    call.sAllArgs = trimSpace(sOut.substr(aSep[0] + 1, aSep[nSep - 1] - aSep[0] - 1));
    // Empty parentheses hold no argument.
    if (call.nArgCount == 1 && call.asArgs[0].empty()) call.nArgCount = 0;
  }

  if (m_con.hasDebugLog()) {
    const std::vector<uint8_t> abyFuncName(call.sFuncName.begin(), call.sFuncName.end());
    debugLog(plat::Logf("processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v",
                           abyFuncName, call.nArgCount, call.a1(), call.a2(), call.a3(), call.a4()));
  }

  // Every name begins with an ASCII letter; U+017F stands for S as in the
  // recognisers.
  int nLetter = -1;
  if (!call.sFuncName.empty()) {
    const auto c0 = static_cast<unsigned char>(call.sFuncName[0]);
    if (c0 >= 'a' && c0 <= 'z') nLetter = c0 - 'a';
    else if (c0 >= 'A' && c0 <= 'Z') nLetter = c0 - 'A';
    else if (call.sFuncName.substr(0, 2) == "\xC5\xBF") nLetter = 'S' - 'A';
  }
  // An empty name or one starting with another character can match nothing, so its text stays as
  // it is.
  if (nLetter < 0) return Error();

  const uint32_t uDatabaseVersion = m_con.m_config.M_uDatabaseVersionNumber;
  for (const EscFunction* f : candidateIndex().aByLetter[nLetter]) {
    // Zero means no version limit. Skipping goes on to later candidates rather than ending the
    // search.
    if (f->uBelowDatabaseVersion != 0 && uDatabaseVersion >= f->uBelowDatabaseVersion) continue;
    if (!matchEscapeName(call.sFuncName, f->sName)) continue;
    return escFunc(*f, call, b, out);
  }
  // An unknown function keeps its text, without the brace and the opener.
  return Error();
}

// Checks the argument count, then replaces the block's output with the producer's text. The error
// message names the first accepted count only, so RAND with two arguments reports that 1 was
// expected.
Error Translator::escFunc(const EscFunction& f, EscapeCall& call, const blockElement& b, std::string& out) {
  if (!f.bAnyCount && call.nArgCount != f.anCounts[0] && call.nArgCount != f.anCounts[1])
    return m_con.makeDriverError(Error(), "Escape function %s expected %v argument(s) but %v argument(s) were provided",
                                 call.sFuncName, int(f.anCounts[0]), call.nArgCount);
  // Has to be built before the resize below, since the arguments it reads lie in the part of out
  // that is cut off.
  std::string sReplacement = f.produce(call);
  out.resize(b.iBlockStart);
  out += sReplacement;
  // A producer reports failure through call.err. The text is already replaced by then, but run()
  // stops and the output is discarded.
  return call.err;
}

}  // namespace

// Translates the request text of rows into m_sNativeSQL. On a translation error that field keeps
// its previous value.
inline Error referenceToNativeSQL(CorvantaRows& rows) {
  corvantaConnection& con = rows.con();
  const std::string& sPartition = con.m_params.M_sPartition;
  bool bExport = sPartition.size() == 6;
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case (0x65 "e" becomes 0x45 "E"),
  // so the partition name matches in any case.
  for (size_t i = 0; bExport && i < 6; ++i) bExport = (sPartition[i] & ~0x20) == "EXPORT"[i];

  std::string_view sIn = rows.m_sRequestText;
  // An export text is left untrimmed: its binary tail is located by counting bytes from the end,
  // and trimming could remove bytes that belong to it.
  if (!bExport) sIn = trimSpace(sIn);

  std::string out;
  // Room for some growth: 800 bytes of input reserve 916. Longer results simply reallocate.
  out.reserve(sIn.size() + sIn.size() / 8 + 16);
  Translator t(rows, con, bExport);
  if (Error err = t.run(sIn, out)) return err;
  rows.m_sNativeSQL = std::move(out);
  // Runs only after the native text is stored, since the checks receive nothing but rows.
  return runEscapeCrossChecks(rows);
}

}  // namespace escape_reference
