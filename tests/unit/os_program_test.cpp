/*
 * Asks for the program name with a fresh connection and holds it to the path behind
 * /proc/self/exe; the executable must be called os_program_test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/os_helpers.h"

using namespace corvantasql;

TEST(OS, ProgramNameIsThisTestProgram) {
  corvantaConnection con;
  const std::string sName = getOSProgramName(con);
  ASSERT_FALSE(sName.empty());
  EXPECT_EQ(sName.front(), '/');
  EXPECT_EQ(std::filesystem::path(sName), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(getOSProgramBaseName(con), "os_program_test");
}
