/*
 * Supplies the shared end-of-data error and the one-line state text of a rows object.
 */
#include "corvantasql/rows.h"

namespace corvantasql {

const plat::Error& ErrEndOfData() {
  // Built on the first call, which C++ makes thread-safe; later calls return the same object.
  static const plat::Error s_err = plat::Error::New("end of data");
  return s_err;
}

std::string CorvantaRows::String() const {
  // Without a statement the text still forms, starting with <nil>.
  const std::string sStatement = m_stmt ? m_stmt->String() : std::string("<nil>");
  return plat::Sprintf("%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v",
                       sStatement, static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool, m_bClosed,
                       m_uRequestNumber, m_uStatementNumber, m_uActivityType, m_uActivityCount, m_aParamMetadata.size(),
                       m_aColumnMetadata.size());
}

}  // namespace corvantasql
