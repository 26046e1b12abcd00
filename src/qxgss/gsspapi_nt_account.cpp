// The name type of a user, password and account triple, the one
// mechanism-data name type that is not a text encoding.
#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_oid_arcs.h"

namespace {
constexpr qxgss_oid::OidDer kNtAccount = qxgss_oid::derFromText(QXGSS_OID_ARC_1 ".30.6");
constinit qxgss_OID_desc s_ntAccount = {kNtAccount.n, const_cast<std::uint8_t*>(kNtAccount.ab.data())};
}  // namespace

const qxgss_OID GSS_QVEL_NT_USER_PASSWORD_ACCOUNT_DATA = &s_ntAccount;
