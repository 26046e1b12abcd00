// Reads DER octets back with an independent parser, `openssl asn1parse`,
// and returns its view of every element, so that a test can check that
// what the codecs write is DER another implementation agrees with.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace asn1parse {

struct Element {
  int offset;
  int depth;
  int headerLength;
  int length;
  bool constructed;
  std::string label;  // "priv[0]", "SEQUENCE", "INTEGER:05", ... without blanks

  bool operator==(const Element&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Element& e) {
  return os << "{" << e.offset << " d=" << e.depth << " hl=" << e.headerLength << " l=" << e.length
            << (e.constructed ? " cons " : " prim ") << e.label << "}";
}

struct Result {
  bool ok = false;  // openssl ran, exited 0 and reported no error
  std::string output;
  std::vector<Element> elements;
};

inline Result parse(const std::vector<std::uint8_t>& der) {
  Result r;
  char szPath[] = "/tmp/cvt_asn1parse_XXXXXX";
  int fd = mkstemp(szPath);
  if (fd < 0) return r;
  bool fWritten = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
  close(fd);
  if (fWritten) {
    std::string sCmd = std::string("openssl asn1parse -inform DER -in ") + szPath + " 2>&1";
    if (FILE* f = popen(sCmd.c_str(), "r")) {
      char line[1024];
      while (fgets(line, sizeof line, f)) r.output += line;
      r.ok = pclose(f) == 0 && r.output.find("rror") == std::string::npos;
    }
  }
  unlink(szPath);
  static const std::regex reLine(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s*(.*)$)");
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, reLine)) continue;
    std::string label;
    for (char c : m[6].str())
      if (c != ' ' && c != '\t' && c != '\r') label += c;
    r.elements.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5] == "cons", label});
  }
  return r;
}

}  // namespace asn1parse
