// The message transport against a loopback peer: framing sizes on the wire,
// time-outs that keep the stream in step, peers that go away, the exchange
// under a context with its Abort, protection through a stand-in bridge, and
// the network helpers.
#include "corvantasql/wire/transport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <new>
#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/session/version.h"
#include "loopback_peer.h"
#include "platform/context.h"

using namespace std::chrono_literals;
using corvantasql::corvantaConnection;
using loopback::Bytes;
using loopback::recvBytes;
using loopback::sendBytes;

namespace {

// A message header written out field by field.
Bytes header(uint8_t uClass, uint8_t uKind, uint32_t uBodyLength, uint32_t uRequest, uint8_t uFlags = 0) {
  Bytes ab(52, 0);
  ab[0] = 3;
  ab[1] = uClass;
  ab[2] = uKind;
  ab[3] = uint8_t(uBodyLength >> 24);
  ab[4] = uint8_t(uBodyLength >> 16);
  ab[5] = uFlags;
  ab[8] = uint8_t(uBodyLength >> 8);
  ab[9] = uint8_t(uBodyLength);
  ab[32] = uint8_t(uRequest >> 24);
  ab[33] = uint8_t(uRequest >> 16);
  ab[34] = uint8_t(uRequest >> 8);
  ab[35] = uint8_t(uRequest);
  return ab;
}

// A whole message of `nTotal` bytes: header and a body of a repeating
// pattern, carried as one parcel of flavor 3 (long form from 8 body bytes
// on, short form from 4), so that the parcels account for the body.
Bytes message(uint8_t uClass, uint8_t uKind, size_t nTotal, uint32_t uRequest = 5, uint8_t uFlags = 0) {
  Bytes ab = header(uClass, uKind, uint32_t(nTotal - 52), uRequest, uFlags);
  ab.resize(nTotal);
  for (size_t i = 52; i < nTotal && i < 300000; ++i) ab[i] = uint8_t(i * 7);
  const size_t nBody = nTotal - 52;
  if (nBody >= 8) {
    const uint8_t abParcel[8] = {0x80, 0x03, 0, 0, uint8_t(nBody >> 24), uint8_t(nBody >> 16), uint8_t(nBody >> 8),
                                 uint8_t(nBody)};
    std::copy(abParcel, abParcel + 8, ab.begin() + 52);
  } else if (nBody >= 4) {
    const uint8_t abParcel[4] = {0x00, 0x03, 0, uint8_t(nBody)};
    std::copy(abParcel, abParcel + 4, ab.begin() + 52);
  }
  return ab;
}

Bytes cat(std::initializer_list<Bytes> a) {
  Bytes ab;
  for (const Bytes& p : a) ab.insert(ab.end(), p.begin(), p.end());
  return ab;
}

// A Failure parcel with error code 3110, as the gateway answers an Abort.
Bytes failure3110() {
  std::string s = "The transaction was aborted by the user.";
  Bytes ab = {0x00, 0x09, 0x00, uint8_t(12 + s.size()), 0x00, 0x01, 0x00, 0x00, 0x0C, 0x26, 0x00, uint8_t(s.size())};
  ab.insert(ab.end(), s.begin(), s.end());
  return ab;
}

// A Success parcel: statement 1, the rest of its 14 bytes of fields zero.
Bytes success() { return {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

bool contains(const std::string& s, std::string_view sPart) { return s.find(sPart) != std::string::npos; }

struct Fixture : ::testing::Test {
  loopback::Listener listener;
  corvantaConnection con;
  loopback::UniqueFd server;

  void connect(bool bFramed) {
    loopback::Pair p = loopback::connect(listener, bFramed);
    con.m_socket = std::move(p.client);
    server = std::move(p.server);
  }
  int fd() const { return server.get(); }
};

using Transport = Fixture;

}  // namespace

TEST(WebSocketFrame, HeaderSizes) {
  EXPECT_EQ(corvantasql::makeWebSocketFrameHeader(125), (Bytes{0x82, 0x7D}));
  EXPECT_EQ(corvantasql::makeWebSocketFrameHeader(126), (Bytes{0x82, 0x7E, 0x00, 0x7E}));
  EXPECT_EQ(corvantasql::makeWebSocketFrameHeader(65535), (Bytes{0x82, 0x7E, 0xFF, 0xFF}));
  EXPECT_EQ(corvantasql::makeWebSocketFrameHeader(65536),
            (Bytes{0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  auto f = corvantasql::readWebSocketFrameStart(0x82, 0xFF);
  EXPECT_TRUE(f.bFinal);
  EXPECT_TRUE(f.bMasked);
  EXPECT_EQ(f.uOpcode, 2);
  EXPECT_EQ(f.nExtensionBytes, 8u);
  EXPECT_EQ(corvantasql::readWebSocketFrameStart(0x02, 0x7E).nExtensionBytes, 2u);
  EXPECT_EQ(corvantasql::readWebSocketFrameStart(0x89, 0x05).nExtensionBytes, 0u);
}

TEST_F(Transport, MessagesGoOutBehindTheFrameHeaderOfTheirSize) {
  connect(true);
  struct Case {
    size_t nTotal;
    Bytes abFrame;
  };
  for (const Case& c : std::initializer_list<Case>{
           {125, {0x82, 0x7D}},
           {126, {0x82, 0x7E, 0x00, 0x7E}},
           {65535, {0x82, 0x7E, 0xFF, 0xFF}},
           {65536, {0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
       }) {
    Bytes abMessage = message(1, 5, c.nTotal);
    auto r = con.socketSendMessage(con.m_socket.get(), abMessage);
    ASSERT_FALSE(r.err) << r.err.text();
    Bytes abWire = recvBytes(fd(), c.abFrame.size() + c.nTotal);
    ASSERT_EQ(abWire.size(), c.abFrame.size() + c.nTotal) << c.nTotal;
    EXPECT_EQ(Bytes(abWire.begin(), abWire.begin() + ptrdiff_t(c.abFrame.size())), c.abFrame) << c.nTotal;
    EXPECT_TRUE(std::equal(abMessage.begin(), abMessage.end(), abWire.begin() + ptrdiff_t(c.abFrame.size())));
  }
}

TEST_F(Transport, FramesOfEverySizeCodeAreReadWhole) {
  connect(true);
  for (size_t nTotal : {size_t(52), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(200000)}) {
    Bytes abMessage = message(2, 5, nTotal);
    // The gateway's frame header by hand, its payload length given as is.
    Bytes abFrame = corvantasql::makeWebSocketFrameHeader(nTotal);
    sendBytes(fd(), cat({abFrame, abMessage}));
    auto r = con.socketReceiveMessage(con.m_socket.get());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, abMessage) << nTotal;
    EXPECT_EQ(con.m_nFrameBytesToRead, -1);
  }
}

TEST_F(Transport, LegacyPortCarriesMessagesUnframed) {
  connect(false);
  Bytes abMessage = message(1, 5, 300);
  ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), abMessage).err);
  EXPECT_EQ(recvBytes(fd(), 300), abMessage);
  Bytes abReply = message(2, 5, 70000);
  sendBytes(fd(), abReply);
  auto r = con.socketReceiveMessage(con.m_socket.get());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, abReply);
}

// A deadline that passes part-way through a frame header, a message header
// or a body loses no bytes: the next receive goes on where it stopped.
TEST_F(Transport, TimeoutsPartWayKeepTheStreamInStep) {
  connect(true);
  Bytes abMessage = message(2, 5, 70000);
  Bytes abWire = cat({corvantasql::makeWebSocketFrameHeader(abMessage.size()), abMessage});
  // Cut points: inside the two frame bytes, inside the 8 length bytes,
  // inside the message header, inside the body.
  for (size_t nCut : {size_t(1), size_t(5), size_t(10 + 20), size_t(10 + 52 + 1000)}) {
    sendBytes(fd(), std::span(abWire).first(nCut));
    con.m_socket->setReadDeadline(plat::monoNow() + 50ms);
    auto r = con.socketReceiveMessage(con.m_socket.get());
    ASSERT_TRUE(r.err) << nCut;
    EXPECT_TRUE(plat::isTimeout(r.err)) << r.err.text();
    ASSERT_TRUE(con.m_socket) << nCut;
    int nExpected = nCut < 2 ? -1 : nCut < 10 ? 8 : 0;
    EXPECT_EQ(con.m_nFrameBytesToRead, nExpected) << nCut;
    con.m_socket->setReadDeadline(std::nullopt);
    sendBytes(fd(), std::span(abWire).subspan(nCut));
    r = con.socketReceiveMessage(con.m_socket.get());
    ASSERT_FALSE(r.err) << nCut << ": " << r.err.text();
    EXPECT_EQ(r.value, abMessage) << nCut;
  }
}

// Only a time-out keeps the receiver's place in a frame for the next read:
// a peer that goes away part-way does not, though the error's words (the
// host's version in them) say "timeout".
TEST_F(Transport, OnlyATimeoutKeepsThePlaceInTheFrameWhateverTheWords) {
  struct VersionScope {
    std::string sSaved = corvantasql::G_sVersionNumber.get();
    VersionScope() { corvantasql::G_sVersionNumber.set("17 i/o timeout"); }
    ~VersionScope() { corvantasql::G_sVersionNumber.set(sSaved); }
  } version;
  Bytes abMessage = message(2, 5, 70000);
  Bytes abWire = cat({corvantasql::makeWebSocketFrameHeader(abMessage.size()), abMessage});
  // Cut points: inside the 8 length bytes, inside the message header.
  for (size_t nCut : {size_t(5), size_t(10 + 20)}) {
    connect(true);
    con.m_nFrameBytesToRead = -1;
    sendBytes(fd(), std::span(abWire).first(nCut));
    server.reset();
    auto r = con.socketReceiveMessage(con.m_socket.get());
    ASSERT_TRUE(r.err) << nCut;
    EXPECT_FALSE(plat::isTimeout(r.err)) << r.err.text();
    EXPECT_TRUE(contains(r.err.text(), "i/o timeout")) << r.err.text();
    EXPECT_EQ(con.m_nFrameBytesToRead, -1) << nCut;
  }
}

TEST_F(Transport, ErrorTextsOfFailedReceives) {
  connect(true);
  con.m_socket->setReadDeadline(plat::monoNow() + 20ms);
  auto r = con.socketReceiveMessage(con.m_socket.get());
  EXPECT_TRUE(contains(r.err.text(), "Failure receiving WebSocket frame")) << r.err.text();
  sendBytes(fd(), Bytes{0x82, 0x34});
  con.m_socket->setReadDeadline(plat::monoNow() + 20ms);
  r = con.socketReceiveMessage(con.m_socket.get());
  EXPECT_TRUE(contains(r.err.text(), "Failure receiving message header")) << r.err.text();
  sendBytes(fd(), header(2, 5, 10, 77));
  con.m_socket->setReadDeadline(plat::monoNow() + 20ms);
  r = con.socketReceiveMessage(con.m_socket.get());
  EXPECT_TRUE(contains(r.err.text(), "Failure receiving Start Response message body")) << r.err.text();
}

// A peer that goes away mid-header, mid-body, with a reset or before a
// write: error 503, the socket is closed, and the next exchange is refused.
TEST_F(Transport, PeerGoingAwayIsLostConnection) {
  enum Fault { kMidHeader, kMidBody, kReset, kMidFrame };
  for (Fault fault : {kMidHeader, kMidBody, kReset, kMidFrame}) {
    connect(fault == kMidFrame);
    Bytes abReply = message(2, 5, 500);
    if (fault == kMidHeader) sendBytes(fd(), std::span(abReply).first(30));
    if (fault == kMidBody) sendBytes(fd(), std::span(abReply).first(300));
    if (fault == kMidFrame) sendBytes(fd(), Bytes{0x82, 0x7E, 0x01});
    if (fault == kReset) {
      loopback::resetClose(server);
    } else {
      server.reset();
    }
    auto r = con.socketReceiveMessage(con.m_socket.get());
    EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
    EXPECT_FALSE(con.m_socket) << int(fault);
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 5, 60), false, false);
    EXPECT_TRUE(contains(x.err.text(), "Connection is closed")) << x.err.text();
  }
  // A broken pipe on a write.
  connect(false);
  loopback::resetClose(server);
  std::this_thread::sleep_for(20ms);
  plat::Error err;
  for (int i = 0; i < 20 && !err; ++i) err = con.socketSendMessage(con.m_socket.get(), message(1, 5, 60000)).err;
  EXPECT_TRUE(contains(err.text(), "Failure sending Start Request message")) << err.text();
  EXPECT_TRUE(contains(err.text(), "[Error 503] Lost connection")) << err.text();
  EXPECT_FALSE(con.m_socket);
}

TEST_F(Transport, AnOversizedBodyLengthIsRefusedBeforeAllocating) {
  connect(false);
  sendBytes(fd(), header(2, 5, 0xFFFFFFF0u, 1));
  auto r = con.socketReceiveMessage(con.m_socket.get());
  EXPECT_TRUE(contains(r.err.text(), "exceeds the limit")) << r.err.text();
  EXPECT_FALSE(con.m_socket);
}

TEST_F(Transport, FramesOtherThanFinalBinaryFramesCloseCleanly) {
  struct Case {
    Bytes abFrame;
    const char* sText;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0x88, 0x02, 0x03, 0xE8}, "WebSocket close frame"},
           {{0x89, 0x00}, "Unexpected WebSocket frame: opcode 9"},
           {{0x81, 0x05}, "Unexpected WebSocket frame: opcode 1"},
           {{0x02, 0x34}, "final false"},
           {{0x82, 0xB4}, "masked true"},
       }) {
    connect(true);
    sendBytes(fd(), c.abFrame);
    auto r = con.socketReceiveMessage(con.m_socket.get());
    EXPECT_TRUE(contains(r.err.text(), c.sText)) << r.err.text();
    EXPECT_FALSE(con.m_socket);
  }
}

TEST_F(Transport, InTransactionFlagFollowsRepliesWhileLoggedOn) {
  connect(false);
  sendBytes(fd(), message(2, 5, 60, 1, 0x01));
  ASSERT_FALSE(con.socketReceiveMessage(con.m_socket.get()).err);
  EXPECT_FALSE(con.m_bInTransaction);  // not logged on yet
  con.m_bLoggedOn = true;
  sendBytes(fd(), message(2, 5, 60, 1, 0x01));
  ASSERT_FALSE(con.socketReceiveMessage(con.m_socket.get()).err);
  EXPECT_TRUE(con.m_bInTransaction);
  sendBytes(fd(), message(2, 5, 60, 1, 0x00));
  ASSERT_FALSE(con.socketReceiveMessage(con.m_socket.get()).err);
  EXPECT_FALSE(con.m_bInTransaction);
}

// --- The exchange under a context ----------------------------------------

namespace {

// Reads one request message from the legacy port. A message that only a
// cancel or deadline sends is waited for long: how soon it comes depends on
// the scheduling, and a wait that ends early would fail a sound driver.
Bytes readRequest(int fd, std::chrono::milliseconds timeout = 60s) {
  Bytes ab = recvBytes(fd, 52, timeout);
  if (ab.size() < 52) return ab;
  uint32_t uBody = (uint32_t(ab[3]) << 24) | (uint32_t(ab[4]) << 16) | (uint32_t(ab[8]) << 8) | ab[9];
  Bytes abBody = recvBytes(fd, uBody, timeout);
  ab.insert(ab.end(), abBody.begin(), abBody.end());
  return ab;
}

}  // namespace

TEST_F(Transport, AContextAlreadyCancelledSendsNothing) {
  connect(false);
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60), true, false);
  EXPECT_TRUE(contains(r.err.text(), "[Error 530] The context associated with this SQL request has been canceled"))
      << r.err.text();
  EXPECT_FALSE(r.bAbortSent);
  EXPECT_TRUE(recvBytes(fd(), 1, 50ms).empty());
}

// The peer answers nothing until the Abort has come, and the context has
// no deadline: only the cancel can end the read that waits for the reply,
// so the Abort arriving shows that the cancel ended it at once.
TEST_F(Transport, CancelSendsTheAbortAndEndsTheRequestAtOnce) {
  connect(false);
  con.m_uCurrentRequestNumber = 8;  // the request in flight is number 7
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::thread peer([&, cancel = cancel] {
    Bytes abStart = readRequest(fd());
    EXPECT_EQ(abStart.size(), 60u);
    cancel();
    Bytes abAbort = readRequest(fd());
    ASSERT_EQ(abAbort.size(), 56u);
    EXPECT_EQ(abAbort[1], 1);  // Request
    EXPECT_EQ(abAbort[2], 7);  // Abort
    EXPECT_EQ(Bytes(abAbort.begin() + 32, abAbort.begin() + 36), (Bytes{0, 0, 0, 7}));
    EXPECT_EQ(Bytes(abAbort.begin() + 52, abAbort.end()), (Bytes{0x00, 0x06, 0x00, 0x04}));  // PCLABORT
    Bytes abFail = failure3110();
    sendBytes(fd(), cat({header(2, 5, uint32_t(abFail.size()), 7), abFail}));
  });
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60, 7), true, false);
  peer.join();
  EXPECT_TRUE(r.bAbortSent);
  EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text();
  EXPECT_TRUE(con.m_socket);
  EXPECT_EQ(con.m_uCurrentRequestNumber, 8u);
}

// As above, the peer is silent until the Abort: only the deadline can have
// sent it, and never before it passed. The deadline leaves room for the
// Start to go out first on a loaded machine under a sanitizer: one that
// passes before the send ends the exchange without an Abort.
TEST_F(Transport, ADeadlineSendsTheAbortAndSaysSo) {
  connect(false);
  con.m_uCurrentRequestNumber = 3;
  auto start = plat::monoNow();
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 1000ms);
  std::thread peer([&] {
    readRequest(fd());
    Bytes abAbort = readRequest(fd());  // comes once the deadline passes
    EXPECT_EQ(abAbort.size(), 56u);
    Bytes abFail = failure3110();
    sendBytes(fd(), cat({header(2, 5, uint32_t(abFail.size()), 2), abFail}));
  });
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60, 2), true, false);
  peer.join();
  EXPECT_GE(plat::monoNow() - start, 1000ms);
  EXPECT_TRUE(r.bAbortSent);
  EXPECT_TRUE(contains(r.err.text(), "[Error 531] The context timeout expired while the SQL request was being "
                                     "executed, so an Abort Request was sent"))
      << r.err.text();
  cancel();
}

TEST_F(Transport, NotAbortableExchangeReturnsTheReadError) {
  connect(false);
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 50ms);
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 10, 60), false, false);
  EXPECT_FALSE(r.bAbortSent);
  EXPECT_TRUE(contains(r.err.text(), "Failure receiving message header")) << r.err.text();
  EXPECT_TRUE(contains(r.err.text(), "i/o timeout")) << r.err.text();
  cancel();
}

// The deadline timer is one thread for the process, and a done-callback of
// another context can hold it. A read that timed out at its context's
// deadline waits for the done mark only one Abort reply time longer, then
// ends as a plain timeout whose owed reply takes the socket with it.
TEST_F(Transport, AReadPastItsDeadlineDoesNotWaitForATimerHeldElsewhere) {
  connect(false);
  con.m_durAbortReplyTimeout = 200ms;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [ctxHolder, cancelHolder] = plat::WithTimeout(plat::Background(), 1ms);
  plat::DoneRegistration holding = ctxHolder.onDone([&entered, released] {
    entered.set_value();
    (void)released.wait_for(120s);
  });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 50ms);
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return con.socketSendAndReceiveContext(con.m_socket.get(), c, message(1, 10, 60), false, false);
  });
  const bool bEndedWhileHeld = pending.wait_for(60s) == std::future_status::ready;
  release.set_value();
  auto r = pending.get();
  EXPECT_TRUE(bEndedWhileHeld);
  EXPECT_TRUE(contains(r.err.text(), "i/o timeout")) << r.err.text();
  EXPECT_EQ(con.m_socket, nullptr);
  cancel();
  cancelHolder();
}

// The reply was on its way when the cancel came: the body read that was cut
// short resumes in the Abort's exchange, and the request's own reply
// (without error) is the result.
TEST_F(Transport, ABodyCutShortIsReadAgainAfterTheAbort) {
  connect(true);
  con.m_uCurrentRequestNumber = 2;
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  Bytes abReply = cat({header(2, 5, 18, 1), success()});
  std::thread peer([&, cancel = cancel] {
    recvBytes(fd(), 2 + 60);
    Bytes abWire = cat({corvantasql::makeWebSocketFrameHeader(abReply.size()), abReply});
    sendBytes(fd(), std::span(abWire).first(2 + 52 + 3));
    std::this_thread::sleep_for(50ms);
    cancel();
    Bytes abAbort = recvBytes(fd(), 2 + 56);
    EXPECT_EQ(abAbort.size(), 58u);
    sendBytes(fd(), std::span(abWire).subspan(2 + 52 + 3));
  });
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60, 1), true, false);
  peer.join();
  EXPECT_TRUE(r.bAbortSent);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.abReply, abReply);
}

// The request still ends as cancelled or timed out: its error has the
// interrupt's code first, then why the connection is gone.
TEST_F(Transport, AnAbortWithoutAReplyClosesTheConnection) {
  struct Case {
    bool bDeadline;
    int nCode;
    const char* szInterrupt;
  };
  for (Case c : {Case{false, 530, "The context associated with this SQL request has been canceled by another thread."},
                 Case{true, 531, "The context timeout expired while the SQL request was being executed, so an Abort "
                                 "Request was sent to the Corvanta Database."}}) {
    SCOPED_TRACE(c.nCode);
    connect(false);
    con.m_uCurrentRequestNumber = 2;
    con.m_durAbortReplyTimeout = 100ms;
    // The deadline leaves the Start time to go out on a loaded machine under
    // a sanitizer: one that passes first sends neither Start nor Abort.
    auto [ctx, cancel] =
        c.bDeadline ? plat::WithTimeout(plat::Background(), 1000ms) : plat::WithCancel(plat::Background());
    std::thread peer([&, cancel = cancel] {
      readRequest(fd());
      if (!c.bDeadline) cancel();
      readRequest(fd());  // the Abort, never answered
    });
    auto start = plat::monoNow();
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60, 1), true, false);
    peer.join();
    cancel();
    // The wait for the reply is the 100 ms set, not the default 10 s: never
    // shorter than it, and named in the text.
    EXPECT_GE(plat::monoNow() - start, 100ms);
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_EQ(r.err.code(), c.nCode) << r.err.text();
    const std::string sText = r.err.text();
    const size_t nInterrupt = sText.find(c.szInterrupt);
    const size_t nUnanswered = sText.find("No reply to the Abort message within 100 ms, so the connection was closed");
    EXPECT_NE(nInterrupt, std::string::npos) << sText;
    EXPECT_NE(nUnanswered, std::string::npos) << sText;
    EXPECT_LT(nInterrupt, nUnanswered) << sText;
    EXPECT_FALSE(con.m_socket);
  }
}

// A peer that stops sending in the middle of a reply holds an exchange
// without a context for ever. A cut from another thread ends it as a lost
// connection: a cancel's cut reaches only an exchange without a context (one
// under a context ends through it), a close's cut any.
TEST_F(Transport, ACutEndsAnExchangeStuckInTheMiddleOfAReply) {
  using cutScope = corvantasql::exchangeBreaker::cutScope;
  const std::string sReason = "The request was cancelled while a reply was awaited";
  struct Case {
    bool bFramed;
    bool bUnderContext;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "framed " << c.bFramed << " under a context " << c.bUnderContext);
    connect(c.bFramed);
    // Nothing in flight: nothing to cut, and the socket is left alone.
    EXPECT_FALSE(con.m_breaker->cut(cutScope::Any, sReason));
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    const plat::Context ctxExchange = c.bUnderContext ? ctx : plat::Background();
    const Bytes abReply = message(2, 6, 500, 3);
    const size_t nFrame = c.bFramed ? 4 : 0;
    std::thread peer([&] {
      EXPECT_EQ(recvBytes(fd(), (c.bFramed ? 2 : 0) + 60).size(), (c.bFramed ? 2u : 0u) + 60u);
      Bytes abWire = c.bFramed ? cat({corvantasql::makeWebSocketFrameHeader(abReply.size()), abReply}) : abReply;
      sendBytes(fd(), std::span(abWire).first(nFrame + 52 + 100));
      // The request came, so the exchange is in flight.
      EXPECT_EQ(con.m_breaker->cut(cutScope::Unbounded, sReason), !c.bUnderContext);
      if (c.bUnderContext) {
        EXPECT_TRUE(con.m_breaker->cut(cutScope::Any, sReason));
      }
      // The peer sees the end of the stream.
      pollfd pfd{fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&pfd, 1, 60000), 1);
      char ch = 0;
      EXPECT_EQ(::recv(fd(), &ch, 1, 0), 0);
    });
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctxExchange, message(1, 6, 60, 3), false, false);
    peer.join();
    cancel();
    EXPECT_FALSE(r.bAbortSent);
    EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
    EXPECT_TRUE(contains(r.err.text(), sReason + ", so the connection was closed")) << r.err.text();
    EXPECT_FALSE(con.m_socket);
    // The session is lost: the next exchange fails at once, and there is
    // nothing left to cut.
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 6, 60, 3), false,
                                             false);
    EXPECT_TRUE(contains(x.err.text(), "Connection is closed")) << x.err.text();
    EXPECT_FALSE(con.m_breaker->cut(cutScope::Any, sReason));
  }
}

TEST_F(Transport, ACancelEndsAWriteThatThePeerDoesNotRead) {
  connect(false);
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  Bytes abHuge = message(1, 5, 64 << 20);
  // Cancelled once the first bytes arrived: the write is then under way,
  // and the peer reads nothing, so it cannot end by itself.
  std::thread t([this, cancel = cancel] {
    pollfd p{fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1);
    cancel();
  });
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, abHuge, true, false);
  t.join();
  EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text();
  EXPECT_FALSE(con.m_socket);  // part of the message went out
}

// --- An exchange is one unit ----------------------------------------------

namespace {

// A socket whose reads throw once, as a failed allocation would, when
// nThrowAt bytes of the stream have been read: the exchange is left between
// its request and the end of its reply.
class ThrowingReadSocket final : public plat::StreamConn {
 public:
  ThrowingReadSocket(std::unique_ptr<plat::StreamConn> p, size_t nThrowAt) : m_p(std::move(p)), m_nThrowAt(nThrowAt) {}
  plat::Error write(plat::ByteView ab) override { return m_p->write(ab); }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override { return m_p->setReadDeadline(t); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override { return m_p->setWriteDeadline(t); }
  plat::Error close() override { return m_p->close(); }
  bool isClosed() const override { return m_p->isClosed(); }
  std::string localAddr() const override { return m_p->localAddr(); }
  std::string remoteAddr() const override { return m_p->remoteAddr(); }
  bool isTLS() const override { return m_p->isTLS(); }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override {
    if (!m_bThrown && m_nRead >= m_nThrowAt) {
      m_bThrown = true;
      throw std::bad_alloc();
    }
    if (!m_bThrown) ab = ab.first(std::min(ab.size(), m_nThrowAt - m_nRead));
    auto r = m_p->read(ab);
    if (!r.err) m_nRead += r.value;
    return r;
  }

 private:
  std::unique_ptr<plat::StreamConn> m_p;
  size_t m_nThrowAt;
  size_t m_nRead = 0;
  bool m_bThrown = false;
};

}  // namespace

// An exchange left by an exception after its request went and before its
// whole reply was read leaves that reply on the stream: the session must
// not answer the next request with it. The next exchange gets its own
// reply or a clear error that the session was closed, never the reply of
// the request before.
TEST_F(Transport, AnExchangeLeftBeforeItsWholeReplyNeverAnswersTheNextRequest) {
  struct Case {
    const char* sWhere;
    bool bFramed;
    size_t nThrowAt;  // bytes of the stream read before the throw
  };
  const Case aCases[] = {
      {"before the header", false, 0},      {"in the header", false, 20},  {"between header and body", false, 52},
      {"in the body", false, 80},           {"before the frame", true, 0}, {"in the framed body", true, 2 + 70},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sWhere);
    connect(c.bFramed);
    con.m_socket = std::make_unique<ThrowingReadSocket>(std::move(con.m_socket), c.nThrowAt);
    const Bytes abFirst = message(2, 5, 120, 1);
    const Bytes abSecond = message(2, 5, 90, 2);
    auto wire = [&](const Bytes& ab) {
      return c.bFramed ? cat({corvantasql::makeWebSocketFrameHeader(ab.size()), ab}) : ab;
    };
    // The first reply waits on the stream before its request goes.
    sendBytes(fd(), wire(abFirst));
    EXPECT_THROW(con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 5, 60, 1), false,
                                                 false),
                 std::bad_alloc);
    EXPECT_EQ(con.m_pExchange, nullptr);
    // The second request's reply, on a session still open.
    if (con.m_socket) sendBytes(fd(), wire(abSecond));
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 5, 60, 2), false,
                                             false);
    if (x.err) {
      EXPECT_TRUE(contains(x.err.text(), "Connection is closed: an earlier request's reply was not read in full"))
          << x.err.text();
    } else {
      EXPECT_EQ(x.abReply, abSecond) << "the reply of the request before";
    }
    con.m_bReplyLeftUnread = false;
  }
}

// An exchange whose whole reply was read keeps the session, whatever the
// reply says; one cut short by its context's deadline, with no Abort to
// read the reply, closes it.
TEST_F(Transport, OnlyAnExchangeWithItsReplyStillOwedClosesTheSession) {
  connect(false);
  sendBytes(fd(), message(2, 5, 70, 1));
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 5, 60, 1), false, false);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(con.m_socket);
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 50ms);
  r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, message(1, 5, 60, 2), false, false);
  cancel();
  EXPECT_TRUE(contains(r.err.text(), "i/o timeout")) << r.err.text();
  // (Left open, the next exchange would wait for ever for the reply.)
  ASSERT_FALSE(con.m_socket);
  r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), message(1, 5, 60, 3), false, false);
  EXPECT_TRUE(contains(r.err.text(), "Connection is closed: an earlier request's reply was not read in full"))
      << r.err.text();
}

// --- Protection through the bridge ---------------------------------------

namespace {

// Wraps by putting "W", the confidentiality flag and the length before the
// bytes and padding the token to at least 100 bytes; unwraps by taking
// them off. The buffers it hands out are kept until they are released.
struct FakeBridge : corvantasql::securityBridge {
  int nWraps = 0;
  int nLastConfidential = -1;
  uint32_t uLastQOP = 0;
  int nReleased = 0;
  std::list<Bytes> held;

  void handOut(Bytes ab, corvantasql::qxgss_buffer_desc_struct* out) {
    held.push_back(std::move(ab));
    out->length = held.back().size();
    out->value = held.back().data();
  }
  uint32_t gss_append_common_mechs_list(security_struct**, uint64_t, uint32_t*, plat::ByteView) override { return 0; }
  uint32_t kovasso_gss_wrap(security_struct**, uint32_t*, int nConf, uint32_t uQOP,
                            corvantasql::qxgss_buffer_desc_struct* in, int* pApplied,
                            corvantasql::qxgss_buffer_desc_struct* out) override {
    ++nWraps;
    nLastConfidential = nConf;
    uLastQOP = uQOP;
    *pApplied = nConf;
    Bytes ab{'W', uint8_t(nConf), uint8_t(in->length >> 8), uint8_t(in->length)};
    auto* pIn = static_cast<uint8_t*>(in->value);
    ab.insert(ab.end(), pIn, pIn + in->length);
    if (ab.size() < 100) ab.resize(100, 0xEE);
    handOut(std::move(ab), out);
    return 0;
  }
  uint32_t kovasso_gss_unwrap(security_struct**, uint32_t*, corvantasql::qxgss_buffer_desc_struct* in,
                              corvantasql::qxgss_buffer_desc_struct* out, int* pConf, uint32_t* pQOP) override {
    auto* pIn = static_cast<uint8_t*>(in->value);
    if (in->length < 4 || pIn[0] != 'W') return 0x10000;
    size_t n = (size_t(pIn[2]) << 8) | pIn[3];
    if (4 + n > in->length) return 0x10000;
    *pConf = pIn[1];
    *pQOP = 0;
    handOut(Bytes(pIn + 4, pIn + 4 + n), out);
    return 0;
  }
  uint32_t do_gss_release_buffer(uint32_t*, corvantasql::qxgss_buffer_desc_struct* b) override {
    held.remove_if([&](const Bytes& ab) { return ab.data() == b->value; });
    b->value = nullptr;
    b->length = 0;
    ++nReleased;
    return 0;
  }
};

struct BridgeScope {
  FakeBridge bridge;
  corvantasql::securityBridge* pOld;
  BridgeScope() : pOld(corvantasql::setSecurityBridge(&bridge)) {}
  ~BridgeScope() { corvantasql::setSecurityBridge(pOld); }
};

}  // namespace

TEST_F(Transport, WrappingFollowsKindPortAndPolicy) {
  BridgeScope scope;
  FakeBridge& bridge = scope.bridge;
  connect(false);
  con.m_uSecurityLevel = 9;

  // Connect: always wrapped, confidential. A 52-byte message gives 28
  // covered bytes, a token padded to 100 bytes: body length 72, 124 in all.
  Bytes abConnect = message(1, 3, 52);
  ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), abConnect).err);
  Bytes abWire = recvBytes(fd(), 124);
  ASSERT_EQ(abWire.size(), 124u);
  EXPECT_EQ(abWire[1], 0x81);
  EXPECT_EQ(Bytes(abWire.begin() + 3, abWire.begin() + 5), (Bytes{0, 0}));
  EXPECT_EQ(Bytes(abWire.begin() + 8, abWire.begin() + 10), (Bytes{0, 72}));
  EXPECT_EQ(Bytes(abWire.begin() + 24, abWire.begin() + 28), (Bytes{'W', 1, 0, 28}));
  EXPECT_EQ(bridge.nLastConfidential, 1);
  EXPECT_EQ(bridge.uLastQOP, 9u);
  EXPECT_TRUE(recvBytes(fd(), 1, 20ms).empty());

  // Start without encryptdata or policy: clear. Assign and Config: never.
  for (uint8_t uKind : {uint8_t(5), uint8_t(1), uint8_t(10), uint8_t(12)}) {
    int nBefore = bridge.nWraps;
    ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), message(1, uKind, 60)).err);
    EXPECT_EQ(recvBytes(fd(), 60)[1], 1);
    EXPECT_EQ(bridge.nWraps, nBefore) << int(uKind);
  }
  // The policy asks for wrapping without confidentiality.
  con.m_uSecurityRequired = 1;
  ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), message(1, 5, 60)).err);
  EXPECT_EQ(recvBytes(fd(), 124)[1], 0x81);
  EXPECT_EQ(bridge.nLastConfidential, 0);
  // encryptdata asks for both.
  con.m_uSecurityRequired = 0;
  con.m_params.M_bEncryptData = true;
  ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), message(1, 5, 60)).err);
  EXPECT_EQ(recvBytes(fd(), 124)[1], 0x81);
  EXPECT_EQ(bridge.nLastConfidential, 1);
  EXPECT_EQ(bridge.nReleased, bridge.nWraps);
  EXPECT_TRUE(bridge.held.empty());
}

TEST_F(Transport, NothingIsWrappedOnTheHttpsPortButWrappedRepliesAreUnwrapped) {
  BridgeScope scope;
  FakeBridge& bridge = scope.bridge;
  connect(true);
  ASSERT_FALSE(con.socketSendMessage(con.m_socket.get(), message(1, 3, 60)).err);
  Bytes abWire = recvBytes(fd(), 62);
  EXPECT_EQ(abWire[3], 1);  // the clear Connect message behind its frame header
  EXPECT_EQ(bridge.nWraps, 0);

  // A protected reply: the clear message's bytes 24.. behind "W", flag, length.
  Bytes abClear = message(2, 5, 70, 4);
  Bytes abToken = {'W', 1, 0, 46};
  abToken.insert(abToken.end(), abClear.begin() + 24, abClear.end());
  Bytes abWrapped(abClear.begin(), abClear.begin() + 24);
  abWrapped[1] |= 0x80;
  abWrapped.insert(abWrapped.end(), abToken.begin(), abToken.end());
  uint32_t uBody = uint32_t(abToken.size() - 28);
  abWrapped[8] = uint8_t(uBody >> 8);
  abWrapped[9] = uint8_t(uBody);
  sendBytes(fd(), cat({corvantasql::makeWebSocketFrameHeader(abWrapped.size()), abWrapped}));
  auto r = con.socketReceiveMessage(con.m_socket.get());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, abClear);
  EXPECT_TRUE(bridge.held.empty());
}

TEST_F(Transport, WithoutABridgeProtectedMessagesFailWithTheSecurityError) {
  corvantasql::securityBridge* pOld = corvantasql::setSecurityBridge(nullptr);
  connect(false);
  auto r = con.socketSendMessage(con.m_socket.get(), message(1, 3, 60));
  EXPECT_TRUE(contains(r.err.text(), "[Corvanta Security] [Error 1201] Invalid parameter value from kovasso_gss_wrap"))
      << r.err.text();
  EXPECT_TRUE(recvBytes(fd(), 1, 20ms).empty());
  corvantasql::setSecurityBridge(pOld);
}

TEST_F(Transport, DumpsOfLogonMessagesShowTheHeaderOnly) {
  connect(false);
  BridgeScope scope;
  con.m_params.M_uLog = corvantasql::LOG_DUMP;
  Bytes abAssign = header(1, 1, 20, 1);
  std::string sSecret = "password=Sw0rdfish!!";
  abAssign.insert(abAssign.end(), sSecret.begin(), sSecret.end());
  Bytes abStart = header(1, 5, 8, 2);
  for (char c : std::string("VISIBLE!")) abStart.push_back(uint8_t(c));
  ::testing::internal::CaptureStdout();
  con.dumpMessage("Assign Request", abAssign);
  con.dumpMessage("Start Request", abStart);
  std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(contains(sOut, "Sw0rdfish")) << sOut;
  EXPECT_FALSE(contains(sOut, "53 77 30 72")) << sOut;  // "Sw0r" in hex
  EXPECT_TRUE(contains(sOut, "Assign Request message dump = 72 bytes (header only")) << sOut;
  EXPECT_TRUE(contains(sOut, "Start Request message dump = 60 bytes")) << sOut;
}

// --- Connection record ----------------------------------------------------

TEST(ConnectionRecord, DeferredLobRegistry) {
  corvantaConnection con;
  EXPECT_EQ(con.registerDeferredLob(Bytes{1, 2, 3}), 1);
  EXPECT_EQ(con.registerDeferredLob(Bytes{4}), 2);
  EXPECT_EQ(con.unRegisterDeferredLob(1), (Bytes{1, 2, 3}));
  EXPECT_TRUE(con.unRegisterDeferredLob(1).empty());
  EXPECT_TRUE(con.unRegisterDeferredLob(99).empty());
  EXPECT_EQ(con.registerDeferredLob(Bytes{5}), 3);  // never reused

  // Concurrent registrations hand out distinct tokens.
  std::vector<std::thread> a;
  std::vector<int32_t> an(400);
  for (int t = 0; t < 4; ++t) {
    a.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) an[size_t(t * 100 + i)] = con.registerDeferredLob(Bytes{uint8_t(i)});
    });
  }
  for (auto& th : a) th.join();
  std::sort(an.begin(), an.end());
  EXPECT_EQ(std::adjacent_find(an.begin(), an.end()), an.end());
  EXPECT_EQ(an.front(), 4);
  EXPECT_EQ(an.back(), 403);
}

TEST(ConnectionRecord, IdentitiesCountUpInHex) {
  std::string s1 = corvantaConnection::newConnectionID();
  std::string s2 = corvantaConnection::newConnectionID();
  EXPECT_EQ(std::stoul(s2, nullptr, 16), std::stoul(s1, nullptr, 16) + 1);
  for (int i = 0; i < 20; ++i) s2 = corvantaConnection::newConnectionID();
  EXPECT_EQ(s2.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Transport, ClosingTheSocket) {
  connect(false);
  corvantasql::Error err;
  con.closeSocketOnError(&err);
  EXPECT_TRUE(con.m_socket);
  err = corvantasql::Error::New("boom");
  con.closeSocketOnError(&err);
  EXPECT_FALSE(con.m_socket);
  corvantasql::Error errClose;
  con.alwaysCloseSocket(&errClose);  // already closed: nothing to report
  EXPECT_FALSE(errClose);
  EXPECT_TRUE(recvBytes(fd(), 1, 200ms).empty());
}

// --- Network helpers ------------------------------------------------------

TEST(HttpHeaders, BlockEndsAtAnEmptyCrLfLineOnly) {
  loopback::Listener l;
  loopback::Pair p = loopback::connect(l, false);
  sendBytes(p.server.get(), plat::asBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\n"
                                          "X-After-Bare-LF: 1\r\n\r\nBODY"));
  auto block = corvantasql::readHttpHeaders(*p.client);
  ASSERT_FALSE(block.err) << block.err.text();
  EXPECT_EQ(block.asLines, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "",
                                                     "X-After-Bare-LF: 1"}));
  EXPECT_EQ(plat::asText(block.abRaw),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\nX-After-Bare-LF: 1\r\n\r\n");
  // The bytes after the block are still there, for the reader and the socket.
  uint8_t ab[4];
  ASSERT_FALSE(p.client->readFull(ab).err);
  EXPECT_EQ(plat::asText(ab), "BODY");
}

TEST(HttpHeaders, ErrorsKeepWhatWasGathered) {
  loopback::Listener l;
  loopback::Pair p = loopback::connect(l, false);
  sendBytes(p.server.get(), plat::asBytes("HTTP/1.1 200 OK\r\nPartial"));
  p.server.reset();
  auto block = corvantasql::readHttpHeaders(*p.client);
  EXPECT_TRUE(block.err.is(plat::ErrEOF()));
  EXPECT_EQ(block.asLines, std::vector<std::string>{"HTTP/1.1 200 OK"});
  EXPECT_EQ(plat::asText(block.abRaw), "HTTP/1.1 200 OK\r\n");

  loopback::Pair q = loopback::connect(l, false);
  std::string sLong(corvantasql::MAX_HTTP_HEADER_BLOCK + 10, 'a');
  std::thread t([&] { sendBytes(q.server.get(), plat::asBytes(sLong)); });
  block = corvantasql::readHttpHeaders(*q.client);
  t.join();
  EXPECT_TRUE(contains(block.err.text(), "HTTP header block exceeds")) << block.err.text();
}

TEST(Addresses, HostAndPort) {
  EXPECT_EQ(corvantasql::hostFromAddr("10.1.2.3:1025"), "10.1.2.3");
  EXPECT_EQ(corvantasql::portFromAddr("10.1.2.3:1025"), "1025");
  EXPECT_EQ(corvantasql::hostFromAddr("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(corvantasql::portFromAddr("[2001:db8::1]:443"), "443");
  EXPECT_EQ(corvantasql::hostFromAddr("no-port"), "");
  EXPECT_EQ(corvantasql::portFromAddr("no-port"), "");
}
