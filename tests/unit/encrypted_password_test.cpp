// Encrypted passwords: the reference in "password" and "logdata", the key
// and value files, and decryption for every cipher and mode, checked
// against files that python3-cryptography and OpenSSL's command line
// wrote; the error texts callers may match; and a logon that hands the
// decrypted texts to the security bridge without showing them in any log
// line.
#include "corvantasql/session/encrypted_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvantasql/base/properties_file.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/password_cipher.h"
#include "corvantasql/session/version.h"
#include "platform/secret.h"
#include "encrypted_password_lab.h"
#include "error_text.h"
#include "logon_fixture.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using encpw_lab::lab;

namespace {

constexpr std::string_view kDriverTag = "[Corvanta SQL Driver] ";

// The message of a driver error: after the driver tag, before the stack.
std::string messageOf(const Error& err) {
  std::string s = testing_errors::splitErrorText(err.text()).sMessage;
  const size_t n = s.find(kDriverTag);
  return n == std::string::npos ? s : s.substr(n + kDriverTag.size());
}

// The text after "Caused by ", empty without a cause.
std::string causeOf(const Error& err) {
  const std::string& s = err.text();
  const size_t n = s.find("\nCaused by ");
  return n == std::string::npos ? std::string() : s.substr(n + 11);
}

class EncryptedPassword : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
  }
  void TearDown() override {
    G_sVersionNumber.set(m_sSavedVersion);
    for (const std::string& s : m_asMade) ::unlink(s.c_str());
  }

  // A copy of a pair of the lab under a name of this test, with the key
  // and value file texts given by the edits.
  struct Pair {
    std::string sKey, sValue;
    std::string reference() const { return "ENCRYPTED_PASSWORD(file:" + sKey + ",file:" + sValue + ")"; }
  };
  Pair copyPair(const std::string& sFrom, const std::string& sKeyText, const std::string& sValueText) {
    const std::string sBase = (lab().dir / (sFrom + "-" + std::to_string(++m_nMade))).string();
    Pair p{sBase + ".key", sBase + ".pwd"};
    encpw_lab::writeText(p.sKey, sKeyText);
    encpw_lab::writeText(p.sValue, sValueText);
    m_asMade.push_back(p.sKey);
    m_asMade.push_back(p.sValue);
    return p;
  }

  corvantaConnection m_con;
  std::string m_sSavedVersion;
  std::vector<std::string> m_asMade;
  int m_nMade = 0;
};

}  // namespace

// Every cipher, key size and mode the writing tool offers decrypts to the
// password it wrote, under both MACs, in "password" and in "logdata".
TEST_F(EncryptedPassword, DecryptsEveryCipherAndMode) {
  int nCiphers = 0;
  for (const encpw_lab::Case& c : lab().aCases) {
    if (c.sName == "no-zero" || c.sName == "hash-over-iv" || c.sName == "bad-mode") continue;
    SCOPED_TRACE(c.sName);
    auto r = m_con.DecryptPass(lab().reference(c.sName), true);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, c.sPassword);
    auto d = m_con.DecryptPass("authcid=alice " + lab().reference(c.sName) + " realm=x", false);
    ASSERT_FALSE(d.err) << d.err.text();
    EXPECT_EQ(d.value, "authcid=alice " + c.sPassword + " realm=x");
    ++nCiphers;
  }
  EXPECT_EQ(nCiphers, 15 + 5);  // five ciphers in three modes, and the file forms
}

// Single DES through triple DES with the key three times gives what the
// legacy provider gives, for every mode.
TEST_F(EncryptedPassword, SingleDesWithoutTheLegacyProvider) {
  for (const char* pszName : {"des64-cbc", "des64-cfb", "des64-ofb"}) {
    SCOPED_TRACE(pszName);
    auto keys = readKeyFile(m_con, lab().keyFile(pszName));
    auto value = readValueFile(m_con, lab().valueFile(pszName));
    ASSERT_FALSE(keys.err);
    ASSERT_FALSE(value.err);
    auto key = decodeHexText(keys.value.Key);
    auto ciphertext = decodeHexText(value.value.Password);
    auto params = decodeHexText(value.value.Params);
    auto iv = decodeDerOctetString(params.value);
    ASSERT_FALSE(iv.err);
    const passwordMode mode = *passwordModeOf(keys.value.Transformation.substr(4, 3));
    auto viaLegacy = decryptPasswordBytes(passwordAlgorithm::des, mode, key.value, iv.value, ciphertext.value,
                                          desProvider::legacyFirst);
    auto viaTriple = decryptPasswordBytes(passwordAlgorithm::des, mode, key.value, iv.value, ciphertext.value,
                                          desProvider::tripleDesOnly);
    ASSERT_FALSE(viaLegacy.err) << viaLegacy.err.text();
    ASSERT_FALSE(viaTriple.err) << viaTriple.err.text();
    EXPECT_EQ(viaLegacy.value, viaTriple.value);
    const std::string sPlain(viaTriple.value.begin(), viaTriple.value.end());
    EXPECT_EQ(sPlain.substr(0, sPlain.find('\0')), lab().find(pszName).sPassword);
  }
}

TEST_F(EncryptedPassword, TextWithoutAReferenceIsUnchanged) {
  for (const char* psz : {"", "plain", "ENCRYPTED_PASSWORD", "encrypted_password(file:a,file:b)"}) {
    auto r = m_con.DecryptPass(psz, true);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, psz);
  }
}

// Where the reference stands, and what a malformed one gives; the text of
// the parameter never shows in the error.
TEST_F(EncryptedPassword, ReferenceForms) {
  const std::string sRef = lab().reference("aes128-cbc");
  const std::string sPassword = lab().find("aes128-cbc").sPassword;

  // A blank before the reference: refused as a whole password, kept as
  // logon data.
  auto r = m_con.DecryptPass(" " + sRef, true);
  EXPECT_EQ(messageOf(r.err),
            "The password must consist solely of an encrypted password string,but it contains 1 leading character(s) "
            "and 0 trailing character(s) outside  the encrypted password string");
  EXPECT_EQ(r.value, " " + sRef);
  r = m_con.DecryptPass(" " + sRef, false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, " " + sPassword);
  // Characters are counted, not bytes.
  r = m_con.DecryptPass("\xc3\xa9" + sRef + "ab", true);
  EXPECT_NE(messageOf(r.err).find("contains 1 leading character(s) and 2 trailing character(s)"), std::string::npos);

  // A blank after the comma before "file:" is ignored; text before "file:"
  // too. The reference ends at the first ")".
  r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:" + lab().keyFile("aes128-cbc") + ", x file:" +
                            lab().valueFile("aes128-cbc") + ")",
                        true);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, sPassword);
  r = m_con.DecryptPass("a=1 " + sRef + ") b=2", false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "a=1 " + sPassword + ") b=2");

  // A blank inside a file name belongs to the name.
  r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:" + lab().keyFile("aes128-cbc") + " ,file:" +
                            lab().valueFile("aes128-cbc") + ")",
                        true);
  EXPECT_EQ(messageOf(r.err), "Could not open file " + lab().keyFile("aes128-cbc") + " ");

  const char* const apszInvalid[] = {
      "ENCRYPTED_PASSWORD(file:a,file:b",         "ENCRYPTED_PASSWORD(file:a)",
      "ENCRYPTED_PASSWORD(file:a,file:b,file:c)", "ENCRYPTED_PASSWORD(file:a,b)",
      "ENCRYPTED_PASSWORD(a,file:b)",             "ENCRYPTED_PASSWORD()",
  };
  for (const char* psz : apszInvalid) {
    SCOPED_TRACE(psz);
    r = m_con.DecryptPass(psz, true);
    EXPECT_EQ(messageOf(r.err), "Encrypted Password is not valid: ***");
    EXPECT_EQ(r.value, psz);
  }
  // Logon data with other credentials beside a broken reference: masked.
  r = m_con.DecryptPass("password=hunter2 ENCRYPTED_PASSWORD(file:x", false);
  EXPECT_EQ(messageOf(r.err), "Encrypted Password is not valid: ***");
  EXPECT_EQ(r.err.text().find("hunter2"), std::string::npos);
}

TEST_F(EncryptedPassword, ReferenceParserPositions) {
  auto ref = parseEncryptedPasswordReference("ab ENCRYPTED_PASSWORD(file:k,  file:v w) z", false);
  EXPECT_EQ(ref.eForm, encryptedPasswordReference::form::valid);
  EXPECT_EQ(ref.nStart, 3u);
  EXPECT_EQ(ref.nEnd, 39u);
  EXPECT_EQ(ref.sKeyFile, "k");
  EXPECT_EQ(ref.sValueFile, "v w");
  EXPECT_EQ(ref.nLeading, 3u);
  EXPECT_EQ(ref.nTrailing, 2u);
  // The first "file:" of a part begins its name.
  ref = parseEncryptedPasswordReference("ENCRYPTED_PASSWORD(file:file:k,file:v)", true);
  EXPECT_EQ(ref.sKeyFile, "file:k");
}

// The properties-file reader: Windows line ends, comments, blank lines and
// surrounding blanks read the same as the plain form; the later of two
// pairs wins; unknown names are ignored.
TEST_F(EncryptedPassword, KeyFileForms) {
  const std::string sPlain = encpw_lab::readText(lab().keyFile("aes128-cbc"));
  auto plain = readKeyFile(m_con, lab().keyFile("aes128-cbc"));
  ASSERT_FALSE(plain.err);
  std::string sCRLF = "# comment\r\n\r\n#x=y=z\r\nunknown=1\r\nalgorithm=DES\r\n";
  for (char c : sPlain) {
    if (c == '\n') sCRLF += "\r\n";
    else sCRLF += c;
  }
  sCRLF.insert(sCRLF.find("version=1"), "  ");
  sCRLF.replace(sCRLF.find("version=1"), 9, "version \t=  1 ");
  Pair p = copyPair("forms", sCRLF, encpw_lab::readText(lab().valueFile("aes128-cbc")));
  auto forms = readKeyFile(m_con, p.sKey);
  ASSERT_FALSE(forms.err) << forms.err.text();
  const passwordKeys &a = plain.value, &b = forms.value;
  EXPECT_EQ(b.Version, "1");
  EXPECT_EQ(std::tie(a.Version, a.Algorithm, a.Match, a.Key, a.MacKey, a.Mac, a.Transformation),
            std::tie(b.Version, b.Algorithm, b.Match, b.Key, b.MacKey, b.Mac, b.Transformation));
  auto r = m_con.DecryptPass(p.reference(), true);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, lab().find("aes128-cbc").sPassword);
}

// A line longer than 64 KiB ends the reading without an error; what was
// read before it counts, what follows it does not.
TEST_F(EncryptedPassword, OverlongLineEndsTheReading) {
  const std::string sLong = "x=" + std::string(kMaxPropertiesLine, 'a');  // two bytes too long
  for (bool bTrailingLF : {true, false}) {
    std::string sText = "version=1\nmatch=m\n" + sLong + (bTrailingLF ? "\nalgorithm=AES\n" : "");
    Pair p = copyPair("long", sText, "");
    auto keys = readKeyFile(m_con, p.sKey);
    ASSERT_FALSE(keys.err) << keys.err.text();
    EXPECT_EQ(keys.value.Version, "1");
    EXPECT_EQ(keys.value.Match, "m");
    EXPECT_EQ(keys.value.Algorithm, "");
  }
  // A line of exactly 64 KiB is read, and so is the line after it.
  std::string sText = "version=1\nmatch=" + std::string(kMaxPropertiesLine - 6, 'b') + "\nalgorithm=AES";
  Pair p = copyPair("limit", sText, "");
  auto keys = readKeyFile(m_con, p.sKey);
  ASSERT_FALSE(keys.err);
  EXPECT_EQ(keys.value.Match.size(), kMaxPropertiesLine - 6);
  EXPECT_EQ(keys.value.Algorithm, "AES");
}

// A long line first, then many short ones (a name given again and again,
// or a long comment): the bytes zeroed while the file is read stay within a
// small multiple of the file, as the hook that counts them shows. Zeroing
// the long line's room again at every later line would count it twenty
// thousand times.
TEST_F(EncryptedPassword, ALongLineMakesNoLaterLineCostMore) {
  const std::string sLong(60 * 1024, 'k');
  std::string sRepeatedKey, sRepeatedMatch, sRepeatedPassword;
  for (int i = 0; i < 20000; ++i) {
    sRepeatedKey += "key=ab\n";
    sRepeatedMatch += "match=m\n";
    sRepeatedPassword += "password=cd\n";
  }
  static size_t s_nZeroed = 0;
  struct tc {
    const char* pszName;
    std::string sKeyText, sValueText;
  };
  const tc cases[] = {
      {"a name given again", "key=" + sLong + "\n" + sRepeatedKey, ""},
      {"a long comment first", "#" + sLong + "\n" + sRepeatedMatch, ""},
      {"a value file's name given again", "", "password=" + sLong + "\n" + sRepeatedPassword},
  };
  for (const tc& c : cases) {
    Pair p = copyPair("repeated", c.sKeyText, c.sValueText);
    s_nZeroed = 0;
    plat::setSecretZeroHook([](size_t n) { s_nZeroed += n; });
    auto keys = readKeyFile(m_con, p.sKey);
    auto value = readValueFile(m_con, p.sValue);
    plat::setSecretZeroHook(nullptr);
    ASSERT_FALSE(keys.err) << keys.err.text();
    ASSERT_FALSE(value.err) << value.err.text();
    EXPECT_EQ(keys.value.Key, c.sKeyText.starts_with("key=") ? "ab" : "") << c.pszName;
    EXPECT_EQ(keys.value.Match, c.sKeyText.starts_with("#") ? "m" : "") << c.pszName;
    EXPECT_EQ(value.value.Password, c.sValueText.empty() ? "" : "cd") << c.pszName;
    // Each scanner's buffer once, and the files a few times over at most.
    const size_t nFiles = c.sKeyText.size() + c.sValueText.size();
    EXPECT_LE(s_nZeroed, 4 * nFiles + 4 * (kMaxPropertiesLine + 1)) << c.pszName;
  }
}

TEST_F(EncryptedPassword, LineScannerOverBytes) {
  const std::string sText = "a\r\n\nb\rc\r\n\r\r\nlast";
  lineScanner s = lineScanner::overBytes(plat::asBytes(sText));
  std::vector<std::string> aLines;
  plat::SecretText sLine;
  while (s.next(sLine)) aLines.emplace_back(sLine.view());
  EXPECT_EQ(aLines, (std::vector<std::string>{"a", "", "b\rc", "\r", "last"}));
  EXPECT_FALSE(s.err());
}

// Each way a pair of files can be wrong gives its own error text, in the
// order of the checks.
TEST_F(EncryptedPassword, ErrorTexts) {
  const std::string sKey = encpw_lab::readText(lab().keyFile("aes128-cbc"));
  const std::string sValue = encpw_lab::readText(lab().valueFile("aes128-cbc"));
  auto setKey = [&](const std::string& sName, const std::string& sNew) {
    return encpw_lab::withLine(sKey, sName, &sNew);
  };
  auto setValue = [&](const std::string& sName, const std::string& sNew) {
    return encpw_lab::withLine(sValue, sName, &sNew);
  };
  auto dropKey = [&](const std::string& sName) { return encpw_lab::withLine(sKey, sName, nullptr); };
  std::string sHash = sValue.substr(sValue.find("hash=") + 5, 64);
  std::string sFlipped = sHash;
  sFlipped[10] = sFlipped[10] == '0' ? '1' : '0';

  struct Case {
    const char* pszName;
    std::string sKeyText, sValueText;
    std::string sMessage;  // with K and V for the two file names
    std::string sCause;    // the beginning of the cause's text, when it has one
  };
  const std::vector<Case> aCases = {
      {"wrong MAC", sKey, setValue("hash", sFlipped),
       "Hash mismatch indicates possible tampering with file K and/or V", ""},
      {"hash in upper case", sKey, setValue("hash", [&] {
         std::string s = sHash;
         for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()),
       "", ""},
      {"truncated value file", sKey, sValue.substr(0, sValue.size() - 10),
       "Hash mismatch indicates possible tampering with file K and/or V", ""},
      {"value file cut after two lines", sKey, sValue.substr(0, sValue.find("password=")),
       "DecryptPass: ASN1 decoding failed for params", "DER: no data"},
      {"value file cut inside the ciphertext", sKey, sValue.substr(0, sValue.find("password=") + 12),
       "DecryptPass: could not decode password", "odd length of hexadecimal text"},
      {"key version 2", setKey("version", "2"), sValue, "Properties file K has unexpected or nonexistent version 2",
       ""},
      {"no key version", dropKey("version"), sValue, "Properties file K has unexpected or nonexistent version ", ""},
      {"value version 01", sKey, setValue("version", "01"),
       "Properties file V has unexpected or nonexistent version 01", ""},
      {"key match empty", setKey("match", ""), setValue("match", ""), "Properties file K is missing a match value",
       ""},
      {"value match missing", sKey, encpw_lab::withLine(sValue, "match", nullptr),
       "Properties file V is missing a match value", ""},
      {"match differs", sKey, setValue("match", "other"),
       "Properties file K match value 8f2c-Match-01 differs from properties file V match value other", ""},
      {"MAC name in lower case", setKey("mac", "hmacsha256"), sValue,
       "Mac name must be HmacSHA1 or HmacSHA256 value: hmacsha256 is illegal", ""},
      {"algorithm unknown", setKey("algorithm", "Blowfish"), sValue,
       "Invalid algorithm value:Blowfish valid values are: AES, DES and DESede", ""},
      {"algorithm in lower case", setKey("algorithm", "aes"), sValue,
       "Invalid algorithm value:aes valid values are: AES, DES and DESede", ""},
      {"key of 10 bytes", setKey("key", "00112233445566778899"), sValue, "error creating a NewCiper",
       "invalid AES key size 10 bytes"},
      {"AES key as DES", setKey("algorithm", "DES"), sValue, "error creating a NewCiper", "invalid DES key size 16"},
      {"two-part transformation", setKey("transformation", "AES/CBC"), sValue,
       "Illegal Transformation value: AES/CBC", ""},
      {"no transformation", dropKey("transformation"), sValue, "Illegal Transformation value: ", ""},
      {"key not hexadecimal", setKey("key", "zz"), sValue, "DecryptPass: could not decode key",
       "invalid hexadecimal digit at offset 0"},
      {"MAC key not hexadecimal", setKey("mackey", "0g"), sValue, "DecryptPass: could not decode MAC key",
       "invalid hexadecimal digit at offset 1"},
      {"params not hexadecimal", sKey, setValue("params", "04-"), "DecryptPass: could not decode params",
       "odd length"},
      {"params not an OCTET STRING", sKey, setValue("params", "0500"), "DecryptPass: ASN1 decoding failed for params",
       "DER: tag 0x05"},
      {"params run short", sKey, setValue("params", "041000"), "DecryptPass: ASN1 decoding failed for params",
       "DER: data truncated"},
      {"params with a long length form", sKey, setValue("params", "048110" + std::string(32, '0')),
       "DecryptPass: ASN1 decoding failed for params", "DER: length not in its shortest form"},
      {"key file line with two =", sKey + "key=ab=cd\n", sValue, "Invalid data in Key file:K value:***", ""},
      {"key file line without =", "version=1\nsecretkeymaterial\n", sValue, "Invalid data in Key file:K value:***",
       ""},
      {"value file line without =", sKey, sValue + "garbage\n", "Invalid data in Password file:V value:garbage", ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    Pair p = copyPair("err", c.sKeyText, c.sValueText);
    auto r = m_con.DecryptPass(p.reference(), true);
    if (c.sMessage.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, lab().find("aes128-cbc").sPassword);
      continue;
    }
    std::string sExpected = c.sMessage;
    for (auto [sFrom, sTo] : {std::pair{std::string(" K"), " " + p.sKey}, std::pair{std::string(" V"), " " + p.sValue},
                              std::pair{std::string(":K "), ":" + p.sKey + " "},
                              std::pair{std::string(":V "), ":" + p.sValue + " "}}) {
      const size_t n = sExpected.find(sFrom);
      if (n != std::string::npos && (n + sFrom.size() == sExpected.size() || sFrom.back() == ' ' ||
                                     sExpected[n + sFrom.size()] == ' ')) {
        sExpected.replace(n, sFrom.size(), sTo);
      }
    }
    EXPECT_EQ(messageOf(r.err), sExpected);
    EXPECT_EQ(causeOf(r.err).substr(0, c.sCause.size()), c.sCause);
    EXPECT_EQ(r.value, p.reference());  // the text comes back unchanged
    // No key material in any error text.
    for (const char* pszName : {"key=", "mackey="}) {
      const size_t n = sKey.find(std::string("\n") + pszName);
      const std::string sMaterial = sKey.substr(n + 1 + std::strlen(pszName), 32);
      EXPECT_EQ(r.err.text().find(sMaterial), std::string::npos);
    }
  }
}

TEST_F(EncryptedPassword, FilesFromTheWriterThatFail) {
  const struct {
    const char* pszName;
    std::string sMessage;
  } aCases[] = {
      {"hash-over-iv", "Hash mismatch indicates possible tampering with file " + lab().keyFile("hash-over-iv") +
                           " and/or " + lab().valueFile("hash-over-iv")},
      {"bad-mode", "Invalid mode value:ECB valid values are: CBS, CFB and OFB"},
      {"no-zero", "DecryptPass: the decrypted password has no terminating zero byte"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pszName);
    auto r = m_con.DecryptPass(lab().reference(c.pszName), true);
    EXPECT_EQ(messageOf(r.err), c.sMessage);
    // The plaintext of a failed decryption is not shown.
    if (std::string(c.pszName) == "no-zero") {
      EXPECT_EQ(r.err.text().find("sixteen"), std::string::npos);
    }
  }
}

TEST_F(EncryptedPassword, FilesThatCannotBeRead) {
  const std::string sValue = lab().valueFile("aes128-cbc");
  const std::string sMissing = (lab().dir / "missing.key").string();
  auto r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:" + sMissing + ",file:" + sValue + ")", true);
  EXPECT_EQ(messageOf(r.err), "Could not open file " + sMissing);
  EXPECT_EQ(causeOf(r.err), "open " + sMissing + ": No such file or directory");
  r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:" + lab().keyFile("aes128-cbc") + ",file:" + sMissing + ")", true);
  EXPECT_EQ(messageOf(r.err), "Could not open file " + sMissing);

  // A directory and a named pipe are not read: the pipe would hold the
  // logon until something writes to it.
  const std::string sFifo = (lab().dir / "fifo.key").string();
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  for (const std::string& sPath : {lab().dir.string(), sFifo}) {
    r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:" + sPath + ",file:" + sValue + ")", true);
    EXPECT_EQ(messageOf(r.err), "Could not open file " + sPath);
    EXPECT_EQ(causeOf(r.err), "open " + sPath + ": not a regular file");
  }
  ::unlink(sFifo.c_str());
  // A zero byte in the name would open another file.
  r = m_con.DecryptPass(std::string("ENCRYPTED_PASSWORD(file:") + lab().keyFile("aes128-cbc") + std::string(1, '\0') +
                            "x,file:" + sValue + ")",
                        true);
  EXPECT_NE(causeOf(r.err).find("invalid file name"), std::string::npos);
  // Names are taken as they are: no expansion of "~" or variables.
  r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:~/$HOME.key,file:" + sValue + ")", true);
  EXPECT_EQ(messageOf(r.err), "Could not open file ~/$HOME.key");
}

// What no rule of the file format covers is refused clearly.
TEST_F(EncryptedPassword, CipherInputsOutsideTheFormat) {
  const plat::Bytes abKey(16, 0x11), abIV(16, 0x22), abIV8(8, 0x22);
  auto r = decryptPasswordBytes(passwordAlgorithm::aes, passwordMode::cbc, abKey, abIV, plat::Bytes(17, 0));
  EXPECT_NE(r.err.text().find("not a whole number of 16-byte blocks"), std::string::npos);
  r = decryptPasswordBytes(passwordAlgorithm::aes, passwordMode::cfb, abKey, abIV8, plat::Bytes(17, 0));
  EXPECT_NE(r.err.text().find("the IV is 8 bytes long"), std::string::npos);
  // The stream modes take any length.
  r = decryptPasswordBytes(passwordAlgorithm::aes, passwordMode::ofb, abKey, abIV, plat::Bytes(17, 0));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), 17u);
  r = decryptPasswordBytes(passwordAlgorithm::desede, passwordMode::cbc, plat::Bytes(16, 1), abIV8, plat::Bytes(8, 0));
  EXPECT_NE(r.err.text().find("invalid triple DES key size 16"), std::string::npos);
}

TEST_F(EncryptedPassword, DerOctetString) {
  struct Case {
    plat::Bytes abDer;
    plat::Bytes abContents;  // empty with an error
    const char* pszError;
  };
  const plat::Bytes ab200(200, 7);
  plat::Bytes abLong = {0x04, 0x81, 200};
  abLong.insert(abLong.end(), ab200.begin(), ab200.end());
  const Case aCases[] = {
      {{0x04, 0x02, 0xAA, 0xBB, 0xCC}, {0xAA, 0xBB}, nullptr},  // bytes after the encoding are ignored
      {{0x04, 0x00}, {}, nullptr},
      {abLong, ab200, nullptr},
      {{0x24, 0x02, 0x04, 0x00}, {}, "DER: tag 0x24"},  // constructed
      {{0x04, 0x80, 0x00, 0x00}, {}, "DER: indefinite length"},
      {{0x04, 0x81, 0x10}, {}, "DER: length not in its shortest form"},
      {{0x04, 0x82, 0x00, 0x90}, {}, "DER: length not in its shortest form"},
      {{0x04, 0x85, 1, 0, 0, 0, 0}, {}, "DER: length too large"},
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, {}, "DER: data truncated"},
      {{0x04}, {}, "DER: truncated length"},
      {{0x04, 0x82, 0x01}, {}, "DER: truncated length"},
  };
  for (const Case& c : aCases) {
    auto r = decodeDerOctetString(c.abDer);
    if (c.pszError == nullptr) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, c.abContents);
    } else {
      EXPECT_NE(r.err.text().find(c.pszError), std::string::npos) << r.err.text();
    }
  }
}

// ---- the logon

namespace {

using namespace logon_test;

const Bytes kToken = {0xA1, 0xA2, 0xA3};

}  // namespace

// The logon hands the decrypted password and logon data to the security
// bridge; the parameters keep the references; no log line shows either
// plaintext or any key material, with every log category on.
TEST_F(EncryptedPassword, LogonUsesTheDecryptedTexts) {
  const encpw_lab::Case& pw = lab().find("aes128-cbc");
  const encpw_lab::Case& ld = lab().find("desede192-cfb");
  ASSERT_GE(pw.sPassword.size(), 4u);
  const std::string sJSON = R"("user":"alice","log":"15","password":")" + lab().reference(pw.sName) +
                            R"(","logdata":"authcid=alice )" + lab().reference(ld.sName) + R"(")";
  ScriptBridge bridge;
  bridge.aSteps = {{0, kToken}};
  BridgeGuard guard(&bridge);
  ScriptedPeer peer;
  peer.start({{configReply()}, {assignReply({0x11})}, {connectReply()}, {logoffReply()}});
  const ConParams params = peerParams(peer.port(), sJSON);
  testing::internal::CaptureStdout();
  auto [con, err] = newCorvantaConnection(params, &executeSessionCommand);
  if (con) {
    EXPECT_FALSE(con->Close(kOwnClose));
  }
  const std::string sLog = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  peer.join();
  EXPECT_EQ(bridge.sPassword, "\"" + pw.sPassword + "\"");  // quoted for the logon text
  EXPECT_EQ(bridge.sLogonData, "authcid=alice " + ld.sPassword);
  EXPECT_EQ(con->m_params.M_sPassword, lab().reference(pw.sName));
  EXPECT_NE(sLog.find("password=\"***\""), std::string::npos);
  EXPECT_EQ(sLog.find(pw.sPassword), std::string::npos);
  EXPECT_EQ(sLog.find(ld.sPassword), std::string::npos);
  EXPECT_EQ(sLog.find("ENCRYPTED_PASSWORD"), std::string::npos);
}

// A reference that cannot be resolved ends the opening before the bridge
// gets any credential.
TEST_F(EncryptedPassword, LogonFailsOnABrokenReference) {
  const std::string sMissing = (lab().dir / "nowhere.key").string();
  const std::string sJSON = R"x("user":"alice","password":"pw","logdata":"ENCRYPTED_PASSWORD(file:)x" + sMissing +
                            ",file:" + lab().valueFile("aes128-cbc") + R"x()")x";
  ScriptBridge bridge;
  BridgeGuard guard(&bridge);
  ScriptedPeer peer;
  peer.start({{configReply()}});
  auto [con, err] = newCorvantaConnection(peerParams(peer.port(), sJSON), &executeSessionCommand);
  EXPECT_EQ(con, nullptr);
  EXPECT_EQ(messageOf(err), "Could not open file " + sMissing);
  EXPECT_EQ(bridge.sPassword, "");
  EXPECT_EQ(bridge.sLogonData, "");
  peer.join();
}
