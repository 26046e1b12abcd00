// JSON texts of the binding layer: combining two objects, laying the
// host's connection parameters over defaults, and the masked form of a
// connection text for log lines.
//
// The objects are written compact, with their keys in ascending byte order,
// every kind of value kept (numbers pass through a 64-bit float and are
// written in their shortest form), and "<", ">" and "&" inside strings as
// \u003c, \u003e and \u0026.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvantasql {

// The keys of the second object laid over those of the first. Each text
// must be a JSON object (null is refused like any other value); otherwise
// the reader's error, which never quotes the input. Arrays and objects
// nested deeper than kMaxJSONDepth (json_text.h) are refused.
plat::Result<std::string> combineJSON(std::string_view sFirst, std::string_view sSecond);

// The caller's object laid over the defaults (keys and JSON string values);
// a lone null is taken as an empty object, as the connection parameter
// reader takes it.
// A default is dropped when the caller gave the same key in any letter
// case, since connection parameter keys are matched without regard to case.
plat::Result<std::string> addDefaultValuesToJSON(std::string_view sJSON,
                                                 const std::map<std::string, std::string>& mapDefaults);

// The connection text for a log line: the values of "password" and
// "logdata" (any letter case), and of every key that is no connection
// parameter, shown as "***" when set and "" when empty; a text that is not
// a JSON object is not shown at all.
std::string maskedConnectionText(std::string_view sJSON);

}  // namespace corvantasql
