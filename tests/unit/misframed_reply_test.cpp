// Replies whose framing does not add up, against a loopback peer: a header
// that is no reply header, a body whose header gives it more or fewer bytes
// than its parcels take. Each breaks the session at once: the call gets an
// error, the socket is closed so that nothing of the reply is left for the
// next one, and the next call on the session fails at once. Beside them,
// the exchange's record of a reply owed: from the request's first byte on,
// whatever the write meets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/wire/transport.h"
#include "loopback_peer.h"
#include "platform/context.h"

using namespace std::chrono_literals;
using corvantasql::corvantaConnection;
using loopback::Bytes;
using loopback::recvBytes;
using loopback::sendBytes;

namespace {

Bytes cat(std::initializer_list<Bytes> a) {
  Bytes ab;
  for (const Bytes& p : a) ab.insert(ab.end(), p.begin(), p.end());
  return ab;
}

// A reply header written out byte by byte: version 3, class 2 (Response),
// the kind, the body length in bytes 3-4 and 8-9, request number 1.
Bytes replyHeader(uint8_t uKind, uint32_t uBodyLength, uint8_t uVersion = 3, uint8_t uClass = 2) {
  Bytes ab(52, 0);
  ab[0] = uVersion;
  ab[1] = uClass;
  ab[2] = uKind;
  ab[3] = uint8_t(uBodyLength >> 24);
  ab[4] = uint8_t(uBodyLength >> 16);
  ab[8] = uint8_t(uBodyLength >> 8);
  ab[9] = uint8_t(uBodyLength);
  ab[35] = 1;
  ab[37] = 191;
  return ab;
}

// A Start request of 60 bytes: one parcel of flavor 1 (request) with a
// 4-byte body.
Bytes startRequest() {
  Bytes ab(60, 0);
  ab[0] = 3;
  ab[1] = 1;
  ab[2] = 5;
  ab[5] = 7;
  ab[9] = 8;
  ab[35] = 1;
  ab[37] = 191;
  const Bytes abParcel = {0x00, 0x01, 0x00, 0x08, 'S', 'E', 'L', '1'};
  std::copy(abParcel.begin(), abParcel.end(), ab.begin() + 52);
  return ab;
}

// Reply bodies as the gateway sends them, written by hand.
// Success (flavor 8, 18 bytes: statement 1, 14 bytes of counts and
// activity), end of statement (11, 6 bytes: statement 1), end of request
// (12, 4 bytes).
const Bytes kSuccess = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x02};
const Bytes kEnd = {0x00, 0x0B, 0x00, 0x06, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x04};

struct Shape {
  const char* sName;
  uint8_t uKind;
  Bytes abBody;
};

const Shape kShapes[] = {
    // A statement's success: a query, a ping, BEGIN LOADING, END LOADING.
    {"a statement's success", 5, cat({kSuccess, kEnd})},
    // A batch: a success for each of three statements.
    {"a batch's successes",
     5,
     cat({kSuccess,
          {0x00, 0x08, 0x00, 0x12, 0x00, 0x02, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x02},
          {0x00, 0x08, 0x00, 0x12, 0x00, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x02},
          kEnd})},
    // An export block: a success, two records (flavor 10), one in the long
    // form, the ends.
    {"an export block",
     5,
     cat({kSuccess,
          {0x00, 0x0A, 0x00, 0x09, 'a', 'b', 'c', 'd', 'e'},
          {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 'f', 'g', 'h', 'i'},
          kEnd})},
    // A Continue's reply: records only, then the ends.
    {"a Continue's records", 6, cat({{0x00, 0x0A, 0x00, 0x06, 'x', 'y'}, kEnd})},
};

// Whether a text holds a part.
bool has(const std::string& s, std::string_view sPart) { return s.find(sPart) != std::string::npos; }

struct Misframed : ::testing::Test {
  loopback::Listener listener;
  corvantaConnection con;
  loopback::UniqueFd server;

  void connect(bool bFramed) {
    loopback::Pair p = loopback::connect(listener, bFramed);
    con.m_socket = std::move(p.client);
    server = std::move(p.server);
    con.m_bReplyLeftUnread = false;
    con.m_errSocketLost = corvantasql::Error();
  }
  int fd() const { return server.get(); }

  // The bytes of a message on the wire of the port under test.
  static Bytes wire(const Bytes& ab, bool bFramed) {
    return bFramed ? cat({corvantasql::makeWebSocketFrameHeader(ab.size()), ab}) : ab;
  }

  // The session is broken: no socket, and the next call fails at once,
  // saying why, and sends nothing.
  void expectBroken(std::string_view sWhy) {
    EXPECT_FALSE(con.m_socket);
    auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 30s);
    const plat::MonoTime start = plat::monoNow();
    auto next = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), false, false);
    cancel();
    EXPECT_LT(plat::monoNow() - start, 20s);
    EXPECT_TRUE(has(next.err.text(), "Connection is closed")) << next.err.text();
    EXPECT_TRUE(has(next.err.text(), sWhy)) << next.err.text();
    // Nothing went out: the request was not sent, which is known.
    EXPECT_TRUE(has(next.err.text(), "was not sent")) << next.err.text();
    EXPECT_FALSE(next.bOutcomeUnknown);
    EXPECT_FALSE(next.bAbortSent);
  }
};

}  // namespace

// A body whose header gives it 1, 2 or 8 bytes fewer than its parcels take:
// read as the header says, its last parcel runs past it, and the rest of
// the reply would be read as the next reply's header.
TEST_F(Misframed, ABodyShorterThanItsParcelsBreaksTheSession) {
  for (bool bFramed : {false, true}) {
    for (const Shape& shape : kShapes) {
      for (uint32_t nShort : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::string(shape.sName) + (bFramed ? ", framed" : "") + ", short by " +
                     std::to_string(nShort));
        connect(bFramed);
        const Bytes abReply = cat({replyHeader(shape.uKind, uint32_t(shape.abBody.size()) - nShort), shape.abBody});
        // The whole reply lies on the stream, and the frame says it all.
        sendBytes(fd(), wire(abReply, bFramed));
        auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 30s);
        auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), false, false);
        cancel();
        EXPECT_TRUE(has(r.err.text(), "[Error 503]")) << r.err.text();
        EXPECT_TRUE(has(r.err.text(), "does not add up")) << r.err.text();
        EXPECT_TRUE(r.bOutcomeUnknown);
        EXPECT_FALSE(r.bAbortSent);
        expectBroken("does not add up");
      }
    }
  }
}

// A body whose header gives it 1, 2 or 8 bytes more than its parcels take:
// the bytes after it (here the next reply, as an Abort's would come) are
// read as its end, and its parcels end before the body does.
TEST_F(Misframed, ABodyLongerThanItsParcelsBreaksTheSession) {
  for (const Shape& shape : kShapes) {
    for (uint32_t nLong : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(shape.sName) + ", long by " + std::to_string(nLong));
      connect(false);
      const Bytes abReply = cat({replyHeader(shape.uKind, uint32_t(shape.abBody.size()) + nLong), shape.abBody});
      const Bytes abNext = cat({replyHeader(5, uint32_t(kSuccess.size() + kEnd.size())), kSuccess, kEnd});
      sendBytes(fd(), cat({abReply, abNext}));
      // Bounded only so that a fault fails the case instead of holding it.
      auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 30s);
      auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), false, false);
      cancel();
      EXPECT_TRUE(has(r.err.text(), "does not add up")) << r.err.text();
      EXPECT_TRUE(r.bOutcomeUnknown);
      expectBroken("does not add up");
    }
  }
}

// The same with nothing after the reply until the request's deadline has
// passed and its Abort gone out: the error comes within the reply time, as
// the Abort's reply is read as the end of the body.
TEST_F(Misframed, ABodyLongerThanItsParcelsEndsWithinTheReplyTime) {
  connect(false);
  const Shape& shape = kShapes[0];
  const Bytes abReply = cat({replyHeader(5, uint32_t(shape.abBody.size()) + 8), shape.abBody});
  std::thread peer([&] {
    Bytes abStart = recvBytes(fd(), 60);
    EXPECT_EQ(abStart.size(), 60u);
    sendBytes(fd(), abReply);
    Bytes abAbort = recvBytes(fd(), 56);  // comes once the deadline passes
    EXPECT_EQ(abAbort.size(), 56u);
    // The Abort's reply: the database's error 3110 in a failure parcel.
    const std::string s = "aborted";
    Bytes abFail = {0x00, 0x09, 0x00, uint8_t(12 + s.size()), 0x00, 0x01, 0x00, 0x00, 0x0C, 0x26, 0x00,
                    uint8_t(s.size())};
    abFail.insert(abFail.end(), s.begin(), s.end());
    sendBytes(fd(), cat({replyHeader(7, uint32_t(abFail.size())), abFail}));
  });
  const plat::MonoTime start = plat::monoNow();
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 500ms);
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), true, false);
  cancel();
  peer.join();
  // The request's deadline and the Abort's reply time, with room to spare.
  EXPECT_LT(plat::monoNow() - start, 500ms + con.m_durAbortReplyTimeout);
  EXPECT_TRUE(r.bAbortSent);
  EXPECT_TRUE(has(r.err.text(), "does not add up")) << r.err.text();
  EXPECT_TRUE(r.bOutcomeUnknown);
  expectBroken("does not add up");
}

// A header that gives its body 1, 2 or 8 bytes more than ever come, in an
// exchange that nothing else bounds (no context, no deadline of its own):
// a receive-only request's, as an export's blocks and a load's replies are
// read, and a plain one's. The rest of the body is waited for no longer
// than one reply time, and the session is broken.
TEST_F(Misframed, ABodyWhoseRestNeverComesBreaksTheSessionWithinTheReplyTime) {
  con.m_durAbortReplyTimeout = 150ms;
  struct Case {
    bool bReceiveOnly;
    bool bFramed;
    const Shape* pShape;
    uint32_t nLong;
  };
  std::vector<Case> aCases;
  for (const Shape& shape : kShapes) {
    for (uint32_t nLong : {1u, 2u, 8u}) aCases.push_back({true, false, &shape, nLong});
  }
  for (bool bFramed : {false, true}) {
    for (uint32_t nLong : {1u, 8u}) {
      aCases.push_back({true, bFramed, &kShapes[2], nLong});
      aCases.push_back({false, bFramed, &kShapes[0], nLong});
    }
  }
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pShape->sName) + (c.bReceiveOnly ? ", receive-only" : ", sent and received") +
                 (c.bFramed ? ", framed" : "") + ", long by " + std::to_string(c.nLong));
    connect(c.bFramed);
    const Bytes abReply = cat({replyHeader(c.pShape->uKind, uint32_t(c.pShape->abBody.size()) + c.nLong),
                               c.pShape->abBody});
    sendBytes(fd(), wire(abReply, c.bFramed));
    const plat::MonoTime start = plat::monoNow();
    plat::Error err;
    bool bUnknown = false;
    std::future<void> call = std::async(std::launch::async, [&] {
      if (c.bReceiveOnly) {
        con.m_uUnreadSendOnlyResponses = 1;
        corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
        x.takeOver();
        err = x.receive().err;
        bUnknown = x.outcomeUnknown();
      } else {
        auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
        err = r.err;
        bUnknown = r.bOutcomeUnknown;
      }
    });
    // A read that nothing bounds is ended by the peer's close, and fails
    // the case.
    if (call.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the rest of the body was waited for past the reply time";
      server.reset();
    }
    call.get();
    const auto dur = plat::monoNow() - start;
    EXPECT_GE(dur, 150ms);
    EXPECT_LT(dur, 20s);
    EXPECT_TRUE(has(err.text(), "[Error 503]")) << err.text();
    EXPECT_TRUE(has(err.text(), "does not add up")) << err.text();
    EXPECT_TRUE(bUnknown);
    expectBroken("does not add up");
  }
}

// A long body that keeps coming, in parts further apart in all than one
// reply time, is read whole: the bound is on each chunk, not on the body.
TEST_F(Misframed, ALongBodyThatKeepsComingIsReadWhole) {
  con.m_durAbortReplyTimeout = 3s;
  connect(false);
  // A success, one record in the long form of 192 KiB, the ends.
  const size_t nRecord = size_t(192) << 10;
  Bytes abRecord = {0x80, 0x0A, 0x00, 0x00, uint8_t((nRecord + 8) >> 24), uint8_t((nRecord + 8) >> 16),
                    uint8_t((nRecord + 8) >> 8), uint8_t(nRecord + 8)};
  abRecord.resize(8 + nRecord, 'r');
  const Bytes abBody = cat({kSuccess, abRecord, kEnd});
  const Bytes abReply = cat({replyHeader(5, uint32_t(abBody.size())), abBody});
  std::thread peer([&] {
    // Three parts, 2 s apart: 4 s in all, each part well within 3 s.
    const size_t nPart = abReply.size() / 3;
    sendBytes(fd(), std::span(abReply).first(nPart));
    std::this_thread::sleep_for(2s);
    sendBytes(fd(), std::span(abReply).subspan(nPart, nPart));
    std::this_thread::sleep_for(2s);
    sendBytes(fd(), std::span(abReply).subspan(2 * nPart));
  });
  con.m_uUnreadSendOnlyResponses = 1;
  plat::Result<plat::Bytes> r;
  {
    corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
    x.takeOver();
    r = x.receive();
    EXPECT_FALSE(x.outcomeUnknown());
  }
  peer.join();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, abReply);
  EXPECT_TRUE(con.m_socket);
}

// A header that is no reply header: each byte the protocol fixes, wrong.
TEST_F(Misframed, AHeaderThatIsNoReplyHeaderBreaksTheSession) {
  struct Case {
    const char* sWhat;
    uint8_t uVersion, uClass, uKind;
    const char* sSays;
  };
  const Case aCases[] = {
      {"version 0", 0, 2, 5, "header version 0"},      {"version 2", 2, 2, 5, "header version 2"},
      {"version 4", 4, 2, 5, "header version 4"},      {"class 0", 3, 0, 5, "message class 0"},
      {"class 1 (a request)", 3, 1, 5, "message class 1"}, {"class 3", 3, 3, 5, "message class 3"},
      {"kind 0", 3, 2, 0, "message kind 0"},           {"kind 16", 3, 2, 16, "message kind 16"},
      {"kind 255", 3, 2, 255, "message kind 255"},
  };
  for (bool bFramed : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(c.sWhat) + (bFramed ? ", framed" : ""));
      connect(bFramed);
      const Bytes abBody = cat({kSuccess, kEnd});
      sendBytes(fd(), wire(cat({replyHeader(c.uKind, uint32_t(abBody.size()), c.uVersion, c.uClass), abBody}),
                           bFramed));
      auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 30s);
      auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), false, false);
      cancel();
      EXPECT_TRUE(has(r.err.text(), "[Error 503]")) << r.err.text();
      EXPECT_TRUE(has(r.err.text(), "its message header is malformed")) << r.err.text();
      EXPECT_TRUE(has(r.err.text(), c.sSays)) << r.err.text();
      expectBroken("its message header is malformed");
    }
  }
}

// Replies that add up keep the session, one after another: the checks
// refuse nothing the protocol allows (an empty body, every kind a reply
// may have, the long parcel form).
TEST_F(Misframed, RepliesThatAddUpKeepTheSession) {
  connect(false);
  for (uint8_t uKind = 1; uKind <= 15; ++uKind) {
    for (const Shape& shape : kShapes) {
      const Bytes abReply = cat({replyHeader(uKind, uint32_t(shape.abBody.size())), shape.abBody});
      sendBytes(fd(), abReply);
      auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
      ASSERT_FALSE(r.err) << int(uKind) << " " << shape.sName << ": " << r.err.text();
      EXPECT_EQ(r.abReply, abReply);
      EXPECT_EQ(recvBytes(fd(), 60).size(), 60u);
    }
  }
  sendBytes(fd(), replyHeader(8, 0));
  auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(con.m_socket);
}

// --- A protected reply that cannot be unwrapped ---------------------------

namespace {

// A bridge whose unwrap gives the covered bytes back as they are, or fails
// in one of its ways: the unwrap itself, clear bytes fewer than the header
// bytes they cover, the release of the clear bytes.
struct UnwrapBridge final : corvantasql::securityBridge {
  enum class way { sound, unwrap, shortClear, release };
  explicit UnwrapBridge(way w) : m_way(w) {}
  uint32_t gss_append_common_mechs_list(security_struct**, uint64_t, uint32_t* puMinor, plat::ByteView) override {
    *puMinor = 0;
    return 0;
  }
  uint32_t kovasso_gss_unwrap(security_struct**, uint32_t* puMinor,
                              corvantasql::qxgss_buffer_desc_struct* pIn, corvantasql::qxgss_buffer_desc_struct* pOut,
                              int* pnConf, uint32_t* puQOP) override {
    *puMinor = 0;
    *pnConf = 1;
    *puQOP = 0;
    if (m_way == way::unwrap) return 0x000D0000;
    const auto* p = static_cast<const uint8_t*>(pIn->value);
    m_abOut.assign(p, p + (m_way == way::shortClear ? 10 : pIn->length));
    pOut->length = m_abOut.size();
    pOut->value = m_abOut.data();
    return 0;
  }
  uint32_t do_gss_release_buffer(uint32_t* puMinor, corvantasql::qxgss_buffer_desc_struct* pBuffer) override {
    if (puMinor) *puMinor = 0;
    pBuffer->value = nullptr;
    pBuffer->length = 0;
    return m_way == way::release ? 0x000D0000 : 0;
  }
  way m_way;
  Bytes m_abOut;
};

// Installs a bridge for one scope.
struct BridgeInstalled {
  explicit BridgeInstalled(corvantasql::securityBridge* p) : pPrevious(corvantasql::setSecurityBridge(p)) {}
  ~BridgeInstalled() { corvantasql::setSecurityBridge(pPrevious); }
  BridgeInstalled(const BridgeInstalled&) = delete;
  BridgeInstalled& operator=(const BridgeInstalled&) = delete;
  corvantasql::securityBridge* pPrevious;
};

// A protected reply: its covered bytes (24 on) stand for their token as the
// bridge above unwraps them, and its body length counts the covered header
// bytes as the token does.
Bytes protectedReply(const Bytes& abBody) {
  Bytes ab = cat({replyHeader(5, uint32_t(abBody.size())), abBody});
  ab[1] = uint8_t(ab[1] | 0x80);
  return ab;
}

}  // namespace

// The whole reply came, but it cannot be unwrapped: it is lost as surely as
// a cut one, its request's outcome is unknown, and the security context may
// no longer match the gateway's. The session is broken, as for a reply that
// does not add up; one that unwraps keeps it.
TEST_F(Misframed, AReplyThatCannotBeUnwrappedBreaksTheSession) {
  const Bytes abBody = cat({kSuccess, kEnd});
  {
    UnwrapBridge bridge(UnwrapBridge::way::sound);
    const BridgeInstalled installed(&bridge);
    connect(false);
    sendBytes(fd(), protectedReply(abBody));
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.abReply, cat({replyHeader(5, uint32_t(abBody.size())), abBody}));
    EXPECT_TRUE(con.m_socket);
  }
  struct Case {
    const char* sWhat;
    UnwrapBridge::way w;
    const char* sSays;
  };
  const Case aCases[] = {
      {"the unwrap fails", UnwrapBridge::way::unwrap, "kovasso_gss_unwrap"},
      {"too few clear bytes", UnwrapBridge::way::shortClear, "fewer than the 28 header bytes"},
      {"the release fails", UnwrapBridge::way::release, "do_gss_release_buffer"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sWhat);
    UnwrapBridge bridge(c.w);
    const BridgeInstalled installed(&bridge);
    connect(false);
    sendBytes(fd(), protectedReply(abBody));
    auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 30s);
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, startRequest(), false, false);
    cancel();
    EXPECT_TRUE(has(r.err.text(), "[Error 503]")) << r.err.text();
    EXPECT_TRUE(has(r.err.text(), "could not be unwrapped")) << r.err.text();
    EXPECT_TRUE(has(r.err.text(), c.sSays)) << r.err.text();
    EXPECT_TRUE(r.bOutcomeUnknown);
    EXPECT_FALSE(r.bAbortSent);
    expectBroken("could not be unwrapped");
  }
}

// --- The reply is owed from the request's first byte on ------------------

namespace {

// A socket whose write puts the first half of the bytes on the wire and
// then fails: with an error of its own, or by throwing as a failed
// allocation would.
class HalfWriteSocket final : public plat::StreamConn {
 public:
  HalfWriteSocket(std::unique_ptr<plat::StreamConn> p, bool bThrow) : m_p(std::move(p)), m_bThrow(bThrow) {}
  plat::Error write(plat::ByteView ab) override {
    if (plat::Error err = m_p->write(ab.first(ab.size() / 2))) return err;
    if (m_bThrow) throw std::bad_alloc();
    return plat::Error::New("the write stopped half way");
  }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override { return m_p->setReadDeadline(t); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override { return m_p->setWriteDeadline(t); }
  plat::Error close() override { return m_p->close(); }
  bool isClosed() const override { return m_p->isClosed(); }
  std::string localAddr() const override { return m_p->localAddr(); }
  std::string remoteAddr() const override { return m_p->remoteAddr(); }
  bool isTLS() const override { return m_p->isTLS(); }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override { return m_p->read(ab); }

 private:
  std::unique_ptr<plat::StreamConn> m_p;
  bool m_bThrow;
};

}  // namespace

// Part of a request went out and the write failed: the gateway may answer
// it, so its reply is owed, and the session closes rather than leave that
// reply to the next request. So too for a send-only request, whose reply
// is never handed over.
TEST_F(Misframed, ARequestPartlyWrittenLeavesItsReplyOwed) {
  for (bool bSendOnly : {false, true}) {
    for (bool bThrow : {false, true}) {
      SCOPED_TRACE(std::string(bSendOnly ? "send-only, " : "") + (bThrow ? "the write throws" : "the write fails"));
      connect(false);
      con.m_uUnreadSendOnlyResponses = 0;
      con.m_socket = std::make_unique<HalfWriteSocket>(std::move(con.m_socket), bThrow);
      auto run = [&] {
        if (bSendOnly) {
          corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
          plat::Error err = x.send(startRequest()).err;
          if (!err) x.handOver();
          EXPECT_TRUE(x.outcomeUnknown());
          return err;
        }
        auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
        EXPECT_TRUE(r.bOutcomeUnknown);
        return r.err;
      };
      if (bThrow) {
        EXPECT_THROW(run(), std::bad_alloc);
      } else {
        plat::Error err = run();
        EXPECT_TRUE(has(err.text(), "the write stopped half way")) << err.text();
      }
      EXPECT_EQ(con.m_pExchange, nullptr);
      EXPECT_EQ(con.m_uUnreadSendOnlyResponses, 0u);
      EXPECT_EQ(recvBytes(fd(), 30).size(), 30u);  // the half that went out
      expectBroken("an earlier request's reply was not read in full");
    }
  }
}

// A request whose session a close cuts from before its first byte (the
// cut shuts the socket down as the exchange is marked) puts no byte of it
// on the wire: it was not sent, which is known, and so is the request of a
// send-only exchange.
TEST_F(Misframed, ARequestCutBeforeItsFirstByteWasNotSent) {
  for (bool bSendOnly : {false, true}) {
    SCOPED_TRACE(bSendOnly ? "send-only" : "sent and received");
    connect(false);
    con.m_uUnreadSendOnlyResponses = 0;
    // Nothing in flight yet: the cut reaches the exchange as it is marked.
    EXPECT_FALSE(con.m_breaker->cutFromNowOn(corvantasql::exchangeBreaker::cutScope::Any, "the handle was closed"));
    plat::Error err;
    bool bUnknown = true;
    if (bSendOnly) {
      corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
      err = x.send(startRequest()).err;
      if (!err) x.handOver();
      bUnknown = x.outcomeUnknown();
    } else {
      auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), startRequest(), false, false);
      err = r.err;
      bUnknown = r.bOutcomeUnknown;
    }
    con.m_breaker->stopCutting();
    EXPECT_TRUE(has(err.text(), "was not sent")) << err.text();
    EXPECT_TRUE(has(err.text(), "the handle was closed")) << err.text();
    EXPECT_FALSE(bUnknown);
    EXPECT_EQ(con.m_uUnreadSendOnlyResponses, 0u);
    EXPECT_TRUE(recvBytes(fd(), 60, 5s).empty());
    EXPECT_FALSE(con.m_socket);
  }
}

// A send-only request hands its reply over; the receive-only request that
// takes it over owes it from then on, and a read of it that ends short
// closes the session.
TEST_F(Misframed, AReplyHandedOverIsOwedByTheRequestThatTakesItOver) {
  connect(false);
  con.m_uUnreadSendOnlyResponses = 0;
  {
    corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
    ASSERT_FALSE(x.send(startRequest()).err);
    x.handOver();
  }
  EXPECT_TRUE(con.m_socket);
  EXPECT_EQ(con.m_uUnreadSendOnlyResponses, 1u);
  EXPECT_EQ(recvBytes(fd(), 60).size(), 60u);
  const Bytes abReply = cat({replyHeader(5, uint32_t(kSuccess.size() + kEnd.size())), kSuccess, kEnd});
  sendBytes(fd(), std::span(abReply).first(60));
  con.boundReadsBy(plat::monoNow() + 50ms);
  {
    corvantaConnection::exchange x(con, con.m_socket.get(), plat::Background());
    x.takeOver();
    EXPECT_EQ(con.m_uUnreadSendOnlyResponses, 0u);
    auto r = x.receive();
    EXPECT_TRUE(plat::isTimeout(r.err)) << r.err.text();
    EXPECT_TRUE(x.outcomeUnknown());
  }
  expectBroken("an earlier request's reply was not read in full");
}
