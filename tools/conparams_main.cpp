// cvt-conparams '<json>' | -
// Parses one connection-parameter text (given as the argument, or read from
// standard input when the argument is "-", which keeps a password out of the
// process list) and prints the record's log form with the fields derived
// from it, or the error text. Exit status 0 for a valid text, 1 for an
// invalid one, 2 for wrong usage; --help prints the usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "corvantasql/session/conparams.h"
#include "platform/bytes.h"
#include "platform/format.h"

namespace {

void printUsage(std::FILE* pOut, const char* pszName) {
  std::fprintf(pOut,
               "usage: %s '<connection parameters JSON>' | -\n"
               "Parses one connection-parameter text (from standard input with \"-\", which keeps a\n"
               "password out of the process list) and prints its record: every key with the value\n"
               "given or its default. '{}' shows every default. Exit status 0 for a valid text,\n"
               "1 for an invalid one, 2 for wrong usage.\n",
               pszName);
}

// A mistake of the command line: the usage, then one line that says what is
// wrong; exit status 2.
int refuse(const char* pszName, const std::string& sText) {
  printUsage(stdout, pszName);
  std::fflush(stdout);
  std::fprintf(stderr, "cvt-conparams: %s\n", sText.c_str());
  return 2;
}

// The error's text on one line, without the stack its lines carry ("
// at FUNCTION FILE:LINE"): what is wrong, then what caused it, joined by
// " | ".
std::string oneLine(const std::string& sText) {
  std::string sOut;
  size_t nFrom = 0;
  while (nFrom <= sText.size()) {
    size_t nEnd = sText.find('\n', nFrom);
    if (nEnd == std::string::npos) nEnd = sText.size();
    const std::string_view sLine = std::string_view(sText).substr(nFrom, nEnd - nFrom);
    if (!sLine.empty() && !sLine.starts_with(" at ")) {
      if (!sOut.empty()) sOut += " | ";
      sOut += sLine;
    }
    nFrom = nEnd + 1;
  }
  return sOut;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pszName = argc > 0 ? argv[0] : "cvt-conparams";
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    printUsage(stdout, pszName);
    return 0;
  }
  if (argc != 2) return refuse(pszName, "give one connection-parameter text, or - to read it from standard input");
  // No JSON text begins with two dashes: an option this program does not have.
  if (std::string_view(argv[1]).starts_with("--")) return refuse(pszName, "unknown option '" + std::string(argv[1]) + "'");
  std::string sJSON;
  if (std::string_view(argv[1]) == "-") {
    sJSON.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    sJSON = argv[1];
  }

  plat::Result<corvantasql::ConParams> r = corvantasql::ParseConParams(sJSON);
  sJSON.resize(sJSON.capacity());
  plat::secureZero(sJSON);

  if (r.err) {
    std::fprintf(stderr, "cvt-conparams: %s\n", oneLine(r.err.text()).c_str());
    return 1;
  }
  const corvantasql::ConParams& p = r.value;
  std::string sCiphers = "[";
  for (uint16_t u : p.m_auTLSCiphers) {
    if (sCiphers.size() > 1) sCiphers += ' ';
    sCiphers += plat::Sprintf("0x%04X", u);
  }
  sCiphers += ']';
  std::printf("%s\n", std::string(p.logText().str()).c_str());
  std::printf("%s\n", plat::Sprintf("m_bSSLCRCSoftFail=%v m_nSSLModeLevel=%v m_auTLSCiphers=%v m_uTLSVersion=0x%04X",
                                    p.m_bSSLCRCSoftFail, p.m_nSSLModeLevel, sCiphers, p.m_uTLSVersion)
                          .c_str());
  return 0;
}
