// The test of library_own_checks_test (the library as the shared object)
// and library_own_checks_static_test (the static libraries): test code is
// compiled without the sanitizers' per-access checks, and an inline
// function of a library header that it uses has a copy of its own in the
// program. The library's calls must still reach the library's own, checked
// copy. Here the library's value text reads a SMALLINT through
// plat::getU16 at a null address a test hands it: the library's copy
// reports it as undefined behaviour, the program's would only fault.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/value_text.h"
#include "platform/bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#define CVT_LIBRARY_OWN_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CVT_LIBRARY_OWN_CHECKS 1
#endif
#endif

namespace {

void textOfASmallintAtNull() {
  std::string s;
  corvantasql::appendFieldText(s, corvantasql::TYPE_SMALLINT, 0,
                               plat::ByteView(static_cast<const uint8_t*>(nullptr), 2));
}

TEST(LibraryOwnChecks, TheLibrarysCallOfAnInlineFunctionTheTestAlsoUsesKeepsItsChecks) {
  // The program's own copy of getU16, which the library must not take.
  const uint8_t ab[] = {0x01, 0x02};
  EXPECT_EQ(plat::getU16(ab), 0x0102);
  std::string s;
  corvantasql::appendFieldText(s, corvantasql::TYPE_SMALLINT, 0, ab);
  EXPECT_EQ(s, "258");
#ifdef CVT_LIBRARY_OWN_CHECKS
  // Under the sanitizers (ASan and UBSan, always together in this tree).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(textOfASmallintAtNull(), "platform/bytes\\.h:[0-9]+:[0-9]+: runtime error: [^\n]*null pointer");
#endif
}

}  // namespace
