// The extra sessions of a bulk job: each is logged on with the application
// session's delegated connection parameters and the job's own overrides on
// top (transaction mode, connect function, partition, logon sequence
// number), and a job's sessions are closed side by side with their errors
// chained.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/base/errors.h"
#include "platform/close_deadline.h"
#include "platform/context.h"

namespace corvantasql {

class corvantaConnection;
class exchangeBreaker;

using sessionOverrides = std::map<std::string, std::string>;

// Logs one session on (on failure none is left open). The parameters are the delegated ones with the
// overrides on top, written as a JSON object and parsed again, so that
// they are checked as any connection's are. From before its logon on, the
// session follows the application session's breaker and pWatch, when
// given (the breaker of the request that runs the job). Never throws: a
// fault on the way, out of memory included, is its error.
plat::Result<std::shared_ptr<corvantaConnection>> openJobSession(
    const corvantaConnection& app, const sessionOverrides& overrides,
    const std::shared_ptr<exchangeBreaker>& pWatch = nullptr) noexcept;

// The application session as the rows a job keeps on it hold it: without
// counting it. A job lives no longer than its application session: the
// session's job map holds it, and besides only requests and rows on that
// session do (the session clears the map before it goes). Counted, those
// rows would close a circle (session, job, rows, session) that only a
// close of the session breaks, and a session nobody closes would never
// be freed.
std::shared_ptr<corvantaConnection> uncountedSession(corvantaConnection& app);

// The sessions of one job in the order they are closed in. They are
// counted: the rows of their requests hold them too, and may outlive the
// job's release of them.
struct jobSessions {
  std::shared_ptr<corvantaConnection> first;                // auxiliary (Bulkfill) or none
  std::vector<std::shared_ptr<corvantaConnection>> middle;  // load or export sessions
  std::shared_ptr<corvantaConnection> last;                 // control session
};

// A context's end breaks these sessions: the sessions added follow a
// breaker of this watch's own, which the end of the context breaks for good
// with sReason, on the thread that ends it (or at once when it has ended
// already). For a bulk job whose replies are read without that context:
// its cancel or time-out ends whatever the job waits for. The watch ends
// with stop() or with the object.
class contextEndBreak {
 public:
  contextEndBreak() = default;
  // pszReason is a literal: the break that the context's end runs then
  // allocates nothing and cannot fail half-done.
  contextEndBreak(const plat::Context& ctx, const char* pszReason);
  // The session follows from now on (adding one twice does no harm); one
  // added after the end is broken at once.
  void add(const corvantaConnection* pCon);
  const std::shared_ptr<exchangeBreaker>& breaker() const { return m_breaker; }
  // True when this call kept the end from breaking the sessions.
  bool stop() { return m_watch.stop(); }

 private:
  std::shared_ptr<exchangeBreaker> m_breaker;
  plat::DoneRegistration m_watch;
};

// err with e chained behind, on the application session; when the chain
// cannot be made (out of memory), the one of the two keptOfTwo keeps. For the ways out of a job,
// which must not throw.
Error chainOrKeep(const corvantaConnection& app, Error err, const Error& e) noexcept;

// Closes every session that exists side by side, each with closeBy `by`
// (the deadline of the close that ends the job); never stops at
// an error. The errors are chained on the application session, first,
// middle in order, last. Afterwards every slot is empty. Never throws (a
// job's destructor calls it): a close that throws, out of memory included,
// is that session's error, and when the threads cannot be had the
// sessions close one after another here.
Error closeJobSessions(const corvantaConnection& app, jobSessions& s, const plat::CloseDeadline& by) noexcept;

}  // namespace corvantasql
