// The Kerberos bridge's own formats: the 16-byte header in front of the
// system library's tokens, the logon-data message, the extra logon data
// and the transforms from library names to Kerberos principal names. The
// expected bytes are written out by hand from the token layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2gss/gssp2gss.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A null value gives an empty vector, so an unset result compares equal to no bytes without
// pointer arithmetic on null.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// Owns a result buffer for one scope and releases it even when an ASSERT returns early. Only
// buffers allocated by the library belong here, not descriptors that point into a vector.
struct Buffer {
  qxgss_buffer_desc b{0, nullptr};
  ~Buffer() { gssp_release_buffer(nullptr, &b); }
};

// A system token as the system library would hand it over (malloc'd).
qxgss_buffer_desc systemToken(const Bytes& v) {
  // SetupOutputToken releases the system token on success, so the bytes must be on the C heap; a
  // pointer into the vector could not be freed.
  void* p = std::malloc(v.size());
  std::memcpy(p, v.data(), v.size());
  return {v.size(), p};
}

// A library name built element by element, so that any mix of types can
// be tried.
struct Name {
  // The descriptor, the element array and each value come from calloc or malloc because the
  // destructor hands the whole name to gssp_release_name. The object owns p, so a test must not
  // release it a second time.
  qxgss_name_t p = nullptr;
  explicit Name(const std::vector<std::pair<qxgss_OID, std::string>>& elems) {
    p = static_cast<qxgss_name_t>(std::calloc(1, sizeof(qxgss_name_desc_struct)));
    p->Count = elems.size();
    p->pElements = static_cast<qxgss_name_elem*>(std::calloc(elems.size(), sizeof(qxgss_name_elem)));
    for (std::size_t i = 0; i < elems.size(); ++i) {
      p->pElements[i].pNameType = elems[i].first;
      const std::string& s = elems[i].second;
      // The extra byte holds a terminator that Name.length does not count. Copying by size and not
      // by strlen keeps zero bytes inside the text, which the UTF-16 case below needs.
      void* v = std::malloc(s.size() + 1);
      std::memcpy(v, s.c_str(), s.size() + 1);
      p->pElements[i].Name = {s.size(), v};
    }
  }
  ~Name() { gssp_release_name(nullptr, &p); }
};

// Reads the first element only, so the name must have at least one; the length bounds the copy and
// no terminator is needed.
std::string textOf(const qxgss_name_desc_struct* n) {
  return std::string(static_cast<const char*>(n->pElements[0].Name.value), n->pElements[0].Name.length);
}

// Gives the same host values that BuildCtxAddOn sets for a new initiator, but lets a test choose
// the peer type directly. 255 is the value held before the peer has replied; 1 and 2 select the
// two wrap layouts.
gssp2gss_ctx_id_desc_int_struct initiatorContext(std::uint8_t peerType) {
  gssp2gss_ctx_id_desc_int_struct c{};
  c.ContextAddOn.Version = 2;
  c.ContextAddOn.HostType = 2;
  c.ContextAddOn.HostMachineType = 1;
  c.ContextAddOn.PeerType = peerType;
  c.ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
  return c;
}

class Gssp2gssFraming : public ::testing::Test {
 protected:
  // Only the effect of the call is wanted, so the returned set is released at once. It runs before
  // the first test because the transforms compare and assign name type OIDs.
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    qxgss_OID_set set = nullptr;
    ASSERT_EQ(gssp2gss_INT_SetGssSupportedNameTypes(&minor, &set), GSS_S_COMPLETE);
    gssp_release_oid_set(nullptr, &set);
  }
};

TEST_F(Gssp2gssFraming, FirstContextTokenHeader) {
  // 300 bytes is 0x012c, so the length needs two bytes and a wrong byte order in the header would
  // show. The counting pattern also reveals a body that is shifted or cut.
  Bytes sys(300);
  for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = static_cast<unsigned char>(i);
  qxgss_buffer_desc in = systemToken(sys);
  auto ctx = initiatorContext(255);
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(GSSP2GSS_INT_SetupOutputToken(&minor, INITCTXMSG, INITMSG, 2, &ctx, &in, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x230002bcu);
  EXPECT_EQ(in.value, nullptr);  // the system token was released
  Bytes got = bytesOf(out.b);
  ASSERT_EQ(got.size(), 316u);
  // Byte 0 is the version, bytes 1 and 2 the message and its variant, bytes 4 to 7 the body length
  // in big-endian order (00 00 01 2c is 300), byte 8 the flag and byte 12 the value 2 passed by
  // the caller. The total is 16 + 300 = 316.
  const Bytes header{0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x2c, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), header);
  EXPECT_EQ(Bytes(got.begin() + 16, got.end()), sys);
}

TEST_F(Gssp2gssFraming, ContinuationAndMicHeadersOnAType2Host) {
  auto ctx = initiatorContext(2);
  ctx.ContextAddOn.HostMachineType = 2;  // Flag 3
  qxgss_buffer_desc in = systemToken({0xaa, 0xbb});
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(GSSP2GSS_INT_SetupOutputToken(&minor, SIGNATUREMSG, NOTAPPLICABLE, 255, &ctx, &in, &out.b),
            GSS_S_COMPLETE);
  // With 255 passed as the capability value, byte 12 stays zero, where the first context token
  // carried its 2. The length counts the two body bytes alone, not the header.
  const Bytes want{0x02, 0x04, 0xff, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xbb};
  EXPECT_EQ(bytesOf(out.b), want);
}

TEST_F(Gssp2gssFraming, EmptyOrMissingSystemToken) {
  auto ctx = initiatorContext(255);
  Buffer out;
  OM_uint32 minor = 0;
  qxgss_buffer_desc empty{0, nullptr};
  // A system token without bytes is refused with its own code and major status, so a header with
  // nothing behind it is never produced.
  EXPECT_EQ(GSSP2GSS_INT_SetupOutputToken(&minor, INITCTXMSG, CONTMSG, 0, &ctx, &empty, &out.b),
            GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe30002c0u);
  qxgss_buffer_desc in = systemToken({1});
  EXPECT_EQ(GSSP2GSS_INT_SetupOutputToken(&minor, INITCTXMSG, CONTMSG, 0, &ctx, &in, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002c3u);
  // The call failed for want of an output buffer and left the input with its owner, so the test
  // frees it; after a success this would be a second release.
  std::free(in.value);
}

TEST_F(Gssp2gssFraming, WrapTokenForATypeOnePeerCarriesEightZeroBytes) {
  auto ctx = initiatorContext(1);
  qxgss_buffer_desc in = systemToken({0x41, 0x42, 0x43});
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(GSSP2GSS_INT_ConstructWrappedMsgOut(&minor, &ctx, &in, &out.b), GSS_S_COMPLETE);
  // The length field is 0x0b: three message bytes plus the eight zero bytes, which are counted as
  // part of the body.
  const Bytes want{0x02, 0x03, 0xff, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytesOf(out.b), want);

  qxgss_buffer_desc body{0, nullptr};
  // This function returns the minor code itself and no major status, so success is 0x230002bc and
  // not zero. For peer type 1 the eight trailing bytes come off again, 11 - 8 = 3.
  ASSERT_EQ(GSSP2GSS_INT_DecomposeWrappedInMsg(1, &out.b, &body), 0x230002bcu);
  EXPECT_EQ(bytesOf(body), (Bytes{0x41, 0x42, 0x43}));
  // The same token read as coming from a type 2 peer keeps all 11 bytes, so sender and receiver
  // must agree on the peer type or zeros end up in the message.
  ASSERT_EQ(GSSP2GSS_INT_DecomposeWrappedInMsg(2, &out.b, &body), 0x230002bcu);
  EXPECT_EQ(body.length, 11u);
}

TEST_F(Gssp2gssFraming, WrapTokenForATypeTwoPeer) {
  auto ctx = initiatorContext(2);
  qxgss_buffer_desc in = systemToken({0x41});
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(GSSP2GSS_INT_ConstructWrappedMsgOut(&minor, &ctx, &in, &out.b), GSS_S_COMPLETE);
  // For peer type 2 nothing follows the body, so the length is 1 and the token has 16 + 1 = 17
  // bytes.
  const Bytes want{0x02, 0x03, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41};
  EXPECT_EQ(bytesOf(out.b), want);
}

// One malformed token, the peer type it is read for and the exact code expected; what only labels
// a failing case.
struct BadWrapped {
  const char* what;
  Bytes token;
  std::uint8_t peerType;
  OM_uint32 minor;
};
class DecomposeRefuses : public ::testing::TestWithParam<BadWrapped> {};
TEST_P(DecomposeRefuses, WithItsCode) {
  const BadWrapped& c = GetParam();
  // The descriptor has a non-const pointer, hence the cast; the bytes still belong to the test
  // parameter and must not be released.
  qxgss_buffer_desc in{c.token.size(), const_cast<unsigned char*>(c.token.data())};
  qxgss_buffer_desc body{0, nullptr};
  EXPECT_EQ(GSSP2GSS_INT_DecomposeWrappedInMsg(c.peerType, &in, &body), c.minor) << c.what;
  // A refusal must leave the body unset, so that a caller never reads a partly decoded message.
  EXPECT_EQ(body.value, nullptr) << c.what;
}
// The length field has to match the bytes behind the header exactly, so one more and one less are
// both refused. The huge length guards against wrapping: 16 + 0xffffffff is 15 in 32 bits, which
// would seem to fit a 16-byte token. The last case has a consistent length of 3, but taking eight
// padding bytes from it would go below zero.
INSTANTIATE_TEST_SUITE_P(
    Gssp2gssFraming, DecomposeRefuses,
    ::testing::Values(
        BadWrapped{"version 1", {1, 3, 255, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 0xe30002dcu},
        BadWrapped{"length one short", {2, 3, 255, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 0xe30002c0u},
        BadWrapped{"length one long", {2, 3, 255, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 0xe30002c0u},
        BadWrapped{"header cut short", {2, 3, 255, 1, 0, 0, 0}, 2, 0xe30002c0u},
        BadWrapped{"huge length", {2, 3, 255, 1, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0}, 2, 0xe30002c0u},
        BadWrapped{"type-1 peer body under 8", {2, 3, 255, 1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, 1,
                   0xe30002c0u}));

TEST_F(Gssp2gssFraming, BuildTokenHdrSetsTheConfidentialityBit) {
  auto ctx = initiatorContext(255);
  std::uint8_t h[16];
  // The length 0x01020304 has four different bytes, which fixes the order of bytes 4 to 7. The
  // confidentiality argument 1 adds 4 to the flag, so machine type 1 gives 1 + 4 = 5.
  GSSP2GSS_INT_BuildTokenHdr(ENCRYPTMSG, NOTAPPLICABLE, 255, &ctx, 1, 0x01020304, h);
  const Bytes want{0x02, 0x03, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(h, h + 16), want);
  // A confidentiality argument of 255 leaves the bit clear, so the flag is back to 1. The third
  // argument goes to byte 12 unless it is 255; here it is 7.
  GSSP2GSS_INT_BuildTokenHdr(ENCRYPTMSG, NOTAPPLICABLE, 7, &ctx, 255, 0, h);
  EXPECT_EQ(h[8], 0x01);
  EXPECT_EQ(h[12], 0x07);
}

TEST_F(Gssp2gssFraming, ContextAddOnLearnsThePeerFromItsFirstReply) {
  gssp2gss_ctx_id_desc_int_struct c{};
  // The first argument 1 starts a new context without any peer header. Peer type and peer machine
  // type then hold 255 until a reply fills them in.
  GSSP2GSS_INT_BuildCtxAddOn(1, 0, &c, nullptr);
  EXPECT_EQ(c.ContextAddOn.Version, 2);
  EXPECT_EQ(c.ContextAddOn.HostType, 2);
  EXPECT_EQ(c.ContextAddOn.HostMachineType, 1);
  EXPECT_EQ(c.ContextAddOn.PeerType, 255);
  EXPECT_EQ(c.ContextAddOn.PeerMachineType, 255);
  EXPECT_EQ(c.ContextAddOn.CompletionStatusFlag, CTX_SETUP_PARTIAL);
  tokenHdr_s h{};
  h.ByteVar = INITMSG;
  h.Flag = 3;
  // Flag 3 in a header marked INITMSG yields peer type 2 and peer machine type 2, the reverse of
  // the flag 3 that a type 2 host writes.
  GSSP2GSS_INT_BuildCtxAddOn(0, 0, &c, &h);
  EXPECT_EQ(c.ContextAddOn.PeerType, 2);
  EXPECT_EQ(c.ContextAddOn.PeerMachineType, 2);
  h.ByteVar = CONTMSG;
  h.Flag = 0;
  // A flag of 0 would describe another peer, but the header says CONTMSG. Wrapping depends on the
  // stored type, so it must not change in the middle of a context.
  GSSP2GSS_INT_BuildCtxAddOn(0, 0, &c, &h);
  EXPECT_EQ(c.ContextAddOn.PeerType, 2);  // only the first reply counts
}

// ---- names ----

struct SpnCase {
  // The host-based name as given and the principal name expected from it.
  std::string in;
  std::string want;
};
// Derives from TestWithParam and not from Gssp2gssFraming, so it has to repeat the suite's call
// that sets up the name types.
class ServicePrincipal : public ::testing::TestWithParam<SpnCase> {
 protected:
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    qxgss_OID_set set = nullptr;
    ASSERT_EQ(gssp2gss_INT_SetGssSupportedNameTypes(&minor, &set), GSS_S_COMPLETE);
    gssp_release_oid_set(nullptr, &set);
  }
};
// The text changes only in the host part, while the element's type changes from host-based service
// to Kerberos principal. The result is a new name that the caller releases.
TEST_P(ServicePrincipal, LowersOnlyTheHost) {
  Name n({{GSS_C_NT_HOSTBASED_SERVICE, GetParam().in}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp2gss_INT_ServicePrincipalNameTransform(&minor, n.p, &out), GSS_S_COMPLETE);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(gssp_oid_equal(out->pElements[0].pNameType, nametype_krb5_principal_name));
  EXPECT_EQ(textOf(out), GetParam().want);
  gssp_release_name(nullptr, &out);
}
INSTANTIATE_TEST_SUITE_P(Gssp2gssFraming, ServicePrincipal,
                         ::testing::Values(SpnCase{"CORVANTA/GateWay.Example.COM", "CORVANTA/gateway.example.com"},
                                           SpnCase{"CORVANTA/Gw.Example.COM@EXAMPLE.COM",
                                                   "CORVANTA/gw.example.com@EXAMPLE.COM"},
                                           SpnCase{"HOST.Example", "host.example"},
                                           SpnCase{"Svc@REALM.X", "svc@REALM.X"},
                                           SpnCase{"Svc@R/Host", "Svc@R/host"}));

TEST_F(Gssp2gssFraming, ServicePrincipalNeedsAHostBasedElement) {
  Name n({{GSS_C_NT_USER_NAME, "CORVANTA/gw"}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  // The text looks like a service name, but the element's type decides: a user name is not
  // accepted as a target.
  EXPECT_EQ(gssp2gss_INT_ServicePrincipalNameTransform(&minor, n.p, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002f3u);
  EXPECT_EQ(gssp2gss_INT_ServicePrincipalNameTransform(&minor, n.p, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002c5u);
  // A null input name is no error; it succeeds and yields a null name, unlike the null output
  // pointer above, which has its own code.
  EXPECT_EQ(gssp2gss_INT_ServicePrincipalNameTransform(&minor, nullptr, &out), GSS_S_COMPLETE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Gssp2gssFraming, CredentialPrincipalDropsThePassword) {
  Name n({{GSS_C_NT_QVEL_MECHDATA_UTF8, "alice@EXAMPLE.COM@@s3cret user=bob"}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp2gss_INT_CredPrincipalNameTransform(&minor, n.p, &out), GSS_S_COMPLETE) << std::hex << minor;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(textOf(out), "alice@EXAMPLE.COM");
  EXPECT_TRUE(gssp_oid_equal(out->pElements[0].pNameType, nametype_krb5_principal_name));
  gssp_release_name(nullptr, &out);
}

TEST_F(Gssp2gssFraming, CredentialPrincipalUsesTheFirstAcceptedElement) {
  // The host-based element is passed over without an error because an accepted type follows it.
  // The order of elements therefore matters only among the accepted ones.
  Name n({{GSS_C_NT_HOSTBASED_SERVICE, "x/y"}, {GSS_C_NT_QVEL_MECHDATA_UTF8, "carol@R"}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp2gss_INT_CredPrincipalNameTransform(&minor, n.p, &out), GSS_S_COMPLETE);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(textOf(out), "carol@R");
  gssp_release_name(nullptr, &out);
}

TEST_F(Gssp2gssFraming, NoPrincipalMeansTheDefaultCredential) {
  // The first word is an assignment and not a principal. Success with a null name is a valid
  // result here, so callers must test the name as well as the status.
  Name n({{GSS_C_NT_QVEL_MECHDATA_UTF8, "user=bob"}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp2gss_INT_CredPrincipalNameTransform(&minor, n.p, &out), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(out, nullptr);
}

// One logon name that the credential transform must refuse; the type is kept beside the text
// because the same bytes can be valid under another encoding.
struct RefusedCred {
  const char* what;
  qxgss_OID type;
  std::string text;
  OM_uint32 minor;
};
// Takes the suite setup from Gssp2gssFraming and the parameter from WithParamInterface.
// TestWithParam would bring in a second ::testing::Test base.
class CredPrincipalRefuses : public Gssp2gssFraming, public ::testing::WithParamInterface<RefusedCred> {};
TEST_P(CredPrincipalRefuses, WithItsCode) {
  const RefusedCred& c = GetParam();
  Name n({{c.type, c.text}});
  qxgss_name_t out = nullptr;
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp2gss_INT_CredPrincipalNameTransform(&minor, n.p, &out), GSS_S_FAILURE) << c.what;
  EXPECT_EQ(minor, c.minor) << c.what << std::hex << " got 0x" << minor;
  EXPECT_EQ(out, nullptr);
}
// An authcid or password attribute is refused with one code even though a principal is present,
// and a name without an accepted element type with another. The UTF-16 text starts with a zero
// byte, so its length of 8 is given explicitly; a plain literal would end up empty.
INSTANTIATE_TEST_SUITE_P(
    Gssp2gssFraming, CredPrincipalRefuses,
    ::testing::Values(RefusedCred{"authcid", GSS_C_NT_QVEL_MECHDATA_UTF8, "alice@R authcid=x", 0xe30002e9u},
                      RefusedCred{"password", GSS_C_NT_QVEL_MECHDATA_ISO8859_1, "alice@R password=x", 0xe30002e9u},
                      RefusedCred{"EBCDIC only", GSS_C_NT_QVEL_MECHDATA_EBCDIC, "\x81\x82", 0xe30002f2u},
                      RefusedCred{"wrong type", GSS_C_NT_USER_NAME, "alice", 0xe30002f2u},
                      // "ä" in UTF-16 big-endian before the first blank
                      RefusedCred{"non-ASCII principal", GSS_C_NT_QVEL_MECHDATA_UTF16,
                                  std::string("\0a\0\xe4\0@\0R", 8), 0xe30002f4u}));

TEST_F(Gssp2gssFraming, ExtraLogonDataQuotesValues) {
  Name n({{GSS_C_NT_QVEL_MECHDATA_UTF8, "alice@R user=\"John Smith\" profile=sales"}});
  Buffer out;
  OM_uint32 minor = 0;
  // The principal is left out and only the attributes remain. Each pair is followed by a blank,
  // the last one included, so the expected text ends in one.
  ASSERT_EQ(gssp2gss_INT_GetExtraLogdata(&minor, n.p, &out.b), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(std::string(static_cast<char*>(out.b.value), out.b.length), "user=\"John Smith\" profile=sales ");
}

TEST_F(Gssp2gssFraming, ExtraLogonDataQuoteChoice) {
  struct Case {
    std::string logon, want;
  };
  // A value with a single quote is put in double quotes and one with double quotes in single
  // quotes, so no escaping is needed; a plain value gets none. The output order is fixed, user
  // before profile, whatever the input order. A principal alone gives an empty text.
  const Case cases[] = {
      {"p@R user=\"o'neil\"", "user=\"o'neil\" "},
      {"p@R profile='say \"hi\"'", "profile='say \"hi\"' "},
      {"p@R profile=plain user=u", "user=u profile=plain "},
      {"p@R", ""},
  };
  for (const Case& c : cases) {
    Name n({{GSS_C_NT_QVEL_MECHDATA_UTF8, c.logon}});
    Buffer out;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp2gss_INT_GetExtraLogdata(&minor, n.p, &out.b), GSS_S_COMPLETE) << c.logon << std::hex << minor;
    // An empty result may carry a null pointer, so an empty literal takes its place when the
    // string is built.
    EXPECT_EQ(std::string(static_cast<char*>(out.b.value) ? static_cast<char*>(out.b.value) : "", out.b.length),
              c.want)
        << c.logon;
  }
}

TEST_F(Gssp2gssFraming, ExtraLogonDataRefusesAnIdentity) {
  Name n({{GSS_C_NT_QVEL_MECHDATA_UTF8, "alice@R authcid=bob user=x"}});
  Buffer out;
  OM_uint32 minor = 0;
  // The user attribute alone would be fine; the authcid beside it makes the whole name fail, with
  // the same code as in the credential transform.
  EXPECT_EQ(gssp2gss_INT_GetExtraLogdata(&minor, n.p, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002e9u);
}

TEST_F(Gssp2gssFraming, ExtraLogonDataOfAnEbcdicNameIsEmpty) {
  Name n({{GSS_C_NT_QVEL_MECHDATA_EBCDIC, "\xa4\xa2\x85\x99"}});
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp2gss_INT_GetExtraLogdata(&minor, n.p, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(out.b.length, 0u);
  Buffer conv;
  // The two functions count differently: the conversion includes the terminator in its length,
  // GetExtraLogdata does not. Mixing them up would send one byte too many or cut the last
  // character.
  ASSERT_EQ(gssp2gss_INT_ConvertExtraLogdata(&minor, n.p, &conv.b), GSS_S_COMPLETE);
  EXPECT_EQ(conv.b.length, 1u);  // the terminator alone
}

TEST_F(Gssp2gssFraming, NameTypeSetOrder) {
  OM_uint32 minor = 0;
  qxgss_OID_set set = nullptr;
  ASSERT_EQ(gssp2gss_INT_SetGssSupportedNameTypes(&minor, &set), GSS_S_COMPLETE);
  // The positions matter as well as the count: the host-based service type comes last, behind the
  // five logon data types.
  ASSERT_EQ(set->count, 6u);
  EXPECT_TRUE(gssp_oid_equal(&set->elements[0], GSS_C_NT_QVEL_MECHDATA_ISO8859_1));
  EXPECT_TRUE(gssp_oid_equal(&set->elements[4], GSS_C_NT_QVEL_MECHDATA_EBCDIC));
  EXPECT_TRUE(gssp_oid_equal(&set->elements[5], GSS_C_NT_HOSTBASED_SERVICE));
  gssp_release_oid_set(nullptr, &set);
}

TEST(Gssp2gssStatus, MapperAndTexts) {
  // The codes do not follow from the input by a fixed offset: 16 gives 0x2e9 and 19 gives 0x2f0,
  // seven apart for a step of three. A value without an entry, such as 25, comes back unchanged.
  EXPECT_EQ(GSSP2GSS_INT_mapper_func(0), 0x230002bcu);
  EXPECT_EQ(GSSP2GSS_INT_mapper_func(16), 0xe30002e9u);
  EXPECT_EQ(GSSP2GSS_INT_mapper_func(19), 0xe30002f0u);
  EXPECT_EQ(GSSP2GSS_INT_mapper_func(24), 0xe30002f1u);
  EXPECT_EQ(GSSP2GSS_INT_mapper_func(25), 25u);
  EXPECT_STREQ(gssperrtostr(0xe30002f9u), "Server does not have logdata capabilities.");
  EXPECT_STREQ(gssperrtostr(0x230002bcu), "Successful.");
  // The whole code is looked up, not its low bits: 0x2bc means success only with the prefix
  // 0x2300, and with 0xe300 it is unknown and gives a question mark.
  EXPECT_STREQ(gssperrtostr(0xe30002bcu), "?");
  EXPECT_STREQ(gssperrtostr(0xe3000301u), "The encrypted service password uses a non-FIPS compliant algorithm.");
}

}  // namespace
