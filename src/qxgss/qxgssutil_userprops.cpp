// The usable-mechanism set, user-property records and the credential
// token. User-property records come from mechanisms (and, inside one
// mechanism's final token, from the gateway), so every length is checked
// against the record and the buffer before it is followed.
#include "qxgss/qxgssutil_userprops.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qxgss/gsspasn.h"
#include "qxgss/gsspqopnames.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss/gssp_helpers.h"

// Builds the set of mechanisms this configuration can use, turns packed user-property records into
// an owned structure, applies them to a logon policy, and packs or unpacks a credential token with
// its mechanism's OID. The set is shared process state, built on first request and kept until
// reset. Parsed properties feed the restriction and QOP checks, which need the mechanism name and
// OID that parsing fills in, and their heap fields go back through the matching free function.
// OIDs are resolved against the mechanism table, so that table must be filled before any of this
// runs.
qxgss_OID_set pIndicateMechsOidSet = nullptr;

namespace {

using gssp_help::result;

// The index of the first entry with this OID, usable or not; an empty OID
// stands for the default mechanism.
int entryOf(const qxgss_OID_desc& oid) {
  if (oid.length == 0 || oid.elements == nullptr) return DefaultMech;
  // The match ignores fUseMech, so callers that need a usable mechanism test the flag themselves,
  // as both callers here do.
  for (int i = 0; i < MechCount; ++i) {
    if (gssp_oid_equal(&pMechInfo[i].MechOid, &oid)) return i;
  }
  return -1;
}

// Copies the bytes instead of casting the pointer because a record may start at an odd offset:
// after a 7-byte record at offset 0 the next begins at 7. The value is read in the machine's own
// byte order.
std::uint16_t load16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Allocates one byte more than the payload, zero-filled, so the text is terminated even though
// records carry no terminator. Returns null when memory runs out; otherwise the caller owns the
// result.
char* newText(const unsigned char* p, std::size_t n) {
  char* psz = static_cast<char*>(std::calloc(n + 1, 1));
  if (psz != nullptr) std::memcpy(psz, p, n);
  return psz;
}

// Takes ownership of psz and frees what the field held, so the field must be null or a C heap
// block. Passing null clears the field.
void replace(char*& field, char* psz) {
  std::free(field);
  field = psz;
}

}  // namespace

OM_uint32 qxgss_INT_indicate_mechs_init(OM_uint32* pMinor) {
  if (pMinor != nullptr) *pMinor = QXGSS_MINOR_SUCCESS;
  // A set that exists is kept as it is; changes to the mechanism table show up only after a reset.
  if (pIndicateMechsOidSet != nullptr) return GSS_S_COMPLETE;
  OM_uint32 major = gssp_create_empty_oid_set(pMinor, &pIndicateMechsOidSet);
  if (major != GSS_S_COMPLETE) return major;
  for (int i = 0; i < MechCount; ++i) {
    const MechInfo_t& m = pMechInfo[i];
    if (!m.fUseMech || m.pMechFtnTable == nullptr || m.pMechFtnTable->ftn_gssp_indicate_mechs == nullptr) continue;
    // Several table entries may share one indicate function, which is then asked once. If entries
    // 0 and 2 are both in use with the same function, entry 2 is skipped; if entry 0 is not in
    // use, entry 2 does the asking.
    bool fSeen = false;
    for (int j = 0; j < i && !fSeen; ++j) {
      const MechInfo_t& o = pMechInfo[j];
      fSeen = o.fUseMech && o.pMechFtnTable != nullptr &&
              o.pMechFtnTable->ftn_gssp_indicate_mechs == m.pMechFtnTable->ftn_gssp_indicate_mechs;
    }
    if (fSeen) continue;
    qxgss_OID_set pSet = nullptr;
    OM_uint32 minor = 0;
    major = m.pMechFtnTable->ftn_gssp_indicate_mechs(&minor, &pSet);
    // A mechanism that cannot answer contributes nothing, and the remaining ones are still asked.
    if (major != GSS_S_COMPLETE) {
      if (pMinor != nullptr) *pMinor = minor;
      continue;
    }
    for (std::size_t k = 0; pSet != nullptr && k < pSet->count; ++k) {
      int iEntry = entryOf(pSet->elements[k]);
      // A mechanism may report OIDs that the table lacks or has switched off; those are dropped.
      // The range test also covers the index that entryOf gives for an empty OID.
      if (iEntry < 0 || iEntry >= MechCount || !pMechInfo[iEntry].fUseMech) continue;
      // The table's own OID is added, not the reported one, whose set is released below.
      OM_uint32 addMajor = gssp_add_oid_set_member(pMinor, &pMechInfo[iEntry].MechOid, &pIndicateMechsOidSet);
      if (addMajor != GSS_S_COMPLETE) {
        // A partly filled set is given up instead of being kept as the answer. The releases write
        // to the local minor, so pMinor keeps the code of the failed add.
        gssp_release_oid_set(&minor, &pIndicateMechsOidSet);
        if (m.pMechFtnTable->ftn_gssp_release_oid_set != nullptr) m.pMechFtnTable->ftn_gssp_release_oid_set(&minor, &pSet);
        else gssp_release_oid_set(&minor, &pSet);
        return addMajor;
      }
    }
    // A set goes back through the mechanism that made it when it offers a release function, and
    // through the library's otherwise.
    if (m.pMechFtnTable->ftn_gssp_release_oid_set != nullptr) {
      major = m.pMechFtnTable->ftn_gssp_release_oid_set(pMinor, &pSet);
    } else {
      major = gssp_release_oid_set(pMinor, &pSet);
    }
  }
  return major;
}

void qxgss_INT_indicate_mechs_reset() {
  OM_uint32 minor = 0;
  if (pIndicateMechsOidSet != nullptr) gssp_release_oid_set(&minor, &pIndicateMechsOidSet);
  pIndicateMechsOidSet = nullptr;
}

// Returns a minor code, not a major status. The text and proxy fields of pOut must be null or
// heap-owned on entry, since a record replaces what it finds there. After a failure, fields
// already filled stay in pOut for qxgss_INT_FreeUserProperties to release.
OM_uint32 qxgss_INT_ParseUserProperties(const qxgss_buffer_desc* pRecords, const qxgss_name_desc_struct* pName,
                                        qxgss_user_properties_t pOut) {
  if (pRecords == nullptr || pOut == nullptr) return QXGSS_MINOR_INVALID_ARGUMENT;
  // Both pointers are borrowed, so the records and the name must outlive any use of them through
  // pOut.
  pOut->user_properties = pRecords;
  pOut->user_name = pName;
  const auto* pb = static_cast<const unsigned char*>(pRecords->value);
  std::size_t cb = pb != nullptr ? pRecords->length : 0, off = 0;
  // Four bytes hold the id and the length. Since no step exceeds what is left, the subtraction
  // cannot wrap: with 20 bytes and records of 12 and 6, off reaches 18 and the 2 bytes left end
  // the walk.
  while (cb - off >= 4) {
    const unsigned char* r = pb + off;
    std::uint16_t id = load16(r), len = load16(r + 2);
    // A zero length would never advance off and the loop would not end.
    if (len == 0) break;
    // A record that says it is longer than what is left ends the walk: the
    // bytes beyond the buffer are never read.
    if (len > cb - off) break;
    // Text and counted payloads: a u16 length at offset 4, the bytes from 6,
    // all inside the record.
    auto payload = [&](std::size_t* pn) -> const unsigned char* {
      if (len < 6) return nullptr;
      std::size_t n = load16(r + 4);
      // For a record of 10 bytes a payload of 4 just fits (6 + 4 = 10), while one of 5 is refused.
      if (6 + n > len) return nullptr;
      *pn = n;
      return r + 6;
    };
    std::size_t n = 0;
    const unsigned char* p = nullptr;
    char** ppField = nullptr;
    switch (id) {
      // The plain and UTF-8 ids share one field, so whichever record comes later in the buffer
      // wins.
      case QXGSS_UP_USERNAME:
      case QXGSS_UP_USERNAME_UTF8: ppField = &pOut->username; break;
      case QXGSS_UP_AUTHUSER:
      case QXGSS_UP_AUTHUSER_UTF8: ppField = &pOut->authuser; break;
      case QXGSS_UP_PROFILE:
      case QXGSS_UP_PROFILE_UTF8: ppField = &pOut->profile; break;
      case QXGSS_UP_MECHNAME_UTF8: ppField = &pOut->mechname; break;
      case QXGSS_UP_SERVICE: ppField = &pOut->service; break;
      case QXGSS_UP_ATTRIBUTES: {
        // The zero-filled copy lets a short record be read at fixed offsets: with a length of 7,
        // authorized comes from the record and the other two flags become 0.
        unsigned char ab[16] = {};
        std::memcpy(ab, r, len < 16 ? len : 16);
        pOut->authorized = ab[6];
        pOut->authenticated = ab[7];
        pOut->mechpolicyapplied = ab[8];
        break;
      }
      case QXGSS_UP_PROXYUSERPROPS:
        if ((p = payload(&n)) != nullptr) {
          auto* pBuf = static_cast<qxgss_buffer_t>(std::calloc(1, sizeof(qxgss_buffer_desc)));
          // At least one byte is requested, so that a null result means exhausted memory and not
          // an empty payload.
          void* pv = std::malloc(n == 0 ? 1 : n);
          if (pBuf == nullptr || pv == nullptr) {
            std::free(pBuf);
            std::free(pv);
            return QXGSS_MINOR_NO_MEMORY;
          }
          std::memcpy(pv, p, n);
          *pBuf = qxgss_buffer_desc{n, pv};
          // The earlier buffer is freed only once its replacement is complete, so a failed
          // allocation leaves it in place.
          if (pOut->proxy_user_props != nullptr) {
            std::free(pOut->proxy_user_props->value);
            std::free(pOut->proxy_user_props);
          }
          pOut->proxy_user_props = pBuf;
        }
        break;
      default: break;
    }
    // A record whose payload does not fit leaves its field unchanged, and the walk goes on with
    // the next record.
    if (ppField != nullptr && (p = payload(&n)) != nullptr) {
      char* psz = newText(p, n);
      if (psz == nullptr) return QXGSS_MINOR_NO_MEMORY;
      replace(*ppField, psz);
      // The OID is looked up at once because the QOP lookup depends on it; a name that does not
      // resolve ends the parse with the lookup's code.
      if (id == QXGSS_UP_MECHNAME_UTF8) {
        OM_uint32 minor = 0;
        if (gssp_mechstr_to_oid(&minor, pOut->mechname, &pOut->mechoid) != GSS_S_COMPLETE) return minor;
      }
    }
    off += len;
  }
  // The name object is only a fallback: a user name from the records takes precedence.
  if (pOut->username == nullptr && pName != nullptr) {
    qxgss_buffer_desc utf8{};
    gssp_utf_convert_flags_t flags{GSSP_UTF8, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
    OM_uint32 minor = 0;
    if (gssp_convertname_utf(&minor, pName, &utf8, &flags) != GSS_S_COMPLETE) return minor;
    pOut->username = newText(static_cast<const unsigned char*>(utf8.value), utf8.value ? utf8.length : 0);
    // Released before the null test, so the converted text is freed on both paths.
    gssp_release_buffer(&minor, &utf8);
    if (pOut->username == nullptr) return QXGSS_MINOR_NO_MEMORY;
  }
  return QXGSS_MINOR_SUCCESS;
}

// Expects an array of record pointers that ends with a null pointer. It frees what the records own
// but not the records themselves, and leaves the borrowed mechoid, user_name and user_properties
// alone. Freed fields become null, so a repeated call does no harm.
void qxgss_INT_FreeUserProperties(qxgss_user_properties_t* ppRecords) {
  for (; ppRecords != nullptr && *ppRecords != nullptr; ++ppRecords) {
    qxgss_user_properties_desc_struct& r = **ppRecords;
    for (char** pp : {&r.username, &r.profile, &r.authuser, &r.mechname, &r.service}) replace(*pp, nullptr);
    if (r.proxy_user_props != nullptr) {
      std::free(r.proxy_user_props->value);
      std::free(r.proxy_user_props);
      r.proxy_user_props = nullptr;
    }
  }
}

// Returns 0 when the mechanism may be used and 1 when it is restricted. An empty list restricts
// nothing, but once a list names anything, a user whose mechanism is unknown is refused.
int qxgss_INT_IsMechanismRestricted(const void*, const qxgss_user_properties_desc_struct* pProps,
                                    const char* const* ppszMechNames) {
  if (ppszMechNames == nullptr || *ppszMechNames == nullptr) return 0;
  if (pProps == nullptr || pProps->mechname == nullptr) return 1;
  for (; *ppszMechNames != nullptr; ++ppszMechNames) {
    if (qxgss_INT_qx_strcmp(*ppszMechNames, pProps->mechname) == 0) return 0;
  }
  return 1;
}

namespace {

// Walks one list of QOP texts; true when any of them named a QOP of the
// record's mechanism (the policy's QOP then holds the highest of them).
bool raiseQopFromList(qxgss_policy_struct* pPolicy, const qxgss_user_properties_desc_struct* pProps,
                      const char* const* ppszQops) {
  bool bFound = false;
  for (; *ppszQops != nullptr; ++ppszQops) {
    qxgss_buffer_desc text{std::strlen(*ppszQops), const_cast<char*>(*ppszQops)};
    OM_uint32 minor = 0;
    qxgss_qop_t qop = 0;
    if (gssp_qop_string_to_int(&minor, pProps != nullptr ? pProps->mechoid : nullptr, &text, &qop) != GSS_S_COMPLETE) {
      continue;
    }
    // Equality counts as found, so a name for the level already set still satisfies the list. From
    // level 2, names worth 1, 3 and 2 leave the policy at 3: the first and last are lower than the
    // level held at that moment.
    if (qop >= pPolicy->qop) {
      pPolicy->qop = qop;
      bFound = true;
    }
  }
  return bFound;
}

}  // namespace

void qxgss_INT_FillQOP(qxgss_policy_struct* pPolicy, const qxgss_user_properties_desc_struct* pProps,
                       const char* const* ppszConfQops, const char* const* ppszIntegQops) {
  if (pPolicy == nullptr) return;
  // A match here returns at once, so the integrity list is read only when the confidentiality list
  // gave nothing. If neither matches, no_qop_found keeps the value the caller set.
  if (ppszConfQops != nullptr && *ppszConfQops != nullptr && raiseQopFromList(pPolicy, pProps, ppszConfQops)) {
    pPolicy->conf_req_flag = 1;
    pPolicy->no_qop_found = 0;
    return;
  }
  if (ppszIntegQops != nullptr && *ppszIntegQops != nullptr && raiseQopFromList(pPolicy, pProps, ppszIntegQops)) {
    pPolicy->no_qop_found = 0;
  }
}

void qxgss_INT_FillOptions(qxgss_policy_struct* pPolicy, const qxgss_user_properties_desc_struct*,
                           const char* const* ppszOptions) {
  if (pPolicy == nullptr || ppszOptions == nullptr) return;
  // Flags are set but never cleared, so calls with several lists add up; unknown options are
  // ignored.
  for (; *ppszOptions != nullptr; ++ppszOptions) {
    if (qxgss_INT_qx_strcmp(*ppszOptions, "has-policy") == 0) {
      pPolicy->has_policy = 1;
    } else if (qxgss_INT_qx_strcmp(*ppszOptions, "no-direct-connect") == 0) {
      pPolicy->no_direct_connect = 1;
    }
  }
}

OM_uint32 qxgss_INT_EncodeMechCredToken(OM_uint32* pMinor, int iMech, const qxgss_buffer_desc* pMechToken,
                                        const qxgss_buffer_desc* pMechSpecific, qxgss_buffer_t pOut) {
  if (pMechToken == nullptr || pMechToken->value == nullptr) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CRED_TOKEN_NULL);
  }
  if (pOut == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_MEMORY_ACCESS);
  // The index is used directly on the mechanism table below, so it must be in range; whether the
  // mechanism is in use is not checked.
  if (iMech < 0 || iMech >= MechCount) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_INVALID_ARGUMENT);
  gsspasn_encoding_t h = nullptr;
  OM_uint32 status = gsspasn_open_encode_handle(&h);
  // Keeps the first failure. The argument is evaluated before status is looked at, so later calls
  // still run, but their results no longer change the reported code.
  auto step = [&](OM_uint32 s) {
    if (status == QXGSS_MINOR_SUCCESS) status = s;
  };
  step(gsspasn_set_encode_tagging(h, GSSP_TAGGING_IMPLICIT));
  step(gsspasn_set_encode_class(h, GSSP_ENC_PRIVATE));
  // The outer sequence is a list and the inner one its single entry, holding the OID at 0, the
  // token at 1 and, if given, the mechanism's extra data at 2. The decoder reads the same
  // positions, so both must change together.
  step(gsspasn_start_encode_sequence(h, 0));
  step(gsspasn_start_encode_sequence(h, 0));
  step(gsspasn_put_encode_item(h, 0, GSSPASN_QXGSS_TYPE_OID, &pMechInfo[iMech].MechOid));
  step(gsspasn_put_encode_item(h, 1, GSSPASN_QXGSS_TYPE_BUFFER, pMechToken));
  if (pMechSpecific != nullptr) step(gsspasn_put_encode_item(h, 2, GSSPASN_QXGSS_TYPE_BUFFER, pMechSpecific));
  step(gsspasn_stop_encode_sequence(h, 0));
  step(gsspasn_stop_encode_sequence(h, 0));
  if (status != QXGSS_MINOR_SUCCESS) {
    if (h != nullptr) gsspasn_close_encode_handle(&h, nullptr);
    return result(pMinor, GSS_S_FAILURE, status);
  }
  // Closing with an output buffer is what delivers the encoded token.
  status = gsspasn_close_encode_handle(&h, pOut);
  if (status != QXGSS_MINOR_SUCCESS) return result(pMinor, GSS_S_FAILURE, status);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 qxgss_INT_DecodeQxgssCredToken(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, int* piMech,
                                         qxgss_buffer_t pMechToken, qxgss_buffer_t pMechSpecific) {
  if (pToken == nullptr || pToken->value == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CRED_TOKEN_NULL);
  if (pMechToken == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_MEMORY_ACCESS);
  if (piMech == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MEMORY_ACCESS);
  *piMech = -1;
  *pMechToken = qxgss_buffer_desc{0, nullptr};
  // Outputs are cleared before decoding starts, so an early failure leaves index -1 and empty
  // buffers.
  if (pMechSpecific != nullptr) *pMechSpecific = qxgss_buffer_desc{0, nullptr};
  gsspasn_decoding_t h = nullptr;
  OM_uint32 status = gsspasn_open_decode_handle(&h, pToken);
  if (status != QXGSS_MINOR_SUCCESS) return result(pMinor, GSS_S_FAILURE, status);
  // Closes the handle on each return below, whether decoding succeeds or fails.
  struct Closer {
    gsspasn_decoding_t& h;
    ~Closer() {
      if (h != nullptr) gsspasn_close_decode_handle(&h);
    }
  } closer{h};
  gsspasn_decoding_t pOuter = nullptr, pInner = nullptr;
  std::uint32_t n = 0;
  if ((status = gsspasn_set_decode_tagging(h, GSSP_TAGGING_IMPLICIT)) != QXGSS_MINOR_SUCCESS ||
      (status = gsspasn_get_top_decode_sequence(h, 0, &pOuter, &n)) != QXGSS_MINOR_SUCCESS) {
    return result(pMinor, GSS_S_FAILURE, status);
  }
  // n first counts the entries of the list and is then reused for the items of the first entry,
  // the only one read.
  if (n == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CRED_TOKEN_LIST_EMPTY);
  if ((status = gsspasn_get_decode_sequence(pOuter, 0, &pInner, &n)) != QXGSS_MINOR_SUCCESS) {
    return result(pMinor, GSS_S_FAILURE, status);
  }
  if (n == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CRED_TOKEN_EMPTY);
  qxgss_OID_desc oid{0, nullptr};
  if ((status = gsspasn_get_decode_item(pInner, 0, GSSPASN_QXGSS_TYPE_OID, &oid)) != QXGSS_MINOR_SUCCESS) {
    return result(pMinor, GSS_S_FAILURE, status);
  }
  // An unknown or unused mechanism gives index -1 but does not fail the call, so the caller must
  // check the index even on success. The decoded OID bytes are freed here because only the index
  // is kept.
  int iEntry = entryOf(oid);
  std::free(oid.elements);
  *piMech = iEntry >= 0 && iEntry < MechCount && pMechInfo[iEntry].fUseMech ? iEntry : -1;
  if ((status = gsspasn_get_decode_item(pInner, 1, GSSPASN_QXGSS_TYPE_BUFFER, pMechToken)) != QXGSS_MINOR_SUCCESS) {
    return result(pMinor, GSS_S_FAILURE, status);
  }
  // The third item is optional: if it cannot be read, the buffer is emptied and the call still
  // succeeds.
  if (pMechSpecific != nullptr &&
      gsspasn_get_decode_item(pInner, 2, GSSPASN_QXGSS_TYPE_BUFFER, pMechSpecific) != QXGSS_MINOR_SUCCESS) {
    *pMechSpecific = qxgss_buffer_desc{0, nullptr};
  }
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Answers every token with GSS_S_UNAVAILABLE, without reading it or setting the name.
OM_uint32 qxgss_INT_PeekHeader(const qxgss_buffer_desc*, char**, OM_uint32* pMinor) {
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED);
}
