// One request text on one connection, as the generic SQL layer runs it.
#pragma once

#include <string>

namespace corvantasql {

class corvantaConnection;

struct corvantaStatement {
  corvantaConnection* m_con = nullptr;  // not owned
  std::string m_sRequestText;           // as submitted, before escape translation

  // "<connection text> stmt=<address> sql=<request text>": the log text.
  std::string String() const;
};

}  // namespace corvantasql
