// JWT credentials: the token item of the logon data, kept enciphered
// under the library's per-process key, and the slots this initiator-only
// mechanism does not offer.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_context.h"
#include "qvel/qvel_logondata.h"
#include "qxgss/gssp_crypt.h"
#include "qxgss/qvellogon.h"

namespace {

// Creates, describes and destroys the credential that carries the logon token. JWT_acquire_cred
// fills a zeroed block with version, usage, lifetime and a mechanism set holding jwt_oid, which
// the library's configuration writes. Unless the usage is accept-only, takeToken then parses the
// logon text and leaves just the enciphered token in CredToken. JWT_inquire_cred hands out copies,
// and both JWT_release_cred and the later failure paths of the acquisition end in freeCred. The
// acceptor, export and import slots only report that they are unavailable.
Jwt_cred_id_int_t asCred(qxgss_cred_id_t h) { return reinterpret_cast<Jwt_cred_id_int_t>(h); }

// Releases everything the credential holds; the major and minor status of
// the last release that failed, or success.
OM_uint32 freeCred(Jwt_cred_id_int_t p, OM_uint32* pMinor) {
  // A failed release does not end the function; the remaining parts are still released, and a
  // later failure replaces an earlier one in the result.
  OM_uint32 major = GSS_S_COMPLETE, minor = JWT_S_SUCCESS, mi = 0;
  if (p->CredAddOn.PrincipalName != nullptr) {
    OM_uint32 m = gssp_release_name(&mi, &p->CredAddOn.PrincipalName);
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  }
  OM_uint32 m = gssp_release_oid_set(&mi, &p->CredAddOn.oidMechs);
  if (m != GSS_S_COMPLETE) major = m, minor = mi;
  // The status of these two releases is not looked at, so the result speaks only for the name and
  // the mechanism set.
  gssp_release_secure_buffer(nullptr, &p->CredToken);
  gssp_release_secure_buffer(nullptr, &p->ExtLogData);
  // This must follow the releases, since it also clears the pointers they need, and precede the
  // free.
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
  return jwt_result(pMinor, major, minor);
}

// Drops a credential on an error path. The status of the clean-up is discarded so that the caller
// sees the error that led here.
OM_uint32 release(Jwt_cred_id_int_t p, OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  freeCred(p, nullptr);
  return jwt_result(pMinor, major, minor);
}

// The token item of the name's first element, converted to UTF-8 and
// enciphered into the credential.
OM_uint32 takeToken(Jwt_cred_id_int_t p, const qxgss_name_desc_struct* pName, OM_uint32* pMinor) {
  if (pName->Count == 0 || pName->pElements == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_NO_TOKEN);
  const qxgss_buffer_desc& text = pName->pElements[0].Name;
  // The name is counted text, while the parser takes a zero-terminated string, hence the private
  // copy with one extra byte.
  auto* pszScratch = static_cast<char*>(std::malloc(text.length + 1));
  if (pszScratch == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_NO_MEMORY);
  if (text.length != 0) std::memcpy(pszScratch, text.value, text.length);
  pszScratch[text.length] = 0;
  char* pszToken = nullptr;
  OM_uint32 minor = 0;
  // Only the token item is asked for; the other item arguments are null.
  OM_uint32 major = qvel_parse_logon_f(JWT_INT_mapper, &minor, pszScratch, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &pszToken,
                                       QVEL_FLAG_UNESCAPE_ALL);
  // The copy holds the plain token, so it is wiped, terminator included, before the parser's
  // status is examined. That way the error path leaves none behind either.
  OPENSSL_cleanse(pszScratch, text.length + 1);
  std::free(pszScratch);
  if (major != GSS_S_COMPLETE) return jwt_result(pMinor, major, minor);
  if (pszToken == nullptr || *pszToken == 0) {
    // An empty item ("token=\"\"") is no token either.
    qvel_free_secret_text(&pszToken);
    return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_NO_TOKEN);
  }
  // raw only borrows pszToken, which must therefore live until the conversion is done.
  const qxgss_buffer_desc raw{std::strlen(pszToken), pszToken};
  qxgss_buffer_desc utf8{0, nullptr};
  // The input is read as ISO 8859-1: ASCII characters pass unchanged, while a byte such as 0xE9
  // becomes the two bytes 0xC3 0xA9.
  const gssp_utf_convert_flags_t flags{GSSP_ISO8859_1, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
  major = gssp_convert_utf(&minor, &raw, &utf8, &flags);
  qvel_free_secret_text(&pszToken);
  if (major != GSS_S_COMPLETE) return jwt_result(pMinor, major, minor);
  major = gssp_encrypt_buffer(&minor, &utf8, &p->CredToken);
  // The plain UTF-8 text is released whether or not the encryption worked; from here on the
  // credential holds only the enciphered form.
  gssp_release_secure_buffer(nullptr, &utf8);
  if (major != GSS_S_COMPLETE) return jwt_result(pMinor, major, minor);
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

}  // namespace

OM_uint32 JWT_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 /*time_req*/,
                           qxgss_OID_set /*desired_mechs*/, qxgss_cred_usage_t cred_usage,
                           qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec) {
  if (output_cred_handle == nullptr) {
    return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  }
  *output_cred_handle = nullptr;
  // The outputs are reset before the first check that can fail after them, so a caller never finds
  // stale values next to an error.
  if (actual_mechs != nullptr) *actual_mechs = nullptr;
  if (time_rec != nullptr) *time_rec = 0;
  // The GSS usages are 0 for both, 1 for initiate and 2 for accept.
  if (cred_usage < 0 || cred_usage > 2) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  // Zeroed memory makes every pointer null, which lets release() work on a credential that is only
  // partly built.
  auto* p = static_cast<Jwt_cred_id_int_t>(std::calloc(1, sizeof(Jwt_cred_id_int_desc_struct)));
  if (p == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NO_MEMORY);
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_inquire_version(&minor, &p->CredAddOn.version);
  if (major != GSS_S_COMPLETE) {
    // Nothing is owned yet at this point, so a plain free is enough.
    std::free(p);
    return jwt_result(minor_status, GSS_S_FAILURE, minor);
  }
  p->CredAddOn.pCredUsage = cred_usage;
  // The largest value is the GSS notation for an indefinite lifetime.
  p->CredAddOn.LifeTime = 0xffffffffu;
  p->isImported = 0;
  // The chain stops at the first failure, with its status in major and minor. The caller's copy is
  // made last, so it is still to be undone only on the failures further down.
  if ((major = gssp_create_empty_oid_set(&minor, &p->CredAddOn.oidMechs)) != GSS_S_COMPLETE ||
      (major = gssp_add_oid_set_member(&minor, jwt_oid, &p->CredAddOn.oidMechs)) != GSS_S_COMPLETE ||
      (actual_mechs != nullptr &&
       (major = gssp_duplicate_oid_set(&minor, p->CredAddOn.oidMechs, actual_mechs)) != GSS_S_COMPLETE)) {
    return release(p, minor_status, major, minor);
  }
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  // Usages 0 and 1 need a token; an accept-only credential is made without one, and its desired
  // name is ignored.
  if (cred_usage != 2) {
    // The desired name is the logon text, token included: the credential
    // keeps no copy of it, only the enciphered token (its name stays
    // empty, as the context reports an anonymous one).
    if (desired_name != nullptr) {
      if ((major = takeToken(p, desired_name, &minor)) != GSS_S_COMPLETE) {
        // The caller's mechanism set was already handed out and has to be taken back, as no
        // credential will go with it.
        if (actual_mechs != nullptr) gssp_release_oid_set(nullptr, actual_mechs);
        return release(p, minor_status, major, minor);
      }
    }
    // A null desired name arrives here with the token still zeroed from the allocation and is
    // refused, so there is no default token.
    if (p->CredToken.value == nullptr || p->CredToken.length == 0) {
      if (actual_mechs != nullptr) gssp_release_oid_set(nullptr, actual_mechs);
      return release(p, minor_status, GSS_S_FAILURE, JWT_E_NO_TOKEN);
    }
  }
  *output_cred_handle = reinterpret_cast<qxgss_cred_id_t>(p);
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

OM_uint32 JWT_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle) {
  if (cred_handle == nullptr) {
    return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  }
  // The handle is cleared on release, so releasing through the same variable again ends here
  // instead of freeing twice.
  if (*cred_handle == nullptr) return jwt_result(minor_status, GSS_S_NO_CRED, JWT_E_NO_CREDENTIALS);
  Jwt_cred_id_int_t p = asCred(*cred_handle);
  *cred_handle = nullptr;
  return freeCred(p, minor_status);
}

OM_uint32 JWT_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                           OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms) {
  if (name != nullptr) *name = nullptr;
  if (mechanisms != nullptr) *mechanisms = nullptr;
  // A null handle does not stand for a default credential; it yields zeroed values and
  // GSS_S_NO_CRED.
  if (cred_handle == nullptr) {
    if (lifetime != nullptr) *lifetime = 0;
    if (cred_usage != nullptr) *cred_usage = 0;
    return jwt_result(minor_status, GSS_S_NO_CRED, JWT_E_NO_CREDENTIALS);
  }
  Jwt_cred_id_int_t p = asCred(cred_handle);
  if (lifetime != nullptr) *lifetime = p->CredAddOn.LifeTime;
  if (cred_usage != nullptr) *cred_usage = p->CredAddOn.pCredUsage;
  OM_uint32 minor = 0;
  if (name != nullptr && gssp_duplicate_name(&minor, p->CredAddOn.PrincipalName, name) != GSS_S_COMPLETE) {
    return jwt_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  if (mechanisms != nullptr && gssp_duplicate_oid_set(&minor, p->CredAddOn.oidMechs, mechanisms) != GSS_S_COMPLETE) {
    // The name was already duplicated for the caller, so it is released again: a failure returns
    // no objects to free.
    if (name != nullptr) gssp_release_name(nullptr, name);
    return jwt_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// None of the output arguments is written here or in the three slots below, so callers must go by
// the status alone.
OM_uint32 JWT_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t*, qxgss_cred_id_t, qxgss_buffer_t,
                                 qxgss_channel_bindings_t, qxgss_name_t*, qxgss_OID*, qxgss_buffer_t, OM_uint32*,
                                 OM_uint32*, qxgss_cred_id_t*) {
  return jwt_result(minor_status, GSS_S_UNAVAILABLE, JWT_E_NOT_IMPLEMENTED);
}

OM_uint32 JWT_export_cred(OM_uint32* minor_status, qxgss_cred_id_t, qxgss_buffer_t) {
  return jwt_result(minor_status, GSS_S_UNAVAILABLE, JWT_E_NOT_IMPLEMENTED);
}

OM_uint32 JWT_import_cred(OM_uint32* minor_status, qxgss_buffer_t, qxgss_cred_id_t*, qxgss_OID*) {
  return jwt_result(minor_status, GSS_S_UNAVAILABLE, JWT_E_NOT_IMPLEMENTED);
}

OM_uint32 JWT_inquire_imported_cred(OM_uint32* minor_status, qxgss_cred_id_t, qxgss_buffer_t, qxgss_OID*,
                                    qxgss_buffer_t, qxgss_credtoken_type_t*) {
  return jwt_result(minor_status, GSS_S_UNAVAILABLE, JWT_E_NOT_IMPLEMENTED);
}
