// Buffers, OIDs, OID sets, names and the version record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gssp_test_util.h"
#include "qxgss/gsspapi.h"

using namespace gssptest;

namespace {

// An OID whose octets the test owns.
struct TestOid {
  // The order of these two members matters: desc is initialised from the size and data pointer of
  // octets, so octets has to be built first. A copied TestOid would keep a desc that points into
  // the source's vector.
  Bytes octets;
  qxgss_OID_desc desc;
  explicit TestOid(const char* h) : octets(hex(h)), desc{octets.size(), octets.data()} {}
};

// An OID set that is released when its scope ends. The constructor uses EXPECT because gtest's
// ASSERT macros return from a void function and do not compile in a constructor.
struct Set {
  qxgss_OID_set p = nullptr;
  Set() { EXPECT_EQ(gssp_create_empty_oid_set(nullptr, &p), GSS_S_COMPLETE); }
  ~Set() { gssp_release_oid_set(nullptr, &p); }
  // A failed ASSERT here returns from add alone, so the calling test carries on with the set as it
  // is.
  void add(const TestOid& o) { ASSERT_EQ(gssp_add_oid_set_member(nullptr, &o.desc, &p), GSS_S_COMPLETE); }
};

// Imports a name and keeps the result codes instead of asserting them, so the same type serves
// accepted and refused imports. A refused import leaves p null, and releasing a null name
// completes.
struct Name {
  qxgss_name_t p = nullptr;
  OM_uint32 major = 0, minor = 0;
  // The text is often a temporary that is gone once the declaration ends, so what the tests later
  // read through p must be storage of the name's own.
  Name(const Bytes& text, const qxgss_OID_desc* pType) {
    qxgss_buffer_desc b = view(text);
    major = gssp_import_name(&minor, &b, pType, &p);
  }
  ~Name() { gssp_release_name(nullptr, &p); }
};

}  // namespace

TEST(Buffers, CreateDuplicateAndRelease) {
  OwnedBuffer b;
  ASSERT_EQ(gssp_create_buffer_from_string(nullptr, &b.b, "abc"), GSS_S_COMPLETE);
  EXPECT_EQ(b.b.length, 3u);
  EXPECT_EQ(std::memcmp(b.b.value, "abc", 4), 0);  // the NUL is kept, not counted

  OwnedBuffer copy;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_duplicate_buffer(&minor, &b.b, &copy.b), GSS_S_COMPLETE);
  EXPECT_EQ(copy.bytes(), hex("61 62 63"));
  EXPECT_NE(copy.b.value, b.b.value);
  // A null value means empty whatever the length says: the 5 here must not be copied into the
  // duplicate, nor lead to a read of five octets.
  qxgss_buffer_desc empty{5, nullptr};
  OwnedBuffer fromEmpty;
  ASSERT_EQ(gssp_duplicate_buffer(&minor, &empty, &fromEmpty.b), GSS_S_COMPLETE);
  EXPECT_EQ(fromEmpty.b.length, 0u);
  EXPECT_EQ(fromEmpty.b.value, nullptr);
  // With both pointers null there is nothing to do and the call completes. With just one of them
  // null it fails, and the code tells whether the source (READ) or the destination (WRITE) was
  // missing.
  EXPECT_EQ(gssp_duplicate_buffer(&minor, nullptr, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_duplicate_buffer(&minor, nullptr, &copy.b), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_DUPLICATE_BUFFER);
  EXPECT_EQ(gssp_duplicate_buffer(&minor, &b.b, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(gssp_create_buffer_from_string(&minor, &copy.b, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);

  // Release resets both pointer and length, so b describes an empty buffer when its own destructor
  // runs.
  EXPECT_EQ(gssp_release_secure_buffer(&minor, &b.b), GSS_S_COMPLETE);
  EXPECT_EQ(b.b.value, nullptr);
  EXPECT_EQ(b.b.length, 0u);
  EXPECT_EQ(gssp_release_buffer(&minor, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_release_secure_buffer(&minor, nullptr), GSS_S_COMPLETE);
}

TEST(Oids, CompareAndVersion) {
  // a2 holds the same octets as a in different storage, so a result of 0 has to come from
  // comparing contents and not pointers. c begins with all of a, which tests the length as well as
  // the octets.
  TestOid a("2a 03"), a2("2a 03"), b("2a 04"), c("2a 03 01");
  // 5 is none of the expected results, so the 0 below proves that the call wrote r.
  int r = 5;
  EXPECT_EQ(gssp_compare_oids(nullptr, &a.desc, &a2.desc, &r), GSS_S_COMPLETE);
  EXPECT_EQ(r, 0);
  // Both unequal pairs put the lesser OID first: 03 against 04, then a prefix against the longer
  // OID. They pin -1 for this order and say nothing about the swapped one.
  EXPECT_EQ(gssp_compare_oids(nullptr, &a.desc, &b.desc, &r), GSS_S_COMPLETE);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(gssp_compare_oids(nullptr, &a.desc, &c.desc, &r), GSS_S_COMPLETE);
  EXPECT_EQ(r, -1);
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_compare_oids(&minor, nullptr, &a.desc, &r), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_OID);

  qxgss_version_desc_struct v{};
  ASSERT_EQ(gssp_inquire_version(nullptr, &v), GSS_S_COMPLETE);
  EXPECT_EQ(Bytes({v.MajorRelease, v.MinorRelease, v.MaintenanceRelease, v.EmergencyRelease}), Bytes({17, 20, 0, 5}));
  EXPECT_EQ(gssp_inquire_version(&minor, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_NULL_VERSION);
}

TEST(Oids, NameTypeConstants) {
  EXPECT_EQ(bytesOf(*GSS_C_NT_USER_NAME), hex("2a 86 48 86 f7 12 01 02 01 01"));
  EXPECT_EQ(bytesOf(*GSS_C_NT_HOSTBASED_SERVICE), hex("2a 86 48 86 f7 12 01 02 01 04"));
  EXPECT_EQ(bytesOf(*GSS_C_NT_HOSTBASED_SERVICE_X), hex("2b 06 01 05 06 02"));
  EXPECT_EQ(bytesOf(*GSS_C_NT_EXPORT_NAME), hex("2b 06 01 05 06 04"));
  // This compares pointers, not octets: both names stand for one descriptor. That is why the name
  // tests can check pNameType by address with either constant.
  EXPECT_EQ(GSS_C_NT_QVEL_MECHDATA, GSS_C_NT_QVEL_MECHDATA_ISO8859_1);
  const qxgss_OID mechData[] = {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8,
                                GSS_C_NT_QVEL_MECHDATA_UTF16, GSS_C_NT_QVEL_MECHDATA_UTF32,
                                GSS_C_NT_QVEL_MECHDATA_EBCDIC};
  // Starting j at i + 1 visits each unordered pair once, 4 + 3 + 2 + 1 = 10 pairs, and avoids
  // comparing an entry with itself.
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = i + 1; j < 5; ++j) EXPECT_FALSE(gssp_oid_equal(mechData[i], mechData[j]));
}

TEST(OidSets, MembersAreUniqueAndTheArrayGrowsByEight) {
  TestOid a("2a 01");
  Set s;
  s.add(a);
  // The second add succeeds but changes nothing: a duplicate is not an error, and the count stays
  // 1.
  s.add(a);
  EXPECT_EQ(s.p->count, 1u);
  // The OIDs are held by pointer so that growth of this vector leaves each TestOid where it is.
  std::vector<std::unique_ptr<TestOid>> oids;
  // Adds the sixteen OIDs 2a 02 to 2a 11, which makes 17 members with the first one. With growth
  // in steps of eight, the array has to be enlarged after the 8th and again after the 16th member,
  // and the earlier members must survive both.
  for (int i = 2; i <= 17; ++i) {
    char h[8];
    std::snprintf(h, sizeof h, "2a %02x", i);
    oids.push_back(std::make_unique<TestOid>(h));
    s.add(*oids.back());
  }
  EXPECT_EQ(s.p->count, 17u);
  // o must be a reference into oids, because its address minus that of oids[0] gives its index.
  // The set holds 2a 01 at position 0, so oids[0] is found at elements[1], oids[1] at elements[2],
  // and so on.
  for (const auto& o : oids) {
    int fPresent = 0;
    ASSERT_EQ(gssp_test_oid_set_member(nullptr, &o->desc, s.p, &fPresent), GSS_S_COMPLETE);
    EXPECT_EQ(fPresent, 1);
    // The set keeps its own copy of the octets.
    EXPECT_NE(s.p->elements[&o - &oids[0] + 1].elements, o->desc.elements);
  }
  TestOid absent("2a 7f");
  // Starts at 1 so that the 0 for the absent OID has to be written by the call.
  int fPresent = 1;
  EXPECT_EQ(gssp_test_oid_set_member(nullptr, &absent.desc, s.p, &fPresent), GSS_S_COMPLETE);
  EXPECT_EQ(fPresent, 0);
  // A null OID is answered as "not present" and is no error, while a null set or a null result
  // pointer below is refused.
  EXPECT_EQ(gssp_test_oid_set_member(nullptr, nullptr, s.p, &fPresent), GSS_S_COMPLETE);
  EXPECT_EQ(fPresent, 0);
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_test_oid_set_member(&minor, &a.desc, nullptr, &fPresent), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_BAD_OID_SET);
  EXPECT_EQ(gssp_test_oid_set_member(&minor, &a.desc, s.p, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_BAD_OID_SET_FLAG);
  // Adding a null OID completes as well; a null set pointer is what gets refused.
  EXPECT_EQ(gssp_add_oid_set_member(&minor, nullptr, &s.p), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_add_oid_set_member(&minor, &a.desc, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_BAD_OID_SET);
}

TEST(OidSets, CompareAndDuplicate) {
  TestOid a("2a 01"), b("2a 02");
  Set ab, ba, onlyA, empty1, empty2;
  ab.add(a);
  ab.add(b);
  ba.add(b);
  ba.add(a);
  onlyA.add(a);
  int fEqual = -1;
  // The two sets hold the same members in opposite order, so equality must not depend on position.
  EXPECT_EQ(gssp_compare_oid_set(nullptr, ab.p, ba.p, &fEqual), GSS_S_COMPLETE);
  EXPECT_EQ(fEqual, 1);
  // The smaller set comes first on purpose. Checking merely that each member of the first is in
  // the second would call these equal.
  EXPECT_EQ(gssp_compare_oid_set(nullptr, onlyA.p, ab.p, &fEqual), GSS_S_COMPLETE);
  EXPECT_EQ(fEqual, 0);
  EXPECT_EQ(gssp_compare_oid_set(nullptr, empty1.p, empty2.p, &fEqual), GSS_S_COMPLETE);
  EXPECT_EQ(fEqual, 1);
  OM_uint32 minor = 0;
  // fEqual is 1 from the comparison before, so the 0 shows that the result is cleared on this
  // failure too. A caller who ignores the return code does not see a stale "equal".
  EXPECT_EQ(gssp_compare_oid_set(&minor, nullptr, ab.p, &fEqual), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(fEqual, 0);
  EXPECT_EQ(gssp_compare_oid_set(&minor, ab.p, ab.p, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  qxgss_OID_set copy = nullptr;
  ASSERT_EQ(gssp_duplicate_oid_set(nullptr, ab.p, &copy), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_compare_oid_set(nullptr, copy, ab.p, &fEqual), GSS_S_COMPLETE);
  EXPECT_EQ(fEqual, 1);
  EXPECT_EQ(gssp_release_oid_set(nullptr, &copy), GSS_S_COMPLETE);
  EXPECT_EQ(copy, nullptr);
  // Duplicating a null set is a success that yields a null set, unlike a null destination, which
  // is refused below.
  EXPECT_EQ(gssp_duplicate_oid_set(nullptr, nullptr, &copy), GSS_S_COMPLETE);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(gssp_duplicate_oid_set(&minor, ab.p, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_DUPLICATE_OID_SET);
  EXPECT_EQ(gssp_release_oid_set(nullptr, nullptr), GSS_S_COMPLETE);
}

TEST(Names, ImportKeepsTheTextAndAUtf8Twin) {
  // Element 0 keeps the text and type as given, and element 1 is the UTF-8 form. Here the octets
  // are ASCII, so both elements hold the same three.
  Name plain(hex("61 62 63"), GSS_C_NT_QVEL_MECHDATA);
  ASSERT_EQ(plain.major, GSS_S_COMPLETE);
  ASSERT_EQ(plain.p->Count, 2u);
  EXPECT_EQ(plain.p->pElements[0].pNameType, GSS_C_NT_QVEL_MECHDATA);
  EXPECT_EQ(bytesOf(plain.p->pElements[0].Name), hex("61 62 63"));
  EXPECT_EQ(plain.p->pElements[1].pNameType, GSS_C_NT_QVEL_MECHDATA_UTF8);
  EXPECT_EQ(bytesOf(plain.p->pElements[1].Name), hex("61 62 63"));
  EXPECT_EQ(plain.p->pGssName, nullptr);

  // Text that is already UTF-8 gets no twin, so code that walks a name must go by Count and not
  // assume two elements.
  Name utf8(hex("61 62 63"), GSS_C_NT_QVEL_MECHDATA_UTF8);
  ASSERT_EQ(utf8.major, GSS_S_COMPLETE);
  EXPECT_EQ(utf8.p->Count, 1u);

  // The UTF-16 text is little-endian: 61 00 is U+0061, which becomes the single octet 61 in the
  // twin.
  Name utf16(hex("61 00 62 00 63 00"), GSS_C_NT_QVEL_MECHDATA_UTF16);
  ASSERT_EQ(utf16.major, GSS_S_COMPLETE);
  ASSERT_EQ(utf16.p->Count, 2u);
  EXPECT_EQ(bytesOf(utf16.p->pElements[1].Name), hex("61 62 63"));

  // A Latin-1 octet above 0x7f becomes its two-octet UTF-8 form in the twin.
  Name latin1(hex("63 61 66 e9"), GSS_C_NT_QVEL_MECHDATA_ISO8859_1);
  ASSERT_EQ(latin1.major, GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(latin1.p->pElements[0].Name), hex("63 61 66 e9"));
  EXPECT_EQ(bytesOf(latin1.p->pElements[1].Name), hex("63 61 66 c3 a9"));

  // An empty name still gets its twin, with length 0 and a null value, so readers of element 1
  // must not rely on a non-null pointer.
  Name empty(Bytes{}, GSS_C_NT_USER_NAME);
  ASSERT_EQ(empty.major, GSS_S_COMPLETE);
  ASSERT_EQ(empty.p->Count, 2u);
  EXPECT_EQ(empty.p->pElements[1].Name.length, 0u);
  EXPECT_EQ(empty.p->pElements[1].Name.value, nullptr);

  // EBCDIC has a type constant but its import is refused. The minor code says that the argument is
  // unsuitable, whereas badUtf16 below is refused for its contents.
  Name ebcdic(hex("c1 c2"), GSS_C_NT_QVEL_MECHDATA_EBCDIC);
  EXPECT_EQ(ebcdic.major, GSS_S_FAILURE);
  EXPECT_EQ(ebcdic.minor, QXGSS_MINOR_UTF_ARGUMENT);
  EXPECT_EQ(ebcdic.p, nullptr);
  // Read as little-endian, 00 dc is the code unit 0xDC00, a low surrogate with no high surrogate
  // before it, which is not legal UTF-16.
  Name badUtf16(hex("00 dc"), GSS_C_NT_QVEL_MECHDATA_UTF16);
  EXPECT_EQ(badUtf16.major, GSS_S_FAILURE);
  EXPECT_EQ(badUtf16.minor, QXGSS_MINOR_UTF_ILLEGAL);
  EXPECT_EQ(badUtf16.p, nullptr);
}

TEST(Names, ImportArgumentsAreChecked) {
  qxgss_name_t p = nullptr;
  Bytes text = hex("61");
  qxgss_buffer_desc b = view(text);
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_import_name(&minor, nullptr, GSS_C_NT_USER_NAME, &p), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_IMPORT_NAME);
  // The expected values join a calling error with a routine error. They occupy different bits of
  // the status word, so the exact comparison requires both to be set.
  EXPECT_EQ(gssp_import_name(&minor, &b, nullptr, &p), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_NAMETYPE);
  EXPECT_EQ(gssp_import_name(&minor, &b, GSS_C_NT_USER_NAME, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_BAD_NAME);
}

TEST(Names, DuplicateExtractDisplayAndConvert) {
  Name n(hex("61 00 62 00"), GSS_C_NT_QVEL_MECHDATA_UTF16);
  ASSERT_EQ(n.major, GSS_S_COMPLETE);

  qxgss_name_t copy = nullptr;
  ASSERT_EQ(gssp_duplicate_name(nullptr, n.p, &copy), GSS_S_COMPLETE);
  ASSERT_EQ(copy->Count, 2u);
  EXPECT_EQ(copy->pElements[0].pNameType, GSS_C_NT_QVEL_MECHDATA_UTF16);  // shared constant
  EXPECT_NE(copy->pElements[0].Name.value, n.p->pElements[0].Name.value);  // octets copied
  EXPECT_EQ(gssp_release_name(nullptr, &copy), GSS_S_COMPLETE);
  EXPECT_EQ(copy, nullptr);

  // Extraction picks the element whose type matches and returns its octets. The name holds a
  // UTF-16 and a UTF-8 element, so asking for the user-name type finds nothing, and nothing is
  // converted to satisfy it.
  OwnedBuffer extracted;
  ASSERT_EQ(gssp_extract_name(nullptr, n.p, GSS_C_NT_QVEL_MECHDATA_UTF8, &extracted.b), GSS_S_COMPLETE);
  EXPECT_EQ(extracted.bytes(), hex("61 62"));
  OM_uint32 minor = 0;
  OwnedBuffer none;
  EXPECT_EQ(gssp_extract_name(&minor, n.p, GSS_C_NT_USER_NAME, &none.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NAME_TYPE_MISSING);

  OwnedBuffer shown;
  qxgss_OID type = nullptr;
  // Display returns element 0, the text as imported with its own type, and not the UTF-8 twin.
  ASSERT_EQ(gssp_display_name(nullptr, n.p, &shown.b, &type), GSS_S_COMPLETE);
  EXPECT_EQ(shown.bytes(), hex("61 00 62 00"));
  EXPECT_EQ(type, GSS_C_NT_QVEL_MECHDATA_UTF16);
  EXPECT_EQ(gssp_display_name(&minor, nullptr, &shown.b, &type), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_NAME);
  EXPECT_EQ(minor, QXGSS_MINOR_DISPLAY_NAME);

  // The first Unicode element (the UTF-16 text) is converted.
  OwnedBuffer converted;
  // The input format and conversion type are set to values that the call must replace: it reports
  // the format of the element it used and forces strict conversion. OutputFormat is the one field
  // taken as a request. The result is little-endian UTF-32, four octets for each letter.
  gssp_utf_convert_flags_t flags{GSSP_ISO8859_1, GSSP_UTF32, GSSP_UTF_LENIENT_CONVERSION};
  ASSERT_EQ(gssp_convertname_utf(nullptr, n.p, &converted.b, &flags), GSS_S_COMPLETE);
  EXPECT_EQ(flags.InputFormat, GSSP_UTF16);
  EXPECT_EQ(flags.ConversionType, GSSP_UTF_STRICT_CONVERSION);
  EXPECT_EQ(converted.bytes(), hex("61 00 00 00 62 00 00 00"));
  // Latin-1 is refused as an output format here, even though the letters a and b would fit in it.
  flags.OutputFormat = GSSP_ISO8859_1;
  EXPECT_EQ(gssp_convertname_utf(&minor, n.p, &converted.b, &flags), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_UTF_ARGUMENT);
}

TEST(Names, ReleaseRefusesACountWithoutElements) {
  // calloc leaves pElements null, so setting Count to 2 makes a name that claims elements it does
  // not have.
  auto* p = static_cast<qxgss_name_t>(std::calloc(1, sizeof(qxgss_name_desc_struct)));
  p->Count = 2;
  OM_uint32 minor = 0;
  // The refusal leaves p as it was, so the structure still belongs to the test, which frees it
  // below.
  EXPECT_EQ(gssp_release_name(&minor, &p), GSS_S_BAD_NAME);
  EXPECT_EQ(minor, QXGSS_MINOR_RELEASE_NAME);
  EXPECT_NE(p, nullptr);
  std::free(p);
  qxgss_name_t none = nullptr;
  EXPECT_EQ(gssp_release_name(&minor, &none), GSS_S_COMPLETE);
  // The null arguments are not reported: an operation that is not offered answers UNAVAILABLE
  // first.
  EXPECT_EQ(gssp_compare_name(&minor, nullptr, nullptr, nullptr), GSS_S_UNAVAILABLE);
  EXPECT_EQ(minor, QXGSS_MINOR_NOT_OFFERED);
  // A non-null address that serves purely as a marker, so that the null below must have been
  // written by the call. The test does not dereference it.
  qxgss_name_t out = reinterpret_cast<qxgss_name_t>(&minor);
  EXPECT_EQ(gssp_canonicalize_name(&minor, nullptr, nullptr, &out), GSS_S_UNAVAILABLE);
  EXPECT_EQ(out, nullptr);
}
