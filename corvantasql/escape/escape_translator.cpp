#include "corvantasql/escape/escape_translator.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_driver.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/escape/escape_scalar.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/base/text_utf8.h"

namespace corvantasql {

namespace {

enum LexState : uint8_t {
  NORMAL = 0,
  LINE_COMMENT = 1,
  BLOCK_COMMENT = 2,
  QUOTED_STRING = 3,
  QUOTED_NAME = 4,
  PASS_THRU = 5,
};

constexpr std::string_view kBeginPassThru = "@BEGIN_PASS_THRU";
constexpr std::string_view kEndPassThru = "@END_PASS_THRU";

// One open escape block. Its separators (output positions of its "(",
// top-level commas and ")") are kept on a stack shared by all open blocks,
// the innermost block's last: an inner block's separators are dropped when
// it closes, before its outer block records any more. Only the first
// kKeptSeparators - 1 and the last are kept, with their count: the
// arguments read are the first four and all of them together. Likewise the spliced
// clauses inside it that are not yet inside a closed outer clause are on
// the pending stack from nSpliceBegin on.
constexpr size_t kKeptSeparators = 6;

// 24 bytes: deeply nested texts keep one per level.
struct blockElement {
  // How many of its separators are on the stack.
  size_t keptSeparators() const { return bManySeparators ? kKeptSeparators : size_t(nSepCount); }
  // How many separators it has, exact modulo 2^32 (the argument count is
  // an int) and, past kKeptSeparators, never below that.
  size_t separatorCount() const { return size_t(nSepCount) | (bManySeparators ? size_t(1) << 32 : 0); }

  uint64_t iBlockStart : 60;  // output length when the block's brace was read
  uint64_t bFunc : 1;
  uint64_t bCall : 1;
  uint64_t nParenPairCount : 1;  // 0 or 1: a second pair is an error
  uint64_t bManySeparators : 1;  // kKeptSeparators or more seen
  size_t nSpliceBegin;
  uint32_t nSepCount;  // modulo 2^32
  int32_t nParenDepth;
};
static_assert(sizeof(blockElement) == 24);

// A range of the raw output.
struct OutRange {
  size_t nBegin = 0;
  size_t nEnd = 0;
};

// A function clause whose replacement is made of literals and arguments,
// closed inside another clause. Its raw text stays in the output as
// written; its replacement is written only when the text is rendered, with
// its arguments read from where they stand. Rebuilding the text at every
// closing clause would copy the inner clauses' output once per level.
// The replacement always begins and ends with a literal that is neither
// blank nor a semicolon (every composing function is written so), which is
// what lets trimming and the call clause's semicolons stop at its edges.
struct Splice {
  OutRange raw;
  size_t iPieceBegin, nPieces;    // into m_aPieces
  size_t iChildBegin, nChildren;  // into m_aChildren, ordered by position
  // The first splice made inside this one (its own index when none):
  // splices are made as their clauses close, so the ones inside a clause
  // are the last ones made before it.
  size_t iFirstInside;
};

// A clause closed inside another one is written out at once, not spliced,
// when the splices inside it would keep more than one for every this many
// bytes of its raw text. Writing copies the clause's text, but it is done
// again only once as many more splices have gathered around it, so the
// copies add up to at most a few times the text while the splices (and
// the render's frames) kept at any time stay a small share of it.
constexpr size_t kRawBytesPerSplice = 128;

enum PieceKind : uint8_t { LITERAL_PIECE, ARG_PIECE, UPPER_ARG_PIECE };

// 16 bytes: deep nesting keeps several pieces per clause. A clause with a
// longer argument than 32 bits can count is written at once, unspliced.
struct Piece {
  size_t nBegin;     // into m_sLiterals, or the raw output for an argument
  uint32_t nLength;
  uint16_t nSkip;    // an upper-case argument: bytes of its upper-case text left out
  PieceKind kind;
  OutRange range() const { return OutRange{nBegin, nBegin + nLength}; }
};
static_assert(sizeof(Piece) == 16);

struct Opener {
  std::string_view sWord;
  std::string_view sKeyword;  // written in place of the brace and the word
  bool bFunc;
  bool bCall;
};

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
  bool aNormalInBlock[256] = {};
};

constexpr StopTables makeStopTables() {
  StopTables t;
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

const CandidateIndex& candidateIndex() {
  static const CandidateIndex s_index = [] {
    CandidateIndex idx;
    for (auto tbl : {scalarEscapeFunctions(), driverEscapeFunctions()})
      for (const EscFunction& f : tbl) idx.aByLetter[f.sName[0] - 'A'].push_back(&f);
    return idx;
  }();
  return s_index;
}

// appendUpperText with runs of ASCII mapped in bulk: clauses written out
// at once inside an upper-case argument are mapped again by every clause
// around them that is written out. A multibyte character never holds an
// ASCII byte, so mapping the runs between ASCII runs alone gives what
// mapping the whole text does.
void appendUpper(std::string& dst, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      const size_t nOld = dst.size();
      dst.append(s, i, j - i);
      for (char* p = dst.data() + nOld; p != dst.data() + dst.size(); ++p)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - ('a' - 'A'));
      i = j;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i) {
      appendUpperText(dst, s.substr(i, j - i));
      i = j;
    }
  }
}

// Appends n in decimal, as the log's formatter writes an integer.
void appendDecimal(std::string& dst, int64_t n) {
  char ac[24];
  const std::to_chars_result r = std::to_chars(ac, ac + sizeof ac, n);
  dst.append(ac, r.ptr);
}

// One step of a render: a raw range being copied around the splices in
// it, or a splice's pieces being written. One frame per nesting level: a
// range, and the splice in it whose pieces are being written, if any.
struct Frame {
  size_t nPos, nEnd;
  const size_t *pKid, *pKidEnd;
  size_t iSplice;
  uint32_t iPiece;
  uint32_t nSkipMark;  // the skips' count when it began
  bool bInSplice;
  bool bUpper;  // this range is an upper-case argument
};

// The translator's stacks, splices and scratch texts. A thread keeps one
// from translation to translation while it holds at most
// kKeptWorkspaceBytes: the bookkeeping of a long text (deep nesting keeps
// several times the text's size) is then not handed back to the system
// and faulted in afresh on every call, and a thread that once translated
// a huge text does not keep that much for ever.
constexpr size_t kKeptWorkspaceBytes = size_t(32) << 20;

struct Workspace {
  std::vector<blockElement> blockStack;
  std::vector<size_t> separators;
  std::vector<Splice> splices;
  std::vector<Piece> pieces;
  std::string literals;
  std::vector<size_t> children;
  std::vector<size_t> pending;
  std::vector<Frame> frames;
  std::vector<size_t> skips;
  std::array<std::string, 6> scratch;
  // The debug line of a clause: its values as shown, and the text.
  std::array<std::string, 5> shown;
  std::string logText;

  size_t heldBytes() const {
    size_t n = blockStack.capacity() * sizeof(blockElement) + splices.capacity() * sizeof(Splice) +
               pieces.capacity() * sizeof(Piece) + frames.capacity() * sizeof(Frame) +
               (separators.capacity() + children.capacity() + pending.capacity() + skips.capacity()) * sizeof(size_t) +
               literals.capacity();
    for (const std::string& s : scratch) n += s.capacity();
    for (const std::string& s : shown) n += s.capacity();
    return n + logText.capacity();
  }
  // Empties everything and keeps the room.
  void clear() {
    blockStack.clear();
    separators.clear();
    splices.clear();
    pieces.clear();
    literals.clear();
    children.clear();
    pending.clear();
    frames.clear();
    skips.clear();
    for (std::string& s : scratch) s.clear();
    for (std::string& s : shown) s.clear();
    logText.clear();
  }
};

// The calling thread's kept workspace, taken for the time of one
// translation (so that a translation started from inside another one gets
// a workspace of its own) and given back after.
class ThreadWorkspace {
 public:
  ThreadWorkspace() : m_p(std::move(t_pKept)) {
    if (!m_p) m_p = std::make_unique<Workspace>();
  }
  ~ThreadWorkspace() {
    m_p->clear();
    if (m_p->heldBytes() <= kKeptWorkspaceBytes) t_pKept = std::move(m_p);
  }
  ThreadWorkspace(const ThreadWorkspace&) = delete;
  ThreadWorkspace& operator=(const ThreadWorkspace&) = delete;
  Workspace& get() { return *m_p; }

 private:
  static thread_local std::unique_ptr<Workspace> t_pKept;
  std::unique_ptr<Workspace> m_p;
};

thread_local std::unique_ptr<Workspace> ThreadWorkspace::t_pKept;

class Translator {
 public:
  Translator(CorvantaRows& rows, corvantaConnection& con, bool bExport, Workspace& ws)
      : m_rows(rows),
        m_con(con),
        m_bExport(bExport),
        m_blockStack(ws.blockStack),
        m_aiSeparators(ws.separators),
        m_aSplices(ws.splices),
        m_aPieces(ws.pieces),
        m_sLiterals(ws.literals),
        m_aChildren(ws.children),
        m_aPending(ws.pending),
        m_aFrames(ws.frames),
        m_aSkips(ws.skips),
        m_asScratch(ws.scratch),
        m_asShown(ws.shown),
        m_sLogText(ws.logText) {}

  Error run(std::string_view sIn, std::string& out);
  // The translated text: the raw output with every pending splice replaced.
  std::string finish(std::string out);

 private:
  Error openBlock(std::string_view sRest, std::string& out, size_t& nConsumed);
  Error closeBlock(std::string& out);
  Error parenthesis(char c, size_t nPos);
  Error processEscapeBlock(const blockElement& b, std::string& out);
  Error escFunc(const EscFunction& f, EscapeCall& call, const blockElement& b, std::string& out);

  // The spliced clauses inside a block that closes now.
  std::span<const size_t> pendingOf(const blockElement& b) const {
    return std::span<const size_t>(m_aPending).subspan(b.nSpliceBegin);
  }
  // Appends the rendered text of a raw range, whose splices are among
  // aKids, to dst; stops once dst holds nLimit bytes or more.
  // With bUpper, the range's text is written in upper case without its
  // first nSkip bytes.
  void render(const std::string& out, OutRange r, std::span<const size_t> aKids, std::string& dst,
              size_t nLimit = SIZE_MAX, bool bUpper = false, size_t nSkip = 0) const;
  // A raw range without the blanks at both ends of its rendered text.
  OutRange trimmed(const std::string& out, OutRange r, std::span<const size_t> aKids) const;
  bool hasKids(OutRange r, std::span<const size_t> aKids) const;
  // The rendered text of a range: a view of the output when no splice lies
  // in it, otherwise rendered into the scratch string given.
  std::string_view text(const std::string& out, OutRange r, std::span<const size_t> aKids, std::string& sScratch,
                        size_t nLimit = SIZE_MAX) const;
  // Replaces the block's raw text by the replacement's rendered text and
  // lets go of the splices inside it.
  void materialize(const blockElement& b, const EscapeReplacement& rep, std::string& out);
  // The first splice made inside a closing block (the size of m_aSplices
  // when none is).
  size_t firstSpliceInside(const blockElement& b) const {
    const std::span<const size_t> aKids = pendingOf(b);
    return aKids.empty() ? m_aSplices.size() : m_aSplices[aKids.front()].iFirstInside;
  }
  // Drops the splices from index iFirst on, with their pieces, literals and
  // children.
  void dropSplices(size_t iFirst);
  // Where the literals of the splices from index iFirst on begin.
  size_t literalsFrom(size_t iFirst) const;

  // The raw tail of an export session: a send-only request ends with the
  // binary block request of a Bulkdrain job, passed on untranslated.
  bool rawTailPossible() const { return m_bExport && m_rows.m_bSendOnly && m_con.m_nBulkdrainReqMsgLen > 0; }

  CorvantaRows& m_rows;
  corvantaConnection& m_con;
  const bool m_bExport;
  std::vector<blockElement>& m_blockStack;
  std::vector<size_t>& m_aiSeparators;

  std::vector<Splice>& m_aSplices;
  std::vector<Piece>& m_aPieces;
  std::string& m_sLiterals;
  std::vector<size_t>& m_aChildren;
  std::vector<size_t>& m_aPending;  // splices not inside a closed splice, by position

  std::vector<Frame>& m_aFrames;
  // While a render is inside upper-case arguments: how many are open, and
  // the bytes still to leave out of the ones that skip a prefix (the
  // innermost last; an entry goes once its bytes are left out).
  mutable size_t m_nUpper = 0;
  std::vector<size_t>& m_aSkips;
  void openUpper(Frame& f, size_t nSkip) const;
  void closeFrame(const Frame& f) const;
  // Appends n bytes of src from pos, in upper case inside an upper-case
  // argument. Case mapping works character by character, and every range
  // written here ends next to an ASCII byte of the whole text (a literal's
  // edge, a separator, a brace), so mapping the pieces one by one gives
  // what mapping the whole text would.
  // With nLimit, only as much of the range is read as can reach dst below
  // that many bytes: a clause written out at once may be long.
  void emit(std::string& dst, const std::string& src, size_t pos, size_t n, size_t nLimit = SIZE_MAX) const;

  // Per clause: the trimmed ranges of a1..a4 and of all arguments, the
  // texts rendered for them, the replacement being composed.
  std::array<OutRange, 4> m_aArgRanges;
  std::array<std::string, 6>& m_asScratch;
  std::array<std::string, 5>& m_asShown;
  std::string& m_sLogText;
  EscapeReplacement m_replacement;
};

Error Translator::run(std::string_view s, std::string& out) {
  const size_t n = s.size();
  size_t i = 0;
  LexState state = NORMAL;
  while (i < n) {
    if (rawTailPossible() && n - i == size_t(m_con.m_nBulkdrainReqMsgLen)) {
      out.append(s.substr(i));
      break;
    }
    const char c = s[i];
    switch (state) {
      case NORMAL:
        if (c == '\r' || c == '\n') {
          out += '\r';
          ++i;
          continue;
        }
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
        const char cStop = state == BLOCK_COMMENT ? '*' : state == QUOTED_STRING ? '\'' : state == QUOTED_NAME ? '"' : '@';
        const void* p = std::memchr(s.data() + j, cStop, n - j);
        j = p ? size_t(static_cast<const char*>(p) - s.data()) : n;
        break;
      }
    }
    out.append(s, i, j - i);
    i = j;
  }

  if (!m_blockStack.empty()) return m_con.makeDriverError(Error(), "Missing escape syntax character }");
  return Error();
}


Error Translator::openBlock(std::string_view sRest, std::string& out, size_t& nConsumed) {
  for (const Opener& o : kOpeners) {
    const size_t k = matchEscapeClauseOpener(sRest, o.sWord);
    if (k == 0) continue;
    m_blockStack.push_back(
        blockElement{out.size(), o.bFunc, o.bCall, 0, 0, m_aPending.size(), 0, 0});
    out += o.sKeyword;
    nConsumed = k;
    return Error();
  }
  return m_con.makeDriverError(Error(), "Unrecognized escape syntax %v", sRest);
}

Error Translator::parenthesis(char c, size_t nPos) {
  blockElement& b = m_blockStack.back();
  const auto addSeparator = [&] {
    if (b.keptSeparators() < kKeptSeparators) m_aiSeparators.push_back(nPos);
    else m_aiSeparators.back() = nPos;
    ++b.nSepCount;
    if (b.nSepCount >= kKeptSeparators) b.bManySeparators = 1;
  };
  if (c == '(') {
    if (b.nParenDepth == 0) {
      if (b.nParenPairCount > 0)
        return m_con.makeDriverError(Error(), "Too many pairs of parentheses inside escape syntax");
      addSeparator();
    }
    ++b.nParenDepth;
  } else if (c == ')') {
    --b.nParenDepth;
    if (b.nParenDepth == 0) {
      ++b.nParenPairCount;
      addSeparator();
    } else if (b.nParenDepth < 0) {
      return m_con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
    }
  } else if (b.nParenDepth == 1) {
    addSeparator();
  }
  return Error();
}

Error Translator::closeBlock(std::string& out) {
  if (m_blockStack.empty()) return m_con.makeDriverError(Error(), "Unexpected escape syntax character }");
  const blockElement b = m_blockStack.back();
  m_blockStack.pop_back();
  Error err;
  if (b.nParenDepth > 0) {
    err = m_con.makeDriverError(Error(), "Too many open parentheses inside escape syntax");
  } else if (b.bCall && b.nParenPairCount == 0) {
    // A splice ending the text ends in ")", so the semicolons stop there.
    const size_t nFloor = std::max(size_t(b.iBlockStart), m_aPending.empty() ? 0 : m_aSplices[m_aPending.back()].raw.nEnd);
    while (out.size() > nFloor && out.back() == ';') out.pop_back();
    out += "()";
  } else if (b.bFunc) {
    err = processEscapeBlock(b, out);
  }
  m_aiSeparators.resize(m_aiSeparators.size() - b.keptSeparators());
  return err;
}

bool Translator::hasKids(OutRange r, std::span<const size_t> aKids) const {
  const auto it = std::lower_bound(aKids.begin(), aKids.end(), r.nBegin,
                                   [&](size_t k, size_t n) { return m_aSplices[k].raw.nBegin < n; });
  return it != aKids.end() && m_aSplices[*it].raw.nBegin < r.nEnd;
}

void Translator::render(const std::string& out, OutRange r, std::span<const size_t> aKids, std::string& dst,
                        size_t nLimit, bool bUpper, size_t nSkip) const {
  const auto rangeFrame = [&](OutRange rr, std::span<const size_t> kids) {
    const auto it = std::lower_bound(kids.begin(), kids.end(), rr.nBegin,
                                     [&](size_t k, size_t n) { return m_aSplices[k].raw.nBegin < n; });
    return Frame{rr.nBegin, rr.nEnd, kids.data() + (it - kids.begin()), kids.data() + kids.size(), 0, 0, 0, false,
                 false};
  };
  // Iterative: clauses may nest as deep as the text is long. The stack
  // keeps its room from one render to the next.
  std::vector<Frame>& stack = m_aFrames;
  stack.clear();
  m_nUpper = 0;
  m_aSkips.clear();
  Frame root = rangeFrame(r, aKids);
  if (bUpper) openUpper(root, nSkip);
  stack.push_back(root);
  while (!stack.empty() && dst.size() < nLimit) {
    Frame& f = stack.back();
    if (f.bInSplice) {
      const Splice& sp = m_aSplices[f.iSplice];
      if (f.iPiece == sp.nPieces) {
        f.bInSplice = false;
        continue;
      }
      const Piece& p = m_aPieces[sp.iPieceBegin + f.iPiece++];
      if (p.kind == LITERAL_PIECE) {
        emit(dst, m_sLiterals, p.nBegin, p.nLength);
        continue;
      }
      Frame next = rangeFrame(p.range(), std::span<const size_t>(m_aChildren).subspan(sp.iChildBegin, sp.nChildren));
      if (p.kind == UPPER_ARG_PIECE) openUpper(next, p.nSkip);
      stack.push_back(next);
      continue;
    }
    if (f.pKid != f.pKidEnd && m_aSplices[*f.pKid].raw.nBegin < f.nEnd) {
      const size_t iSplice = *f.pKid++;
      const Splice& sp = m_aSplices[iSplice];
      emit(dst, out, f.nPos, sp.raw.nBegin - f.nPos, nLimit);
      f.nPos = sp.raw.nEnd;
      f.iSplice = iSplice;
      f.iPiece = 0;
      f.bInSplice = true;
    } else {
      emit(dst, out, f.nPos, f.nEnd - f.nPos, nLimit);
      closeFrame(f);
      stack.pop_back();
    }
  }
  if (dst.size() > nLimit) dst.resize(nLimit);
}

void Translator::openUpper(Frame& f, size_t nSkip) const {
  f.bUpper = true;
  f.nSkipMark = uint32_t(m_aSkips.size());
  ++m_nUpper;
  if (nSkip) m_aSkips.push_back(nSkip);
}

void Translator::closeFrame(const Frame& f) const {
  if (!f.bUpper) return;
  --m_nUpper;
  if (m_aSkips.size() > f.nSkipMark) m_aSkips.resize(f.nSkipMark);
}

void Translator::emit(std::string& dst, const std::string& src, size_t pos, size_t n, size_t nLimit) const {
  if (n == 0) return;
  if (nLimit != SIZE_MAX) {
    // Case mapping shrinks a character to a quarter of its bytes at most,
    // and the prefixes still to leave out come first. The cut is moved to
    // a character boundary, so that the characters read map as they would
    // in the whole range.
    size_t nWanted = nLimit - std::min(nLimit, dst.size());
    if (m_nUpper != 0) {
      for (size_t nSkip : m_aSkips) nWanted += nSkip;
      nWanted = nWanted * 4 + 4;
    }
    if (n > nWanted) {
      const size_t nEnd = pos + n;
      n = nWanted;
      while (pos + n < nEnd && (static_cast<unsigned char>(src[pos + n]) & 0xC0) == 0x80) ++n;
    }
  }
  if (m_nUpper == 0) {
    dst.append(src, pos, n);
    return;
  }
  // Upper case is idempotent: nested upper-case arguments map once.
  const size_t nOld = dst.size();
  appendUpper(dst, std::string_view(src).substr(pos, n));
  // Each open prefix takes its bytes from what the ones inside it let pass.
  size_t nCut = 0;
  while (nOld + nCut < dst.size() && !m_aSkips.empty()) {
    size_t& nLeft = m_aSkips.back();
    const size_t k = std::min(nLeft, dst.size() - nOld - nCut);
    nCut += k;
    nLeft -= k;
    if (nLeft != 0) break;
    m_aSkips.pop_back();
  }
  if (nCut != 0) dst.erase(nOld, nCut);
}

std::string_view Translator::text(const std::string& out, OutRange r, std::span<const size_t> aKids,
                                  std::string& sScratch, size_t nLimit) const {
  if (!hasKids(r, aKids)) return std::string_view(out).substr(r.nBegin, std::min(r.nEnd - r.nBegin, nLimit));
  sScratch.clear();
  render(out, r, aKids, sScratch, nLimit);
  return sScratch;
}

OutRange Translator::trimmed(const std::string& out, OutRange r, std::span<const size_t> aKids) const {
  // Blanks are trimmed from the raw text only up to the first and from the
  // last splice: a splice's text begins and ends with a literal that is not
  // blank. A character cut at a splice's edge is not valid UTF-8 there, as
  // it is not in the rendered text either, so trimming stops at it alike.
  const auto it = std::lower_bound(aKids.begin(), aKids.end(), r.nBegin,
                                   [&](size_t k, size_t n) { return m_aSplices[k].raw.nBegin < n; });
  size_t nLead = r.nEnd, nTail = r.nBegin;
  if (it != aKids.end() && m_aSplices[*it].raw.nBegin < r.nEnd) {
    nLead = m_aSplices[*it].raw.nBegin;
    const auto after = std::lower_bound(it, aKids.end(), r.nEnd,
                                        [&](size_t k, size_t n) { return m_aSplices[k].raw.nBegin < n; });
    nTail = m_aSplices[*(after - 1)].raw.nEnd;
  }
  const std::string_view sOut(out);
  std::string_view s = sOut.substr(r.nBegin, nLead - r.nBegin);
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if (d.len == 1 && d.cp == plat::kReplacementChar) break;
    if (!isUnicodeSpace(d.cp)) break;
    s.remove_prefix(d.len);
  }
  r.nBegin = size_t(s.data() - sOut.data());
  nTail = std::max(nTail, r.nBegin);
  s = sOut.substr(nTail, r.nEnd - nTail);
  while (!s.empty()) {
    const DecodedRune d = decodeLastRune(s);
    if (d.len == 1 && d.cp == plat::kReplacementChar) break;
    if (!isUnicodeSpace(d.cp)) break;
    s.remove_suffix(d.len);
  }
  r.nEnd = nTail + s.size();
  return r;
}

Error Translator::processEscapeBlock(const blockElement& b, std::string& out) {
  const std::span<const size_t> aKids = pendingOf(b);
  // The first separators, and the last one at aSep[nKept - 1].
  const size_t nKept = b.keptSeparators();
  const size_t* aSep = m_aiSeparators.data() + (m_aiSeparators.size() - nKept);
  const size_t nSep = b.separatorCount();

  // The name decides the candidate by its beginning only; the whole name is
  // rendered only for an error or the debug log.
  constexpr size_t kNamePrefix = 128;
  const OutRange name{b.iBlockStart, nSep ? aSep[0] : out.size()};
  const bool bNameWhole = !hasKids(name, aKids);

  EscapeCall call{m_rows, m_con, {}, 0, {}, {}, Error()};
  call.sFuncName = text(out, name, aKids, m_asScratch[5], bNameWhole ? SIZE_MAX : kNamePrefix);
  m_aArgRanges.fill(OutRange{});
  OutRange allArgs;
  // A block with separators has closed its one pair, so they are at least
  // its "(" and its ")".
  if (nSep >= 2) {
    call.nArgCount = int(nSep - 1);
    for (size_t a = 0; a < 4 && a + 1 < nSep; ++a)
      m_aArgRanges[a] = trimmed(out, OutRange{aSep[a] + 1, aSep[a + 1]}, aKids);
    allArgs = trimmed(out, OutRange{aSep[0] + 1, aSep[nKept - 1]}, aKids);
    // Empty parentheses hold no argument.
    if (call.nArgCount == 1 && m_aArgRanges[0].nBegin == m_aArgRanges[0].nEnd) call.nArgCount = 0;
  }

  const bool bDebug = m_con.hasDebugLog();
  const auto fillArgs = [&](unsigned uMask) {
    for (size_t a = 0; a < 4; ++a)
      if (uMask & (1u << a)) call.asArgs[a] = text(out, m_aArgRanges[a], aKids, m_asScratch[a]);
  };
  const auto fillArgHeads = [&](unsigned uMask) {
    for (size_t a = 0; a < 4; ++a) {
      if (!(uMask & (1u << a))) continue;
      const std::string_view s = text(out, m_aArgRanges[a], aKids, m_asScratch[a], kEscArgHead + 1);
      call.abArgCut[a] = s.size() > kEscArgHead;
      call.asArgs[a] = s.substr(0, kEscArgHead);
    }
  };
  if (bDebug) {
    // Each value shows its first kLogValueBytes bytes: inside nested
    // clauses every argument holds the text of all the clauses within it,
    // and whole values would make the log grow with the square of the text.
    // The values and the line are built in the workspace's texts, whose
    // room stays from one clause to the next.
    constexpr size_t kLogValueBytes = 256;
    const auto shown = [&](OutRange r, std::string& sDst) -> const std::string& {
      const std::string_view s = text(out, r, aKids, m_asScratch[4], kLogValueBytes + 1);
      sDst.assign(s.substr(0, kLogValueBytes));
      if (s.size() > kLogValueBytes) sDst += "...";
      return sDst;
    };
    // The line is written by hand: a line per clause, and the general
    // formatter would cost more than the clause's translation.
    std::string& sLine = m_sLogText;
    sLine.assign("processEscapeBlock: abyFuncName=[");
    // The name's bytes as decimal numbers.
    const std::string& sName = shown(name, m_asShown[4]);
    for (size_t i = 0; i < sName.size(); ++i) {
      if (i != 0) sLine += ' ';
      appendDecimal(sLine, static_cast<unsigned char>(sName[i]));
    }
    sLine += "] nActualArgCount=";
    appendDecimal(sLine, call.nArgCount);
    static constexpr std::string_view kArgLabels[4] = {" a1=", " a2=", " a3=", " a4="};
    for (size_t a = 0; a < 4; ++a) {
      sLine += kArgLabels[a];
      sLine += shown(m_aArgRanges[a], m_asShown[a]);
    }
    debugLog(plat::Logf("%v", sLine));  // the SQL text's pieces in it escaped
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
  if (nLetter < 0) return Error();

  const uint32_t uDatabaseVersion = m_con.m_config.M_uDatabaseVersionNumber;
  // Most names share a long beginning (the driver's own ones): the name is
  // put in upper case once, not once per candidate.
  const escapeNameHead head(call.sFuncName);
  for (const EscFunction* f : candidateIndex().aByLetter[nLetter]) {
    if (f->uBelowDatabaseVersion != 0 && uDatabaseVersion >= f->uBelowDatabaseVersion) continue;
    if (!head.matches(f->sName)) continue;
    if (!f->bAnyCount && call.nArgCount != f->anCounts[0] && call.nArgCount != f->anCounts[1]) {
      if (!bNameWhole) call.sFuncName = text(out, name, aKids, m_asScratch[5]);
      return m_con.makeDriverError(Error(),
                                   "Escape function %s expected %v argument(s) but %v argument(s) were provided",
                                   call.sFuncName, int(f->anCounts[0]), call.nArgCount);
    }
    if (f->compose == nullptr) {
      fillArgs(0xF);
      if (nSep >= 2) call.sAllArgs = text(out, allArgs, aKids, m_asScratch[4]);
    } else {
      fillArgs(f->uReadsArgs);
      fillArgHeads(f->uReadsArgHeads);
    }
    return escFunc(*f, call, b, out);
  }
  // An unknown function keeps its text, without the brace and the opener.
  return Error();
}

Error Translator::escFunc(const EscFunction& f, EscapeCall& call, const blockElement& b, std::string& out) {
  m_replacement.clear();
  if (f.compose) {
    f.compose(call, m_replacement);
  } else {
    const std::string sReplacement = f.produce(call);
    m_replacement.put({EscapePiece{sReplacement}});
  }
  if (call.err) return call.err;

  // Outside every other clause, or without arguments, the replacement is
  // written at once: its raw text is not read again.
  // So is a clause with an argument of 4 GiB or more, which a piece's
  // 32-bit length cannot hold.
  bool bFits = true;
  for (const EscapeReplacement::Part& part : m_replacement.parts())
    if (part.nArg >= 0) bFits = bFits && m_aArgRanges[size_t(part.nArg)].nEnd - m_aArgRanges[size_t(part.nArg)].nBegin <= UINT32_MAX;
  const size_t nInside = m_aSplices.size() - firstSpliceInside(b);
  if (m_blockStack.empty() || !m_replacement.hasArguments() || !bFits ||
      nInside * kRawBytesPerSplice >= out.size() - b.iBlockStart) {
    materialize(b, m_replacement, out);
    return Error();
  }

  // Inside another clause: a splice over the raw text, rendered when the
  // whole text is.
  Splice sp{};
  sp.raw = OutRange{b.iBlockStart, out.size()};
  sp.iPieceBegin = size_t(m_aPieces.size());
  for (const EscapeReplacement::Part& part : m_replacement.parts()) {
    if (part.nArg >= 0) {
      const OutRange r = m_aArgRanges[size_t(part.nArg)];
      if (r.nBegin != r.nEnd)
        m_aPieces.push_back(Piece{r.nBegin, uint32_t(r.nEnd - r.nBegin), uint16_t(part.bUpper ? part.nOffset : 0),
                                  part.bUpper ? UPPER_ARG_PIECE : ARG_PIECE});
    } else {
      m_aPieces.push_back(Piece{m_sLiterals.size(), uint32_t(part.nLength), 0, LITERAL_PIECE});
      m_sLiterals.append(m_replacement.literals(), part.nOffset, part.nLength);
    }
  }
  sp.nPieces = size_t(m_aPieces.size() - sp.iPieceBegin);
  const std::span<const size_t> aKids = pendingOf(b);
  sp.iFirstInside = aKids.empty() ? m_aSplices.size() : m_aSplices[aKids.front()].iFirstInside;
  sp.iChildBegin = size_t(m_aChildren.size());
  sp.nChildren = size_t(aKids.size());
  m_aChildren.insert(m_aChildren.end(), aKids.begin(), aKids.end());
  m_aPending.resize(b.nSpliceBegin);
  m_aPending.push_back(size_t(m_aSplices.size()));
  m_aSplices.push_back(sp);
  return Error();
}

void Translator::materialize(const blockElement& b, const EscapeReplacement& rep, std::string& out) {
  const std::span<const size_t> aKids = pendingOf(b);
  std::string& s = m_asScratch[5];
  s.clear();
  // Room for the raw text and every literal written into it, taken at
  // once: that spares the copies (and the room) of growing by doubling
  // except where an argument is written twice or case mapping lengthens.
  s.reserve(out.size() - b.iBlockStart + (m_sLiterals.size() - literalsFrom(firstSpliceInside(b))) +
            rep.literals().size());
  for (const EscapeReplacement::Part& part : rep.parts()) {
    if (part.nArg < 0) {
      s.append(rep.literals(), part.nOffset, part.nLength);
    } else {
      const OutRange r = m_aArgRanges[size_t(part.nArg)];
      if (part.bUpper && aKids.empty()) {
        // The skipped bytes are the ASCII prefix the composer matched.
        const size_t nOld = s.size();
        appendUpper(s, std::string_view(out).substr(r.nBegin, r.nEnd - r.nBegin));
        s.erase(nOld, std::min(part.nOffset, s.size() - nOld));
      } else if (part.bUpper) {
        if (r.nBegin != r.nEnd) render(out, r, aKids, s, SIZE_MAX, true, part.nOffset);
      } else if (aKids.empty()) {
        s.append(out, r.nBegin, r.nEnd - r.nBegin);
      } else if (r.nBegin != r.nEnd) {
        render(out, r, aKids, s);
      }
    }
  }
  out.resize(b.iBlockStart);
  out += s;
  dropSplices(firstSpliceInside(b));
  m_aPending.resize(b.nSpliceBegin);
}

size_t Translator::literalsFrom(size_t iFirst) const {
  if (iFirst >= m_aSplices.size()) return m_sLiterals.size();
  // Literals are appended in the order of the pieces that name them.
  for (size_t i = m_aSplices[iFirst].iPieceBegin; i < m_aPieces.size(); ++i)
    if (m_aPieces[i].kind == LITERAL_PIECE) return m_aPieces[i].nBegin;
  return m_sLiterals.size();
}

void Translator::dropSplices(size_t iFirst) {
  if (iFirst >= m_aSplices.size()) return;
  const Splice& first = m_aSplices[iFirst];
  m_sLiterals.resize(literalsFrom(iFirst));
  m_aPieces.resize(first.iPieceBegin);
  m_aChildren.resize(first.iChildBegin);
  m_aSplices.resize(iFirst);
}

std::string Translator::finish(std::string out) {
  if (m_aPending.empty()) return out;
  std::string s;
  s.reserve(out.size() + out.size() / 4);
  render(out, OutRange{0, out.size()}, m_aPending, s);
  return s;
}

}  // namespace

Error toNativeSQL(CorvantaRows& rows) {
  corvantaConnection& con = rows.con();
  const std::string& sPartition = con.m_params.M_sPartition;
  bool bExport = sPartition.size() == 6;
  for (size_t i = 0; bExport && i < 6; ++i) bExport = (sPartition[i] & ~0x20) == "EXPORT"[i];

  std::string_view sIn = rows.m_sRequestText;
  if (!bExport) sIn = trimSpace(sIn);

  std::string out;
  out.reserve(sIn.size() + sIn.size() / 8 + 16);
  ThreadWorkspace ws;
  Translator t(rows, con, bExport, ws.get());
  if (Error err = t.run(sIn, out)) return err;
  rows.m_sNativeSQL = t.finish(std::move(out));
  return runEscapeCrossChecks(rows);
}

}  // namespace corvantasql
