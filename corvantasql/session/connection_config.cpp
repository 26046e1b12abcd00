// The configuration exchange of a session: the Config message stamped with
// the session's numbers, and the walk through the gateway's reply that
// stores the records in the session and hands the security bridge each
// mechanism parcel.
#include "corvantasql/session/connection_config.h"

#include <array>
#include <mutex>

#include "corvantasql/base/log.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

constexpr uint32_t kConfigRequestNumber = 0;

// The bridge's mechanism lists are filled one session at a time; the lock
// is held only around the bridge call and never with another driver lock.
std::mutex& mutexAppendMech() {
  static std::mutex s_mutex;
  return s_mutex;
}

}  // namespace

plat::Bytes makeConfigMessage(corvantaConnection& con) {
  const std::array<plat::Bytes, 1> aParcels = {makeClientConfigParcel()};
  return con.makeMessage(kClassRequest, kKindConfig, kConfigRequestNumber, aParcels);
}

Error configMessageHandshake(corvantaConnection& con, const messageExchange& fnExchange) {
  const plat::Bytes abRequest = makeConfigMessage(con);
  plat::Result<plat::Bytes> reply = fnExchange(abRequest);
  if (reply.err) return reply.err;

  const plat::ByteView abReply = reply.value;
  const plat::ByteView abParcels =
      abReply.size() > MESSAGE_HEADER_LENGTH ? abReply.subspan(MESSAGE_HEADER_LENGTH) : plat::ByteView();
  // A parcel that cannot be split off ends the list; it is reported when
  // the walk below reaches it.
  const plat::Result<std::vector<plat::ByteView>> split = getParcelHeadersFromCurrent(abParcels);
  const std::vector<plat::ByteView>& aParcels = split.value;

  if (aParcels.empty() || aParcels[0].size() < 2 ||
      (plat::getU16(aParcels[0].data()) & ~PARCEL_LONG_FORM_BIT) != PCLCONFIGRESP) {
    return con.makeDriverError(Error(), "The Corvanta Database did not provide the expected Config Response parcel");
  }

  // Every parcel as a whole: header and body within the reply.
  auto viewWhole = [&](size_t i, ParcelView& pv) -> Error {
    plat::Result<ParcelView> view = viewParcel(aParcels[i]);
    if (view.err) {
      return con.makeDriverError(view.err, "Malformed Config Response message: parcel %v of %v cannot be read", i + 1,
                                 aParcels.size());
    }
    if (view.value.bTruncated) {
      return con.makeDriverError(Error(),
                                 "Malformed Config Response message: parcel %v of %v (%v) declares %v bytes, but %v remain",
                                 i + 1, aParcels.size(), nameOf(FLAVOR, view.value.uCookedFlavor), view.value.uLength,
                                 aParcels[i].size());
    }
    pv = view.value;
    return Error();
  };

  ParcelView first;
  if (Error err = viewWhole(0, first)) return err;
  plat::Result<config> newConfig = parseConfigResponse(con, first.abBody);
  if (newConfig.err) return newConfig.err;
  con.m_config = std::move(newConfig.value);

  for (size_t i = 0; i < aParcels.size(); ++i) {
    ParcelView pv;
    if (Error err = viewWhole(i, pv)) return err;
    const plat::ByteView abWhole = aParcels[i].first(pv.uLength);
    if (con.hasDebugLog()) {
      debugLog(plat::Logf("Parcel %v of %v %v %v", i + 1, aParcels.size(), nameOf(FLAVOR, pv.uCookedFlavor),
                             pv.uCookedFlavor));
    }
    if (pv.uCookedFlavor == PCLGTWCONFIG) {
      plat::Result<gtwConfig> newGtwConfig = parseGtwConfig(con, abWhole);
      if (newGtwConfig.err) return newGtwConfig.err;
      con.m_gtwConfig = std::move(newGtwConfig.value);
    } else if (pv.uCookedFlavor == PCLAUTHMECH) {
      // The installed bridge, or the library's own once a mechanism is
      // linked; the stand-in shares no mechanism.
      securityBridge* pBridge = &activeSecurityBridge();
      uint32_t uMinorStatus = 0;
      uint32_t uMajorStatus = 0;
      {
        std::lock_guard<std::mutex> lock(mutexAppendMech());
        uMajorStatus = pBridge->gss_append_common_mechs_list(&con.m_pSecurity, con.m_params.M_uLog, &uMinorStatus,
                                                             abWhole);
      }
      if (uMajorStatus != 0) return con.makeSecurityError("gss_append_common_mechs_list", uMajorStatus, uMinorStatus);
      if (con.hasDebugLog()) debugLog("gss_append_common_mechs_list SUCCESS");
    }
  }
  return Error();
}

}  // namespace corvantasql
