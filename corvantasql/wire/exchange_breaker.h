// The message exchange in flight on a session, as other threads see it.
//
// An exchange that runs without a context (a Continue, the cancel of a rows
// close, a session command) has nothing to end it: a gateway that stops
// sending in the middle of the reply holds the caller, and every call
// queued behind it on the session, for ever. A cancel or a close of the
// session, made on another thread, cuts such an exchange by shutting its
// socket down. The session is then lost: the waiting read fails as a lost
// connection and the socket is closed, as when the peer ends the stream.
//
// A cancel gives such an exchange the time an Abort's reply is waited for
// (cutUnlessAnsweredBy): a reply that comes late still keeps the session.
// An exchange that must not wait longer than that whoever asks (the cancel
// a rows close sends) is marked with that deadline from its start.
//
// The session's thread marks each exchange with an inFlight scope; any
// thread may cut. A socket is touched by cut() only while an exchange on it
// is marked and before its owner forgets it, and all three take one lock,
// so a cut never reaches a socket that was closed and freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/socket.h"

namespace corvantasql {

class exchangeBreaker {
 public:
  // Which exchanges a cut ends.
  enum class cutScope {
    // Only one that waits without a context. One under a context ends
    // through its context (its cancel sends an Abort, its deadline ends the
    // read), so a cancel leaves it to that.
    Unbounded,
    // The exchange in flight on this session, whatever bounds it; the
    // sessions that follow this one are left alone. For a close of the
    // session's handle that finds no request running: whatever waits on the
    // session now is another call's, and a job's sessions stay whole so
    // that the close can end the job.
    Session,
    // Any exchange: the session is going away.
    Any,
  };

  // A reply that is waited for until `deadline` and no longer: a gateway
  // still silent then has the exchange fail as cut, for `sReason`.
  struct replyDue {
    plat::MonoTime deadline;
    std::string sReason;
  };

  // A cut's words, shared: a copy allocates nothing and cannot throw, so a
  // cut's state is changed only once nothing more can. A literal is held
  // without any allocation at all; words made at run time are copied once,
  // by the one who hands them in, before anything changes, or made ahead by
  // one that must give them later with no memory to spare (breakForGood).
  class reasonText {
   public:
    reasonText() = default;
    static reasonText literal(const char* psz) noexcept;
    static reasonText copyOf(std::string_view s);
    // The same words, followed by the length of the time a reply was given
    // (" of 10000 ms"), written only by text(); a zero length adds none.
    reasonText within(std::chrono::nanoseconds dur) const noexcept;
    std::string text() const;

   private:
    std::shared_ptr<const char> m_p;
    std::chrono::nanoseconds m_durWithin{0};
  };

  // Marks the exchange on pSocket for its scope; bBounded when a context
  // or a deadline of its own ends it. One exchange at a time: scopes do not
  // nest. With pDue, the exchange waits no longer than its deadline, as
  // though a cancel had given it that deadline as it began (a later
  // cutUnlessAnsweredBy leaves it). What can throw (the copy of pDue's
  // words) comes first: a scope that throws has marked nothing.
  class inFlight {
   public:
    inFlight(exchangeBreaker& breaker, plat::StreamConn* pSocket, bool bBounded, const replyDue* pDue = nullptr);
    ~inFlight();
    inFlight(const inFlight&) = delete;
    inFlight& operator=(const inFlight&) = delete;

   private:
    exchangeBreaker& m_breaker;
  };

  // Any thread: shuts the socket of the exchange in flight down when the
  // scope takes it in; `sReason` says why, for the error of the read it
  // ends. True when an exchange was cut. pKind: the kind of the error the
  // cut exchange fails with (kindFor), if the cutter gives one. Words made
  // at run time are copied once, before anything changes; a literal
  // (pszReason, text of static storage) is taken as it is, and the cut
  // then allocates nothing.
  bool cut(cutScope scope, std::string sReason, const plat::ErrorKind* pKind = nullptr);
  bool cut(cutScope scope, const char* pszReason, const plat::ErrorKind* pKind = nullptr) noexcept;

  // Any thread: cut() now, and every exchange of this session marked from
  // now on is cut as it is marked, until stopCutting(). For a close that
  // waits out the calls in flight on the session: a cut reaches only the
  // exchange in flight at that moment, and a call that marks its exchange
  // just after must not wait on a silent gateway either. The followers are
  // reached as cut() reaches them, once: a session that joins later (a
  // load's end over new sessions) waits by its own bounds. True when an
  // exchange in flight was cut now. Its words are a literal and it
  // allocates nothing: a close that has no memory left still cuts.
  bool cutFromNowOn(cutScope scope, const char* pszReason, const plat::ErrorKind* pKind = nullptr) noexcept;
  // Ends cutFromNowOn: exchanges marked from now on run (the close's own).
  void stopCutting() noexcept;

  // Any thread: a cancel of the exchange in flight when it waits without a
  // context. Its reply is still read, so that the session stays in step;
  // only a gateway still silent at `deadline` (one Abort reply time after
  // the cancel or close began) has it cut, as cut() does, with `sReason`
  // followed by the length of that time (" of 10000 ms"), once the session
  // has told it (setAbortReplyTime). A second call leaves the first one's
  // deadline. True when such an exchange was in flight. Words as for cut():
  // a literal allocates nothing, so a cancel with no memory left still
  // gives it; the length is written when the cut exchange asks for its
  // reason, on its own thread.
  bool cutUnlessAnsweredBy(plat::MonoTime deadline, std::string sReason);
  bool cutUnlessAnsweredBy(plat::MonoTime deadline, const char* pszReason) noexcept;
  // The session's set-up, before any other thread can reach the breaker:
  // the Abort reply time that cutUnlessAnsweredBy's deadlines are given by,
  // for the words of the cuts it makes.
  void setAbortReplyTime(std::chrono::nanoseconds dur) noexcept;

  // The session's thread: the exchange in flight on pSocket, waiting
  // without a context or a deadline of its own, reads the body of a reply
  // whose header has come. The next of its bytes must come by `deadline`
  // (moved on by each later call as they come), or the exchange is cut as
  // cutUnlessAnsweredBy cuts, with `sReason`: a gateway that stops in the
  // middle of a reply, or whose header promised bytes it never sends,
  // holds no caller. A deadline a cancel gave stands, and one given later
  // takes this one's place. True when the deadline was set;
  // stopRestOfReply puts the socket's deadline back to `restore` once the
  // body is in.
  bool dueForRestOfReply(const plat::StreamConn* pSocket, plat::MonoTime deadline, std::string_view sReason);
  // Whether dueForRestOfReply would set a deadline on pSocket now: its
  // exchange waits without a context, a deadline of its own or a cancel's.
  bool waitsUnbounded(const plat::StreamConn* pSocket) const;
  void stopRestOfReply(const plat::StreamConn* pSocket, std::optional<plat::MonoTime> restore) noexcept;

  // Any thread: cuts the exchange in flight, whatever its scope, and every
  // exchange marked from now on, at once, and so does every follower. For
  // a session of a job whose request has been cancelled or closed: nothing
  // it still waits for may hold the caller. Words as for cut().
  void breakForGood(std::string sReason, const plat::ErrorKind* pKind = nullptr);
  void breakForGood(const char* pszReason, const plat::ErrorKind* pKind = nullptr) noexcept;
  // Words made at run time ahead of the break (reasonText::copyOf), for a
  // break that must allocate nothing, such as one a deadline's end runs.
  void breakForGood(const reasonText& reason, const plat::ErrorKind* pKind = nullptr) noexcept;

  // Makes `follower` follow this breaker, as the sessions of a bulk job
  // follow the session or rows that run the job: a cut of any exchange here
  // (the session is going away) or a break breaks the follower's for good;
  // a follower added to a broken breaker is broken at once.
  void addFollower(const std::shared_ptr<exchangeBreaker>& follower);

  // The reason of the cut that shut this socket down; empty when none did.
  std::string reasonFor(const plat::StreamConn* pSocket) const;
  // The same for the error `err` of a read or write on pSocket, which may
  // also be the deadline of cutUnlessAnsweredBy passing.
  std::string reasonFor(const plat::StreamConn* pSocket, const plat::Error& err) const;
  // The kind the cutter gave with the reason of the cut that shut this
  // socket down; none when none did, or it gave none.
  const plat::ErrorKind* kindFor(const plat::StreamConn* pSocket) const;
  // Whether breakForGood has run: every exchange of the session is cut.
  bool brokenForGood() const;
  // Waits up to dur, or until breakForGood runs (here or through a
  // leader), whichever comes first: true when broken. The pause a job
  // makes between two of its exchanges, which a cancel or a close ends as
  // it ends the exchanges themselves.
  bool waitBrokenFor(std::chrono::nanoseconds dur) const;

  // The owner's thread, before the socket is closed and freed: no cut
  // reaches it any more.
  void forget(const plat::StreamConn* pSocket);

 private:
  bool cutWith(cutScope scope, const reasonText& reason, const plat::ErrorKind* pKind) noexcept;
  bool dueBy(plat::MonoTime deadline, const reasonText& reason) noexcept;
  void breakWith(const reasonText& reason, const plat::ErrorKind* pKind) noexcept;
  // Each live follower in turn, outside this breaker's lock (a follower
  // takes its own), with no list made of them.
  template <typename F>
  void forEachFollower(F fn) noexcept;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cvBroken;  // told when m_bBroken is set
  plat::StreamConn* m_pSocket = nullptr;  // of the exchange in flight
  bool m_bBounded = false;
  const plat::StreamConn* m_pCutSocket = nullptr;
  reasonText m_cutReason;
  const plat::ErrorKind* m_pCutKind = nullptr;
  // The exchange in flight given a deadline by cutUnlessAnsweredBy; its
  // scope's end takes the deadline off the socket.
  plat::StreamConn* m_pDueSocket = nullptr;
  reasonText m_dueReason;
  // The deadline is the exchange's own (dueForRestOfReply), not a cancel's.
  bool m_bDueOwn = false;
  // The session's Abort reply time (setAbortReplyTime); zero when not told.
  std::chrono::nanoseconds m_durAbortReplyTime{0};
  // Set by cutFromNowOn until stopCutting: every exchange in the scope is
  // cut as it is marked.
  bool m_bCutting = false;
  cutScope m_cuttingScope = cutScope::Session;
  reasonText m_cuttingReason;
  const plat::ErrorKind* m_pCuttingKind = nullptr;
  // Set by breakForGood: every exchange is cut as it is marked.
  bool m_bBroken = false;
  reasonText m_brokenReason;
  const plat::ErrorKind* m_pBrokenKind = nullptr;
  // A follower's slot, once its session is gone, is taken by the next one
  // to join: the slots never move, so a walk by index misses none.
  std::vector<std::weak_ptr<exchangeBreaker>> m_aFollowers;
};

}  // namespace corvantasql
