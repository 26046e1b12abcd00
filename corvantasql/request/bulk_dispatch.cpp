// Requests that a Bulkfill or Bulkdrain job runs: the job of the request
// text is found or made, and the request is handed to it, or runs as an
// ordinary request when the job refuses it. Also the block requests of a
// Bulkdrain job's export sessions, whose three metadata parameters
// describe the columns of the blocks.
#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/result/column_metadata.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_dispatch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

std::string mapText(const std::map<std::string, std::shared_ptr<bulkJob>>& m) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [sKey, job] : m) {
    if (!bFirst) s += ' ';
    bFirst = false;
    s += plat::Sprintf("%v:%p", sKey, static_cast<const void*>(job.get()));
  }
  return s + "]";
}

const void* jobAt(const std::map<std::string, std::shared_ptr<bulkJob>>& m, const std::string& sKey) {
  auto it = m.find(sKey);
  return it == m.end() ? nullptr : static_cast<const void*>(it->second.get());
}

}  // namespace

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::bulkfillDispatch(bool* pbNormal) {
  CorvantaRows& r = *m_rows;
  const bool bDebug = m_con.hasDebugLog();
  auto& mapJobs = m_con.m_mapRequestToManager;
  if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager=%v", mapText(mapJobs)));
  const std::string sKey(trimSpace(r.m_sNativeSQL));
  std::shared_ptr<bulkfillManager> job;
  if (auto it = mapJobs.find(sKey); it != mapJobs.end()) job = std::dynamic_pointer_cast<bulkfillManager>(it->second);

  if (!job || job->hadWarningsAtNew() || !job->isConnected()) {
    if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL, jobAt(mapJobs, r.m_sNativeSQL)));
    bulkJobMaker* pMaker = getBulkJobMaker();
    if (pMaker == nullptr) {
      if (r.m_bRequireBulkfill) {
        *pbNormal = false;
        return {m_rows, m_con.makeDriverError(Error(), "Escape function CORVANTA_REQUIRE_BULKFILL is not available: "
                                                       "Bulkfill is not supported by this driver")};
      }
      if (bDebug) debugLog("Bulkfill is not available: the request runs as an ordinary request");
      return {m_rows, Error()};
    }
    plat::Result<std::shared_ptr<bulkfillManager>> made = pMaker->newBulkfillManager(m_rows, m_ctx);
    if (made.err || !made.value) {
      *pbNormal = false;
      return {m_rows, made.err ? made.err : m_con.makeDriverError(Error(), "No Bulkfill job was made")};
    }
    job = std::move(made.value);
    job->setWarningsAtNew(!job->getWarnings().empty());
    mapJobs[sKey] = job;
  }
  if (job->hadWarningsAtNew()) return {m_rows, Error()};

  corvantaConnection* pApp = job->getAppCon();
  (pApp ? *pApp : m_con).m_mapRequestToErrors.erase(r.m_sNativeSQL);
  job->setWarnings({});
  if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL, jobAt(mapJobs, r.m_sNativeSQL)));

  *pbNormal = false;
  Error err;
  if (r.m_fileImporter) {
    job->setFileImporter(r.m_fileImporter);
    std::vector<NamedValue> aNone;
    err = job->executeInsert(r.m_uActivityCount, aNone, m_ctx);
  } else {
    // A batch still in the host's bytes stays so: the load sessions may
    // compose their rows from those bytes.
    if (Error e = boundValues(true)) return {m_rows, e};
    err = job->executeInsert(r.m_uActivityCount, m_aValues, m_ctx);
  }
  if (err) return {m_rows, err};

  if (!job->getWarningsAtTypeCast().empty()) {
    // Some bound types cannot be cast for the load: the INSERT runs as an
    // ordinary request with the job's bind metadata.
    m_bBatchInsert = job->isBatchInsert();
    m_aBindMetadata = job->getBindMetadata();
    m_bMetadataFromBulkfill = true;
    *pbNormal = true;
    return {m_rows, Error()};
  }
  r.m_bFreedSpool = true;
  return {m_rows, Error()};
}

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::bulkdrainDispatch(bool* pbNormal) {
  CorvantaRows& r = *m_rows;
  const bool bDebug = m_con.hasDebugLog();
  auto& mapJobs = m_con.m_mapRequestToManager;
  if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager=%v", mapText(mapJobs)));
  const std::string sKey(trimSpace(r.m_sNativeSQL));
  std::shared_ptr<bulkdrainManager> job;
  if (auto it = mapJobs.find(sKey); it != mapJobs.end()) job = std::dynamic_pointer_cast<bulkdrainManager>(it->second);

  if (!job || job->hadWarningsAtNew()) {
    if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL, jobAt(mapJobs, r.m_sNativeSQL)));
    bulkJobMaker* pMaker = getBulkJobMaker();
    if (pMaker == nullptr) {
      if (r.m_bRequireBulkdrain) {
        *pbNormal = false;
        return {m_rows, m_con.makeDriverError(Error(), "Escape function CORVANTA_REQUIRE_BULKDRAIN is not available: "
                                                       "Bulkdrain is not supported by this driver")};
      }
      if (bDebug) debugLog("Bulkdrain is not available: the request runs as an ordinary request");
      return {m_rows, Error()};
    }
    plat::Result<std::shared_ptr<bulkdrainManager>> made = pMaker->newBulkdrainManager(m_rows, m_ctx);
    if (!made.err && !made.value) {
      // The maker has no Bulkdrain job: as without a maker.
      if (r.m_bRequireBulkdrain) {
        *pbNormal = false;
        return {m_rows, m_con.makeDriverError(Error(), "Escape function CORVANTA_REQUIRE_BULKDRAIN is not available: "
                                                       "Bulkdrain is not supported by this driver")};
      }
      return {m_rows, Error()};
    }
    if (made.err || !made.value) {
      *pbNormal = false;
      return {m_rows, made.err ? made.err : m_con.makeDriverError(Error(), "No Bulkdrain job was made")};
    }
    job = std::move(made.value);
    job->setWarningsAtNew(!job->getWarnings().empty());
    mapJobs[sKey] = job;
    if (!r.m_sExportPathName.empty()) job->setFileExportPath(r.m_sExportPathName);
  }
  if (job->hadWarningsAtNew()) return {m_rows, Error()};

  if (job->isConnected()) {
    // An export of the same text is open: its rows belong to the request
    // that began it, and reading them from here would take rows from it.
    if (!r.m_bRequireBulkdrain) {
      if (bDebug) debugLog("An export of this request text is open: the request runs as an ordinary request");
      return {m_rows, Error()};
    }
    *pbNormal = false;
    return {m_rows, m_con.makeDriverError(Error(), "Cannot Bulkdrain because an export of the same request text is "
                                                   "still open on this session; close its rows first")};
  }

  *pbNormal = false;
  corvantaConnection* pApp = job->getAppCon();
  (pApp ? *pApp : m_con).m_mapRequestToErrors.erase(r.m_sNativeSQL);
  job->setWarnings({});
  job->useRequest(m_rows, m_ctx);
  if (bDebug) debugLog(plat::Sprintf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL, jobAt(mapJobs, r.m_sNativeSQL)));
  r.m_bulkdrainManager = job;
  Error err = boundValues();
  if (!err) err = job->executeSelect(m_aValues);
  if (err || job->refusedAtRun()) {
    // No rows reach the application to close the job with: it ends here,
    // and the next request with this text starts afresh.
    r.m_bulkdrainManager.reset();
    err = m_con.chainErrors(err, job->closeBulkdrain());
    if (err) {
      if (auto it = mapJobs.find(sKey); it != mapJobs.end() && it->second == job) mapJobs.erase(it);
      return {m_rows, err};
    }
    // The export was refused with warnings (try mode): they stay readable
    // under the request text, and the request runs as an ordinary one.
    job->setWarningsAtNew(true);
    *pbNormal = true;
    return {m_rows, Error()};
  }
  std::shared_ptr<CorvantaRows> control = job->getControlRows();
  if (!control) return {m_rows, m_con.makeDriverError(Error(), "The Bulkdrain job has no control rows")};
  control->m_bulkdrainManager = job;
  if (bDebug) debugLog(plat::Sprintf("m_bulkdrainManager=%p", static_cast<const void*>(job.get())));
  return {control, Error()};
}

Error requestDispatch::bulkdrainMetadataParameters() {
  CorvantaRows& r = *m_rows;
  if (!m_args.empty()) {
    const plat::SqlValue& first = m_args[0].value;
    const plat::SqlOpaque* pOpaque = first.getIf<plat::SqlOpaque>();
    if (batchRows(first) != nullptr ||
        (pOpaque && (pOpaque->holds<BoundBatch>() || pOpaque->holds<BoundRows>()))) {
      return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainBatchedMetadata, "Cannot Bulkdrain batched metadata parameters");
    }
  }
  if (m_args.size() != 3) {
    return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataCount, "Bulkdrain expected metadata parameter count 3, got %v",
                                     m_args.size());
  }
  const plat::Bytes* pScale = nullptr;
  const std::vector<uint16_t>* pRawDataType = nullptr;
  const std::vector<uint64_t>* pByteCount = nullptr;
  Error errType;
  for (size_t i = 0; i < m_args.size(); ++i) {
    const plat::SqlValue& v = m_args[i].value;
    if (const plat::Bytes* p = v.getIf<plat::Bytes>()) {
      pScale = p;
    } else if (const auto* p16 = v.opaque<std::vector<uint16_t>>()) {
      pRawDataType = p16;
    } else if (const auto* p64 = v.opaque<std::vector<uint64_t>>()) {
      pByteCount = p64;
    } else {
      std::string sType;
      if (const CorvantaValue* pValue = v.opaque<CorvantaValue>()) {
        sType = "(" + std::string(dataTypeInfo(pValue->CookedDataType()).sTypeName) + ")";
      }
      errType = m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataType, "Bulkdrain found unexpected metadata parameter %v type %v%v value %v",
                                          i + 1, plat::sqlTypeName(v), sType, v);
    }
  }
  if (errType) return errType;
  const size_t nScale = pScale ? pScale->size() : 0;
  const size_t nRawDataType = pRawDataType ? pRawDataType->size() : 0;
  const size_t nByteCount = pByteCount ? pByteCount->size() : 0;
  if (nScale != nRawDataType || nScale != nByteCount) {
    return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataLengths,
                                     "Bulkdrain expected equal lengths for metadata parameters, got len(uaScale)=%v, "
                                     "len(uaRawDataType)=%v, len(uaByteCount)=%v",
                                     nScale, nRawDataType, nByteCount);
  }
  const size_t n = nScale;
  r.m_aColumnMetadata.clear();
  r.m_asColumnNames.clear();
  r.m_atColumnScanTypes.clear();
  r.m_aColumnMetadata.reserve(n);
  const bool bTyped = m_con.m_params.M_bCorvantaValues;
  for (size_t j = 0; j < n; ++j) {
    columnMetadata col;
    col.M_uRawDataType = (*pRawDataType)[j];
    col.M_uByteCount = (*pByteCount)[j];
    col.M_uScale = (*pScale)[j];
    col.M_uCookedDataType = cookedDataType(col.M_uRawDataType);
    col.M_sTypeName = std::string(dataTypeInfo(col.M_uCookedDataType).sTypeName);
    r.m_aColumnMetadata.push_back(std::move(col));
    r.m_asColumnNames.emplace_back();
    r.m_atColumnScanTypes.push_back(columnScanType(r.m_aColumnMetadata.back().M_uCookedDataType, bTyped));
  }
  return r.executeSQLRequest(plat::Background(), {}, {});
}

}  // namespace corvantasql
