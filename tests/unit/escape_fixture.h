// A connection, a request text and a rows object with the option defaults
// that a new request receives, for the escape translation tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/result/rows.h"

namespace escape_test {

using corvantasql::corvantaConnection;
using corvantasql::CorvantaRows;
using corvantasql::Error;

class FakeSocket : public plat::StreamConn {
 public:
  FakeSocket(std::string sLocal, std::string sRemote) : m_sLocal(std::move(sLocal)), m_sRemote(std::move(sRemote)) {}
  std::string localAddr() const override { return m_sLocal; }
  std::string remoteAddr() const override { return m_sRemote; }
  plat::Error write(plat::ByteView) override { return plat::Error::New("not connected"); }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override { return {}; }
  bool isClosed() const override { return false; }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }

 private:
  std::string m_sLocal, m_sRemote;
};

struct EscapeFixture {
  // Counted, as every session that rows hold is.
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();
  corvantaConnection& con = *pCon;
  std::string sRequestText;  // the text each fresh rows object runs for
  CorvantaRows rows;

  EscapeFixture() {
    con.m_config.M_uDatabaseVersionNumber = 172003;
    newRows();
  }

  // A fresh rows object with the defaults a new request gets from its
  // connection.
  void newRows() {
    const corvantasql::ConParams& p = con.m_params;
    rows = CorvantaRows();
    rows.m_con = pCon;
    rows.m_sRequestText = sRequestText;
    rows.m_bFakeResultSets = p.M_bFakeResultSets;
    rows.m_bColumnName = p.M_bColumnName;
    rows.m_bPOSIXlt = p.M_bPOSIXlt;
    rows.m_uRequestTimeout = p.M_uRequestTimeout;
    rows.m_uErrorQueryCount = p.M_uErrorQueryCount;
    rows.m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    rows.m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
    rows.m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
    rows.m_sErrorTableDatabase = p.M_sErrorTableDatabase;
    rows.m_bManageErrorTables = p.M_bManageErrorTables;
    rows.m_uSessions = p.M_uSessions;
    rows.m_sFieldQuote = p.M_sFieldQuote;
    rows.m_sFieldSeparator = p.M_sFieldSeparator;
    rows.m_bIsGoverned = p.M_bGovern;
    rows.m_bCorvantaValues = p.M_bCorvantaValues;
    rows.m_bUseLOB = true;
    rows.m_bWantSIP = true;
    rows.m_bSendSIP = true;
    rows.m_bCommitRequest = con.m_bAutoCommit;
  }

  // Translates the text on a fresh rows object.
  Error translate(std::string_view sText) {
    sRequestText = std::string(sText);
    newRows();
    return corvantasql::toNativeSQL(rows);
  }
};

// The message part of a driver error text, as it follows the driver's tag.
// A text without the tag is not in the driver's own error form: the test
// fails, and the text returned says so, matching no expected message.
inline std::string driverMessage(const Error& err) {
  const std::string& s = err.text();
  const std::string_view sTag = "[Corvanta SQL Driver] ";
  const size_t i = s.find(sTag);
  if (i == std::string::npos) {
    ADD_FAILURE() << "not in the driver's error form (no \"" << sTag << "\"): " << s;
    return "(no driver tag)";
  }
  std::string r = s.substr(i + sTag.size());
  const size_t j = r.find("\n");  // stack lines and causes follow
  return j == std::string::npos ? r : r.substr(0, j);
}

}  // namespace escape_test
