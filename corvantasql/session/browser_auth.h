// Pieces of the browser logon that stand on their own: the identity
// provider's addresses, the PKCE pair, query escaping and the token text.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/secret.h"

namespace corvantasql {

// A value escaped for a URL query: a blank becomes "+", every byte but
// letters, digits and "-", "_", ".", "~" becomes "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// A query value decoded: "+" is a blank, "%XX" the byte XX. False, with an
// empty result, for a "%" not followed by two hexadecimal digits. The
// values decoded are the code and the state: the result is a secret text.
bool queryUnescape(std::string_view s, plat::SecretText& sOut);

// The token request's form: the code and the verifier are escaped straight
// into the secret text, so no copy of them is left in memory unzeroed.
plat::SecretText tokenRequestForm(std::string_view sClientID, std::string_view sCode, std::string_view sRedirectURL,
                                  std::string_view sVerifier);

// The discovery document's URL for the gateway's provider URL: trailing
// slashes removed, "/.well-known/openid-configuration" appended unless
// already there (any case). Empty when nothing is left of the URL.
struct discoveryAddress {
  std::string sURL;
  bool bAppended = false;
};
discoveryAddress discoveryURL(std::string_view sIdProURL);

// An identity provider's address must be https; plain http is accepted
// only for a provider on this machine's loopback address. The address is
// also refused when it holds a blank, a control byte, a double quote or a
// byte outside ASCII, so that it stays one argument of the browser's
// command line. A clear error tells why.
plat::Error checkProviderURL(std::string_view sURL);

// A PKCE pair of the S256 method: the verifier is 32 random bytes in
// base64url without padding, the challenge the base64url SHA-256 of it.
struct pkcePair {
  std::string sVerifier;
  std::string sChallenge;
  plat::Error err;
};
pkcePair makePkcePair();
std::string pkceChallenge(std::string_view sVerifier);
// base64url without padding.
std::string base64URLEncode(std::string_view ab);

// Every "PLACEHOLDER" of the command replaced by the URL.
std::string replacePlaceholder(std::string_view sCommand, std::string_view sURL);

}  // namespace corvantasql
