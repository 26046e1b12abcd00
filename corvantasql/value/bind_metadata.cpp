/*
 * Writes a bindMetadata as its seven fields in declaration order within braces, the same for every
 * verb.
 */
#include "corvantasql/value/bind_metadata.h"

#include "platform/format.h"

namespace corvantasql {

void formatValue(std::string& out, const bindMetadata& m, char) {
  out += plat::Sprintf("{%v %v %v %v %v %v %v}", m.m_uCookedDataType, m.m_uNullableDataType, m.m_uByteCount,
                       m.m_uPrecision, m.m_uScale, m.m_uIntervalDigits, m.m_uServerDataType);
}

}  // namespace corvantasql
