// Known-answer vectors for the algorithm layer's tests, read at run time
// from the files Debian's python3-cryptography-vectors installs (NIST
// CAVP responses and the RFC HMAC and counter-mode cases), and answers of
// /usr/bin/python3 for the few cases that no shipped vector covers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace algvec {

inline const std::string kVectorRoot = "/usr/lib/python3/dist-packages/cryptography_vectors/";

using Bytes = std::vector<unsigned char>;

inline Bytes fromHex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const unsigned char* p, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// One case of a response file: its fields by upper-cased name, and the
// bracketed headers in force where it stands ("ENCRYPT", "IVLEN = 96").
struct Record {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> headers;
  bool has(const std::string& k) const { return fields.count(k) != 0; }
  std::string get(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }
  Bytes bytes(const std::string& k) const { return fromHex(get(k)); }
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Reads a CAVP-style file: "[HEADER]" or "[Name = value]" lines, and
// cases of "Name = value" lines separated by blank lines. A lone word
// ("FAIL") is kept as a field with an empty value.
inline std::vector<Record> readVectors(const std::string& sRelative) {
  std::ifstream in(kVectorRoot + sRelative);
  EXPECT_TRUE(in.good()) << "missing vector file " << sRelative << " (python3-cryptography-vectors)";
  std::vector<Record> out;
  std::map<std::string, std::string> headers;
  Record cur;
  auto flush = [&] {
    if (!cur.fields.empty()) {
      cur.headers = headers;
      out.push_back(cur);
    }
    cur = Record();
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      std::string h = line.substr(1, line.find(']') - 1);
      const size_t eq = h.find('=');
      if (eq == std::string::npos) {
        headers["SECTION"] = upper(trim(h));
      } else {
        headers[upper(trim(h.substr(0, eq)))] = trim(h.substr(eq + 1));
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      cur.fields[upper(line)] = "";
    } else {
      cur.fields[upper(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
  }
  flush();
  return out;
}

// Runs a Python program with /usr/bin/python3 and returns what it prints.
inline std::string python(const std::string& sProgram) {
  char szPath[] = "/tmp/algvec_XXXXXX";
  const int fd = mkstemp(szPath);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(sProgram.c_str(), f);
  std::fclose(f);
  std::string out;
  if (FILE* p = popen((std::string("/usr/bin/python3 ") + szPath).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << sProgram;
  }
  std::remove(szPath);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

}  // namespace algvec
