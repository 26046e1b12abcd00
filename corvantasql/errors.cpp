// Provisional: messages and causes without stack lines yet.
#include "corvantasql/errors.h"

namespace corvantasql {

std::string formatStackTraceMessage(std::string_view sCauseText, std::string sMessage) {
  if (!sCauseText.empty()) {
    sMessage += "\nCaused by ";
    sMessage += sCauseText;
  }
  return sMessage;
}

Error formatErrorMessage(const Error& cause, std::string sMessage) {
  return Error::Wrap(formatStackTraceMessage(cause.text(), std::move(sMessage)), cause);
}

}  // namespace corvantasql
