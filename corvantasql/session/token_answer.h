// The identity provider's token answer: a JSON object, one of whose
// members holds the token. It is read in place, without a document: the
// token's text is written straight into a secret text, and nothing else of
// the answer is copied, so no unzeroed copy of the token is left behind.
#pragma once

#include <string_view>

#include "platform/clock.h"
#include "platform/secret.h"

namespace corvantasql {

enum class tokenAnswer {
  found,      // the member, its value's natural text in the token
  missing,    // well formed, but no such member, or its value is null
  malformed,  // not a JSON object (text after it, bad syntax, nested too deep)
  late,       // the deadline passed before the walk was done
};

// The value of the member named sMember (the last one, when the name is
// there twice) in its natural text form: a string as it decodes, a number
// or a boolean as it is written out in JSON, an object or an array as its
// text in the answer. The token is empty unless found. The walk runs in
// time linear in the answer and looks at the clock at every value it meets:
// past the deadline it stops.
tokenAnswer readTokenAnswer(std::string_view sJSON, std::string_view sMember, plat::SecretText& sToken,
                            plat::MonoTime deadline = plat::MonoTime::max());

}  // namespace corvantasql
