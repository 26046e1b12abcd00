// The cryptography behind encrypted-password files: hexadecimal texts, the
// IV's DER wrapping, the HMAC that guards the files, and AES, DES or triple
// DES decryption in CBC, CFB or OFB mode. Every call keeps its OpenSSL
// objects to itself, so any thread may call them at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

// Hexadecimal text (either case) to bytes; an odd length or a character
// that is not a hexadecimal digit is an error that names its position but
// not the character, since the text may be key material.
plat::Result<plat::Bytes> decodeHexText(std::string_view s);

// The contents of a DER OCTET STRING at the start of the bytes; bytes after
// the encoding are ignored. Only the definite, shortest length forms are
// accepted.
plat::Result<plat::Bytes> decodeDerOctetString(plat::ByteView abDer);

enum class passwordMac { sha1, sha256 };
// "HmacSHA1" and "HmacSHA256", exactly; nothing for any other text.
std::optional<passwordMac> passwordMacOf(std::string_view sName);

// The HMAC over the ciphertext, the transformation text and the DER params,
// in that order, as lower-case hexadecimal.
plat::Result<std::string> passwordMacHex(passwordMac mac, plat::ByteView abMacKey, plat::ByteView abCiphertext,
                                         std::string_view sTransformation, plat::ByteView abParams);

// Whether a hash text equals the lower-case hexadecimal computed, ignoring
// case; the time taken does not depend on where they differ.
bool passwordHashMatches(std::string_view sExpectedLower, std::string_view sGiven);

enum class passwordAlgorithm { aes, des, desede };
// "AES", "DES" and "DESede", exactly.
std::optional<passwordAlgorithm> passwordAlgorithmOf(std::string_view sName);

enum class passwordMode { cbc, cfb, ofb };
// "CBC", "CFB" and "OFB", exactly.
std::optional<passwordMode> passwordModeOf(std::string_view sName);

// Whether the cipher takes a key of that many bytes: AES 16, 24 or 32, DES
// 8, triple DES 24. The error text says why not.
plat::Error passwordKeyCheck(passwordAlgorithm alg, size_t nKey);

// How single DES is reached: the legacy provider of OpenSSL, loaded into a
// library context of the call's own (the process's default context is left
// as it is), or, where that provider cannot be loaded, triple DES with the
// one key three times, which computes the same. Tests force the second.
enum class desProvider { legacyFirst, tripleDesOnly };

// Decrypts the whole ciphertext; CFB feeds back whole blocks. The IV must
// be one block long and CBC ciphertext a whole number of blocks. The
// plaintext is the caller's to zero.
plat::Result<plat::Bytes> decryptPasswordBytes(passwordAlgorithm alg, passwordMode mode, plat::ByteView abKey,
                                               plat::ByteView abIV, plat::ByteView abCiphertext,
                                               desProvider des = desProvider::legacyFirst);

}  // namespace corvantasql
