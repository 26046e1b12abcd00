/*
 * Builds a statement's log text; one without a connection shows "<nil>" in the connection's place.
 */
#include "corvantasql/statement.h"

#include "corvantasql/connection.h"
#include "platform/format.h"

namespace corvantasql {

std::string corvantaStatement::String() const {
  const std::string sConnection = m_con ? m_con->String() : std::string("<nil>");
  return plat::Sprintf("%v stmt=%p sql=%v", sConnection, static_cast<const void*>(this), m_sRequestText);
}

}  // namespace corvantasql
