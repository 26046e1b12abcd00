#include "corvantasql/bulk/bulk_sessions.h"

#include <functional>
#include <utility>
#include <vector>

#include "corvantasql/base/side_by_side.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "platform/clean_up_deadline.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

plat::Result<std::shared_ptr<corvantaConnection>> logOnJobSession(const corvantaConnection& app,
                                                                  const sessionOverrides& overrides,
                                                                  const std::shared_ptr<exchangeBreaker>& pWatch) {
  plat::Result<plat::SecretText> text = app.m_params.delegatedConParamsText(overrides);
  if (text.err) {
    return {nullptr, app.makeDriverError(Error(), "Cannot write the connection parameters of a job session: %v",
                                         text.err.text())};
  }
  plat::Result<ConParams> params = ParseConParams(text.value.view());
  if (params.err) return {nullptr, params.err};
  // A close of the application session cut short by its handle's close,
  // or the end of the request that runs the job, must not leave the job
  // waiting on this one, its logon included.
  const std::shared_ptr<exchangeBreaker> aLeaders[] = {app.m_breaker, pWatch};
  plat::Result<std::shared_ptr<corvantaConnection>> con =
      newCorvantaConnection(params.value, &executeSessionCommand, aLeaders);
  if (con.err && con.value) {
    // A session partly set up is closed here: the caller gets none.
    // A failed logon's close, within the call that opens the job's
    // sessions: one deadline for all of it, taken now.
    con.err = app.chainErrors(
        con.err, con.value->Close(plat::cleanUpDeadline(plat::Background(), con.value->m_durAbortReplyTimeout)));
    con.value.reset();
  }
  return con;
}

}  // namespace

plat::Result<std::shared_ptr<corvantaConnection>> openJobSession(const corvantaConnection& app,
                                                                 const sessionOverrides& overrides,
                                                                 const std::shared_ptr<exchangeBreaker>& pWatch) noexcept {
  try {
    return logOnJobSession(app, overrides, pWatch);
  } catch (...) {
    // Out of memory on the way: a session it made goes with the stack.
    return {nullptr, plat::errorOfCurrentException("The logon of a bulk job session")};
  }
}

contextEndBreak::contextEndBreak(const plat::Context& ctx, const char* pszReason)
    : m_breaker(std::make_shared<exchangeBreaker>()) {
  m_watch = ctx.onDone([breaker = m_breaker, pszReason] { breaker->breakForGood(pszReason); });
}

void contextEndBreak::add(const corvantaConnection* pCon) {
  if (pCon && m_breaker) m_breaker->addFollower(pCon->m_breaker);
}

namespace {

// One session's close; what it throws is its error.
Error closeOne(corvantaConnection& con, const plat::CloseDeadline& by) noexcept {
  try {
    return con.closeBy(by);
  } catch (...) {
    return plat::errorOfCurrentException("The close of a bulk job session");
  }
}

}  // namespace

Error chainOrKeep(const corvantaConnection& app, Error err, const Error& e) noexcept {
  try {
    return app.chainErrors(err, e);
  } catch (...) {
    return keptOfTwo(err, e);
  }
}

Error closeJobSessions(const corvantaConnection& app, jobSessions& s, const plat::CloseDeadline& byCaller) noexcept {
  // One deadline for all of them, taken before any starts.
  const plat::CloseDeadline by = byCaller.bounded(app.m_durAbortReplyTimeout);
  // Taken out of the slots first, so that they are empty however this ends.
  jobSessions taken = std::move(s);
  s = jobSessions();
  std::vector<corvantaConnection*> aSessions;
  std::vector<Error> aErrors;
  Error errOwn;
  try {
    aSessions.reserve(taken.middle.size() + 2);
    if (taken.first) aSessions.push_back(taken.first.get());
    for (const std::shared_ptr<corvantaConnection>& p : taken.middle) {
      if (p) aSessions.push_back(p.get());
    }
    if (taken.last) aSessions.push_back(taken.last.get());
    aErrors.resize(aSessions.size());
    // Each session's Logoff waits on a thread of its own: a silent gateway
    // then holds the close one Logoff reply time, not one per session.
    std::vector<std::function<void()>> aTasks;
    aTasks.reserve(aSessions.size());
    for (size_t i = 0; i < aSessions.size(); ++i) {
      aTasks.emplace_back([&aSessions, &aErrors, i, &by] { aErrors[i] = closeOne(*aSessions[i], by); });
    }
    runSideBySide(aTasks);
  } catch (...) {
    // Nothing could be set going (out of memory): the sessions close here
    // one after another. A session closed already closes again at no cost.
    errOwn = plat::errorOfCurrentException("The close of a bulk job's sessions");
    aErrors.clear();
    auto closeHere = [&](const std::shared_ptr<corvantaConnection>& p) {
      if (p) errOwn = chainOrKeep(app, errOwn, closeOne(*p, by));
    };
    closeHere(taken.first);
    for (const std::shared_ptr<corvantaConnection>& p : taken.middle) closeHere(p);
    closeHere(taken.last);
  }
  Error err;
  for (const Error& e : aErrors) err = chainOrKeep(app, err, e);
  return errOwn ? chainOrKeep(app, err, errOwn) : err;
}

std::shared_ptr<corvantaConnection> uncountedSession(corvantaConnection& app) {
  // An aliasing pointer that owns nothing.
  return std::shared_ptr<corvantaConnection>(std::shared_ptr<void>(), &app);
}

}  // namespace corvantasql
