// A cancel of a connection handle whose kth allocation fails, alone or with
// every one after it, for every k until a cancel fails none. What a cancel
// ends, it ends whole: once the request's context has ended, the exchange
// in flight on the session without a context (the cancel parcel of a rows
// close) has its Abort reply time as well, whatever fails afterwards. A
// cancel that failed before it ended anything leaves both to the next
// cancel, which, with nothing failing, gives both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "binding_fixture.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "failing_memory.h"
#include "marvek/handles.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/socket.h"

namespace binding_test {
namespace {

using failingmemory::failingMemory;

// A stream that keeps the read deadline it was given, and is never read.
class DeadlineKept final : public plat::StreamConn {
 public:
  plat::Error write(plat::ByteView) override { return {}; }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override {
    m_readDeadline = t;
    return {};
  }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override { return {}; }
  bool isClosed() const override { return false; }
  std::string localAddr() const override { return "a:1"; }
  std::string remoteAddr() const override { return "b:2"; }

  std::optional<plat::MonoTime> m_readDeadline;

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }
};

class CancelMemoryTest : public BindingTest {};

TEST_F(CancelMemoryTest, ACancelThatEndedTheRequestHasGivenTheExchangeInFlightItsDeadline) {
  for (const bool bFromOn : {false, true}) {
    bool bFailedNone = false;
    for (long k = 1; k <= 200 && !bFailedNone; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      const unsigned long long uConn = connect();
      const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(uConn);
      ASSERT_NE(conn, nullptr);
      // A session this driver's cancel can reach, as far as the cancel can
      // tell; set before any other thread runs.
      conn->m_breaker = std::make_shared<corvantasql::exchangeBreaker>();
      conn->m_durAbortReplyTimeout = std::chrono::seconds(60);
      // The context a request runs under now.
      const plat::Context request = conn->m_ctxCancel;
      DeadlineKept stream;
      std::optional<corvantasql::exchangeBreaker::inFlight> mark;
      mark.emplace(*conn->m_breaker, &stream, false);
      char* pcError = nullptr;
      long nCounted = 0;
      {
        const failingMemory fail(k, bFromOn);
        goCancelRequest(0, uConn, &pcError);
        nCounted = failingMemory::counted();
      }
      const std::string sError = takeText(pcError);
      bFailedNone = nCounted < k;
      EXPECT_EQ(request.Done(), stream.m_readDeadline.has_value()) << sError;
      if (bFailedNone) {
        EXPECT_EQ(sError, "");
      }
      if (!request.Done()) {
        EXPECT_NE(sError, "");
        EXPECT_EQ(cancel(uConn), "");
      }
      EXPECT_TRUE(request.Done());
      EXPECT_TRUE(stream.m_readDeadline.has_value());
      mark.reset();
      EXPECT_EQ(closeConnection(uConn), "");
    }
    EXPECT_TRUE(bFailedNone);
  }
}

}  // namespace
}  // namespace binding_test
