// Our protection layer against the simulated gateway's, written apart
// from it: every token form (legacy without and with V3 headers, the DER
// wrap token) in every cipher mode, both directions. Our tokens are
// written to a file; the gateway's Python code opens each one and seals
// the same message under the same header and key; the tokens of both must
// be byte for byte the same (no form carries randomness: the IV is the
// header or zero), and ours must open the gateway's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "qvel/qvelcrypto.h"
#include "qvel_fixture.h"
#include "real_peer.h"

namespace {

using namespace qveltest;

// An empty string becomes "-" because the lines are split on blanks: an empty field would vanish
// and shift the ones after it.
std::string toHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s.empty() ? "-" : s;
}

Bytes fromHex(const std::string& s) { return s == "-" ? Bytes() : hex(s); }

// The gateway's side: reads "id kind mode digest caps conf seq msg token"
// lines and answers "id opened|error-status gateway-token" lines.
const char* kScript = R"PY(
import sys
sys.path.insert(0, sys.argv[3])
from corvanta_gateway import qvel as q

def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)

def tohex(b):
    return b.hex() if b else "-"

key = bytes(range(0x40, 0x60))
out = open(sys.argv[2], "w")
for line in open(sys.argv[1]):
    cid, kind, mode, digest, caps, conf, seq, msg, tok = line.split()
    mode, digest, caps, conf, seq = int(mode), int(digest), int(caps), int(conf), int(seq)
    msg, tok = unhex(msg), unhex(tok)
    qop = q.AlgQOP(digest=digest, key_size=256, mode=mode)
    rx = q.ProtState(qop, key, caps)
    tx = q.ProtState(qop, key, caps)
    try:
        if kind == "legacy":
            got, _ = rx.unwrap(tok)
        else:
            m, h, mac, tag = q.decode_wrap_token(tok)
            got = rx.new_unwrap(m, h, mac, tag)
        verdict = "opened" if got == msg else "differs"
    except q.QvelError as e:
        verdict = "error-%x" % e.status
    flags = 4 if conf else 0
    if kind == "legacy" and not caps & 1:
        hdr = q.build_header(1, 3, 2, 0, 0xFF, flags, 0, 0, 0)
    else:
        hdr = q.build_header(3, 7, 2, 0, 1, flags, 0, 0, seq)
    try:
        if kind == "legacy":
            gw = tx.wrap(msg, hdr)
        else:
            c, h, mac, tag = tx.new_wrap(msg, hdr)
            gw = q.encode_wrap_token(c, h, mac, tag)
    except q.QvelError as e:
        gw = b""
    out.write("%s %s %s\n" % (cid, verdict, tohex(gw)))
out.close()
)PY";

// One line of the exchange file. In caps, bit 0x01 selects the V3 header for legacy tokens and bit
// 0x10 makes the case a DER one; token holds what our side sealed.
struct Case {
  std::string kind;
  ALG_uint32 mode, digest;
  std::uint32_t caps;
  bool fConf;
  std::uint64_t seq;
  Bytes msg, token;
};

// Seals the message under a fresh state with a 256-bit key, matching key_size=256 in the script,
// so no case depends on an earlier one.
Bytes ourToken(const Case& c) {
  State s(qop(c.mode, c.digest, 256), c.caps);
  qxgss_buffer_desc in = view(c.msg);
  OM_uint32 minor = 0;
  if (c.kind == "legacy") {
    // The header must agree field by field with the one the script builds for the same case, or
    // the byte comparison of the tokens fails.
    Qx2TokenHdr hdr = (c.caps & 1) ? v3Header(QX2_MSG_WRAP_V3, c.fConf, c.seq) : v1Header(QX2_MSG_WRAP_V1, c.fConf);
    OutBuffer tok;
    EXPECT_EQ(qvel_generic_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tok.b), GSS_S_COMPLETE);
    return tok.bytes();
  }
  // The wrap returns ciphertext, MAC and tag in separate buffers, and the encoder joins them with
  // the header into one token. The header is encoded only after the wrap has had access to it.
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, c.fConf, c.seq);
  OutBuffer tag, mac, msg, tok;
  EXPECT_EQ(qvel_generic_new_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tag.b, &mac.b, &msg.b), GSS_S_COMPLETE);
  EXPECT_EQ(Qvel_ASN1_EncodeWrapToken(&minor, &msg.b, &hdr, &mac.b, &tag.b, &tok.b), GSS_S_COMPLETE);
  return tok.bytes();
}

// Returns false at the first step that fails and writes pOut only on success, so the caller's
// buffer stays empty after a failure.
bool ourOpen(const Case& c, const Bytes& token, Bytes* pOut) {
  State s(qop(c.mode, c.digest, 256), c.caps);
  qxgss_buffer_desc in = view(token);
  OutBuffer out;
  if (c.kind == "legacy") {
    // The gateway answers "-" when it could not seal, which arrives here as an empty token; size()
    // - 16 would then wrap around.
    if (token.size() < 16) return false;
    Qx2TokenHdr hdr{};
    if (QX2_INT_ExtractHeader_f(token.data() + token.size() - 16, &hdr) != QVEL_SUCCESS) return false;
    if (qvel_generic_unwrap_f(nullptr, nullptr, s.get(), &in, &hdr, &out.b) != GSS_S_COMPLETE) return false;
  } else {
    // The mirror of the sealing path: the decoder splits the token into message, header, MAC and
    // tag, and the unwrap takes those parts. The OutBuffers release them on the early returns as
    // well.
    OutBuffer msg, mac, tag;
    Qx2TokenHdr hdr{};
    if (Qvel_ASN1_DecodeWrapToken(nullptr, &msg.b, &hdr, &mac.b, &tag.b, &in) != GSS_S_COMPLETE) return false;
    if (qvel_generic_new_unwrap_f(nullptr, nullptr, s.get(), &msg.b, &hdr, &tag.b, &mac.b, &out.b) != GSS_S_COMPLETE)
      return false;
  }
  *pOut = out.bytes();
  return true;
}

// Runs in three stages: build all cases with our tokens, let the script open and reseal them in
// one run, then check its answers line by line against the cases.
TEST(QvelGatewayCrossCheck, BothSidesBuildAndOpenTheSameTokens) {
  if (access("/usr/bin/python3", X_OK) != 0) CVT_REAL_PEER_MISSING("no /usr/bin/python3 (Debian package python3)");
  const ALG_uint32 modes[] = {ALG_MODE_CBC, ALG_MODE_CFB, ALG_MODE_ECB,     ALG_MODE_OFB, ALG_MODE_GCM,
                              ALG_MODE_CCM, ALG_MODE_CTR, ALG_MODE_AEADGCM, ALG_MODE_GCM96};
  std::vector<Case> cases;
  std::uint64_t seq = 1;
  // The full product is 9 modes x 3 digests x 3 caps x 2 conf x 4 lengths = 648. The skip below
  // drops 4 modes x 3 digests x 2 legacy caps x 4 lengths = 96, leaving 552. The lengths cover
  // empty, less than one AES block, exactly one block, and 20 blocks plus 13 bytes.
  for (ALG_uint32 mode : modes)
    for (ALG_uint32 digest : {ALG_DIGEST_SHA1, ALG_DIGEST_SHA256, ALG_DIGEST_SHA512})
      for (std::uint32_t caps : {0x00u, 0x01u, 0x15u})
        for (bool fConf : {false, true})
          for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{333}}) {
            Case c;
            // Of the three caps values only 0x15 has bit 0x10, so 0x00 and 0x01 give legacy
            // tokens.
            c.kind = caps & 0x10 ? "der" : "legacy";
            // Tagged modes have no confidential legacy form.
            if (c.kind == "legacy" && fConf &&
                (mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM || mode == ALG_MODE_GCM96))
              continue;
            c.mode = mode;
            c.digest = digest;
            c.caps = caps;
            c.fConf = fConf;
            // The factor puts the counter into two 16-bit halves, so 3 becomes 0x30003 and more
            // than the lowest bytes of the field are nonzero. Without bit 0x01 the header is V1,
            // which is built with sequence 0.
            c.seq = (caps & 1) ? seq++ * 0x10001 : 0;
            c.msg.resize(n);
            // 31 is odd, so the byte values do not repeat within 256 positions; adding the mode
            // makes messages differ between modes.
            for (std::size_t i = 0; i < n; ++i) c.msg[i] = static_cast<unsigned char>(i * 31 + mode);
            c.token = ourToken(c);
            cases.push_back(std::move(c));
          }

  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char dir[] = "/tmp/qvel_crosscheck_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base(dir), in = base + "/ours.txt", out = base + "/gateway.txt", py = base + "/check.py";
  {
    // The enclosing block closes this stream before the script starts; otherwise buffered lines
    // might not yet be in the file.
    std::ofstream f(in);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // Nine fields in the order in which the script unpacks them. The index serves as the id that
      // leads an answer back to its case.
      f << i << ' ' << c.kind << ' ' << c.mode << ' ' << c.digest << ' ' << c.caps << ' ' << (c.fConf ? 1 : 0) << ' '
        << c.seq << ' ' << toHex(c.msg) << ' ' << toHex(c.token) << '\n';
    }
    std::ofstream(py) << kScript;
  }
  // The script takes the input file, the output file and the directory it adds to its import path,
  // in that order.
  const std::string cmd = "/usr/bin/python3 " + py + " " + in + " " + out + " " CVT_SOURCE_DIR "/tests/gateway";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream f(out);
  std::string line;
  std::size_t n = 0;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::size_t id = 0;
    std::string verdict, gw;
    ss >> id >> verdict >> gw;
    // Fatal, because the id is used as an index on the next line.
    ASSERT_LT(id, cases.size());
    const Case& c = cases[id];
    SCOPED_TRACE(testing::Message() << c.kind << " mode " << c.mode << " digest " << c.digest << " caps " << c.caps
                                    << " conf " << c.fConf << " n " << c.msg.size());
    EXPECT_EQ(verdict, "opened");
    // Comparing the hex text also catches a failed seal: the gateway's "-" cannot equal the hex of
    // a nonempty token.
    EXPECT_EQ(gw, toHex(c.token));
    Bytes back;
    EXPECT_TRUE(ourOpen(c, fromHex(gw), &back));
    EXPECT_EQ(back, c.msg);
    ++n;
  }
  // Catches a missing answer, which the loop alone would pass over in silence.
  EXPECT_EQ(n, cases.size());
  // The files go first because rmdir removes only an empty directory. A fatal assertion above
  // returns early and leaves them in place.
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(py.c_str());
  rmdir(dir);
}

}  // namespace
