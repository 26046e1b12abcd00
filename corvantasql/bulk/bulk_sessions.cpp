#include "corvantasql/bulk/bulk_sessions.h"

#include <functional>

#include "corvantasql/base/side_by_side.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/wire/exchange_breaker.h"

namespace corvantasql {

plat::Result<std::shared_ptr<corvantaConnection>> openJobSession(const corvantaConnection& app,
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
    con.err = app.chainErrors(con.err, con.value->Close());
    con.value.reset();
  }
  return con;
}

contextEndBreak::contextEndBreak(const plat::Context& ctx, std::string sReason)
    : m_breaker(std::make_shared<exchangeBreaker>()) {
  m_watch = ctx.onDone([breaker = m_breaker, sReason = std::move(sReason)] { breaker->breakForGood(sReason); });
}

void contextEndBreak::add(const corvantaConnection* pCon) {
  if (pCon && m_breaker) m_breaker->addFollower(pCon->m_breaker);
}

Error closeJobSessions(const corvantaConnection& app, jobSessions& s, plat::MonoTime tDeadline) {
  std::vector<std::shared_ptr<corvantaConnection>> aSessions;
  aSessions.reserve(s.middle.size() + 2);
  if (s.first) aSessions.push_back(std::move(s.first));
  for (std::shared_ptr<corvantaConnection>& p : s.middle) {
    if (p) aSessions.push_back(std::move(p));
  }
  if (s.last) aSessions.push_back(std::move(s.last));
  s = jobSessions();
  // Each session's Logoff waits on a thread of its own: a silent gateway
  // then holds the close one Logoff reply time, not one per session.
  std::vector<Error> aErrors(aSessions.size());
  std::vector<std::function<void()>> aTasks;
  aTasks.reserve(aSessions.size());
  for (size_t i = 0; i < aSessions.size(); ++i) {
    aTasks.emplace_back([&aSessions, &aErrors, i, tDeadline] { aErrors[i] = aSessions[i]->closeBy(tDeadline); });
  }
  runSideBySide(aTasks);
  Error err;
  for (const Error& e : aErrors) err = app.chainErrors(err, e);
  return err;
}

std::shared_ptr<corvantaConnection> uncountedSession(corvantaConnection& app) {
  // An aliasing pointer that owns nothing.
  return std::shared_ptr<corvantaConnection>(std::shared_ptr<void>(), &app);
}

}  // namespace corvantasql
