// Encrypted passwords: the reference, the two properties files and their
// checks, in the order that decides which error a bad pair of files gives.
// Key material and plaintext are cleansed as soon as they are no longer
// needed, and no error or log line shows them.
#include "corvantasql/session/encrypted_password.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/password_cipher.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/secret.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

void cleanse(std::string& s) {
  plat::secureZero(s);
  s.clear();
}

size_t countCharacters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const size_t nLen = plat::decodeRune(s).len;
    s.remove_prefix(nLen == 0 ? s.size() : nLen);
    ++n;
  }
  return n;
}

std::vector<std::string_view> splitAll(std::string_view s, char c) {
  std::vector<std::string_view> a;
  for (;;) {
    const size_t n = s.find(c);
    a.push_back(s.substr(0, n));
    if (n == std::string_view::npos) return a;
    s.remove_prefix(n + 1);
  }
}

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

// A name of a properties file and the field of the record it fills.
template <typename Record>
struct fieldName {
  std::string_view sName;
  std::string Record::*pField;
};

// Reads the pairs of a properties file into the fields of one record
// through the table of names; the later of two pairs of a name wins.
template <typename Record, size_t N>
plat::Result<Record> readPropertiesFile(const corvantaConnection& con, const std::string& sFileName,
                                        const fieldName<Record> (&aFields)[N], bool bKeyFile) {
  plat::Result<Record> r;
  plat::Result<lineScanner> scanner = getFileScanner(con, sFileName);
  if (scanner.err) {
    r.err = scanner.err;
    return r;
  }
  // Each name's value is held in a secret text until the file is read: a
  // name given again replaces it at the cost of what it held, however long
  // an earlier value of the name was.
  std::array<plat::SecretText, N> asValues;
  std::string sInvalidLine;
  const bool bOK = readPropertyLines(
      scanner.value,
      [&](std::string_view sName, std::string_view sValue) {
        for (size_t i = 0; i < N; ++i) {
          if (aFields[i].sName == sName) asValues[i].assign(sValue.data(), sValue.size());
        }
      },
      sInvalidLine);
  if (bOK) {
    for (size_t i = 0; i < N; ++i) (r.value.*(aFields[i].pField)).assign(asValues[i].view());
    return r;
  }
  r.value.wipe();  // what was read so far is dropped
  if (scanner.value.err()) {
    r.err = con.makeDriverError(scanner.value.err(), "Could not read file %v", sFileName);
  } else if (bKeyFile) {
    // The line may hold key material.
    r.err = con.makeDriverError(Error(), "Invalid data in Key file:%v value:%v", sFileName, maskedSecret(sInvalidLine));
  } else {
    r.err = con.makeDriverError(Error(), "Invalid data in Password file:%v value:%v", sFileName, sInvalidLine);
  }
  cleanse(sInvalidLine);
  return r;
}

const fieldName<passwordKeys> kKeyFields[] = {
    {"version", &passwordKeys::Version}, {"algorithm", &passwordKeys::Algorithm},
    {"match", &passwordKeys::Match},     {"key", &passwordKeys::Key},
    {"mackey", &passwordKeys::MacKey},   {"mac", &passwordKeys::Mac},
    {"transformation", &passwordKeys::Transformation},
};

const fieldName<passwordValue> kValueFields[] = {
    {"version", &passwordValue::Version}, {"match", &passwordValue::Match},
    {"password", &passwordValue::Password}, {"params", &passwordValue::Params},
    {"hash", &passwordValue::Hash},
};

// Decodes one hexadecimal field; the error names the field.
Error decodeField(const corvantaConnection& con, std::string_view sHex, std::string_view sWhat, plat::SecretBytes& out) {
  plat::Result<plat::Bytes> r = decodeHexText(sHex);
  out = std::move(r.value);
  if (r.err) return con.makeDriverError(r.err, "DecryptPass: could not decode %v", sWhat);
  return Error();
}

// The plaintext of a valid reference, or the error that stops the logon.
plat::Result<std::string> decryptReference(const corvantaConnection& con, const encryptedPasswordReference& ref) {
  plat::Result<std::string> r;
  plat::Result<passwordKeys> keys = readKeyFile(con, ref.sKeyFile);
  if (keys.err) {
    r.err = keys.err;
    return r;
  }
  plat::Result<passwordValue> value = readValueFile(con, ref.sValueFile);
  if (value.err) {
    r.err = value.err;
    return r;
  }
  const passwordKeys& k = keys.value;
  const passwordValue& v = value.value;

  const std::vector<std::string_view> aTransformation = splitAll(k.Transformation, '/');
  if (aTransformation.size() != 3) {
    r.err = con.makeDriverError(Error(), "Illegal Transformation value: %v", k.Transformation);
    return r;
  }
  const std::string sMode = withoutSpace(aTransformation[1]);

  plat::SecretBytes ciphertext, key, macKey, params;
  for (auto [sHex, sWhat, pOut] : {std::tuple{std::string_view(v.Password), "password", &ciphertext},
                                   std::tuple{std::string_view(k.Key), "key", &key},
                                   std::tuple{std::string_view(k.MacKey), "MAC key", &macKey},
                                   std::tuple{std::string_view(v.Params), "params", &params}}) {
    if (Error err = decodeField(con, sHex, sWhat, *pOut)) {
      r.err = err;
      return r;
    }
  }
  plat::Result<plat::Bytes> iv = decodeDerOctetString(params.bytes());
  if (iv.err) {
    r.err = con.makeDriverError(iv.err, "DecryptPass: ASN1 decoding failed for params");
    return r;
  }

  if (k.Version != "1") {
    r.err = con.makeDriverError(
        Error(), "Properties file %v has unexpected or nonexistent version %v", ref.sKeyFile, k.Version);
    return r;
  }
  if (v.Version != "1") {
    r.err = con.makeDriverError(
        Error(), "Properties file %v has unexpected or nonexistent version %v", ref.sValueFile, v.Version);
    return r;
  }
  if (k.Match.empty()) {
    r.err = con.makeDriverError(Error(), "Properties file %v is missing a match value", ref.sKeyFile);
    return r;
  }
  if (v.Match.empty()) {
    r.err = con.makeDriverError(Error(), "Properties file %v is missing a match value", ref.sValueFile);
    return r;
  }
  if (!plat::equalFoldASCII(k.Match, v.Match)) {
    r.err = con.makeDriverError(Error(), "Properties file %v match value %v differs from properties file %v match value %v", ref.sKeyFile, k.Match, ref.sValueFile, v.Match);
    return r;
  }

  const std::optional<passwordMac> mac = passwordMacOf(k.Mac);
  if (!mac) {
    r.err = con.makeDriverError(Error(), "Mac name must be HmacSHA1 or HmacSHA256 value: %v is illegal", k.Mac);
    return r;
  }
  plat::Result<std::string> sMac = passwordMacHex(*mac, macKey.bytes(), ciphertext.bytes(), k.Transformation, params.bytes());
  if (sMac.err) {
    r.err = con.makeDriverError(sMac.err, "DecryptPass: could not compute the MAC");
    return r;
  }
  if (!passwordHashMatches(sMac.value, v.Hash)) {
    r.err = con.makeDriverError(Error(), "Hash mismatch indicates possible tampering with file %v and/or %v", ref.sKeyFile, ref.sValueFile);
    return r;
  }

  const std::optional<passwordAlgorithm> alg = passwordAlgorithmOf(k.Algorithm);
  if (!alg) {
    r.err = con.makeDriverError(Error(), "Invalid algorithm value:%s valid values are: AES, DES and DESede",
                                k.Algorithm);
    return r;
  }
  if (Error err = passwordKeyCheck(*alg, key.size())) {
    r.err = con.makeDriverError(err, "error creating a NewCiper");
    return r;
  }
  const std::optional<passwordMode> mode = passwordModeOf(sMode);
  if (!mode) {
    r.err = con.makeDriverError(Error(), "Invalid mode value:%s valid values are: CBS, CFB and OFB", sMode);
    return r;
  }

  plat::Result<plat::Bytes> plain = decryptPasswordBytes(*alg, *mode, key.bytes(), iv.value, ciphertext.bytes());
  plat::SecretBytes plaintext(std::move(plain.value));
  if (plain.err) {
    r.err = con.makeDriverError(plain.err, "DecryptPass: could not decrypt the password");
    return r;
  }
  // The writing tool ends the password with zero bytes; text without one
  // was not written by it, or not with this key.
  const auto itZero = std::find(plaintext.span().begin(), plaintext.span().end(), uint8_t(0));
  if (itZero == plaintext.span().end()) {
    r.err = con.makeDriverError(Error(), "DecryptPass: the decrypted password has no terminating zero byte");
    return r;
  }
  // From a pointer and a length: from iterators of another type the text
  // would be built in a temporary that is freed without being zeroed.
  r.value.assign(reinterpret_cast<const char*>(plaintext.data()), size_t(itZero - plaintext.span().begin()));
  return r;
}

}  // namespace

passwordKeys::~passwordKeys() { wipe(); }

void passwordKeys::wipe() {
  for (std::string* p : {&Version, &Algorithm, &Match, &Key, &MacKey, &Mac, &Transformation}) {
    cleanse(*p);
  }
}

passwordValue::~passwordValue() { wipe(); }

void passwordValue::wipe() {
  for (std::string* p : {&Version, &Match, &Password, &Params, &Hash}) {
    cleanse(*p);
  }
}

encryptedPasswordReference parseEncryptedPasswordReference(std::string_view sText, bool bWholeValue) {
  using form = encryptedPasswordReference::form;
  encryptedPasswordReference ref;
  const size_t nStart = sText.find(kEncryptedPasswordPrefix);
  if (sText.empty() || nStart == std::string_view::npos) return ref;
  ref.nStart = nStart;
  const size_t nInner = nStart + kEncryptedPasswordPrefix.size();
  const size_t nEnd = sText.find(')', nInner);
  if (nEnd == std::string_view::npos) {
    ref.eForm = form::notValid;
    return ref;
  }
  ref.nEnd = nEnd;
  ref.nLeading = countCharacters(sText.substr(0, nStart));
  ref.nTrailing = countCharacters(sText.substr(nEnd + 1));
  if (bWholeValue && (ref.nLeading != 0 || ref.nTrailing != 0)) {
    ref.eForm = form::surrounded;
    return ref;
  }
  const std::vector<std::string_view> aParts = splitAll(sText.substr(nInner, nEnd - nInner), ',');
  constexpr std::string_view kFile = "file:";
  if (aParts.size() != 2 || aParts[0].find(kFile) == std::string_view::npos ||
      aParts[1].find(kFile) == std::string_view::npos) {
    ref.eForm = form::notValid;
    return ref;
  }
  ref.sKeyFile = std::string(aParts[0].substr(aParts[0].find(kFile) + kFile.size()));
  ref.sValueFile = std::string(aParts[1].substr(aParts[1].find(kFile) + kFile.size()));
  ref.eForm = form::valid;
  return ref;
}

std::string maskedSecret(std::string_view sText) { return sText.empty() ? std::string() : std::string("***"); }

plat::Result<lineScanner> getFileScanner(const corvantaConnection& con, const std::string& sFileName) {
  plat::Result<lineScanner> r = lineScanner::openFile(sFileName);
  if (r.err) r.err = con.makeDriverError(r.err, "Could not open file %v", sFileName);
  return r;
}

plat::Result<passwordKeys> readKeyFile(const corvantaConnection& con, const std::string& sFileName) {
  return readPropertiesFile(con, sFileName, kKeyFields, true);
}

plat::Result<passwordValue> readValueFile(const corvantaConnection& con, const std::string& sFileName) {
  return readPropertiesFile(con, sFileName, kValueFields, false);
}

plat::Result<std::string> corvantaConnection::DecryptPass(std::string_view sText, bool bWholeValue) const {
  using form = encryptedPasswordReference::form;
  plat::Result<std::string> r;
  const encryptedPasswordReference ref = parseEncryptedPasswordReference(sText, bWholeValue);
  if (ref.eForm == form::absent) {
    r.value.assign(sText);
    return r;
  }
  if (ref.eForm == form::notValid) {
    // The parameter may hold other credentials beside the reference.
    r.err = makeDriverError(Error(), "Encrypted Password is not valid: %v", maskedSecret(sText));
  } else if (ref.eForm == form::surrounded) {
    r.err = makeDriverError(Error(),
                            "The password must consist solely of an encrypted password string,but it contains %v "
                            "leading character(s) and %v trailing character(s) outside  the encrypted password string",
                            ref.nLeading, ref.nTrailing);
  } else {
    plat::Result<std::string> plain = decryptReference(*this, ref);
    if (!plain.err) {
      // One allocation, so that no shorter copy of the result is left behind.
      const std::string_view sBefore = sText.substr(0, ref.nStart);
      const std::string_view sAfter = sText.substr(ref.nEnd + 1);
      r.value.reserve(sBefore.size() + plain.value.size() + sAfter.size());
      r.value.append(sBefore).append(plain.value).append(sAfter);
    }
    cleanse(plain.value);
    r.err = plain.err;
  }
  if (r.err) r.value.assign(sText);
  return r;
}

}  // namespace corvantasql
