// Weak stand-ins for the session's driver-error makers, so that the library
// and its tests link while those are being written; the session's own
// definitions replace them, and this file goes when they are in.
#include "corvantasql/connection.h"
#include "corvantasql/version.h"

namespace corvantasql {

__attribute__((weak)) Error corvantaConnection::makeDriverErrorMessage(const Error& cause, std::string sMessage) const {
  return formatErrorMessage(cause, plat::Sprintf("[Version %v] [Session %v] [Corvanta SQL Driver] %v",
                                                 G_sVersionNumber.get(), m_uSessionNumber, sMessage));
}

__attribute__((weak)) Error corvantaConnection::makeDriverErrorCodeMessage(const Error& cause, int nCode,
                                                                           std::string sMessage) const {
  return formatErrorMessage(cause, plat::Sprintf("[Version %v] [Session %v] [Corvanta SQL Driver] [Error %v] %v",
                                                 G_sVersionNumber.get(), m_uSessionNumber, nCode, sMessage));
}

}  // namespace corvantasql
