// The few questions the driver asks the operating system: the program's
// path, the user's name, starting a program (the user's browser), and
// whether a file can be written. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace corvantasql {

class driverContext;

// The absolute path of the running program; "-" when it cannot be found
// (then, with the connection's DEBUG bit set, a DEBUG line tells why).
std::string getOSProgramName(const driverContext& con);
// The last element of getOSProgramName ("-" stays "-").
std::string getOSProgramBaseName(const driverContext& con);

// The path the program was found at, made absolute: a relative path is
// taken against `sStartDir` (the working directory at process start), after
// a leading "./" is dropped. Exposed for tests.
std::string absoluteProgramPath(std::string_view sPath, std::string_view sStartDir);
// The last element of a path: trailing slashes are ignored, "/" stays "/",
// an empty path gives ".".
std::string pathBaseName(std::string_view sPath);

// The login name of the effective user; empty when it cannot be found.
std::string getOSUserName();

// The tokens of a command line: blanks separate them, double quotes group
// blanks into a token and stay in it; there is no escape character.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine);

struct CommandLine {
  std::string sProgram;            // first token without its outer quotes
  std::vector<std::string> asArgs;  // the other tokens as split
};

// The program and arguments of a command line, or the error "Program name
// is missing from command line".
plat::Result<CommandLine> parseCommandLine(std::string_view sCommandLine);

// Starts the command line's program without a shell and without waiting for
// it: a name without a slash is looked up in PATH, and standard input,
// output and error are the null device. The program is reaped when it ends.
plat::Error execCommandLine(std::string_view sCommandLine);

// Opens the file for writing, creating it (0666 before the umask) without
// truncating it, and closes it again; the open error, if any.
plat::Error ensureWritableFile(const std::string& sFileName);

}  // namespace corvantasql
