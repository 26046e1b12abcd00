// The rows object of one request: its per-request options, which the
// driver's escape functions set while the request text is translated, and
// what the request answers with.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "corvantasql/connection.h"
#include "corvantasql/log.h"
#include "corvantasql/param_typing.h"
#include "corvantasql/statement.h"
#include "platform/format.h"

namespace corvantasql {

class fileExporter;

class CorvantaRows {
 public:
  corvantaStatement* m_stmt = nullptr;  // not owned: the connection and the request text
  bool m_bFakeResultSets = false;
  bool m_bSendRunStartupParcel = false;
  bool m_bColumnName = false;
  bool m_bPOSIXlt = false;
  std::string m_sNativeSQL;       // the request text after escape translation
  uint32_t m_uRequestTimeout = 0;  // seconds, 0 for none
  uint64_t m_uRowsHandle = 0;      // 0 for none
  uint8_t m_byRPO = 'B';           // request-processing option
  uint8_t m_byLOBSelect = 'I';
  uint8_t m_byCLOBTranslate = 'L';
  uint8_t m_byAGKR = 0;  // 0: auto-generated keys not asked for
  bool m_bFailFast = false;
  bool m_bUntrusted = false;
  bool m_bUseLOB = false;
  bool m_bWantSIP = false;
  bool m_bSendSIP = false;
  uint32_t m_uErrorQueryCount = 0;
  uint32_t m_uErrorQueryInterval = 0;  // milliseconds
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = false;
  bool m_bGetErrors = false;
  bool m_bGetWarnings = false;
  bool m_bLSN = false;
  uint32_t m_uSessions = 0;
  bool m_bRequireBulkfill = false;
  bool m_bTryBulkfill = false;
  bool m_bRequireBulkdrain = false;
  bool m_bTryBulkdrain = false;
  bool m_bReceiveOnly = false;
  bool m_bSendOnly = false;
  std::string m_sCSVPathName;
  std::string m_sExportPathName;
  std::shared_ptr<fileExporter> m_fileExporter;
  int m_nFileExporterType = 0;  // 1 = CSV
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
  bool m_bIsGoverned = false;
  bool m_bCorvantaValues = false;
  bool m_bNoExecute = false;
  bool m_bCommitRequest = false;
  bool m_bBypassTxCommands = false;
  // Declared types of bound parameters, by 1-based parameter number
  // (corvanta_parameter); empty when the request declares none.
  ParameterDataTypeMap m_mapParameterDataTypes;

  corvantaConnection& con() const { return *m_stmt->m_con; }

  // The JSON text of a record that has a toJSON form; empty when it cannot
  // be encoded. Text that is not valid UTF-8 is written with U+FFFD.
  template <typename T>
  std::string safeMarshal(const T& v) const {
    try {
      return toJSON(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      if (con().hasDebugLog()) debugLog(plat::Sprintf("safeMarshal: %v", e.what()));
      return {};
    }
  }
};

}  // namespace corvantasql
