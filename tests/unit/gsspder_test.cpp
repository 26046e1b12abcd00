// The DER encoding tree: golden encodings worked out by hand, each also
// read back by openssl, and parsing of well-formed and hostile input.
#include "qxgss/gsspder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "freed_marker_watch.h"
#include "real_peer.h"
#include "gssp_test_util.h"

using namespace gssptest;
using asn1parse::Element;

namespace {

// Serialises a node into a byte vector.
Bytes encode(gssp_encoding_t p) {
  OwnedBuffer out;
  OM_uint32 minor = 0;
  // Non-fatal checks, because the fatal ASSERT macros of GoogleTest cannot be used in a function
  // that returns a value. Serialising also fixes the node, so a test must append all children
  // before it calls this.
  EXPECT_EQ(gssp_get_encoding(&minor, p, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  return out.bytes();
}

// The caller owns the node until it is appended to a parent, and otherwise has to delete it.
gssp_encoding_t primitive(gssp_encoding_class_t cls, std::uint32_t tag, const Bytes& data) {
  gssp_encoding_t p = nullptr;
  qxgss_buffer_desc b = view(data);
  EXPECT_EQ(gssp_create_primitive_encoding(nullptr, cls, tag, &b, &p), GSS_S_COMPLETE);
  return p;
}

// A parsed tree together with the codes of the load. After a failed load p is still null and the
// destructor has nothing to delete.
struct Tree {
  gssp_encoding_t p = nullptr;
  OM_uint32 major = 0, minor = 0;
  // The argument is usually a temporary that is gone when the constructor returns. Tests read the
  // nodes afterwards, so the tree must not depend on the input's octets.
  explicit Tree(const Bytes& in) {
    qxgss_buffer_desc b = view(in);
    major = gssp_load_encoding(&minor, &b, &p);
  }
  ~Tree() {
    if (p) gssp_delete_encoding(nullptr, p);
  }
  // The node returned belongs to the tree and must not be deleted by the test.
  gssp_encoding_t child(std::uint32_t i) const {
    gssp_encoding_t c = nullptr;
    EXPECT_EQ(gssp_get_encoding_child(nullptr, p, i, &c), GSS_S_COMPLETE);
    return c;
  }
};

// nLevels constructed elements, each the only child of the one outside it.
Bytes nested(int nLevels) {
  std::vector<Bytes> headers;
  std::size_t n = 2;  // the innermost "e0 00"
  for (int i = 1; i < nLevels; ++i) {
    Bytes h = {0xe0};
    if (n < 0x80) {
      h.push_back(static_cast<std::uint8_t>(n));
    } else {
      // From 128 octets on, which the 65th level reaches, the length always takes four octets.
      // That is not the shortest form, but the loader does not insist on it, and it keeps the
      // arithmetic simple for very deep input.
      h.push_back(0x84);
      for (int k = 3; k >= 0; --k) h.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    }
    n += h.size();
    headers.push_back(std::move(h));
  }
  Bytes b;
  b.reserve(n);
  // The last header computed is the outermost, so it goes first.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) b.insert(b.end(), it->begin(), it->end());
  b.insert(b.end(), {0xe0, 0x00});
  return b;
}

}  // namespace

// Tags up to 30 sit in the identifier octet. From 31 on its low bits are all ones and base-128
// digits follow, with the high bit set on all but the last: 128 is 81 00 and 16384 is 81 80 00.
TEST(DerTree, IdentifierOctetsForLowAndHighTags) {
  struct Case {
    std::uint32_t tag;
    const char* identifier;
  } cases[] = {{30, "de"}, {31, "df 1f"}, {127, "df 7f"}, {128, "df 81 00"}, {16384, "df 81 80 00"}};
  for (const Case& c : cases) {
    gssp_encoding_t p = primitive(GSSP_ENC_PRIVATE, c.tag, hex("05"));
    Bytes expected = cat({hex(c.identifier), hex("01 05")});
    Bytes got = encode(p);
    EXPECT_EQ(got, expected) << c.tag;
    // Everything except the single content octet is header.
    int hl = static_cast<int>(expected.size()) - 1;
    expectOpenSslReads(got, {{0, 0, hl, 1, false, "priv[" + std::to_string(c.tag) + "]"}});
    gssp_delete_encoding(nullptr, p);
  }
  // The constructed bit adds 20 to the private c0: tag 1 gives e1, and a high tag gives ff instead
  // of df.
  for (auto [tag, ident] : {std::pair<std::uint32_t, const char*>{1, "e1 00"}, {31, "ff 1f 00"}}) {
    gssp_encoding_t p = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, tag, &p), GSS_S_COMPLETE);
    EXPECT_EQ(encode(p), hex(ident));
    gssp_delete_encoding(nullptr, p);
  }
}

// The cases sit on both sides of each step in the length field. 127 is the last short form, 255
// the last with one extra octet, and 70000 is 01 11 70 in hexadecimal and so needs three.
TEST(DerTree, ShortAndLongFormLengths) {
  struct Case {
    std::size_t n;
    const char* length;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "81 80"}, {255, "81 ff"}, {256, "82 01 00"}, {70000, "83 01 11 70"}};
  for (const Case& c : cases) {
    Bytes data(c.n, 0xab);
    gssp_encoding_t p = primitive(GSSP_ENC_PRIVATE, 5, data);
    Bytes expected = cat({hex("c5"), hex(c.length), data});
    Bytes got = encode(p);
    EXPECT_EQ(got, expected) << c.n;
    int hl = static_cast<int>(expected.size() - c.n);
    expectOpenSslReads(got, {{0, 0, hl, static_cast<int>(c.n), false, "priv[5]"}});
    gssp_delete_encoding(nullptr, p);
  }
}

// The top bit of the first octet is the sign. 128 therefore gets a leading 00, while -128 fits in
// 80 alone and -129 needs ff 7f.
TEST(DerTree, IntegerContentsAreMinimalTwosComplement) {
  struct Case {
    std::int64_t v;
    const char* content;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "00 80"},
               {256, "01 00"},
               {-1, "ff"},
               {-128, "80"},
               {-129, "ff 7f"},
               {std::numeric_limits<std::int64_t>::max(), "7f ff ff ff ff ff ff ff"},
               {std::numeric_limits<std::int64_t>::min(), "80 00 00 00 00 00 00 00"}};
  for (const Case& c : cases) {
    gssp_encoding_t p = nullptr;
    // Universal tag 2, so that openssl recognises the type and prints INTEGER; with a private tag
    // it could only show the number of the tag.
    ASSERT_EQ(gssp_create_integer_encoding(nullptr, GSSP_ENC_UNIVERSAL, 2, c.v, &p), GSS_S_COMPLETE);
    Bytes content = hex(c.content);
    Bytes got = encode(p);
    // The content has at most eight octets, so the length is a single octet.
    EXPECT_EQ(got, cat({Bytes{0x02, static_cast<std::uint8_t>(content.size())}, content})) << c.v;
    asn1parse::Result r = asn1parse::parse(got);
    ASSERT_EQ(r.elements.size(), 1u) << r.output;
    // A prefix test: rfind with position 0 can match only at the start of the label. The value
    // itself is checked by the octets above and the read below.
    EXPECT_EQ(r.elements[0].label.rfind("INTEGER:", 0), 0u) << r.output;
    std::int64_t back = 0;
    // The node was serialised just before; that fixes it but does not stop reads.
    EXPECT_EQ(gssp_get_encoding_data_as_int(nullptr, p, &back), GSS_S_COMPLETE);
    EXPECT_EQ(back, c.v);
    gssp_delete_encoding(nullptr, p);
  }
}

TEST(DerTree, NestedTreeEncodesAndOpenSslAgrees) {
  gssp_encoding_t root = nullptr, seq = nullptr, n5 = nullptr, n256 = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, 0, &root), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_create_integer_encoding(&minor, GSSP_ENC_PRIVATE, 1, 256, &n256), GSS_S_COMPLETE);
  // A successful append hands the node over to its parent, which is why nothing but the root is
  // deleted at the end.
  ASSERT_EQ(gssp_append_encoding(&minor, n256, root), GSS_S_COMPLETE);
  // Creates and appends in one call, so the test never holds a pointer to this node.
  ASSERT_EQ(gssp_append_boolean_encoding(&minor, GSSP_ENC_PRIVATE, 2, GSSP_BOOL_TRUE, root), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, 16, &seq), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_create_integer_encoding(&minor, GSSP_ENC_UNIVERSAL, 2, 5, &n5), GSS_S_COMPLETE);
  // seq receives its child before it joins the root; the lengths are worked out when the root is
  // serialised.
  ASSERT_EQ(gssp_append_encoding(&minor, n5, seq), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_append_encoding(&minor, seq, root), GSS_S_COMPLETE);

  // The children take 4 + 3 + 5 = 12 octets, hence 0c. They appear in the order in which they were
  // appended.
  Bytes expected = hex("e0 0c  c1 02 01 00  c2 01 ff  30 03 02 01 05");
  Bytes got = encode(root);
  EXPECT_EQ(got, expected);
  expectOpenSslReads(got, {{0, 0, 2, 12, true, "priv[0]"},
                           {2, 1, 2, 2, false, "priv[1]"},
                           {6, 1, 2, 1, false, "priv[2]"},
                           {9, 1, 2, 3, true, "SEQUENCE"},
                           {11, 2, 2, 1, false, "INTEGER:05"}});

  // Serialised, the node is fixed: no more children, the same octets again.
  EXPECT_EQ(gssp_append_primitive_encoding(&minor, GSSP_ENC_PRIVATE, 3, nullptr, root), GSS_S_FAILURE);
  // This refusal leaves minor at 0, while the one from gssp_append_encoding below sets a code.
  // Callers have to judge by the major status.
  EXPECT_EQ(minor, 0u);
  gssp_encoding_t extra = primitive(GSSP_ENC_PRIVATE, 3, hex("01"));
  EXPECT_EQ(gssp_append_encoding(&minor, extra, root), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  // A refused append does not take the node, so it still has to be deleted here.
  gssp_delete_encoding(nullptr, extra);
  EXPECT_EQ(encode(root), expected);

  // A child cannot be deleted on its own; the root takes the whole tree.
  EXPECT_EQ(gssp_delete_encoding(&minor, seq), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(gssp_delete_encoding(&minor, root), GSS_S_COMPLETE);
}

// The child's 3 header octets and 200 data octets make 203, or cb, so the long form is needed on
// both levels and the parent has to count the child's longer header.
TEST(DerTree, LongFormLengthsNestedAndOpenSslAgrees) {
  gssp_encoding_t root = nullptr;
  ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, 0, &root), GSS_S_COMPLETE);
  Bytes data(200, 0x11);
  qxgss_buffer_desc b = view(data);
  ASSERT_EQ(gssp_append_primitive_encoding(nullptr, GSSP_ENC_PRIVATE, 1, &b, root), GSS_S_COMPLETE);
  Bytes got = encode(root);
  EXPECT_EQ(got, cat({hex("e0 81 cb c1 81 c8"), data}));
  expectOpenSslReads(got, {{0, 0, 3, 203, true, "priv[0]"}, {3, 1, 3, 200, false, "priv[1]"}});
  gssp_delete_encoding(nullptr, root);
}

TEST(DerTree, EmptyConstructedNodeEncodesAsZeroLength) {
  gssp_encoding_t p = nullptr;
  ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, 0, &p), GSS_S_COMPLETE);
  EXPECT_EQ(encode(p), hex("e0 00"));
  gssp_delete_encoding(nullptr, p);
}

TEST(DerTree, ParsesWhatItWroteAndIgnoresTrailingOctets) {
  // The outer length 0c ends the element after 14 octets, and the two 99 octets behind it are no
  // part of the tree.
  Tree t(hex("e0 0c c1 02 01 00 c2 01 ff 30 03 02 01 05  99 99"));
  ASSERT_EQ(t.major, GSS_S_COMPLETE);
  std::uint32_t n = 0;
  ASSERT_EQ(gssp_get_encoding_child_count(nullptr, t.p, &n), GSS_S_COMPLETE);
  ASSERT_EQ(n, 3u);
  std::int64_t v = 0;
  // Children are numbered from 0 in the order of the input.
  EXPECT_EQ(gssp_get_encoding_data_as_int(nullptr, t.child(0), &v), GSS_S_COMPLETE);
  EXPECT_EQ(v, 256);
  gssp_boolean_t f = GSSP_BOOL_FALSE;
  EXPECT_EQ(gssp_get_encoding_data_as_boolean(nullptr, t.child(1), &f), GSS_S_COMPLETE);
  EXPECT_EQ(f, GSSP_BOOL_TRUE);
  gssp_encoding_class_t cls;
  std::uint32_t tag = 0;
  gssp_boolean_t cons;
  EXPECT_EQ(gssp_get_encoding_identifier(nullptr, t.child(2), &cls, &tag, &cons), GSS_S_COMPLETE);
  EXPECT_EQ(cls, GSSP_ENC_UNIVERSAL);
  EXPECT_EQ(tag, 16u);
  EXPECT_EQ(cons, GSSP_BOOL_TRUE);
  // A parsed tree can be serialised again, and the trailing octets do not come back.
  EXPECT_EQ(encode(t.p), hex("e0 0c c1 02 01 00 c2 01 ff 30 03 02 01 05"));
}

// The octet 80, which BER uses for an indefinite length, is taken here as a long form with one
// length octet. So 80 03 means three octets of content, which are the integer 02 01 05.
TEST(DerTree, LengthOctet80IsReadLike81) {
  Tree t(hex("30 80 03 02 01 05"));
  ASSERT_EQ(t.major, GSS_S_COMPLETE);
  std::int64_t v = 0;
  EXPECT_EQ(gssp_get_encoding_data_as_int(nullptr, t.child(0), &v), GSS_S_COMPLETE);
  EXPECT_EQ(v, 5);
}

TEST(DerTree, ChildrenAreFoundByWalkingNotByReencoding) {
  // The first child spends two octets on a length of 1; the second child
  // still starts where the first one really ended.
  Tree t(hex("e0 07 c1 81 01 aa c2 01 bb"));
  ASSERT_EQ(t.major, GSS_S_COMPLETE);
  std::uint32_t n = 0;
  gssp_get_encoding_child_count(nullptr, t.p, &n);
  ASSERT_EQ(n, 2u);
  std::uint32_t tag = 0;
  // Null is accepted for the outputs a caller does not want.
  gssp_get_encoding_identifier(nullptr, t.child(1), nullptr, &tag, nullptr);
  EXPECT_EQ(tag, 2u);
  OwnedBuffer data;
  ASSERT_EQ(gssp_get_encoding_data(nullptr, t.child(1), &data.b), GSS_S_COMPLETE);
  EXPECT_EQ(data.bytes(), hex("bb"));
}

TEST(DerTree, MalformedInputIsRefused) {
  const char* cases[] = {
      "30",                                  // one octet
      "df 81",                               // tag runs to the end
      "df 81 00",                            // tag leaves no length octet
      "c1 05",                               // length octet last but not zero
      "c1 03 01 02",                         // content runs past the input
      "c1 82 01",                            // long length runs past the input
      "c1 89 01 00 00 00 00 00 00 00 00 01",  // nine length octets
      "c1 88 ff ff ff ff ff ff ff ff 00",    // a length no input can hold
      "c1 84 00 00 00 05 01 02",             // long length past the input
      "df 90 80 80 80 00 00",                // tag above 32 bits
      "e0 04 c1 05 01 02",                   // a child runs past its parent
      "e0 03 30 01 02",                      // grandchild's header is cut off
  };
  // All the cases end with the same status and code, so callers cannot tell them apart. The tag
  // case is the first one beyond the limit: the digits 10 00 00 00 00 are 16 times 2^28, which is
  // 2^32.
  for (const char* c : cases) {
    Tree t(hex(c));
    EXPECT_EQ(t.major, GSS_S_FAILURE) << c;
    EXPECT_EQ(t.minor, QXGSS_MINOR_INVALID_ARGUMENT) << c;
    // The output stays null on failure, even when the fault lies in a grandchild, so no partly
    // built tree reaches the caller.
    EXPECT_EQ(t.p, nullptr) << c;
  }
  // One below the refused tag: 0f followed by four digits of 7f is 2^32 - 1.
  Tree ok(hex("df 8f ff ff ff 7f 00"));  // the largest 32-bit tag
  ASSERT_EQ(ok.major, GSS_S_COMPLETE);
  EXPECT_EQ(ok.p->tag, 0xffffffffu);
  // A length octet may end the input when it is zero; compare the refused c1 05.
  Tree empty(hex("c1 00"));
  EXPECT_EQ(empty.major, GSS_S_COMPLETE);
}

// The limit counts the levels below the root, so the constant plus one elements still load and one
// more is refused.
TEST(DerTree, NestingDepthIsLimited) {
  Tree deepest(nested(static_cast<int>(GSSP_ENCODING_MAX_DEPTH) + 1));
  EXPECT_EQ(deepest.major, GSS_S_COMPLETE);
  Tree tooDeep(nested(static_cast<int>(GSSP_ENCODING_MAX_DEPTH) + 2));
  EXPECT_EQ(tooDeep.major, GSS_S_FAILURE);
  EXPECT_EQ(tooDeep.minor, QXGSS_MINOR_INVALID_ARGUMENT);
  // Far deeper input ends at the limit instead of exhausting the stack.
  Tree hostile(nested(100000));
  EXPECT_EQ(hostile.major, GSS_S_FAILURE);
}

// Any number of leading sign octets is fine as long as the value fits: 00 00 00 01 is 1 and ff ff
// 7f is -129. The refused cases begin right outside the range, with 2^63 on one side and -2^63 - 1
// on the other.
TEST(DerTree, IntegerReadsRefuseWhatDoesNotFitSixtyFourBits) {
  struct Case {
    const char* content;
    bool ok;
    std::int64_t v;
  } cases[] = {
      {"00 80", true, 128},
      {"ff ff 7f", true, -129},
      {"ff 80", true, -128},
      {"00 00 00 01", true, 1},
      {"7f ff ff ff ff ff ff ff", true, std::numeric_limits<std::int64_t>::max()},
      {"ff 80 00 00 00 00 00 00 00", true, std::numeric_limits<std::int64_t>::min()},
      // Needs the 64th bit as a magnitude: not the smallest negative number.
      {"00 80 00 00 00 00 00 00 00", false, 0},
      {"00 ff ff ff ff ff ff ff ff", false, 0},
      {"01 00 00 00 00 00 00 00 00", false, 0},
      {"ff 7f ff ff ff ff ff ff ff", false, 0},
  };
  for (const Case& c : cases) {
    gssp_encoding_t p = primitive(GSSP_ENC_UNIVERSAL, 2, hex(c.content));
    std::int64_t v = 0;
    OM_uint32 minor = 0;
    OM_uint32 major = gssp_get_encoding_data_as_int(&minor, p, &v);
    // The value is compared only after success; a refused case promises a status and a code.
    if (c.ok) {
      EXPECT_EQ(major, GSS_S_COMPLETE) << c.content;
      EXPECT_EQ(v, c.v) << c.content;
    } else {
      EXPECT_EQ(major, GSS_S_FAILURE) << c.content;
      EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT) << c.content;
    }
    gssp_delete_encoding(nullptr, p);
  }
  // Without a first octet there is no sign to extend, so empty content is an error and not zero.
  gssp_encoding_t empty = primitive(GSSP_ENC_UNIVERSAL, 2, {});
  std::int64_t v = 0;
  EXPECT_EQ(gssp_get_encoding_data_as_int(nullptr, empty, &v), GSS_S_FAILURE);
  gssp_delete_encoding(nullptr, empty);
}

// Only 00 and ff are accepted, and only as a single octet. BER would read 01 as true, but DER
// allows one encoding for each value.
TEST(DerTree, BooleansAreOneCanonicalOctet) {
  struct Case {
    const char* content;
    OM_uint32 major;
    gssp_boolean_t v;
  } cases[] = {{"00", GSS_S_COMPLETE, GSSP_BOOL_FALSE},
               {"ff", GSS_S_COMPLETE, GSSP_BOOL_TRUE},
               {"01", GSS_S_FAILURE, GSSP_BOOL_FALSE},
               {"ff ff", GSS_S_FAILURE, GSSP_BOOL_FALSE},
               {"", GSS_S_FAILURE, GSSP_BOOL_FALSE}};
  for (const Case& c : cases) {
    gssp_encoding_t p = primitive(GSSP_ENC_UNIVERSAL, 1, hex(c.content));
    gssp_boolean_t v = GSSP_BOOL_FALSE;
    EXPECT_EQ(gssp_get_encoding_data_as_boolean(nullptr, p, &v), c.major) << c.content;
    if (c.major == GSS_S_COMPLETE) {
      EXPECT_EQ(v, c.v);
    }
    gssp_delete_encoding(nullptr, p);
  }
  gssp_encoding_t p = nullptr;
  // On the way out the rule is kept by normalising: the value 7 is written as ff and does not
  // appear in the octets.
  ASSERT_EQ(gssp_create_boolean_encoding(nullptr, GSSP_ENC_UNIVERSAL, 1, static_cast<gssp_boolean_t>(7), &p),
            GSS_S_COMPLETE);
  EXPECT_EQ(encode(p), hex("01 01 ff"));
  gssp_delete_encoding(nullptr, p);
}

TEST(DerTree, ArgumentsAreChecked) {
  OM_uint32 minor = 0;
  gssp_encoding_t p = nullptr;
  // The class has two bits, so 4 is the first value outside the range.
  EXPECT_EQ(gssp_create_constructed_encoding(&minor, static_cast<gssp_encoding_class_t>(4), 0, &p), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(gssp_create_primitive_encoding(&minor, GSSP_ENC_PRIVATE, 0, nullptr, nullptr), GSS_S_FAILURE);
  gssp_encoding_t prim = primitive(GSSP_ENC_PRIVATE, 0, hex("01"));
  gssp_encoding_t other = primitive(GSSP_ENC_PRIVATE, 1, hex("01"));
  // Only constructed nodes take children. The append is refused, so other stays with the test and
  // is deleted below.
  EXPECT_EQ(gssp_append_encoding(&minor, other, prim), GSS_S_FAILURE);  // a primitive target
  gssp_encoding_t c = nullptr;
  EXPECT_EQ(gssp_get_encoding_child(&minor, prim, 0, &c), GSS_S_FAILURE);
  EXPECT_EQ(gssp_get_encoding(&minor, prim, nullptr), GSS_S_FAILURE);
  // No octets at all: there is not even an identifier to read, so this is a failure and not an
  // empty tree.
  qxgss_buffer_desc none{0, nullptr};
  EXPECT_EQ(gssp_load_encoding(&minor, &none, &p), GSS_S_FAILURE);
  EXPECT_EQ(gssp_delete_encoding(&minor, nullptr), GSS_S_FAILURE);
  gssp_delete_encoding(nullptr, prim);
  gssp_delete_encoding(nullptr, other);
}

// A tree's octets may be a secret (the JWT mechanism encodes its token in
// one): every buffer of the tree is zeroed before it is freed, whether the
// tree was built and encoded or parsed from bytes.
TEST(DerTree, OctetsAreZeroedBeforeTheyAreFreed) {
  // Without the hook nobody looks at the blocks as they are freed, and a count of 0 would prove
  // nothing.
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const std::string kMarker = "TokenMarker-5b1d-" + std::string(200, 't');
  // Declared outside the block so that they outlive the watch. Both hold the marker in plain form,
  // and freeing them while the watch is active could be mistaken for a leak from the tree.
  const Bytes abSecret(kMarker.begin(), kMarker.end());
  {
    freed_watch::freedMarkerWatch watch(kMarker);
    gssp_encoding_t root = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_UNIVERSAL, 16, &root), GSS_S_COMPLETE);
    gssp_encoding_t inner = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_CONTEXT_SPECIFIC, 1, &inner), GSS_S_COMPLETE);
    // The new primitive goes straight to inner, which owns it from then on; deleting root later
    // frees all three nodes.
    ASSERT_EQ(gssp_append_encoding(nullptr, primitive(GSSP_ENC_UNIVERSAL, 4, abSecret), inner), GSS_S_COMPLETE);
    ASSERT_EQ(gssp_append_encoding(nullptr, inner, root), GSS_S_COMPLETE);
    // The encoding is the caller's to release, here as a secret.
    qxgss_buffer_desc encoded{0, nullptr};
    ASSERT_EQ(gssp_get_encoding(nullptr, root, &encoded), GSS_S_COMPLETE);
    // Deleted before the count is read, because the tree's buffers are freed only here. The
    // encoded octets survive, as the load below uses them as input.
    ASSERT_EQ(gssp_delete_encoding(nullptr, root), GSS_S_COMPLETE);
    EXPECT_EQ(watch.hits(), 0) << "building and encoding";

    gssp_encoding_t parsed = nullptr;
    ASSERT_EQ(gssp_load_encoding(nullptr, &encoded, &parsed), GSS_S_COMPLETE);
    ASSERT_EQ(gssp_delete_encoding(nullptr, parsed), GSS_S_COMPLETE);
    // The buffer still holds the marker. The secure release has to come before the last check, so
    // that this block too is covered by the count.
    gssp_release_secure_buffer(nullptr, &encoded);
    EXPECT_EQ(watch.hits(), 0) << "parsing";
  }
}
