// Configuration of the Kerberos mechanism: which system library it binds,
// the status lines it leaves, and the library that leaves it disabled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gssp2gss/gssp2gss.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgss_status.h"

namespace {

// The status line checked below repeats this path verbatim, so it must be the exact string given
// to the environment variable.
constexpr const char* kSystemLib = "/usr/lib/x86_64-linux-gnu/libgssapi_krb5.so.2";

class Gssp2gssConfigure : public ::testing::Test {
 protected:
  // Runs once, before the first test, so that display_status has a configured mechanism even if
  // its test runs alone.
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
  }
  // Runs even when an ASSERT leaves a test early, so a library named by one test never reaches the
  // next.
  void TearDown() override { unsetenv("QXGSS_KRB5_KRB5LIB"); }
};

TEST_F(Gssp2gssConfigure, LibraryNamedByTheEnvironmentIsBound) {
  setenv("QXGSS_KRB5_KRB5LIB", kSystemLib, 1);
  // The status text keeps growing over the process, so its length is noted first and only the
  // lines added by this call are compared.
  const std::size_t before = gssp2gss_INT_ParseStatusText().size();
  OM_uint32 minor = 0;
  qxgss_buffer_desc info{0, nullptr};
  ASSERT_EQ(gssp2gss_configure(&minor, 1, nullptr, &info), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(minor, 0x230002bcu);
  EXPECT_EQ(info.value, nullptr);  // a success keeps its lines
  EXPECT_EQ(gssp2gss_INT_ParseStatusText().substr(before),
            std::string("ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
                        "ConfigureWarning: gssp2gss: ") +
                kSystemLib + "\n");
  EXPECT_NE(Gssp2gssFtnTable.ftn_gssp_init_sec_context, nullptr);
  EXPECT_NE(Gssp2gssFtnTable.ftn_gssp_test_oid_set_member, nullptr);
  EXPECT_NE(ftn_gss_krb5_ccache_name, nullptr);
  EXPECT_EQ(fKrb5MechanismIgnoresQop, 1u);
  ASSERT_NE(pGssSupportedNameOids, nullptr);
  EXPECT_EQ(pGssSupportedNameOids->count, 6u);
}

TEST_F(Gssp2gssConfigure, LibraryWithoutAnyGssFunctionDisablesTheMechanism) {
  // libz loads without error but exports no GSS function, which reaches the case of all pointers
  // being null and not that of a library that cannot be loaded.
  setenv("QXGSS_KRB5_KRB5LIB", "/usr/lib/x86_64-linux-gnu/libz.so.1", 1);
  OM_uint32 minor = 0;
  qxgss_buffer_desc info{0, nullptr};
  EXPECT_EQ(gssp2gss_configure(&minor, 1, nullptr, &info), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xa100012bu);
  ASSERT_NE(info.value, nullptr);
  const std::string text(static_cast<char*>(info.value), info.length);
  EXPECT_NE(text.find("ConfigureWarning: gssp2gss: All function pointers are NULL: KRB5 mechanism disabled\n"),
            std::string::npos)
      << text;
  gssp_release_buffer(nullptr, &info);
  // Bind the real library again for the tests that follow.
  setenv("QXGSS_KRB5_KRB5LIB", kSystemLib, 1);
  // The function table is global to the process, so leaving it bound to libz would disable
  // Kerberos for later tests.
  EXPECT_EQ(gssp2gss_configure(&minor, 1, nullptr, nullptr), GSS_S_COMPLETE);
}

TEST_F(Gssp2gssConfigure, DisplayStatusJoinsOwnAndSystemTexts) {
  OM_uint32 minor = 0, msgCtx = 0;
  qxgss_buffer_desc text{0, nullptr};
  ASSERT_EQ(gssp2gss_display_status(&minor, 0xe30002f9u, GSS_C_MECH_CODE, nullptr, &msgCtx, &text), GSS_S_COMPLETE);
  const std::string s(static_cast<char*>(text.value));
  // rfind with position 0 tests for a prefix; the system library's text behind it is left open.
  EXPECT_EQ(s.rfind("Server does not have logdata capabilities.", 0), 0u) << s;
  gssp_release_buffer(nullptr, &text);
}

}  // namespace
