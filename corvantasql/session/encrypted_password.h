// Encrypted passwords: a "password" or "logdata" parameter may refer to a
// key file and a value file instead of holding the secret itself,
//   ENCRYPTED_PASSWORD(file:KEY-FILE,file:VALUE-FILE)
// The logon resolves the reference each time it logs a session on
// (corvantaConnection::DecryptPass); nothing read or decrypted is kept.
#pragma once

#include <string>
#include <string_view>

#include "corvantasql/base/properties_file.h"
#include "platform/error.h"

namespace corvantasql {

class corvantaConnection;

inline constexpr std::string_view kEncryptedPasswordPrefix = "ENCRYPTED_PASSWORD(";

// The settings of a key file; a name the file lacks leaves its field empty.
// Every field is zeroed when the record goes away.
struct passwordKeys {
  std::string Version;         // "version"
  std::string Algorithm;       // "algorithm": AES, DES or DESede
  std::string Match;           // "match"
  std::string Key;             // "key", hexadecimal
  std::string MacKey;          // "mackey", hexadecimal
  std::string Mac;             // "mac": HmacSHA1 or HmacSHA256
  std::string Transformation;  // "transformation": algorithm/mode/padding
  passwordKeys() = default;
  passwordKeys(const passwordKeys&) = default;
  passwordKeys(passwordKeys&&) = default;
  passwordKeys& operator=(const passwordKeys&) = default;
  passwordKeys& operator=(passwordKeys&&) = default;
  ~passwordKeys();
  // Zeroes and empties every field.
  void wipe();
};

// The contents of a value file.
struct passwordValue {
  std::string Version;   // "version"
  std::string Match;     // "match"
  std::string Password;  // "password": the ciphertext, hexadecimal
  std::string Params;    // "params": DER OCTET STRING of the IV, hexadecimal
  std::string Hash;      // "hash": the HMAC, hexadecimal
  passwordValue() = default;
  passwordValue(const passwordValue&) = default;
  passwordValue(passwordValue&&) = default;
  passwordValue& operator=(const passwordValue&) = default;
  passwordValue& operator=(passwordValue&&) = default;
  ~passwordValue();
  void wipe();
};

// Where a text holds a reference and what it names.
struct encryptedPasswordReference {
  enum class form {
    absent,      // no "ENCRYPTED_PASSWORD(": the text is used as it is
    valid,       // the two file names below are set
    notValid,    // no ")" after the prefix, or not two "file:" parts
    surrounded,  // the whole value must be the reference, and is not
  };
  form eForm = form::absent;
  size_t nStart = 0;  // where "ENCRYPTED_PASSWORD(" begins
  size_t nEnd = 0;    // where the closing ")" is
  // Characters (UTF-8 sequences) before and after the reference.
  size_t nLeading = 0;
  size_t nTrailing = 0;
  std::string sKeyFile;
  std::string sValueFile;
};

// Finds the first reference of the text: it ends at the first ")" after its
// prefix, and between them two parts separated by a comma each name a file
// after their first "file:" (nothing is trimmed). With bWholeValue the
// reference must be the whole text.
encryptedPasswordReference parseEncryptedPasswordReference(std::string_view sText, bool bWholeValue);

// The text of a parameter as log lines show it: "***", or nothing for an
// empty text.
std::string maskedSecret(std::string_view sText);

// Opens a file for line reading: "Could not open file <name>" caused by the
// system's error when it cannot be opened.
plat::Result<lineScanner> getFileScanner(const corvantaConnection& con, const std::string& sFileName);

// The two readers. A line that is not a pair is "Invalid data in Key
// file:<name> value:<line masked>" or "Invalid data in Password
// file:<name> value:<line>"; what was read before it is dropped.
plat::Result<passwordKeys> readKeyFile(const corvantaConnection& con, const std::string& sFileName);
plat::Result<passwordValue> readValueFile(const corvantaConnection& con, const std::string& sFileName);

}  // namespace corvantasql
