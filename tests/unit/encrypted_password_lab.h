// Key and value files of encrypted passwords, written once per test program
// into a temporary directory by data/encrypted_password_files.py, which
// enciphers with python3-cryptography and OpenSSL's command line and signs
// with Python's HMAC: the driver's decryption is checked against code that
// is not its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace encpw_lab {

namespace fs = std::filesystem;

struct Case {
  std::string sName;
  std::string sAlgorithm;
  std::string sMode;
  std::string sPassword;
};

struct Lab {
  fs::path dir;
  std::vector<Case> aCases;
  ~Lab() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string keyFile(const std::string& sName) const { return (dir / (sName + ".key")).string(); }
  std::string valueFile(const std::string& sName) const { return (dir / (sName + ".pwd")).string(); }
  std::string reference(const std::string& sName) const {
    return "ENCRYPTED_PASSWORD(file:" + keyFile(sName) + ",file:" + valueFile(sName) + ")";
  }
  const Case& find(const std::string& sName) const {
    for (const Case& c : aCases)
      if (c.sName == sName) return c;
    ADD_FAILURE() << "no case " << sName;
    static const Case kNone;
    return kNone;
  }
};

inline std::string fromHex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Made on first use; its directory is removed at exit.
inline const Lab& lab() {
  static std::unique_ptr<Lab> s_p = [] {
    auto p = std::make_unique<Lab>();
    char acTemplate[] = "/tmp/cvt_encpw_lab_XXXXXX";
    p->dir = ::mkdtemp(acTemplate);
    std::string sCmd = "/usr/bin/python3 " CVT_SOURCE_DIR "/tests/unit/data/encrypted_password_files.py " +
                       p->dir.string();
    EXPECT_EQ(std::system(sCmd.c_str()), 0) << sCmd;
    std::ifstream in(p->dir / "cases.txt");
    std::string sLine;
    while (std::getline(in, sLine)) {
      std::istringstream fields(sLine);
      Case c;
      std::string sHex;
      std::getline(fields, c.sName, '\t');
      std::getline(fields, c.sAlgorithm, '\t');
      std::getline(fields, c.sMode, '\t');
      std::getline(fields, sHex, '\t');
      c.sPassword = fromHex(sHex);
      p->aCases.push_back(std::move(c));
    }
    EXPECT_GE(p->aCases.size(), 15u);
    return p;
  }();
  return *s_p;
}

inline std::string readText(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& sPath, const std::string& sText) {
  std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
  out << sText;
}

// The file's lines (line feeds only), with the line "name=..." replaced by
// "name=value", or dropped when the value is absent, or the new line added
// at the end when the file has none of that name.
inline std::string withLine(const std::string& sText, const std::string& sName, const std::string* pValue) {
  std::istringstream in(sText);
  std::string sLine, sOut;
  bool bDone = false;
  while (std::getline(in, sLine)) {
    if (sLine.rfind(sName + "=", 0) == 0) {
      bDone = true;
      if (pValue) sOut += sName + "=" + *pValue + "\n";
      continue;
    }
    sOut += sLine + "\n";
  }
  if (!bDone && pValue) sOut += sName + "=" + *pValue + "\n";
  return sOut;
}

}  // namespace encpw_lab
