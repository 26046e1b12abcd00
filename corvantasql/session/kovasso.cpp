// The security bridge over the security library (see kovasso.h). This
// file is the one place where the driver's session meets the library's
// public calls; it includes the library's headers for that reason.
#include "corvantasql/session/kovasso.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvantasql/base/log.h"
#include "corvantasql/session/kovasso_parse.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/format.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgssinit.h"

namespace corvantasql {

namespace {

// Largest logon data length that gss_set_user_mech_info accepts; a longer one is refused before
// anything is allocated.
constexpr size_t kMaxLogonData = 65535;
// Bits of the uLog argument. TRACE and DEBUG lines are switched separately, so a caller may ask
// for either or both.
constexpr uint64_t kTrace = 0x1;
constexpr uint64_t kDebug = 0x2;
// The unset state of the record's name fields. Those fields are eight bytes wide without a closing
// zero, so they are copied with memcpy and printed with an explicit length of 8.
constexpr char kBlank8[] = "        ";

// The process-wide configured flag; the driver's g_mutexGssInit guards it.
int g_isQXGSSInitialized = 0;

void logMsg(const char* pszCategory, int nLine, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
void logNegotiationLog(int nLine, std::string_view sLog);
// The bridge keeps its own line layout but writes through the driver's
// log, one write per line, so its lines never interleave with the
// driver's and land where the driver's do. Its values (the user, the
// gateway's mechanism names and texts) are escaped here, in the one place
// its lines are made: its formats are plain words, which the escape leaves
// as they are.
// The bridge's printf-style line, as its format and values make it.
struct bridgeText {
  // vsnprintf cuts a longer line at 2047 characters and still ends it with a zero, so longer texts
  // have to bypass logMsg, as the hexadecimal dump in importDesiredName does.
  char sz[2048];
  bridgeText(const char* pszFormat, va_list args) { std::vsnprintf(sz, sizeof sz, pszFormat, args); }
};

void logMsg(const char* pszCategory, int nLine, const char* pszFormat, ...) {
  std::string sLine = kovassoLogPrefix(pszCategory, nLine);
  va_list args;
  va_start(args, pszFormat);
  const bridgeText text(pszFormat, args);
  va_end(args);
  // The line end is added after the escape, so it is not escaped itself and stays the end of the
  // record.
  plat::appendEscaped(sLine, text.sz);
  sLine += '\n';
  writeLogText(sLine);
}

// The negotiation log, a text the security library laid out in lines: each
// of its lines is escaped as a value, and each after the first goes behind
// a tab as the driver's own further lines do, so that none reads as a
// record.
void logNegotiationLog(int nLine, std::string_view sLog) {
  std::string sLine = kovassoLogPrefix("DEBUG", nLine);
  sLine += "gss_call() QXNEGOLOG: [";
  // The search is repeated after each removed prefix because positions count from the new start.
  // The text "a\nb" comes out as "[a", a line break and a tab, then "b]"; a text without a line
  // break, even an empty one, passes through the loop once.
  for (size_t nEnd = sLog.find('\n');; nEnd = sLog.find('\n')) {
    plat::appendEscaped(sLine, sLog.substr(0, nEnd));
    if (nEnd == std::string_view::npos) break;
    sLine += "\n\t";
    sLog.remove_prefix(nEnd + 1);
  }
  sLine += "]\n";
  writeLogText(sLine);
}

// The do-while makes a use with its semicolon one statement, also between an if and its else. The
// level is tested first, so the values of a switched-off line are not evaluated, and __LINE__
// gives the line of the use.
#define KTRACE(uLog, ...) \
  do { if ((uLog) & kTrace) logMsg("TRACE", __LINE__, __VA_ARGS__); } while (0)
#define KDEBUG(uLog, ...) \
  do { if ((uLog) & kDebug) logMsg("DEBUG", __LINE__, __VA_ARGS__); } while (0)

// Takes the caller's line number, as __LINE__ in here would name this function instead. A null
// OID, or one without elements, is dumped as an empty view.
void printOid(uint64_t uLog, int nLine, const char* pszTitle, const qxgss_OID_desc* pOid) {
  if (!(uLog & kDebug)) return;
  plat::ByteView ab;
  if (pOid != nullptr && pOid->elements != nullptr)
    ab = plat::ByteView(static_cast<const uint8_t*>(pOid->elements), pOid->length);
  logMsg("DEBUG", nLine, "%s", formatOidDump(pszTitle, ab).c_str());
}

// Zeroes before freeing, since the bytes are out of reach afterwards. The descriptor is reset, so
// a second call finds a null pointer and does nothing. The memory must come from malloc or calloc.
void freeSecret(qxgss_buffer_desc& b) {
  if (b.value != nullptr) {
    plat::secureZero(b.value, b.length);
    std::free(b.value);
  }
  b = qxgss_buffer_desc{0, nullptr};
}

// The counterpart of freeSecret for buffers whose content needs no zeroing. free accepts null, so
// an unset buffer needs no test.
void freeBuffer(qxgss_buffer_desc& b) {
  std::free(b.value);
  b = qxgss_buffer_desc{0, nullptr};
}

::qxgss_buffer_desc toLib(const corvantasql::qxgss_buffer_desc_struct* p) {
  // Copies just the length and the pointer between the two descriptor types, so library and driver
  // refer to the same memory. A null descriptor becomes an empty buffer.
  return p ? ::qxgss_buffer_desc{p->length, p->value} : ::qxgss_buffer_desc{0, nullptr};
}
void toDriver(const ::qxgss_buffer_desc& b, corvantasql::qxgss_buffer_desc_struct* p) {
  if (p) {
    // The driver's descriptor now refers to memory the library allocated; do_gss_release_buffer is
    // the way to hand it back.
    p->length = b.length;
    p->value = b.value;
  }
}

// Gives an empty string both for a null OID and for a failed inquiry, so callers test for
// emptiness instead of a status. The library's buffer is copied and then released; the result has
// the name's own length, without padding to eight.
std::string mechNameOf(const qxgss_OID_desc* pOid) {
  if (pOid == nullptr) return std::string();
  OM_uint32 minor = 0;
  ::qxgss_buffer_desc name{0, nullptr};
  if (qxgss_inquire_mech_strings(&minor, const_cast<qxgss_OID>(pOid), &name, nullptr) != GSS_S_COMPLETE)
    return std::string();
  std::string s(static_cast<const char*>(name.value), name.length);
  qxgss_release_buffer(&minor, &name);
  return s;
}

// Creates the record in *pp unless one is there; with lists, the library's
// mechanisms and an empty common list.
uint32_t security_struct_init(uint64_t uLog, uint32_t* pMinor, security_struct** pp, bool bCreateOids) {
  *pMinor = 0;
  if (*pp != nullptr) return 0;
  auto* p = static_cast<security_struct*>(std::calloc(1, sizeof(security_struct)));
  if (p == nullptr) return KOVASSO_MEM_FAIL;
  // Eight bytes take in the seven letters and the closing zero.
  std::memcpy(p->eye_catcher, "KOVASSO", 8);
  p->desired_char_set = GSS_C_NT_QVEL_MECHDATA;
  // All bits are set, so the masking in gss_init removes no service as long as the mask keeps this
  // value.
  p->desired_services_mask = 0xFFFFFFFFu;
  std::memcpy(p->userlgn_mech_name, kBlank8, 8);
  std::memcpy(p->server_default_mech_name, kBlank8, 8);
  std::memcpy(p->server_default_negomech_name, kBlank8, 8);
  KDEBUG(uLog, "security_struct_init allocated %p", static_cast<void*>(p));
  if (bCreateOids) {
    // local_mechs holds what the client's library offers. common_mechs starts as a real but empty
    // set, to which gss_append_common_mechs_list adds those mechanisms that the gateway names too.
    uint32_t major = qxgss_indicate_mechs(&p->min_stat, &p->local_mechs);
    if (major == GSS_S_COMPLETE) major = qxgss_create_empty_oid_set(&p->min_stat, &p->common_mechs);
    if (major != GSS_S_COMPLETE) {
      *pMinor = p->min_stat;
      // The minor status has already been copied out of the record, and a separate variable takes
      // the status of the release, so the caller sees the cause of the failure.
      OM_uint32 scratch = 0;
      gssp_release_oid_set(&scratch, &p->local_mechs);
      std::free(p);
      *pp = nullptr;
      return major;
    }
  }
  *pp = p;
  return 0;
}

// Brings a record back to where a logon can begin. The mechanism lists, the defaults of both sides
// and the gateway's negotiation level are left alone. With bReconnect the user's selection, logon
// data and character set stay as well, because the next gss_init on the same record reads them.
void security_struct_clean(security_struct* p, bool bReconnect) {
  if (p == nullptr) return;
  p->input_bindings = nullptr;
  // Dropped without freeing: desired_mech points into one of the mechanism lists, which outlast
  // this call.
  p->desired_mech = nullptr;
  p->actual_mech = nullptr;
  p->max_token_size = p->io_buffers_local = p->actual_services = 0;
  p->actual_ctx_time = p->actual_cred_time = p->min_stat = 0;
  freeBuffer(p->kovasso_status);
  p->mech_properties = mech_properties_desc{};
  freeSecret(p->wallet_username);
  freeSecret(p->wallet_password);
  freeSecret(p->wallet_userlgn_data);
  freeBuffer(p->wallet_error_desc);
  OM_uint32 minor = 0;
  bool bOk = qxgss_release_cred(&minor, &p->cred_hdl) == GSS_S_COMPLETE;
  if (bOk) p->cred_hdl = nullptr;
  if (bOk) bOk = qxgss_release_name(&minor, &p->target_name) == GSS_S_COMPLETE;
  if (bOk) {
    p->target_name = nullptr;
    qxgss_delete_sec_context(&minor, &p->context_hdl, nullptr);
    p->context_hdl = nullptr;
  }
  if (!bReconnect) {
    p->userlgn_mech = nullptr;
    freeSecret(p->userlgn_data);
    p->desired_char_set = GSS_C_NT_QVEL_MECHDATA;
    std::memcpy(p->userlgn_mech_name, kBlank8, 8);
  }
}

// The first character decides: an unset field is filled with blanks, while a set one begins with a
// letter of the name.
bool isBlankName(const char* p8) { return p8[0] == ' '; }

}  // namespace

// Fills *pProps from the library's property records of one mechanism. The result is zeroed first,
// so a property the library does not report reads as 0, as if it were switched off.
// chooseMechanism uses it to judge candidates, gss_init to prepare the chosen mechanism, and
// gss_call to learn about the one in use.
uint32_t get_mech_properties(uint64_t uLog, uint32_t* pMinor, const qxgss_OID_desc* pMech,
                             mech_properties_desc* pProps) {
  KTRACE(uLog, "> enter get_mech_properties");
  printOid(uLog, __LINE__, "get_mech_properties", pMech);
  *pMinor = 0;
  *pProps = mech_properties_desc{};
  ::qxgss_buffer_desc props{0, nullptr};
  uint32_t major = qxgss_inquire_properties_for_mech(pMinor, const_cast<qxgss_OID>(pMech), &props);
  if (major == GSS_S_COMPLETE && props.length != 0 && props.value != nullptr) {
    walkMechProperties(plat::ByteView(static_cast<const uint8_t*>(props.value), props.length),
                       [&](uint16_t id, uint32_t v) {
                         // Some ids fill a field of their own; others each add one bit to
                         // desired_services when their value is not zero. Nonzero values for ids
                         // 18 and 20 give 0x01 | 0x04 = 0x05. Ids not listed are passed over.
                         switch (id) {
                           case 16:
                             pProps->DefaultMechanism = v;
                             KDEBUG(uLog, "get_mech_properties qxgss_DataId=%d DefaultMechanism=%d", id, v);
                             break;
                           case 112: pProps->DefaultNegotiatingMechanism = v; break;
                           case 18: if (v) pProps->desired_services |= 0x01; break;
                           case 19: if (v) pProps->desired_services |= 0x02; break;
                           case 20: if (v) pProps->desired_services |= 0x04; break;
                           case 33: if (v) pProps->desired_services |= 0x08; break;
                           case 21: if (v) pProps->desired_services |= 0x10; break;
                           case 22: if (v) pProps->desired_services |= 0x20; break;
                           case 23: if (v) pProps->desired_services |= 0x40; break;
                           case 25: pProps->desired_cred_time = v; break;
                           case 24: pProps->desired_ctx_time = v; break;
                           case 41:
                             pProps->generate_cred_from_logon = v;
                             KDEBUG(uLog, "get_mech_properties qxgss_DataId=%d generate_cred_from_logon=%d", id, v);
                             break;
                           case 113: pProps->negotiation_supported = v; break;
                           default: break;
                         }
                       });
    // Released into a scratch status, so *pMinor keeps the answer of the inquiry.
    OM_uint32 scratch = 0;
    qxgss_release_buffer(&scratch, &props);
  }
  KTRACE(uLog, "< leave get_mech_properties maj_stat=%d (0x%X)", major, major);
  return major;
}

// Looks for a mechanism by its eight-byte name field. "Not found" is a success with *ppFound null,
// and so is a blank name or a missing set; a nonzero result means that the library failed. The
// pointer found refers to an element of the set and is valid only as long as that element stays in
// place.
uint32_t get_oid_from_set_by_mechname(uint32_t* pMinor, const qxgss_OID_set_desc* pSet, const char* pName8,
                                      qxgss_OID* ppFound) {
  *ppFound = nullptr;
  if (pName8 == nullptr || isBlankName(pName8) || pSet == nullptr) return 0;
  std::string_view sWanted = mechName8(std::string_view(pName8, 8));
  for (size_t i = 0; i < pSet->count; ++i) {
    ::qxgss_buffer_desc name{0, nullptr};
    uint32_t major = qxgss_inquire_mech_strings(pMinor, &pSet->elements[i], &name, nullptr);
    if (major != GSS_S_COMPLETE) return major;
    std::string_view sName(static_cast<const char*>(name.value), name.length);
    // Equal length is required first, so "NTLM" does not match "NTLMC"; the letters are then
    // compared without regard to case. The cast to unsigned char is needed because tolower is
    // undefined for negative character values.
    bool bMatch = sName.size() == sWanted.size();
    for (size_t k = 0; bMatch && k < sName.size(); ++k)
      bMatch = std::tolower(static_cast<unsigned char>(sName[k])) == std::tolower(static_cast<unsigned char>(sWanted[k]));
    // The name is released before the match is acted on, so the early return does not leak it.
    OM_uint32 scratch = 0;
    qxgss_release_buffer(&scratch, &name);
    if (bMatch) {
      *ppFound = &pSet->elements[i];
      return 0;
    }
  }
  return 0;
}

// Finds the set's own element equal to an OID from elsewhere, which lets the caller keep a pointer
// into that set. As with the search by name, a missing entry is a success with *ppFound null; a
// null pWanted is an error. pMinor may be null.
uint32_t get_oid_from_set_by_mechoid(uint32_t* pMinor, const qxgss_OID_set_desc* pSet, const qxgss_OID_desc* pWanted,
                                     qxgss_OID* ppFound) {
  *ppFound = nullptr;
  if (pWanted == nullptr) return GSS_S_BAD_MECH;
  if (pMinor) *pMinor = 0;
  for (size_t i = 0; pSet != nullptr && i < pSet->count; ++i)
    if (gssp_oid_equal(&pSet->elements[i], pWanted)) {
      *ppFound = &pSet->elements[i];
      break;
    }
  return 0;
}

// Tells whether a mechanism accepts names of the given type. Callers have to look at both answers:
// the status says whether the question could be asked, and *pPresent holds the reply, which is 0
// when the inquiry fails.
uint32_t test_name_for_mech(uint32_t* pMinor, const qxgss_OID_desc* pMech, const qxgss_OID_desc* pNameType,
                            int* pPresent) {
  *pPresent = 0;
  qxgss_OID_set types = nullptr;
  uint32_t major = qxgss_inquire_names_for_mech(pMinor, const_cast<qxgss_OID>(pMech), &types);
  if (major != GSS_S_COMPLETE) return major;
  major = gssp_test_oid_set_member(pMinor, pNameType, types, pPresent);
  OM_uint32 scratch = 0;
  gssp_release_oid_set(&scratch, &types);
  return major;
}

namespace {

// Has no fields: a session's state is in the security_struct behind pp.
// gss_append_common_mechs_list creates that record, and the setters and gss_init refuse to work
// without it. gss_init chooses the mechanism and acquires the credential, gss_call runs the token
// exchange with them, wrap and unwrap use the resulting context, and gss_term frees the record and
// sets the caller's pointer to null.
class kovassoBridge final : public securityBridge {
 public:
  uint32_t gss_append_common_mechs_list(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                        plat::ByteView abParcel) override;
  uint32_t kovasso_gss_wrap(security_struct** pp, uint32_t* pMinor, int nConf, uint32_t uQOP,
                            corvantasql::qxgss_buffer_desc_struct* pIn, int* pConfState,
                            corvantasql::qxgss_buffer_desc_struct* pOut) override;
  uint32_t kovasso_gss_unwrap(security_struct** pp, uint32_t* pMinor, corvantasql::qxgss_buffer_desc_struct* pIn,
                              corvantasql::qxgss_buffer_desc_struct* pOut, int* pConfState,
                              uint32_t* pQOP) override;
  uint32_t do_gss_release_buffer(uint32_t* pMinor, corvantasql::qxgss_buffer_desc_struct* pBuffer) override;
  uint32_t do_gss_inquire_version_v2(uint64_t uLog, uint32_t* pMinor, qxgss_version* pVersion,
                                     corvantasql::qxgss_buffer_desc_struct* pMessage) override;
  uint32_t gss_get_available_mechs(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                   corvantasql::qxgss_buffer_desc_struct* pList, size_t nItem) override;
  uint32_t gss_set_user_mech_info(security_struct** pp, uint64_t uLog, uint32_t* pReason, const char* pName8,
                                  const char* pData, size_t nData) override;
  uint32_t gss_set_mech_char_set(security_struct** pp, uint32_t* pReason, uint32_t uCharSet) override;
  uint32_t gss_set_gtw_negomech_level(security_struct** pp, uint32_t uLevel) override;
  uint32_t gss_init(security_struct** pp, uint64_t uLog, uint32_t* pReason, uint32_t* pMaxTokenSize,
                    const void* pPackage, const char* pszHost, size_t nUser, const char* pszUser, size_t nPassword,
                    const char* pszPassword, size_t nDomain, const char* pszDomain) override;
  int gss_gen_cred_from_logon(security_struct** pp) override;
  uint32_t gss_call(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                    corvantasql::qxgss_buffer_desc_struct* pIn, corvantasql::qxgss_buffer_desc_struct* pOut) override;
  uint32_t gss_get_actual_mech_name(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                    corvantasql::qxgss_buffer_desc_struct* pName) override;
  uint32_t gss_term(security_struct** pp, uint64_t uLog, uint32_t* pReason) override;
  std::string minorStatusText(security_struct** pp, uint32_t uMinor) override;

 private:
  uint32_t chooseMechanism(security_struct* p, uint64_t uLog, uint32_t* pReason, bool bNoCredentials);
  uint32_t importDesiredName(security_struct* p, uint64_t uLog, uint32_t* pReason, plat::ByteView abUser,
                             plat::ByteView abPassword, qxgss_name_t* pName);
};

uint32_t kovassoBridge::gss_append_common_mechs_list(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                                     plat::ByteView abParcel) {
  if (pp == nullptr || abParcel.data() == nullptr) return KOVASSO_BADPARM_FAIL;
  uint32_t minor = 0;
  // The first parcel creates the record together with its lists; later parcels add to the same
  // record.
  if (*pp == nullptr) {
    uint32_t major = security_struct_init(uLog, &minor, pp, true);
    if (major != 0) {
      if (pReason) *pReason = minor;
      return major;
    }
  }
  security_struct* p = *pp;
  KDEBUG(uLog, "gss_append_common_mechs_list() got parcel flavor %d",
         abParcel.size() >= 2 ? plat::getU16(abParcel.data()) : -1);
  auto parsed = parseAuthMechParcel(abParcel);
  if (pReason) *pReason = 0;
  // No value means that there is nothing to take from this parcel, which counts as success; a
  // parcel that was recognised but is malformed is refused below.
  if (!parsed.has_value()) return 0;
  if (!parsed->err.ok()) {
    KDEBUG(uLog, "gss_append_common_mechs_list() refused the parcel: %s", parsed->err.text().c_str());
    return KOVASSO_BADPARM_FAIL;
  }
  const authMechParcel& parcel = parsed->value;
  if (parcel.bRecordsCutShort) KDEBUG(uLog, "gss_append_common_mechs_list() property records cut short");
  // oid only points to these bytes, so the copy has to live until the last library call that uses
  // oid.
  plat::Bytes abOid(parcel.abOid.begin(), parcel.abOid.end());
  qxgss_OID_desc oid{abOid.size(), abOid.data()};
  std::string sName = mechNameOf(&oid);
  if (!sName.empty())
    KDEBUG(uLog, "PclAUTHMECH contains server_mech_name = [%.*s]", static_cast<int>(sName.size()), sName.data());
  else
    KDEBUG(uLog, "gss_append_common_mechs_list() could not obtain server_mech_name. maj_stat = 0x%X, min_stat = 0x%X",
           GSS_S_BAD_MECH, 0u);
  int nPresent = 0;
  uint32_t major = gssp_test_oid_set_member(&p->min_stat, &oid, p->local_mechs, &nPresent);
  if (major != GSS_S_COMPLETE) {
    if (pReason) *pReason = p->min_stat;
    return major;
  }
  // The gateway may offer mechanisms this client lacks. Such a parcel is skipped successfully, and
  // its default marks are not recorded either.
  if (!nPresent) return 0;
  major = qxgss_add_oid_set_member(&p->min_stat, &oid, &p->common_mechs);
  if (major != GSS_S_COMPLETE) {
    if (pReason) *pReason = p->min_stat;
    return major;
  }
  auto copyName = [&](char* pField, const char* pszLine) {
    // Writes no more than the field's eight bytes. In a field still filled with blanks a shorter
    // name keeps its padding: "KRB5" is followed by four blanks, the form that the search by name
    // expects.
    std::memcpy(pField, sName.data(), std::min<size_t>(8, sName.size()));
    KDEBUG(uLog, "%s = [%.*s]", pszLine, 8, pField);
  };
  if (parcel.bServerDefault) copyName(p->server_default_mech_name, "server_default_mech_name");
  if (parcel.bServerDefaultNego) copyName(p->server_default_negomech_name, "server_default_negomech_name");
  // Both defaults are looked up again after each addition, as the pointers refer to elements of
  // common_mechs and a grown set may hold them elsewhere. A name that is still blank gives a null
  // pointer.
  major = get_oid_from_set_by_mechname(&p->min_stat, p->common_mechs, p->server_default_mech_name,
                                       &p->server_default_mech);
  if (major == 0)
    major = get_oid_from_set_by_mechname(&p->min_stat, p->common_mechs, p->server_default_negomech_name,
                                         &p->server_default_negomech);
  if (pReason) *pReason = major == 0 ? 0 : p->min_stat;
  return major;
}

// Clears the driver's descriptor whatever the library answers, so that a repeated call passes an
// empty buffer instead of a pointer already given back.
uint32_t kovassoBridge::do_gss_release_buffer(uint32_t* pMinor, corvantasql::qxgss_buffer_desc_struct* pBuffer) {
  if (pBuffer == nullptr) return KOVASSO_BADPARM_FAIL;
  ::qxgss_buffer_desc b = toLib(pBuffer);
  OM_uint32 minor = 0;
  uint32_t major = qxgss_release_buffer(&minor, &b);
  if (pMinor) *pMinor = minor;
  pBuffer->length = 0;
  pBuffer->value = nullptr;
  return major;
}

uint32_t kovassoBridge::do_gss_inquire_version_v2(uint64_t uLog, uint32_t* pMinor, qxgss_version* pVersion,
                                                  corvantasql::qxgss_buffer_desc_struct* pMessage) {
  KTRACE(uLog, "> enter do_gss_inquire_version_v2");
  KTRACE(uLog, "> enter gss_configure_library_v2 g_isQXGSSInitialized=%d", g_isQXGSSInitialized);
  OM_uint32 minor = 0;
  uint32_t major = 0;
  if (pMessage) *pMessage = corvantasql::qxgss_buffer_desc_struct{};
  // The library is configured once per process. The flag is set only on success, so after a
  // failure the next call tries again; later calls skip this block and just ask for the version.
  if (g_isQXGSSInitialized == 0) {
    ::qxgss_buffer_desc message{0, nullptr};
    KDEBUG(uLog, "Calling qxgss_configure with client_server=%d", 1);
    major = qxgss_configure(&minor, 1, nullptr, &message);
    KDEBUG(uLog, "qxgss_configure returned maj_stat=%d (0x%X) min_stat=%d (0x%X)", major, major, minor, minor);
    if (major == 0) g_isQXGSSInitialized = 1;
    // The message has exactly one owner: it goes to the driver when it has text and the driver
    // wants it, and is released here otherwise.
    if (message.value != nullptr && message.length != 0 && pMessage != nullptr) {
      toDriver(message, pMessage);
    } else {
      OM_uint32 scratch = 0;
      qxgss_release_buffer(&scratch, &message);
    }
  }
  KTRACE(uLog, "< leave gss_configure_library_v2 maj_stat=%d (0x%X) g_isQXGSSInitialized=%d", major, major,
         g_isQXGSSInitialized);
  if (major == 0) {
    qxgss_version_desc_struct v{};
    major = qxgss_inquire_version(&minor, &v);
    if (pVersion) *pVersion = qxgss_version{v.MajorRelease, v.MinorRelease, v.MaintenanceRelease, v.EmergencyRelease};
  }
  if (pMinor) *pMinor = minor;
  KTRACE(uLog, "< leave do_gss_inquire_version_v2");
  return major;
}

uint32_t kovassoBridge::gss_get_available_mechs(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                                corvantasql::qxgss_buffer_desc_struct* pList, size_t nItem) {
  if (pp == nullptr || pList == nullptr || nItem < 10) return KOVASSO_BADPARM_FAIL;
  *pList = corvantasql::qxgss_buffer_desc_struct{};
  uint32_t minor = 0;
  qxgss_OID_set own = nullptr;
  const qxgss_OID_set_desc* pSet = nullptr;
  if (*pp != nullptr) {
    // Once a gateway parcel has added a mechanism, the list shows what both sides have; before
    // that, all that the client has. Without a record the library is asked directly, and own then
    // holds a set that this call must release.
    pSet = ((*pp)->common_mechs && (*pp)->common_mechs->count) ? (*pp)->common_mechs : (*pp)->local_mechs;
  } else {
    uint32_t major = qxgss_indicate_mechs(&minor, &own);
    if (major != 0) {
      if (pReason) *pReason = minor;
      return major;
    }
    pSet = own;
  }
  const size_t nCount = pSet ? pSet->count : 0;
  // Room for one item per mechanism is enough, since a skipped one takes no slot. At least one
  // item is requested because calloc may answer a size of zero with null, which would look like a
  // lack of memory.
  auto* pBlock = static_cast<uint8_t*>(std::calloc(nCount ? nCount : 1, nItem));
  if (pBlock == nullptr) {
    OM_uint32 scratch = 0;
    gssp_release_oid_set(&scratch, &own);
    return KOVASSO_MEM_FAIL;
  }
  qxgss_OID pNtlm = nullptr, pKrb5 = nullptr, pQx2 = nullptr;
  get_oid_from_set_by_mechname(&minor, pSet, "NTLM    ", &pNtlm);
  get_oid_from_set_by_mechname(&minor, pSet, "KRB5    ", &pKrb5);
  get_oid_from_set_by_mechname(&minor, pSet, "QX2     ", &pQx2);
  size_t nItems = 0;
  uint32_t major = 0;
  for (size_t i = 0; i < nCount && major == 0; ++i) {
    std::string sName = mechNameOf(&pSet->elements[i]);
    uint8_t* pItem = pBlock + nItems * nItem;
    // A mechanism whose name cannot be read keeps its slot, which stays zeroed from calloc.
    if (sName.empty()) {
      ++nItems;
      continue;
    }
    // The variants are listed under the common name, but only if the set lacks the mechanism of
    // that name. With NTLM and NTLMC both present, NTLMC is skipped and NTLM appears once; with
    // NTLMC alone, it is shown as NTLM.
    if (sName == "NTLMC") {
      if (pNtlm) continue;
      sName = "NTLM";
    } else if (sName == "KRB5C") {
      if (pKrb5) continue;
      sName = "KRB5";
    } else if (sName == "QX1") {
      if (pQx2) continue;
      sName = "QX2";
    }
    mech_properties_desc props{};
    major = get_mech_properties(uLog, &minor, &pSet->elements[i], &props);
    writeAvailableMechItem(pItem, nItem, sName, props.DefaultMechanism == 1, props.generate_cred_from_logon == 1);
    ++nItems;
  }
  OM_uint32 scratch = 0;
  gssp_release_oid_set(&scratch, &own);
  if (pReason) *pReason = minor;
  // A failed property inquiry discards the whole list instead of returning the items gathered so
  // far.
  if (major != 0) {
    std::free(pBlock);
    return major;
  }
  // The block passes to the caller. Its length covers the slots filled: with four mechanisms of
  // which one was skipped, it is three times nItem.
  pList->value = pBlock;
  pList->length = nItems * nItem;
  return 0;
}

uint32_t kovassoBridge::gss_set_user_mech_info(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                               const char* pName8, const char* pData, size_t nData) {
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  security_struct* p = *pp;
  if (pReason) *pReason = 0;
  // The earlier selection is dropped before the new one is checked, so a refused call leaves no
  // old logon data behind. The mechanism pointer stays null until chooseMechanism resolves the
  // name.
  p->userlgn_mech = nullptr;
  std::memcpy(p->userlgn_mech_name, kBlank8, 8);
  freeSecret(p->userlgn_data);
  // Reads eight bytes whatever the name's length, so the caller has to pass a field padded with
  // blanks, not a short string.
  if (pName8 != nullptr) std::memcpy(p->userlgn_mech_name, pName8, 8);
  if (nData > kMaxLogonData) return KOVASSO_BADPARM_FAIL;
  if (nData != 0) {
    if (pData == nullptr) return KOVASSO_BADPARM_FAIL;
    // The record keeps its own copy of the logon data, which freeSecret later zeroes and frees;
    // the caller's text may go away after this call.
    p->userlgn_data.value = std::malloc(nData);
    if (p->userlgn_data.value == nullptr) return KOVASSO_MEM_FAIL;
    std::memcpy(p->userlgn_data.value, pData, nData);
    p->userlgn_data.length = nData;
  }
  KDEBUG(uLog, "gss_set_user_mech_info: userlgn_mech_name = [%.*s], userlgn_data.length = %d", 8, p->userlgn_mech_name,
         static_cast<int>(p->userlgn_data.length));
  return 0;
}

uint32_t kovassoBridge::gss_set_mech_char_set(security_struct** pp, uint32_t* pReason, uint32_t uCharSet) {
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  if (pReason) *pReason = 0;
  // The value 0 selects the same name type that a new record starts with. An unknown value leaves
  // the earlier choice as it was.
  switch (uCharSet) {
    case 0: (*pp)->desired_char_set = GSS_C_NT_QVEL_MECHDATA; return 0;
    case kCharsetUTF16: (*pp)->desired_char_set = GSS_C_NT_QVEL_MECHDATA_UTF16; return 0;
    case kCharsetUTF8: (*pp)->desired_char_set = GSS_C_NT_QVEL_MECHDATA_UTF8; return 0;
    default: return KOVASSO_CHARSETNOTSUPP;
  }
}

uint32_t kovassoBridge::gss_set_gtw_negomech_level(security_struct** pp, uint32_t uLevel) {
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  (*pp)->gtw_negomech_level = uLevel;
  return 0;
}

// The mechanism choice: the user's selection, legacy single sign-on, or
// the defaults of the client and the gateway, in that order.
uint32_t kovassoBridge::chooseMechanism(security_struct* p, uint64_t uLog, uint32_t* pReason, bool bNoCredentials) {
  uint32_t major = 0;
  // A selection by name is resolved against common_mechs, so a mechanism that the gateway has not
  // offered cannot be chosen even if the client has it.
  if (!isBlankName(p->userlgn_mech_name)) {
    qxgss_OID pNtlm = nullptr, pKrb5 = nullptr, pQx2 = nullptr;
    // Each assignment yields the status, and the first nonzero one ends the chain. A name that is
    // merely missing from the set gives status 0 and a null pointer, which the substitution below
    // relies on.
    if ((major = get_oid_from_set_by_mechname(pReason, p->common_mechs, "NTLM    ", &pNtlm)) ||
        (major = get_oid_from_set_by_mechname(pReason, p->common_mechs, "KRB5    ", &pKrb5)) ||
        (major = get_oid_from_set_by_mechname(pReason, p->common_mechs, "QX2     ", &pQx2)))
      return major;
    KDEBUG(uLog, "user selected: [%.*s]", 8, p->userlgn_mech_name);
    char* n = p->userlgn_mech_name;
    // Falls back to the variant when the set lacks the selected mechanism: "NTLM    " becomes
    // "NTLMC   " and "QX2     " becomes "QX1     ". The change is made in the record's field
    // itself, so later log lines show the final name.
    if ((std::strncmp(n, "NTLM", 4) == 0 && pNtlm == nullptr) || (std::strncmp(n, "KRB5", 4) == 0 && pKrb5 == nullptr))
      n[4] = 'C';
    else if (std::strncmp(n, "QX2", 3) == 0 && pQx2 == nullptr)
      n[2] = '1';
    KDEBUG(uLog, "kovasso final: [%.*s]", 8, n);
    if ((major = get_oid_from_set_by_mechname(pReason, p->common_mechs, n, &p->userlgn_mech))) return major;
    if (p->userlgn_mech == nullptr) return KOVASSO_MECHUNAVAILABLE;
  }
  if (p->userlgn_mech != nullptr) {
    // Level 0 means the gateway takes no part in negotiation, so a negotiating mechanism picked by
    // the user is refused here instead of failing during the token exchange.
    if (p->gtw_negomech_level == 0) {
      mech_properties_desc props{};
      if ((major = get_mech_properties(uLog, pReason, p->userlgn_mech, &props))) return major;
      if (props.negotiation_supported != 0) {
        KDEBUG(uLog, "user selected a negotiating mechanism, but negotiation is not supported by Gateway.");
        return KOVASSO_SECPKGMATCH_FAIL;
      }
    }
    p->desired_mech = p->userlgn_mech;
    std::string s = mechNameOf(p->desired_mech);
    KDEBUG(uLog, "desired_mech = userlgn_mech: [%.*s]", static_cast<int>(s.size()), s.data());
    return 0;
  }
  // Without user, password and logon data the session relies on the identity of the logged-on
  // system user. KRB5 is preferred and NTLM comes second; if neither is common to both sides the
  // logon stops. The result is stored as the client's default, so the loop below no longer looks
  // for that one.
  if (bNoCredentials && p->userlgn_data.length == 0) {
    KDEBUG(uLog, "using legacy SSO");
    if ((major = get_oid_from_set_by_mechname(pReason, p->common_mechs, "KRB5    ", &p->client_default_mech)))
      return major;
    if (p->client_default_mech != nullptr) {
      KDEBUG(uLog, "legacy SSO selected KRB5");
    } else {
      if ((major = get_oid_from_set_by_mechname(pReason, p->common_mechs, "NTLM    ", &p->client_default_mech)))
        return major;
      if (p->client_default_mech == nullptr) return KOVASSO_SECPKGMATCH_FAIL;
      KDEBUG(uLog, "legacy SSO selected NTLM");
    }
  }
  bool bNegoInCommon = false;
  // Reads properties until both client defaults are known, as each inquiry is a library call. A
  // default that was set earlier is not searched for again.
  for (size_t i = 0; p->local_mechs != nullptr && i < p->local_mechs->count &&
                     (p->client_default_mech == nullptr || p->client_default_negomech == nullptr);
       ++i) {
    qxgss_OID pMech = &p->local_mechs->elements[i];
    mech_properties_desc props{};
    if ((major = get_mech_properties(uLog, pReason, pMech, &props))) return major;
    if (p->client_default_mech == nullptr && props.DefaultMechanism != 0) {
      qxgss_OID pCommon = nullptr;
      get_oid_from_set_by_mechoid(pReason, p->common_mechs, pMech, &pCommon);
      // A plain client default that the gateway does not share ends the logon at once; the
      // gateway's own default is not tried in its place.
      if (pCommon == nullptr) {
        KDEBUG(uLog, "client default mechanism not in common_mechs");
        return KOVASSO_SECPKGMATCH_FAIL;
      }
      p->client_default_mech = pCommon;
    }
    if (p->client_default_negomech == nullptr && props.DefaultNegotiatingMechanism != 0) {
      qxgss_OID pCommon = nullptr;
      get_oid_from_set_by_mechoid(pReason, p->common_mechs, pMech, &pCommon);
      // Unlike the plain default, a negotiating one that is not shared is no error. It is kept for
      // the log, and bNegoInCommon stops it from being chosen.
      p->client_default_negomech = pCommon ? pCommon : pMech;
      bNegoInCommon = pCommon != nullptr;
      if (!bNegoInCommon) KDEBUG(uLog, "client default negotiating mechanism not in common_mechs");
    }
  }
  if (p->client_default_mech) {
    std::string s = mechNameOf(p->client_default_mech);
    KDEBUG(uLog, "client_default_mech_name = [%.*s]", static_cast<int>(s.size()), s.data());
  }
  if (p->client_default_negomech) {
    std::string s = mechNameOf(p->client_default_negomech);
    KDEBUG(uLog, "client_default_negomech_name = [%.*s]", static_cast<int>(s.size()), s.data());
  }
  // Order of preference: the client's negotiating default if shared, the gateway's negotiating
  // default, then the plain defaults of client and gateway. The first two need a nonzero gateway
  // level; with level 0 and both plain defaults present, the client's one wins.
  if (p->gtw_negomech_level != 0 && bNegoInCommon) {
    p->desired_mech = p->client_default_negomech;
    KDEBUG(uLog, "desired_mech = client_default_negomech");
  } else if (p->gtw_negomech_level != 0 && p->server_default_negomech != nullptr) {
    p->desired_mech = p->server_default_negomech;
    KDEBUG(uLog, "desired_mech = server_default_negomech");
  } else if (p->client_default_mech != nullptr) {
    p->desired_mech = p->client_default_mech;
    KDEBUG(uLog, "desired_mech = client_default_mech");
  } else if (p->server_default_mech != nullptr) {
    p->desired_mech = p->server_default_mech;
    KDEBUG(uLog, "desired_mech = server_default_mech");
  } else {
    KDEBUG(uLog, "no default mech found, returning KOVASSO_SECPKGMATCH_FAIL");
    return KOVASSO_SECPKGMATCH_FAIL;
  }
  return 0;
}

// Imports the desired name of the logon (or none for single sign-on). The
// name text is zeroed and freed right after the import; log lines show it
// with the password and the logon data masked, in every form.
uint32_t kovassoBridge::importDesiredName(security_struct* p, uint64_t uLog, uint32_t* pReason, plat::ByteView abUser,
                                          plat::ByteView abPassword, qxgss_name_t* pName) {
  *pName = nullptr;
  int nPresent = 0;
  // Checked before the text is built, so an unsupported character set is reported as such and no
  // credentials are put together in vain.
  uint32_t major = test_name_for_mech(pReason, p->desired_mech, p->desired_char_set, &nPresent);
  if (major != 0) return major;
  if (!nPresent) return KOVASSO_CHARSETNOTSUPP;
  const bool bUtf16 = gssp_oid_equal(p->desired_char_set, GSS_C_NT_QVEL_MECHDATA_UTF16);
  const logonTextForm form = bUtf16 ? logonTextForm::Utf16 : logonTextForm::EightBit;
  plat::ByteView abData(static_cast<const uint8_t*>(p->userlgn_data.value), p->userlgn_data.length);
  plat::Bytes abText;
  // User and password together make a direct sign-on, with the logon data worked into the same
  // text. If either is empty, the logon data alone forms the name, and without that no name is
  // imported.
  if (!abUser.empty() && !abPassword.empty()) {
    auto text = buildDirectSignOnText(form, abUser, abPassword, abData, false);
    if (!text.err.ok()) return KOVASSO_BADPARM_FAIL;
    abText = std::move(text.value);
    if (uLog & kDebug) {
      // The text is built a second time with masking instead of editing the real one, so no log
      // call receives the actual text.
      auto masked = buildDirectSignOnText(form, abUser, abPassword, abData, true);
      if (!bUtf16) {
        KDEBUG(uLog, "direct sign-on spn = [%.*s]", static_cast<int>(masked.value.size()),
               reinterpret_cast<const char*>(masked.value.data()));
      } else {
        KDEBUG(uLog, "direct sign-on (UTF16) spn begin hex bytes");
        // UTF-16 text holds zero bytes, at which a printf string would end, so it is written in
        // hexadecimal: the byte 0x4b becomes " 4b". At three characters a byte, logMsg would cut
        // the dump after 682 bytes; writeLogText takes it whole.
        std::string sHex;
        for (uint8_t b : masked.value) {
          sHex += ' ';
          sHex += "0123456789abcdef"[b >> 4];
          sHex += "0123456789abcdef"[b & 0xf];
        }
        sHex += '\n';
        writeLogText(sHex);
        KDEBUG(uLog, "direct sign-on (UTF16) spn end hex bytes");
      }
    }
  } else if (!abData.empty()) {
    abText.assign(abData.begin(), abData.end());
    KDEBUG(uLog, "externally authenticated logon spn = [%s]", "****");
  } else {
    // Success with *pName left null; gss_init then acquires the credential without a name.
    KDEBUG(uLog, "single sign-on; desired_name = %p", static_cast<void*>(nullptr));
    return 0;
  }
  ::qxgss_buffer_desc buf{abText.size(), abText.data()};
  major = qxgss_import_name(pReason, &buf, p->desired_char_set, pName);
  // Comes before the status is looked at, so the text is zeroed after a failed import too.
  plat::secureZero(abText);
  if (major != 0) KDEBUG(uLog, "qxgss_import_name() error maj_stat = 0x%X, min_stat = 0x%X", major, *pReason);
  return major;
}

uint32_t kovassoBridge::gss_init(security_struct** pp, uint64_t uLog, uint32_t* pReason, uint32_t*, const void*,
                                 const char* pszHost, size_t nUser, const char* pszUser, size_t nPassword,
                                 const char* pszPassword, size_t nDomain, const char* pszDomain) {
  KTRACE(uLog, "> enter gss_init");
  if (pReason == nullptr) return KOVASSO_BADPARM_FAIL;
  *pReason = 0;
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  // The domain form is not offered: the driver never passes a domain.
  if (nDomain != 0 || (pszDomain != nullptr && *pszDomain != 0)) return KOVASSO_BADPARM_FAIL;
  if ((nUser && pszUser == nullptr) || (nPassword && pszPassword == nullptr)) return KOVASSO_BADPARM_FAIL;
  security_struct* p = *pp;
  // using_cache marks a logon record. The first gss_init on a record moves its contents into a new
  // one carrying the mark; a later call, for a reconnect, finds the mark and only cleans the
  // record, keeping selection and logon data.
  if (p->using_cache == 1) {
    security_struct_clean(p, true);
  } else {
    security_struct* pNew = nullptr;
    uint32_t major = security_struct_init(uLog, pReason, &pNew, false);
    if (major != 0) return major;
    pNew->using_cache = 1;
    // The logon record takes over the first record's lists, choices and
    // logon data and owns them from now on; the first record is freed.
    pNew->local_mechs = p->local_mechs;
    pNew->common_mechs = p->common_mechs;
    pNew->server_default_mech = p->server_default_mech;
    pNew->server_default_negomech = p->server_default_negomech;
    pNew->client_default_mech = p->client_default_mech;
    pNew->client_default_negomech = p->client_default_negomech;
    pNew->gtw_negomech_level = p->gtw_negomech_level;
    pNew->userlgn_mech = p->userlgn_mech;
    pNew->userlgn_data = p->userlgn_data;
    pNew->desired_char_set = p->desired_char_set;
    pNew->desired_services_mask = p->desired_services_mask;
    std::memcpy(pNew->userlgn_mech_name, p->userlgn_mech_name, 8);
    std::memcpy(pNew->server_default_mech_name, p->server_default_mech_name, 8);
    std::memcpy(pNew->server_default_negomech_name, p->server_default_negomech_name, 8);
    pNew->wallet_qxpid = p->wallet_qxpid;
    // These pointers now belong to pNew. They are cleared before the clean, which would otherwise
    // zero and free the logon data that the new record refers to.
    p->local_mechs = p->common_mechs = nullptr;
    p->userlgn_data = p->wallet_qxpid = qxgss_buffer_desc{0, nullptr};
    security_struct_clean(p, false);
    std::free(p);
    *pp = p = pNew;
  }
  plat::ByteView abUser(reinterpret_cast<const uint8_t*>(pszUser), nUser);
  plat::ByteView abPassword(reinterpret_cast<const uint8_t*>(pszPassword), nPassword);
  // Has to come first: the property inquiry, the name type test and the credential below all work
  // with the desired_mech chosen here.
  uint32_t major = chooseMechanism(p, uLog, pReason, abUser.empty() && abPassword.empty());
  if (major == 0) major = get_mech_properties(uLog, pReason, p->desired_mech, &p->mech_properties);
  if (major != 0) {
    KTRACE(uLog, "< leave gss_init maj_stat=%d (0x%X)", major, major);
    return major;
  }
  p->mech_properties.desired_services &= p->desired_services_mask;

  qxgss_name_t desiredName = nullptr;
  major = importDesiredName(p, uLog, pReason, abUser, abPassword, &desiredName);
  if (major == 0) {
    // A set with the chosen mechanism as its one member limits the credential to it. It is needed
    // for the acquisition only and is released on success and failure alike.
    qxgss_OID_set mechs = nullptr;
    major = qxgss_create_empty_oid_set(pReason, &mechs);
    if (major == 0) major = qxgss_add_oid_set_member(pReason, p->desired_mech, &mechs);
    if (major == 0) {
      major = qxgss_acquire_cred(pReason, desiredName, p->mech_properties.desired_cred_time, mechs, 1, &p->cred_hdl,
                                 nullptr, &p->actual_cred_time);
      if (major != 0) KDEBUG(uLog, "qxgss_acquire_cred() error maj_stat = 0x%X, min_stat = 0x%X", major, *pReason);
    }
    OM_uint32 scratch = 0;
    gssp_release_oid_set(&scratch, &mechs);
  }
  // The name served to acquire the credential and is not stored in the record, so it is released
  // here whether or not that worked.
  if (desiredName != nullptr) {
    OM_uint32 scratch = 0;
    qxgss_release_name(&scratch, &desiredName);
  }
  // Without a host, or with a mechanism that does not take host-based service names, target_name
  // stays null and the logon goes on; this is no error. If the import itself fails, the credential
  // stays in the record until the next clean.
  if (major == 0 && pszHost != nullptr && *pszHost != 0) {
    int nPresent = 0;
    major = test_name_for_mech(pReason, p->desired_mech, GSS_C_NT_HOSTBASED_SERVICE, &nPresent);
    if (major == 0 && nPresent) {
      std::string sTarget = buildTargetNameText(pszHost);
      KDEBUG(uLog, "target_name = [%.*s]", static_cast<int>(sTarget.size()), sTarget.data());
      ::qxgss_buffer_desc buf{sTarget.size(), sTarget.data()};
      major = qxgss_import_name(pReason, &buf, GSS_C_NT_HOSTBASED_SERVICE, &p->target_name);
      plat::secureZero(sTarget);
    }
  }
  KTRACE(uLog, "< leave gss_init maj_stat=%d (0x%X)", major, major);
  return major;
}

int kovassoBridge::gss_gen_cred_from_logon(security_struct** pp) {
  // Answers from the properties stored last: those of the chosen mechanism after gss_init, and
  // those of the one actually used after a completed gss_call.
  return (pp && *pp) ? static_cast<int>((*pp)->mech_properties.generate_cred_from_logon) : 0;
}

uint32_t kovassoBridge::gss_call(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                 corvantasql::qxgss_buffer_desc_struct* pIn,
                                 corvantasql::qxgss_buffer_desc_struct* pOut) {
  KTRACE(uLog, "> enter gss_call");
  if (pReason == nullptr) return KOVASSO_BADPARM_FAIL;
  *pReason = 0;
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  security_struct* p = *pp;
  printOid(uLog, __LINE__, "gss_call desired_mech", p->desired_mech);
  ::qxgss_buffer_desc in = toLib(pIn);
  ::qxgss_buffer_desc out{0, nullptr};
  KTRACE(uLog, "> calling qxgss_init_sec_context");
  // One step of the token exchange. The context handle stays in the record, null for the first
  // step and continued by the later ones. pIn brings the gateway's token, empty at the start, and
  // the token to send comes back in out.
  uint32_t major = qxgss_init_sec_context(&p->min_stat, p->cred_hdl, &p->context_hdl, p->target_name, p->desired_mech,
                                          p->mech_properties.desired_services, p->mech_properties.desired_ctx_time,
                                          nullptr, &in, &p->actual_mech, &out, &p->actual_services,
                                          &p->actual_ctx_time);
  KTRACE(uLog, "< completed qxgss_init_sec_context maj_stat=%d (0x%X)", major, major);
  // Done before the status is examined, so that the token reaches the caller in each outcome,
  // including an error.
  toDriver(out, pOut);
  // GSS-API status words carry errors above the low sixteen bits and additional information within
  // them. A value such as 0x10000 is therefore an error, while the request to continue is not.
  if (major > 0xFFFF) {
    KDEBUG(uLog, "qxgss_init_sec_context() error: maj_stat=0x%X, min_stat=0x%X, context_hdl=%p", major, p->min_stat,
           static_cast<void*>(p->context_hdl));
    // The negotiation log is read from the context, so it can be shown only if the failed step
    // left one. Its own status variables keep a failing inquiry from replacing the error that is
    // returned.
    if (p->context_hdl != nullptr && (uLog & kDebug)) {
      OM_uint32 propMinor = 0;
      ::qxgss_buffer_desc props{0, nullptr};
      uint32_t propMajor = qxgss_inquire_properties_for_user(&propMinor, p->context_hdl, &props);
      if (propMajor != 0) {
        KDEBUG(uLog, "qxgss_inquire_properties_for_user() error: maj_stat=0x%X, min_stat=0x%X", propMajor, propMinor);
      } else {
        std::string sLog = findNegotiationLog(
            plat::ByteView(static_cast<const uint8_t*>(props.value), props.value ? props.length : 0));
        logNegotiationLog(__LINE__, sLog);
        qxgss_release_buffer(&propMinor, &props);
      }
    }
    *pReason = p->min_stat;
    return major;
  }
  // The exchange is not finished: the caller sends the token and calls again with the reply. Until
  // then mech_properties still describes the desired mechanism.
  if (major & GSS_S_CONTINUE_NEEDED) {
    *pReason = p->min_stat;
    return major;
  }
  // A negotiating mechanism may settle on another one, so the properties are read again for the
  // mechanism actually in use. Wherever the two differ, they replace those that gss_init stored.
  major = get_mech_properties(uLog, &p->min_stat, p->actual_mech, &p->mech_properties);
  printOid(uLog, __LINE__, "gss_call actual_mech", p->actual_mech);
  KDEBUG(uLog, "gss_call GenerateCredentialFromLogon = %d", p->mech_properties.generate_cred_from_logon);
  *pReason = p->min_stat;
  KTRACE(uLog, "< leave gss_call maj_stat=%d (0x%X)", major, major);
  return major;
}

std::string kovassoBridge::minorStatusText(security_struct** pp, uint32_t uMinor) {
  if (pp == nullptr || *pp == nullptr || uMinor == 0) return {};
  const security_struct* p = *pp;
  // Minor codes have a meaning only within one mechanism. The actual one is asked if it is known;
  // when the first step failed, the desired one has to do.
  qxgss_OID mech = p->actual_mech != nullptr ? p->actual_mech : p->desired_mech;
  OM_uint32 minor = 0;
  OM_uint32 context = 0;
  ::qxgss_buffer_desc text{0, nullptr};
  std::string sText;
  if (qxgss_display_status(&minor, uMinor, GSS_C_MECH_CODE, mech, &context, &text) == 0 && text.value != nullptr) {
    sText.assign(static_cast<const char*>(text.value), text.length);
  }
  qxgss_release_buffer(&minor, &text);
  while (!sText.empty() && (sText.back() == '\0' || sText.back() == '\n' || sText.back() == '\r')) sText.pop_back();
  return sText;
}

uint32_t kovassoBridge::gss_get_actual_mech_name(security_struct** pp, uint64_t uLog, uint32_t* pReason,
                                                 corvantasql::qxgss_buffer_desc_struct* pName) {
  if (pp == nullptr || *pp == nullptr || pName == nullptr) return KOVASSO_BADPARM_FAIL;
  ::qxgss_buffer_desc name{0, nullptr};
  OM_uint32 minor = 0;
  // Meant for the time after a completed exchange, as actual_mech is null before the first
  // gss_call. The buffer with the name goes to the driver, without padding.
  uint32_t major = qxgss_inquire_mech_strings(&minor, (*pp)->actual_mech, &name, nullptr);
  if (major == 0 && name.length != 0)
    KDEBUG(uLog, "actual_mech_name = [%.*s]", static_cast<int>(name.length), static_cast<const char*>(name.value));
  toDriver(name, pName);
  if (pReason) *pReason = minor;
  return major;
}

uint32_t kovassoBridge::kovasso_gss_wrap(security_struct** pp, uint32_t* pMinor, int nConf, uint32_t uQOP,
                                         corvantasql::qxgss_buffer_desc_struct* pIn, int* pConfState,
                                         corvantasql::qxgss_buffer_desc_struct* pOut) {
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  ::qxgss_buffer_desc in = toLib(pIn), out{0, nullptr};
  // Needs the context that the gss_call steps established. The input stays the caller's memory,
  // while the output is allocated by the library and passes to the driver, to be returned through
  // do_gss_release_buffer.
  uint32_t major = qxgss_wrap(pMinor, (*pp)->context_hdl, nConf, uQOP, &in, pConfState, &out);
  toDriver(out, pOut);
  return major;
}

uint32_t kovassoBridge::kovasso_gss_unwrap(security_struct** pp, uint32_t* pMinor,
                                           corvantasql::qxgss_buffer_desc_struct* pIn,
                                           corvantasql::qxgss_buffer_desc_struct* pOut, int* pConfState,
                                           uint32_t* pQOP) {
  if (pp == nullptr || *pp == nullptr) return KOVASSO_BADPARM_FAIL;
  ::qxgss_buffer_desc in = toLib(pIn), out{0, nullptr};
  // The reverse of kovasso_gss_wrap with the same ownership of buffers; pConfState and pQOP
  // receive what the library reports about the message.
  uint32_t major = qxgss_unwrap(pMinor, (*pp)->context_hdl, &in, &out, pConfState, pQOP);
  toDriver(out, pOut);
  return major;
}

uint32_t kovassoBridge::gss_term(security_struct** pp, uint64_t uLog, uint32_t* pReason) {
  KTRACE(uLog, "> enter gss_term");
  if (pp == nullptr || pReason == nullptr) return KOVASSO_BADPARM_FAIL;
  *pReason = 0;
  security_struct* p = *pp;
  // A session that never got a record, or was already ended, is a success with nothing to do.
  if (p == nullptr) return 0;
  // Both generations own their lists: the logon record took them over
  // from the first record, which it freed.
  uint32_t major = gssp_release_oid_set(pReason, &p->local_mechs);
  if (major == 0) major = gssp_release_oid_set(pReason, &p->common_mechs);
  p->local_mechs = p->common_mechs = nullptr;
  p->gtw_negomech_level = 0;
  // These selections point into the lists released above and must not be used after them.
  p->userlgn_mech = p->server_default_mech = p->server_default_negomech = nullptr;
  p->client_default_mech = p->client_default_negomech = nullptr;
  // gss_init carries this buffer from record to record and security_struct_clean does not touch
  // it, so it is freed here.
  freeBuffer(p->wallet_qxpid);
  security_struct_clean(p, false);
  KDEBUG(uLog, "gss_term freeing %p", static_cast<void*>(p));
  std::free(p);
  *pp = nullptr;
  KTRACE(uLog, "< leave gss_term maj_stat=%d (0x%X)", major, major);
  return major;
}

}  // namespace

securityBridge& kovassoSecurityBridge() {
  // One object serves all sessions, which is possible because the bridge keeps no state of its
  // own. The language makes the first construction thread-safe.
  static kovassoBridge s_bridge;
  return s_bridge;
}

securityBridge& defaultSecurityBridge() {
  // A single entry with an init function is enough to use the library; with none, sessions get the
  // bridge that stands for missing security support.
  for (const vector_table_entry& e : vector_table)
    if (e.initFunct != nullptr) return kovassoSecurityBridge();
  return unavailableSecurityBridge();
}

}  // namespace corvantasql

#undef KTRACE
#undef KDEBUG
