// Encrypted-password input: the reference in a connection parameter, the
// properties-file reader, the hexadecimal and DER decoders, and the whole
// resolution over a key file and a value file made of the input. The first
// byte chooses where the input goes; the rest is split at the first 0xFF
// into the key file and the value file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "corvantasql/base/properties_file.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/encrypted_password.h"
#include "corvantasql/session/password_cipher.h"
#include "platform/secret.h"

using namespace corvantasql;

namespace {

// Two files of this process, rewritten for every input.
struct fileFixture {
  std::string sDir, sKey, sValue;
  fileFixture() {
    char ac[] = "/tmp/cvt_fuzz_encpw_XXXXXX";
    sDir = ::mkdtemp(ac);
    sKey = sDir + "/k";
    sValue = sDir + "/v";
  }
  ~fileFixture() {
    ::unlink(sKey.c_str());
    ::unlink(sValue.c_str());
    ::rmdir(sDir.c_str());
  }
  static void write(const std::string& sPath, std::string_view s) {
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out.write(s.data(), std::streamsize(s.size()));
  }
};

void checkLines(std::string_view s) {
  lineScanner scanner = lineScanner::overBytes(plat::asBytes(s));
  plat::SecretText sLine;
  size_t nLines = 0;
  while (scanner.next(sLine)) {
    if (sLine.size() > kMaxPropertiesLine || sLine.view().find('\n') != std::string_view::npos) std::abort();
    if (++nLines > s.size() + 1) std::abort();
    std::string_view sName, sValue;
    if (splitPropertyLine(sLine.view(), sName, sValue) == propertyLine::pair) {
      if (sName.find('=') != std::string_view::npos || sValue.find('=') != std::string_view::npos) std::abort();
    }
  }
  if (scanner.err()) std::abort();  // memory cannot fail to read
}

void checkReference(std::string_view s, bool bWhole) {
  const encryptedPasswordReference ref = parseEncryptedPasswordReference(s, bWhole);
  using form = encryptedPasswordReference::form;
  if (ref.eForm == form::absent) {
    if (!s.empty() && s.find(kEncryptedPasswordPrefix) != std::string_view::npos) std::abort();
    return;
  }
  if (s.substr(ref.nStart, kEncryptedPasswordPrefix.size()) != kEncryptedPasswordPrefix) std::abort();
  if (ref.eForm == form::valid || ref.eForm == form::surrounded) {
    if (ref.nEnd >= s.size() || s[ref.nEnd] != ')' || ref.nEnd < ref.nStart + kEncryptedPasswordPrefix.size()) {
      std::abort();
    }
  }
  if (ref.eForm == form::surrounded && (!bWhole || ref.nLeading + ref.nTrailing == 0)) std::abort();
  if (ref.eForm == form::valid) {
    if (ref.sKeyFile.find(',') != std::string::npos || ref.sValueFile.find(')') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static corvantaConnection s_con;
  static fileFixture s_files;
  const uint8_t uChoice = data[0];
  const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (uChoice % 4) {
    case 0: {
      checkLines(s);
      checkReference(s, (uChoice & 0x10) != 0);
      break;
    }
    case 1: {
      auto hex = decodeHexText(s);
      if (!hex.err && hex.value.size() * 2 != s.size()) std::abort();
      auto der = decodeDerOctetString(plat::asBytes(s));
      if (!der.err && der.value.size() + 2 > s.size()) std::abort();
      break;
    }
    case 2:
    case 3: {
      // A key file and a value file, resolved as a logon would.
      const size_t nSplit = s.find('\xff');
      fileFixture::write(s_files.sKey, s.substr(0, nSplit));
      fileFixture::write(s_files.sValue, nSplit == std::string_view::npos ? std::string_view() : s.substr(nSplit + 1));
      const std::string sRef = "ENCRYPTED_PASSWORD(file:" + s_files.sKey + ",file:" + s_files.sValue + ")";
      const bool bWhole = uChoice % 4 == 2;
      const std::string sText = bWhole ? sRef : "a " + sRef + " b";
      auto r = s_con.DecryptPass(sText, bWhole);
      if (r.err && r.value != sText) std::abort();  // a failure leaves the text as it was
      if (!r.err && !bWhole && (r.value.rfind("a ", 0) != 0 || !r.value.ends_with(" b"))) std::abort();
      break;
    }
  }
  return 0;
}
