// The public interface's dispatch: every call's statuses before the
// library is configured, with null and bad handles, and with an empty
// function-table slot; then a recording stand-in mechanism (QX2's entry
// point in this program) proves the trailer on the first initiator step
// only, the routing of wrap and unwrap to the context's mechanism, and
// that release paths leave the caller's pointers null. The tests share one
// process-wide configuration and run in the order written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_preheader.h"
#include "qxgss_stand_in_mech.h"

// The mechanisms' entry points: QX2 records, LDAP has every slot empty,
// the rest are empty too.
qxgss_ftn_table_struct* QX2_init() { return stand_in::recordingTable(); }
// These entry points stand at global scope, outside the unnamed namespace below, so that they have
// external linkage and the library's references can bind to them.
qxgss_ftn_table_struct* ldapv3_init() { return stand_in::emptyTable(); }
qxgss_ftn_table_struct* gssp2gss_init() { return stand_in::emptyTable(); }
qxgss_ftn_table_struct* QXNEGO_init() { return stand_in::emptyTable(); }
qxgss_ftn_table_struct* JWT_init() { return stand_in::emptyTable(); }

namespace {

// Minor that goes with GSS_S_FAILURE when a call needs the configured library and does not have
// it.
constexpr OM_uint32 kNotReady = 0xe1000093u;
// Minor that goes with GSS_S_UNAVAILABLE when the mechanism was found but its table has a null
// pointer for the call.
constexpr OM_uint32 kEmptySlot = 0xe1000067u;
// Minor that goes with GSS_S_UNAVAILABLE for a call that is not offered at all. add_cred answers
// so even before configuration, while import_cred does so only once the library is ready.
constexpr OM_uint32 kNotOffered = 0xe1000066u;
// Major expected for a null context in wrap, unwrap, get_mic and the two inquiries. It is not
// universal: delete accepts a null context and export answers GSS_S_NO_CONTEXT.
constexpr OM_uint32 kNullContext = 0x1080000u;

// One call with the exact pair of statuses it must give. The closure receives the minor's address
// from runTable, so the runner controls what that word holds beforehand.
struct statusCase {
  const char* pszCall;
  std::function<OM_uint32(OM_uint32*)> fCall;
  OM_uint32 uMajor;
  OM_uint32 uMinor;
};

// Runs the cases in list order and uses EXPECT, so that one wrong status does not hide the others.
// The call's name is added to each failure because the line number reported is the same for every
// case.
void runTable(const std::vector<statusCase>& cases) {
  for (const statusCase& c : cases) {
    // Seeded afresh for each case with a value no case expects. A call that returns without
    // writing its minor therefore fails the comparison, where a zero seed could pass for success.
    OM_uint32 minor = 0x5a5a5a5au;
    EXPECT_EQ(c.fCall(&minor), c.uMajor) << c.pszCall;
    EXPECT_EQ(minor, c.uMinor) << c.pszCall;
  }
}

// Handles made by hand: a wrapper with the given guard word, kind and
// mechanism index around a dummy object.
struct fakeHandle {
  // The handle given out is the address of this header, and the header in turn points at the
  // object below. Copying a fakeHandle would leave the copy's header pointing at the first one's
  // object, so the tests make each in place.
  PreHeader_t header;
  stand_in::object object{99};
  fakeHandle(std::int32_t id, qxgss_struct_type_t kind, int mech) : header{id, mech, kind, &object} {}
  template <class H>
  H as() {
    // The handle is valid as long as the fakeHandle lives, and it lives on the test's stack. The
    // cases pass such handles to calls that are expected to fail, so no release is meant to
    // complete on one.
    return reinterpret_cast<H>(&header);
  }
};

// The buffer borrows the string and leaves its terminator out of the length: "x" gives length 1.
// The cast drops const, so a buffer made here may serve as input but not be written through.
qxgss_buffer_desc text(const char* psz) { return qxgss_buffer_desc{std::strlen(psz), const_cast<char*>(psz)}; }

// Has to run while the process is still unconfigured, which the first assertion checks. The
// handles are well formed, so a refusal with kNotReady comes from the library's state and not from
// a bad handle.
TEST(QxgssDispatch, EveryCallBeforeConfiguration) {
  ASSERT_EQ(qxgss_INT_LibraryStatus(), QXGSS_NOT_CONFIGURED);
  fakeHandle ctx(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CONTEXT, 0);
  fakeHandle cred(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CRED, 0);
  fakeHandle name(QXGSS_PREHEADER_ID, QXGSS_STRUCT_NAME, 0);
  // Named variables and not temporaries, because the release and delete calls take the handle's
  // address. The closures capture them by reference, so the comparisons at the end see what the
  // calls did to these very pointers.
  auto c = ctx.as<qxgss_ctx_id_t>();
  auto cr = cred.as<qxgss_cred_id_t>();
  auto n = name.as<qxgss_name_t>();
  qxgss_buffer_desc buf = text("x");
  qxgss_buffer_desc out{0, nullptr};
  qxgss_OID_set set = nullptr;
  qxgss_name_t outName = nullptr;
  qxgss_ctx_id_t nullCtx = nullptr;
  const OM_uint32 F = GSS_S_FAILURE;
  // The answers fall into three groups. Calls that need a mechanism or the library's tables give
  // failure with kNotReady; calls that are not offered give unavailable regardless of state; and
  // some argument checks come before the readiness check, as in export_cred with a null credential
  // or display_status without its buffers. Moving a check across the readiness test inside the
  // library changes a row here.
  runTable({
      {"acquire_cred", [&](OM_uint32* m) { return qxgss_acquire_cred(m, n, 0, nullptr, 1, &cr, nullptr, nullptr); }, F, kNotReady},
      {"release_cred", [&](OM_uint32* m) { return qxgss_release_cred(m, &cr); }, F, kNotReady},
      {"inquire_cred", [&](OM_uint32* m) { return qxgss_inquire_cred(m, cr, nullptr, nullptr, nullptr, nullptr); }, F, kNotReady},
      {"add_cred", [&](OM_uint32* m) { return qxgss_add_cred(m, cr, n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr); }, GSS_S_UNAVAILABLE, kNotOffered},
      {"inquire_cred_by_mech", [&](OM_uint32* m) { return qxgss_inquire_cred_by_mech(m, cr, nullptr, nullptr, nullptr, nullptr, nullptr); }, GSS_S_UNAVAILABLE, kNotOffered},
      {"export_cred null", [&](OM_uint32* m) { return qxgss_export_cred(m, nullptr, &out); }, GSS_S_NO_CRED, 0xe10000cdu},
      {"export_cred", [&](OM_uint32* m) { return qxgss_export_cred(m, cr, &out); }, F, kNotReady},
      {"import_cred", [&](OM_uint32* m) { return qxgss_import_cred(m, &buf, nullptr, nullptr); }, F, kNotReady},
      {"store_cred", [&](OM_uint32* m) { return qxgss_store_cred(m, cr, 1, nullptr, 0, 0, nullptr, nullptr); }, F, kNotReady},
      {"store_cred_into", [&](OM_uint32* m) { return qxgss_store_cred_into(m, cr, 1, nullptr, 0, 0, nullptr, nullptr, nullptr); }, F, kNotReady},
      {"ccache_name_by_mech", [&](OM_uint32* m) { return qxgss_ccache_name_by_mech(m, nullptr, "c", nullptr); }, F, kNotReady},
      {"inquire_imported_cred", [&](OM_uint32* m) { return qxgss_inquire_imported_cred(m, cr, nullptr, nullptr, nullptr, nullptr); }, F, kNotReady},
      {"import_name", [&](OM_uint32* m) { return qxgss_import_name(m, &buf, GSS_C_NT_USER_NAME, &outName); }, F, kNotReady},
      {"release_name", [&](OM_uint32* m) { return qxgss_release_name(m, &n); }, F, kNotReady},
      {"compare_name", [&](OM_uint32* m) { int e; return qxgss_compare_name(m, n, n, &e); }, F, kNotReady},
      {"export_name", [&](OM_uint32* m) { return qxgss_export_name(m, n, &out); }, F, kNotReady},
      {"display_name", [&](OM_uint32* m) { return qxgss_display_name(m, n, &out, nullptr); }, F, kNotReady},
      {"canonicalize_name", [&](OM_uint32* m) { return qxgss_canonicalize_name(m, n, nullptr, &outName); }, F, kNotReady},
      {"duplicate_name", [&](OM_uint32* m) { return qxgss_duplicate_name(m, n, &outName); }, F, kNotReady},
      {"inquire_names_for_mech", [&](OM_uint32* m) { return qxgss_inquire_names_for_mech(m, nullptr, &set); }, F, kNotReady},
      {"inquire_mechs_for_name", [&](OM_uint32* m) { return qxgss_inquire_mechs_for_name(m, n, &set); }, F, kNotReady},
      {"release_buffer", [&](OM_uint32* m) { return qxgss_release_buffer(m, &out); }, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS},
      {"indicate_mechs", [&](OM_uint32* m) { return qxgss_indicate_mechs(m, &set); }, F, kNotReady},
      {"create_empty_oid_set", [&](OM_uint32* m) { return qxgss_create_empty_oid_set(m, &set); }, F, kNotReady},
      {"add_oid_set_member", [&](OM_uint32* m) { return qxgss_add_oid_set_member(m, GSS_C_NT_USER_NAME, &set); }, F, kNotReady},
      {"test_oid_set_member", [&](OM_uint32* m) { int p; return qxgss_test_oid_set_member(m, GSS_C_NT_USER_NAME, set, &p); }, F, kNotReady},
      {"release_oid_set", [&](OM_uint32* m) { return qxgss_release_oid_set(m, &set); }, F, kNotReady},
      {"inquire_version", [&](OM_uint32* m) { qxgss_version_desc_struct v; return qxgss_inquire_version(m, &v); }, F, kNotReady},
      {"inquire_properties_for_mech", [&](OM_uint32* m) { return qxgss_inquire_properties_for_mech(m, nullptr, &out); }, F, kNotReady},
      {"inquire_properties_for_user", [&](OM_uint32* m) { return qxgss_inquire_properties_for_user(m, c, &out); }, F, kNotReady},
      {"inquire_mech_strings", [&](OM_uint32* m) { return qxgss_inquire_mech_strings(m, nullptr, &out, nullptr); }, F, kNotReady},
      {"create_empty_policy_set", [&](OM_uint32* m) { return qxgss_create_empty_policy_set(m, nullptr); }, GSS_S_UNAVAILABLE, kNotOffered},
      {"init_sec_context", [&](OM_uint32* m) { return qxgss_init_sec_context(m, nullptr, &nullCtx, nullptr, nullptr, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, F, kNotReady},
      {"accept_sec_context", [&](OM_uint32* m) { return qxgss_accept_sec_context(m, &nullCtx, nullptr, &buf, nullptr, nullptr, nullptr, &out, nullptr, nullptr, nullptr); }, F, kNotReady},
      {"delete_sec_context", [&](OM_uint32* m) { return qxgss_delete_sec_context(m, &c, nullptr); }, F, kNotReady},
      {"export_sec_context", [&](OM_uint32* m) { return qxgss_export_sec_context(m, &c, &out); }, F, kNotReady},
      {"process_context_token", [&](OM_uint32* m) { return qxgss_process_context_token(m, c, &buf); }, F, kNotReady},
      // The two inquiries answer a null context even before configuration.
      {"inquire_context null", [&](OM_uint32* m) { return qxgss_inquire_context(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, kNullContext, 0xe10000cdu},
      {"inquire_context", [&](OM_uint32* m) { return qxgss_inquire_context(m, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, F, kNotReady},
      {"context_time null", [&](OM_uint32* m) { OM_uint32 t; return qxgss_context_time(m, nullptr, &t); }, kNullContext, 0xe10000cdu},
      {"context_time", [&](OM_uint32* m) { OM_uint32 t; return qxgss_context_time(m, c, &t); }, F, kNotReady},
      {"wrap_size_limit", [&](OM_uint32* m) { OM_uint32 u; return qxgss_wrap_size_limit(m, c, 1, 0, 100, &u); }, F, kNotReady},
      // wrap answers a null context only once the library is ready.
      {"wrap null", [&](OM_uint32* m) { return qxgss_wrap(m, nullptr, 1, 0, &buf, nullptr, &out); }, F, kNotReady},
      {"wrap", [&](OM_uint32* m) { return qxgss_wrap(m, c, 1, 0, &buf, nullptr, &out); }, F, kNotReady},
      {"unwrap", [&](OM_uint32* m) { return qxgss_unwrap(m, c, &buf, &out, nullptr, nullptr); }, F, kNotReady},
      {"get_mic", [&](OM_uint32* m) { return qxgss_get_mic(m, c, 0, &buf, &out); }, F, kNotReady},
      {"verify_mic", [&](OM_uint32* m) { return qxgss_verify_mic(m, c, &buf, &buf, nullptr); }, F, kNotReady},
      {"display_status no text buffer", [&](OM_uint32* m) { OM_uint32 k = 0; return qxgss_display_status(m, 0xd0000u, 1, nullptr, &k, nullptr); }, GSS_S_CALL_INACCESSIBLE_WRITE, 0xe100006eu},
      {"display_status type 3", [&](OM_uint32* m) { OM_uint32 k = 0; return qxgss_display_status(m, 0xd0000u, 3, nullptr, &k, &out); }, GSS_S_BAD_STATUS, 0xe100006cu},
      {"display_status no message context", [&](OM_uint32* m) { return qxgss_display_status(m, 0xd0000u, 1, nullptr, nullptr, &out); }, GSS_S_CALL_INACCESSIBLE_WRITE, 0xe100006du},
      {"display_status mechanism route", [&](OM_uint32* m) { OM_uint32 k = 0; return qxgss_display_status(m, 0xe3000001u, 2, nullptr, &k, &out); }, F, kNotReady},
  });
  // The library's own texts answer even before configuration.
  {
    // A mechanism is not needed for a major status, so null is passed for it. The text's wording
    // is not pinned, only that there is some, and the buffer is given back with
    // qxgss_release_buffer, which the table above shows working in this state.
    OM_uint32 minor = 0, k = 0;
    qxgss_buffer_desc t{0, nullptr};
    EXPECT_EQ(qxgss_display_status(&minor, GSS_S_FAILURE, 1, nullptr, &k, &t), GSS_S_COMPLETE);
    EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
    EXPECT_GT(t.length, 0u);
    qxgss_release_buffer(&minor, &t);
  }
  // Nothing but the minor status was touched.
  EXPECT_EQ(cr, cred.as<qxgss_cred_id_t>());
  EXPECT_EQ(n, name.as<qxgss_name_t>());
  EXPECT_EQ(c, ctx.as<qxgss_ctx_id_t>());
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(set, nullptr);
  // An empty record shows that no case got as far as a mechanism's function.
  EXPECT_TRUE(stand_in::calls().empty());
}

// Fixes the layout the later tests lean on: index 0 is the recording mechanism and also the
// default, index 1 is the one whose slots are empty. On failure the minor is printed in
// hexadecimal, the form used for the codes in this file.
TEST(QxgssDispatch, ConfigureWithTheStandInMechanisms) {
  OM_uint32 minor = 0;
  ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
  ASSERT_EQ(qxgss_INT_LibraryStatus(), QXGSS_READY);
  // Entries 0 and 1 are dereferenced below, so a shorter table has to stop the test here.
  ASSERT_GE(MechCount, 2);
  ASSERT_EQ(DefaultMech, 0);
  // The library keeps copies of the tables it was given.
  ASSERT_NE(pMechInfo[0].pMechFtnTable, nullptr);
  // Comparing the function pointer proves that the entry point defined above was the one called.
  ASSERT_EQ(pMechInfo[0].pMechFtnTable->ftn_gssp_wrap, &stand_in::wrapMessage);
  ASSERT_NE(pMechInfo[1].pMechFtnTable, nullptr);
  // An empty slot must stay null through the copy; the tests of kEmptySlot depend on it.
  ASSERT_EQ(pMechInfo[1].pMechFtnTable->ftn_gssp_wrap, nullptr);
}

// ctest runs every test in a process of its own, so a test that needs the
// configured library configures it unless an earlier test of the same
// process already did.
bool configureOnce() {
  // Returning early keeps a run of the whole file in one process from configuring twice. The last
  // line asks for the ready state as well as a successful return, since the tests need both.
  if (qxgss_INT_LibraryStatus() == QXGSS_READY) return true;
  OM_uint32 minor = 0;
  return qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr) == GSS_S_COMPLETE &&
         qxgss_INT_LibraryStatus() == QXGSS_READY;
}

// The minor tells which kind of handle was refused: 0xe10000ca for a context, 0xe10000c9 for a
// credential, 0xe10000c8 for a name. The rest of the table covers null arguments, where the answer
// differs from call to call.
TEST(QxgssDispatch, BadHandlesAreRefusedWithTheirKindsMinor) {
  ASSERT_TRUE(configureOnce());
  // Each handle has a single fault, so that the refusal can be put down to it: here the guard word
  // is wrong while kind and index are right, next the kind, then the index.
  fakeHandle badGuard(0x1234abcc, QXGSS_STRUCT_CONTEXT, 0);
  fakeHandle wrongKind(QXGSS_PREHEADER_ID, QXGSS_STRUCT_NAME, 0);
  fakeHandle badIndex(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CONTEXT, 77);
  fakeHandle badCred(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CONTEXT, 0);  // a context where a credential belongs
  fakeHandle badName(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CRED, 0);     // a credential where a name belongs
  // A disabled mechanism: the same handle is refused even though the
  // index look-up would have fallen back to the default.
  int iDisabled = MechCount - 1;
  // This alters the process-wide table and is undone after the table has run. Keep ASSERT macros
  // out of the stretch between, because an early return would leave the mechanism disabled for the
  // tests that follow in the same process. Taking the last entry, 4 when MechCount is 5, stays
  // clear of the entries 0 and 1 that those tests use.
  pMechInfo[iDisabled].fUseMech = 0;
  fakeHandle disabled(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CONTEXT, iDisabled);
  qxgss_buffer_desc buf = text("m");
  qxgss_buffer_desc out{0, nullptr};
  const OM_uint32 F = GSS_S_FAILURE;
  std::vector<statusCase> cases;
  // Four handles times five calls make twenty cases. The closures run after the loop has ended, so
  // they copy the loop's c, while buf and out belong to the test and are captured by reference.
  for (fakeHandle* h : {&badGuard, &wrongKind, &badIndex, &disabled}) {
    auto c = h->as<qxgss_ctx_id_t>();
    cases.push_back({"wrap", [=, &buf, &out](OM_uint32* m) { return qxgss_wrap(m, c, 1, 0, &buf, nullptr, &out); }, F, 0xe10000cau});
    cases.push_back({"unwrap", [=, &buf, &out](OM_uint32* m) { return qxgss_unwrap(m, c, &buf, &out, nullptr, nullptr); }, F, 0xe10000cau});
    // The call wants the address of a handle it may change. A captured copy is const inside the
    // closure, so a local one is made, and each case starts from the unchanged handle.
    cases.push_back({"delete", [=, &out](OM_uint32* m) { auto cc = c; return qxgss_delete_sec_context(m, &cc, &out); }, F, 0xe10000cau});
    cases.push_back({"context_time", [=](OM_uint32* m) { OM_uint32 t; return qxgss_context_time(m, c, &t); }, F, 0xe10000cau});
    // A context that is not null makes this a later step of the exchange, so the handle is
    // examined before anything else is done with it.
    cases.push_back({"init step", [=, &buf, &out](OM_uint32* m) { auto cc = c; return qxgss_init_sec_context(m, nullptr, &cc, nullptr, nullptr, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, F, 0xe10000cau});
  }
  // The casts only change the static type. The kind stored in the header is what the library sees,
  // and it disagrees with the parameter in both cases.
  auto cr = badCred.as<qxgss_cred_id_t>();
  auto nm = badName.as<qxgss_name_t>();
  qxgss_ctx_id_t nullCtx = nullptr;
  qxgss_cred_id_t outCred = nullptr;
  // These closures capture the test's locals by reference, which holds because the table runs
  // below in the same scope. Two sorts of null are kept apart: a null pointer to the handle is an
  // error for init and accept, while a pointer to a null handle means a first step. An accept on a
  // first step goes on to look for the trailer, and the one-byte buffer has none.
  cases.insert(cases.end(), {
      {"acquire_cred bad name", [&](OM_uint32* m) { return qxgss_acquire_cred(m, nm, 0, nullptr, 1, &outCred, nullptr, nullptr); }, F, 0xe10000c8u},
      {"release_cred bad cred", [&](OM_uint32* m) { auto c2 = cr; return qxgss_release_cred(m, &c2); }, F, 0xe10000c9u},
      {"init bad cred", [&](OM_uint32* m) { return qxgss_init_sec_context(m, cr, &nullCtx, nullptr, nullptr, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, F, 0xe10000c9u},
      {"init bad target", [&](OM_uint32* m) { return qxgss_init_sec_context(m, nullptr, &nullCtx, nm, nullptr, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, F, 0xe10000c8u},
      {"init null context pointer", [&](OM_uint32* m) { return qxgss_init_sec_context(m, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, kNullContext, 0xe1000089u},
      {"accept null context pointer", [&](OM_uint32* m) { return qxgss_accept_sec_context(m, nullptr, nullptr, &buf, nullptr, nullptr, nullptr, &out, nullptr, nullptr, nullptr); }, kNullContext, 0xe100008au},
      {"accept first token without trailer", [&](OM_uint32* m) { return qxgss_accept_sec_context(m, &nullCtx, nullptr, &buf, nullptr, nullptr, nullptr, &out, nullptr, nullptr, nullptr); }, GSS_S_DEFECTIVE_TOKEN, 0xe10000c6u},
      {"wrap null context", [&](OM_uint32* m) { return qxgss_wrap(m, nullptr, 1, 0, &buf, nullptr, &out); }, kNullContext, 0xe10000cdu},
      {"unwrap null context", [&](OM_uint32* m) { return qxgss_unwrap(m, nullptr, &buf, &out, nullptr, nullptr); }, kNullContext, 0xe10000cdu},
      {"get_mic null context", [&](OM_uint32* m) { return qxgss_get_mic(m, nullptr, 0, &buf, &out); }, kNullContext, 0xe10000cdu},
      {"delete null context", [&](OM_uint32* m) { out.length = 5; return qxgss_delete_sec_context(m, &nullCtx, &out); }, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS},
      {"export null context", [&](OM_uint32* m) { return qxgss_export_sec_context(m, &nullCtx, &out); }, GSS_S_NO_CONTEXT, 0xe10000cdu},
      {"release_cred null", [&](OM_uint32* m) { qxgss_cred_id_t c0 = nullptr; return qxgss_release_cred(m, &c0); }, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS},
      {"import_cred", [&](OM_uint32* m) { return qxgss_import_cred(m, &buf, nullptr, nullptr); }, GSS_S_UNAVAILABLE, kNotOffered},
      {"import_cred empty", [&](OM_uint32* m) { qxgss_buffer_desc e{0, nullptr}; return qxgss_import_cred(m, &e, nullptr, nullptr); }, F, 0xe300010fu},
      {"import_name null output", [&](OM_uint32* m) { return qxgss_import_name(m, &buf, GSS_C_NT_USER_NAME, nullptr); }, 0x2020000u, 0xe1000069u},
      {"indicate_mechs null output", [&](OM_uint32* m) { return qxgss_indicate_mechs(m, nullptr); }, GSS_S_CALL_INACCESSIBLE_WRITE, 0xe100008eu},
  });
  runTable(cases);
  // The delete case with the null context set this length to 5, so a zero here means it was
  // cleared afterwards. Had the length stayed zero from the start, the check would prove nothing.
  EXPECT_EQ(out.length, 0u);
  // The refused first steps of init and accept were all given this pointer and must not have
  // stored a context in it.
  EXPECT_EQ(nullCtx, nullptr);
  // Put back now that the table has run; later tests in this process share the entry.
  pMechInfo[iDisabled].fUseMech = 1;
  // Two desired mechanisms, and one that is unknown.
  qxgss_OID_set two = nullptr;
  OM_uint32 minor = 0;
  // Asserted because the set is used directly below. Stopping here is harmless to the shared
  // table, which has been restored by now.
  ASSERT_EQ(gssp_create_empty_oid_set(&minor, &two), GSS_S_COMPLETE);
  gssp_add_oid_set_member(&minor, &pMechInfo[0].MechOid, &two);
  gssp_add_oid_set_member(&minor, &pMechInfo[1].MechOid, &two);
  // Both members are known mechanisms, so it is their number that is refused. A set with a single
  // member is accepted as a choice of mechanism, as the next test shows.
  EXPECT_EQ(qxgss_acquire_cred(&minor, nullptr, 0, two, 1, &outCred, nullptr, nullptr), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, 0xe1000087u);
  gssp_release_oid_set(&minor, &two);
  unsigned char abUnknown[] = {0x2b, 0x06, 0x01, 0x7f};
  qxgss_OID_desc unknown{sizeof abUnknown, abUnknown};
  // The null context pointer case above gives the same minor, 0xe1000089, so the major is what
  // separates an unknown mechanism from a missing pointer.
  EXPECT_EQ(qxgss_init_sec_context(&minor, nullptr, &nullCtx, nullptr, &unknown, 0, 0, nullptr, &buf, nullptr, &out,
                                   nullptr, nullptr),
            GSS_S_BAD_MECH);
  EXPECT_EQ(minor, 0xe1000089u);
  // The record is not cleared at the start of this test, so it also relies on no earlier test in
  // the process having reached the recorder. Tests that do reach it belong further down.
  EXPECT_TRUE(stand_in::calls().empty());
}

// The handles here pass every check on guard, kind and index, so the call gets as far as the
// mechanism's table and fails on the null slot. That is what tells this result from the refusals
// in the test before.
TEST(QxgssDispatch, AnEmptySlotAnswersUnavailable) {
  ASSERT_TRUE(configureOnce());
  // Handles of LDAP, whose table has every slot empty.
  fakeHandle ctx(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CONTEXT, 1);
  fakeHandle cred(QXGSS_PREHEADER_ID, QXGSS_STRUCT_CRED, 1);
  auto c = ctx.as<qxgss_ctx_id_t>();
  auto cr = cred.as<qxgss_cred_id_t>();
  qxgss_buffer_desc buf = text("m");
  qxgss_buffer_desc out{0, nullptr};
  qxgss_ctx_id_t nullCtx = nullptr;
  qxgss_cred_id_t outCred = nullptr;
  qxgss_OID_set one = nullptr;
  OM_uint32 minor = 0;
  // acquire_cred without a desired set would go to the default mechanism, which is the recording
  // one. A set holding just entry 1 steers it to the empty table.
  gssp_create_empty_oid_set(&minor, &one);
  gssp_add_oid_set_member(&minor, &pMechInfo[1].MechOid, &one);
  const OM_uint32 U = GSS_S_UNAVAILABLE;
  // The mechanism is chosen in three ways, and each must lead to entry 1: from the index in the
  // handle for most calls, from an explicit OID for init_sec_context, inquire_names_for_mech and
  // display_status, and from the desired set for acquire_cred. Calls that could null a handle work
  // on a local copy, so c and cr stay good for later rows.
  runTable({
      {"acquire_cred", [&](OM_uint32* m) { return qxgss_acquire_cred(m, nullptr, 0, one, 1, &outCred, nullptr, nullptr); }, U, kEmptySlot},
      {"release_cred", [&](OM_uint32* m) { auto c2 = cr; return qxgss_release_cred(m, &c2); }, U, kEmptySlot},
      {"inquire_cred", [&](OM_uint32* m) { return qxgss_inquire_cred(m, cr, nullptr, nullptr, nullptr, nullptr); }, U, kEmptySlot},
      {"export_cred", [&](OM_uint32* m) { return qxgss_export_cred(m, cr, &out); }, U, kEmptySlot},
      {"store_cred", [&](OM_uint32* m) { return qxgss_store_cred(m, cr, 1, nullptr, 0, 0, nullptr, nullptr); }, U, kEmptySlot},
      {"init_sec_context", [&](OM_uint32* m) { return qxgss_init_sec_context(m, nullptr, &nullCtx, nullptr, &pMechInfo[1].MechOid, 0, 0, nullptr, &buf, nullptr, &out, nullptr, nullptr); }, U, kEmptySlot},
      {"inquire_names_for_mech", [&](OM_uint32* m) { qxgss_OID_set s = nullptr; return qxgss_inquire_names_for_mech(m, &pMechInfo[1].MechOid, &s); }, U, kEmptySlot},
      {"inquire_properties_for_user", [&](OM_uint32* m) { return qxgss_inquire_properties_for_user(m, c, &out); }, U, kEmptySlot},
      {"delete_sec_context", [&](OM_uint32* m) { auto c2 = c; return qxgss_delete_sec_context(m, &c2, &out); }, U, kEmptySlot},
      {"export_sec_context", [&](OM_uint32* m) { auto c2 = c; return qxgss_export_sec_context(m, &c2, &out); }, U, kEmptySlot},
      {"process_context_token", [&](OM_uint32* m) { return qxgss_process_context_token(m, c, &buf); }, U, kEmptySlot},
      {"inquire_context", [&](OM_uint32* m) { return qxgss_inquire_context(m, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, U, kEmptySlot},
      {"context_time", [&](OM_uint32* m) { OM_uint32 t; return qxgss_context_time(m, c, &t); }, U, kEmptySlot},
      {"wrap_size_limit", [&](OM_uint32* m) { OM_uint32 u; return qxgss_wrap_size_limit(m, c, 1, 0, 9, &u); }, U, kEmptySlot},
      {"wrap", [&](OM_uint32* m) { return qxgss_wrap(m, c, 1, 0, &buf, nullptr, &out); }, U, kEmptySlot},
      {"unwrap", [&](OM_uint32* m) { return qxgss_unwrap(m, c, &buf, &out, nullptr, nullptr); }, U, kEmptySlot},
      {"get_mic", [&](OM_uint32* m) { return qxgss_get_mic(m, c, 0, &buf, &out); }, U, kEmptySlot},
      {"verify_mic", [&](OM_uint32* m) { return qxgss_verify_mic(m, c, &buf, &buf, nullptr); }, U, kEmptySlot},
      // A mechanism code of facility 3 goes to the mechanism's own slot.
      {"display_status", [&](OM_uint32* m) { OM_uint32 k = 0; return qxgss_display_status(m, 0xe3000001u, 2, &pMechInfo[1].MechOid, &k, &out); }, U, kEmptySlot},
  });
  // Released after the table has run, because the acquire_cred closure holds the set by reference.
  gssp_release_oid_set(&minor, &one);
  EXPECT_EQ(nullCtx, nullptr);
  EXPECT_EQ(outCred, nullptr);
  // Also rules out a fallback: had an empty slot been answered by the default mechanism, its
  // recorder would show the call.
  EXPECT_TRUE(stand_in::calls().empty());
}

// Copies by length and not up to a terminator, so zero bytes in a token count. The copy stays
// usable after the buffer is released.
std::string bytesOf(const qxgss_buffer_desc& b) { return std::string(static_cast<const char*>(b.value), b.length); }

// Follows one exchange from name and credential through both initiator steps, the acceptor,
// message protection and release. Each part uses handles made by the one before, so results that
// later parts dereference are asserted and the rest merely expected.
TEST(QxgssDispatch, TheStandInSeesTheTrailerOnlyOnTheFirstStepAndItsOwnMessages) {
  ASSERT_TRUE(configureOnce());
  // Earlier tests in the same process may have left entries, and the checks below read the newest
  // entry and the number of entries.
  stand_in::calls().clear();
  OM_uint32 minor = 0;
  // A name imported by the generic layer and a credential of the default
  // mechanism.
  qxgss_buffer_desc nameText = text("CORVANTA/host");
  qxgss_name_t target = nullptr;
  ASSERT_EQ(qxgss_import_name(&minor, &nameText, GSS_C_NT_HOSTBASED_SERVICE, &target), GSS_S_COMPLETE);
  ASSERT_NE(target, nullptr);
  // The handle given to the caller is the address of a wrapper that begins with the header, the
  // same layout fakeHandle imitates.
  EXPECT_EQ(reinterpret_cast<PreHeader_t*>(target)->PreHeaderId, QXGSS_PREHEADER_ID);
  qxgss_cred_id_t cred = nullptr;
  ASSERT_EQ(qxgss_acquire_cred(&minor, target, 0, nullptr, 1, &cred, nullptr, nullptr), GSS_S_COMPLETE);
  ASSERT_NE(cred, nullptr);
  // Kept so that a failing release further down can be shown to leave the same object behind the
  // handle.
  const void* pCredObject = qxgss_INT_GetRealStruct(cred);
  EXPECT_EQ(stand_in::calls().back().pObject, qxgss_INT_GetRealStruct(target));  // the name, unwrapped

  // First step: continue needed, the token gets the trailer.
  qxgss_ctx_id_t ctx = nullptr;
  qxgss_OID actual = nullptr;
  qxgss_buffer_desc empty{0, nullptr};
  qxgss_buffer_desc token{0, nullptr};
  // Sets the status of the next recorded call and then lapses: the accept below succeeds without a
  // reset.
  stand_in::nextMajor() = GSS_S_CONTINUE_NEEDED;
  ASSERT_EQ(qxgss_init_sec_context(&minor, cred, &ctx, target, nullptr, 0, 0, nullptr, &empty, &actual, &token,
                                   nullptr, nullptr),
            GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(minor, 0x23000064u);  // the mechanism's own minor
  ASSERT_NE(ctx, nullptr);
  // Compared by address. The OID handed out is the table's own entry and not a copy, so the caller
  // has nothing to free.
  EXPECT_EQ(actual, &pMechInfo[0].MechOid);
  // Copied by value because further calls are appended to the record, which could move its
  // entries; the second step is compared with this one.
  const stand_in::call first = stand_in::calls().back();
  EXPECT_EQ(first.sSlot, "init_sec_context");
  EXPECT_EQ(first.pOid, &pMechInfo[0].MechOid);  // the table's OID, not the caller's
  EXPECT_EQ(first.pObject, qxgss_INT_GetRealStruct(ctx));
  std::string sMechToken = "tok" + std::to_string(stand_in::calls().size());
  // The token must be longer than the mechanism's own and begin with it unchanged, which places
  // the trailer at the end.
  ASSERT_GT(token.length, sMechToken.size());
  EXPECT_EQ(bytesOf(token).substr(0, sMechToken.size()), sMechToken);
  EXPECT_EQ(gssp_validate_trailer(&minor, &token), GSS_S_COMPLETE);

  // The acceptor side of the same token: the mechanism sees its own token.
  qxgss_ctx_id_t acceptCtx = nullptr;
  qxgss_OID acceptedMech = nullptr;
  qxgss_buffer_desc ack{0, nullptr};
  ASSERT_EQ(qxgss_accept_sec_context(&minor, &acceptCtx, nullptr, &token, nullptr, nullptr, &acceptedMech, &ack,
                                     nullptr, nullptr, nullptr),
            GSS_S_COMPLETE);
  // The length recorded by the mechanism is that of its own token, 4 bytes for "tok2" for example,
  // so the trailer was taken off before the call.
  EXPECT_EQ(stand_in::calls().back().nInput, sMechToken.size());
  EXPECT_EQ(acceptedMech, &pMechInfo[0].MechOid);
  // The same descriptor receives the second step's token, so the first one has to be released
  // before its pointer is overwritten.
  qxgss_release_buffer(&minor, &token);

  // Second step: complete, no trailer although it has a token.
  ASSERT_EQ(qxgss_init_sec_context(&minor, cred, &ctx, target, nullptr, 0, 0, nullptr, &ack, &actual, &token,
                                   nullptr, nullptr),
            GSS_S_COMPLETE);
  // Compared in full and not by prefix, so a trailer of even one byte would fail. What makes this
  // a later step is that ctx already holds a context when the call is made.
  EXPECT_EQ(bytesOf(token), "tok" + std::to_string(stand_in::calls().size()));
  // The handle must keep leading to the object made in the first step, or the mechanism would lose
  // its state between steps.
  EXPECT_EQ(stand_in::calls().back().pObject, first.pObject);  // the same context object
  qxgss_release_buffer(&minor, &token);
  qxgss_release_buffer(&minor, &ack);

  // Wrap and unwrap reach the context's mechanism with its object.
  qxgss_buffer_desc message = text("select 1");
  qxgss_buffer_desc wrapped{0, nullptr}, clear{0, nullptr};
  int conf = 0;
  qxgss_qop_t qop = 0;
  ASSERT_EQ(qxgss_wrap(&minor, ctx, 1, 2, &message, &conf, &wrapped), GSS_S_COMPLETE);
  EXPECT_EQ(stand_in::calls().back().sSlot, "wrap");
  EXPECT_EQ(stand_in::calls().back().pObject, qxgss_INT_GetRealStruct(ctx));
  EXPECT_EQ(bytesOf(wrapped), "W(select 1)");
  EXPECT_EQ(conf, 1);
  ASSERT_EQ(qxgss_unwrap(&minor, ctx, &wrapped, &clear, &conf, &qop), GSS_S_COMPLETE);
  EXPECT_EQ(stand_in::calls().back().sSlot, "unwrap");
  EXPECT_EQ(stand_in::calls().back().pObject, qxgss_INT_GetRealStruct(ctx));
  EXPECT_EQ(bytesOf(clear), "select 1");
  // The variable started at 0 and wrap was asked for 2, so a 3 can only have been written by the
  // unwrap call.
  EXPECT_EQ(qop, 3u);
  qxgss_release_buffer(&minor, &wrapped);
  qxgss_release_buffer(&minor, &clear);

  // A failing delete leaves the handle wrapped; a good one nulls it.
  stand_in::nextMajor() = GSS_S_FAILURE;
  ASSERT_EQ(qxgss_delete_sec_context(&minor, &ctx, nullptr), GSS_S_FAILURE);
  ASSERT_NE(ctx, nullptr);
  // Guard word and kind are still good, which is what makes it possible for the caller to try the
  // delete again.
  EXPECT_EQ(gssp_verify_preheader(&minor, ctx, QXGSS_STRUCT_CONTEXT), GSS_S_COMPLETE);
  EXPECT_EQ(qxgss_delete_sec_context(&minor, &ctx, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(ctx, nullptr);
  // The acceptor's context has a wrapper of its own and is still there after the initiator's has
  // gone.
  EXPECT_EQ(qxgss_delete_sec_context(&minor, &acceptCtx, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(acceptCtx, nullptr);
  // The same rule for credentials: after a failure the pointer stays, and it still leads to the
  // object saved at the start.
  stand_in::nextMajor() = GSS_S_FAILURE;
  ASSERT_EQ(qxgss_release_cred(&minor, &cred), GSS_S_FAILURE);
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(qxgss_INT_GetRealStruct(cred), pCredObject);
  EXPECT_EQ(qxgss_release_cred(&minor, &cred), GSS_S_COMPLETE);
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(qxgss_release_name(&minor, &target), GSS_S_COMPLETE);
  EXPECT_EQ(target, nullptr);
  // The name was imported without a mechanism being named, yet its release is passed on to a
  // mechanism's slot and recorded there.
  EXPECT_EQ(stand_in::calls().back().sSlot, "release_name");
}

// Covers the two ways a first step can go wrong, which leave the caller with different duties:
// when the trailer fails there is nothing to delete, but when the mechanism itself fails there may
// be a context that the caller has to delete.
TEST(QxgssDispatch, AFirstStepWhoseTrailerFailsLeavesNoContext) {
  ASSERT_TRUE(configureOnce());
  // The fixed call count and the token number below are right only if the record starts empty.
  stand_in::calls().clear();
  OM_uint32 minor = 0;
  qxgss_ctx_id_t ctx = nullptr;
  qxgss_buffer_desc empty{0, nullptr};
  // No output buffer: the trailer cannot be added, the new context is
  // deleted through the same mechanism and the trailer's status returned.
  EXPECT_EQ(qxgss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr, &empty, nullptr, nullptr,
                                   nullptr, nullptr),
            GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, 0xe10000dau);
  EXPECT_EQ(ctx, nullptr);
  // One init and one delete. Asserted because both entries are indexed next.
  ASSERT_EQ(stand_in::calls().size(), 2u);
  EXPECT_EQ(stand_in::calls()[1].sSlot, "delete_sec_context");
  // The object deleted is the one the init call had just made, so nothing of the abandoned step is
  // left over.
  EXPECT_EQ(stand_in::calls()[1].pObject, stand_in::calls()[0].pObject);

  // A failing first step keeps the context the mechanism made, wrapped.
  qxgss_buffer_desc token{0, nullptr};
  // The output buffer is supplied this time, so the failure comes from the mechanism and not from
  // the trailer.
  stand_in::nextMajor() = GSS_S_DEFECTIVE_TOKEN;
  EXPECT_EQ(qxgss_init_sec_context(&minor, nullptr, &ctx, nullptr, nullptr, 0, 0, nullptr, &empty, nullptr, &token,
                                   nullptr, nullptr),
            GSS_S_DEFECTIVE_TOKEN);
  ASSERT_NE(ctx, nullptr);
  // Init, delete and init again make this the third recorded call, hence the number. The exact
  // match shows that a failed first step still hands over the mechanism's token, but without a
  // trailer.
  EXPECT_EQ(bytesOf(token), "tok3");  // no trailer
  qxgss_release_buffer(&minor, &token);
  // The context is an ordinary wrapped one despite the failed step, so the usual delete works on
  // it and nulls the pointer.
  EXPECT_EQ(qxgss_delete_sec_context(&minor, &ctx, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(ctx, nullptr);
}

TEST(QxgssDispatch, MechanismStringsAndTheUsableSet) {
  ASSERT_TRUE(configureOnce());
  OM_uint32 minor = 0;
  qxgss_buffer_desc name{0, nullptr}, oidText{0, nullptr};
  // A null mechanism selects the default one, entry 0, whose name and OID text are compared below.
  ASSERT_EQ(qxgss_inquire_mech_strings(&minor, nullptr, &name, &oidText), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(name), "QX2");
  // The terminator lies just past the counted length: "QX2" has length 3 and the zero is at index
  // 3. Callers may then use the value as a C string, while the length still gives the bare text.
  EXPECT_EQ(static_cast<const char*>(name.value)[name.length], '\0');
  EXPECT_EQ(bytesOf(oidText), pMechInfo[0].pszMechOidString);
  qxgss_release_buffer(&minor, &name);
  qxgss_release_buffer(&minor, &oidText);
  qxgss_OID_set set = nullptr;
  // Checks for the default mechanism's membership and not for the size of the set, so the test
  // does not depend on how many others are usable.
  ASSERT_EQ(qxgss_indicate_mechs(&minor, &set), GSS_S_COMPLETE);
  int present = 0;
  EXPECT_EQ(gssp_test_oid_set_member(&minor, &pMechInfo[0].MechOid, set, &present), GSS_S_COMPLETE);
  EXPECT_EQ(present, 1);
  // The set was allocated for the caller, so it goes back through the public release call.
  qxgss_release_oid_set(&minor, &set);
}

}  // namespace
