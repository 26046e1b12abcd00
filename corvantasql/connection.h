// One database session. The record grows with the subsystems that use it;
// what is here now is what framing, errors and log lines need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/bulk_jobs.h"
#include "corvantasql/config_records.h"
#include "corvantasql/conparams.h"
#include "corvantasql/errors.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/net.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection : public plat::SqlDriverConn {
 public:
  std::string m_sConnectionID;
  ConParams m_params;
  bool m_bAutoCommit = true;
  config m_config;
  gtwConfig m_gtwConfig;
  std::unique_ptr<plat::StreamConn> m_socket;  // absent when closed
  std::string m_sConnectedHostName;
  uint64_t m_uCryptoNonce = 0;
  uint32_t m_uSessionNumber = 0;
  uint16_t m_uHostID = 0;
  uint32_t m_uCurrentRequestNumber = 0;
  uint32_t m_uLogonSequenceNumber = 0;
  bool m_bRNPActive = false;
  bool m_bRedriveActive = false;
  int m_nConnectAttempts = 0;
  // Error texts of earlier requests, by request text.
  std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
  // Bulkfill and Bulkdrain jobs, by trimmed translated request text.
  std::map<std::string, std::shared_ptr<bulkJob>> m_mapRequestToManager;
  // On a Bulkdrain export session, the length of the raw block request.
  int m_nBulkdrainReqMsgLen = 0;

  bool hasTraceLog() const { return m_params.hasTraceLog(); }
  bool hasDebugLog() const { return m_params.hasDebugLog(); }
  bool hasDumpLog() const { return m_params.hasDumpLog(); }
  bool hasTimingLog() const { return m_params.hasTimingLog(); }

  // "<version> con=<address> sess=<session number>": the text of every
  // TRACE and DEBUG line of the session.
  std::string String() const;

  // Error makers: driver, coded driver, security, database and interrupt
  // errors in the session's text forms.
  template <typename... Args>
  Error makeDriverError(const Error& cause, std::string_view sFormat, const Args&... args) const {
    return makeDriverErrorMessage(cause, plat::Sprintf(sFormat, args...));
  }
  template <typename... Args>
  Error makeDriverErrorCode(const Error& cause, int nCode, std::string_view sFormat, const Args&... args) const {
    return makeDriverErrorCodeMessage(cause, nCode, plat::Sprintf(sFormat, args...));
  }
  Error makeDriverErrorMessage(const Error& cause, std::string sMessage) const;
  Error makeDriverErrorCodeMessage(const Error& cause, int nCode, std::string sMessage) const;
  Error makeSecurityError(std::string_view sFunction, uint32_t uMajStat, uint32_t uMinStat) const;
  // `parcel` is an Error or Failure parcel with its header.
  Error makeChainedDatabaseError(const Error& cause, plat::ByteView parcel) const;
  Error makeDatabaseError(plat::ByteView parcel) const { return makeChainedDatabaseError(Error(), parcel); }
  Error makeInterruptError(const Error& ctxErr, bool bAbortSent) const;

  Error chainErrors(const Error& first, const Error& second) const { return chainErrorsPlain(first, second); }
  int64_t getErrorCode(const Error& err) const { return getErrorCodeOf(err); }

  // Builds a message stamped with the session's numbers; a request number
  // of 0xFFFFFFFF takes the next one. Every message built takes a nonce.
  plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber,
                          std::span<const plat::Bytes> aParcels);

  // --- The generic SQL layer's operations (connection_sql.cpp) ----------
  // Without a socket each fails with "Connection is closed" and touches no
  // network. Requests run through a corvantaStatement made for them.
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> Prepare(std::string_view sRequestText) override;
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> PrepareContext(const plat::Context& ctx,
                                                                    std::string_view sRequestText) override;
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const plat::Context& ctx,
                                                                   std::string_view sRequestText,
                                                                   std::span<const plat::NamedValue> args) override;
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const plat::Context& ctx,
                                                                  std::string_view sRequestText,
                                                                  std::span<const plat::NamedValue> args) override;
  // Accepts every value unchanged, so lists of rows and CorvantaValue
  // records reach the request as they are.
  Error CheckNamedValue(plat::NamedValue& nv) override;
  // Runs "{fn corvanta_bypass_tx_commands}--ping" as a session command.
  Error Ping(const plat::Context& ctx) override;
  // Ends the session (connection_close.cpp).
  Error Close() override;
  // The legacy query without a context: always "Deprecated method
  // driver.Queryer.Query".
  Error Query(std::string_view sRequestText, std::span<const plat::NamedValue> args);
  // ExecContext with no bound values; only the error is kept. Requests the
  // driver sends without a request context pass the background context.
  Error executeSessionCommand(const plat::Context& ctx, std::string_view sRequestText);
};

// Logs a session on with the parsed connection parameters.
plat::Result<std::unique_ptr<corvantaConnection>> newCorvantaConnection(const ConParams& params);

void formatValue(std::string& out, const corvantaConnection& con, char verb);

}  // namespace corvantasql
