// The calls in flight on one connection handle, as the handle's close waits
// them out. A call that reaches the session through the connection handle
// (a ping, a create-rows, a close of rows, a cancel's close of its
// context's rows) holds a part while it runs; a call on a rows handle
// takes part through its handle's turn (activeRow::m_mutexCalls). The
// close refuses new parts, then waits out every part and every turn under
// one standing cut of the session's exchanges (sweepRows,
// go_connection.cpp): a call that reaches the session after the close
// began cannot wait on a silent gateway, whenever it marks its exchange.
// A call that still holds its part at the close's deadline (one that waits
// on something no cut reaches) does not hold the close past it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/close_deadline.h"

namespace corvantasql {

class connectionCalls {
 public:
  // What a call may wait on besides the session's own exchanges.
  enum class reach {
    Session,  // the session alone (a ping)
    Jobs,     // the sessions of the session's bulk jobs too (a request, a close of rows)
  };

  // One call's part, held for as long as the call may reach the session.
  // Not taken once the close has begun: the call then answers as for a
  // closed handle, or does only what needs no session.
  class part {
   public:
    part(connectionCalls& calls, reach r);
    ~part();
    part(const part&) = delete;
    part& operator=(const part&) = delete;
    explicit operator bool() const { return m_pCalls != nullptr; }

   private:
    connectionCalls* m_pCalls = nullptr;
    reach m_reach = reach::Session;
  };

  // The close, once: no part is taken from now on. True when a part that
  // may reach the jobs' sessions is in flight.
  bool refuseMore();
  // The close: waits until every part in flight has ended, and no longer
  // than the close's deadline (without one, until they have). True when
  // none is left in flight.
  bool waitOut(const plat::CloseDeadline& by);
  // Whether the close has begun.
  bool closing() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cvDone;
  int m_nSession = 0;
  int m_nJobs = 0;
  bool m_bClosing = false;
};

}  // namespace corvantasql
