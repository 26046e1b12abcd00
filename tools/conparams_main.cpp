// cvt-conparams '<json>' | -
// Parses one connection-parameter text (given as the argument, or read from
// standard input when the argument is "-", which keeps a password out of the
// process list) and prints the record's log form with the fields derived
// from it, or the error text. Exit status 0 for a valid text, 1 for an
// invalid one, 2 for wrong usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "corvantasql/session/conparams.h"
#include "platform/bytes.h"
#include "platform/format.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s '<connection parameters JSON>' | -\n", argc > 0 ? argv[0] : "cvt-conparams");
    return 2;
  }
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
    std::fprintf(stderr, "%s\n", r.err.text().c_str());
    return 1;
  }
  const corvantasql::ConParams& p = r.value;
  std::string sCiphers = "[";
  for (uint16_t u : p.m_auTLSCiphers) {
    if (sCiphers.size() > 1) sCiphers += ' ';
    sCiphers += plat::Sprintf("0x%04X", u);
  }
  sCiphers += ']';
  std::printf("%s\n", p.logText().c_str());
  std::printf("%s\n", plat::Sprintf("m_bSSLCRCSoftFail=%v m_nSSLModeLevel=%v m_auTLSCiphers=%v m_uTLSVersion=0x%04X",
                                    p.m_bSSLCRCSoftFail, p.m_nSSLModeLevel, sCiphers, p.m_uTLSVersion)
                          .c_str());
  return 0;
}
