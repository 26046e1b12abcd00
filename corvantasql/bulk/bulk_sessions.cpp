#include "corvantasql/bulk/bulk_sessions.h"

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
  plat::Result<std::shared_ptr<corvantaConnection>> con = newCorvantaConnection(params.value, aLeaders);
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

Error closeJobSessions(const corvantaConnection& app, jobSessions& s) {
  Error err;
  auto closeOne = [&](std::shared_ptr<corvantaConnection>& p) {
    if (!p) return;
    err = app.chainErrors(err, p->Close());
    p.reset();
  };
  closeOne(s.first);
  for (auto& p : s.middle) closeOne(p);
  s.middle.clear();
  closeOne(s.last);
  return err;
}

}  // namespace corvantasql
