// The authenticated user of a Kerberos context as user-property records:
// the user name and the domain (realm) of the system library's source
// name, then the mechanism-information records.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2gss/gssp2gss_int.h"
#include "qvel/qvel_userprops.h"
#include "qxgss/gsspapi_registry.h"

using namespace gssp2gss_int;

namespace {

// Reports who a Kerberos context authenticated, as packed property records.
// gssp2gss_get_client_domain_username asks the system library for the context's source name,
// splits its display text at the at sign and returns malloc'd strings that its caller frees.
// gssp2gss_inquire_properties_for_user takes the records already stored in the context or, when
// there are none, builds a user and a domain record from that split. In both cases it appends the
// output of qvel_fill_mechinfo_f and returns one malloc'd buffer, which stays empty until context
// set-up is complete.
char* dupText(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// One text record in host byte order: id, record length, text length,
// text, at least one zero byte, padding to a multiple of four.
void appendRecord(std::string& out, std::uint16_t id, const char* psz) {
  // A null text counts as empty and still yields a record, so a user without a realm keeps both
  // records in place.
  const std::size_t n = psz != nullptr ? std::strlen(psz) : 0;
  // Six header bytes plus one zero byte make n + 7; adding 3 and masking rounds up to a multiple
  // of four. Five characters give 12 bytes, six give 16, and an empty text gives 8.
  const std::size_t len = (n + 7 + 3) & ~std::size_t{3};
  const std::uint16_t head[3] = {id, static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(n)};
  const std::size_t at = out.size();
  // Growing with zero bytes writes the terminator and the padding at once; the copies below fill
  // in only the header and the text.
  out.resize(at + len, '\0');
  std::memcpy(out.data() + at, head, sizeof head);
  if (n != 0) std::memcpy(out.data() + at + 6, psz, n);
}

}  // namespace

OM_uint32 gssp2gss_get_client_domain_username(OM_uint32* pMinor, qxgss_ctx_id_t ctx, char** ppszUser,
                                              char** ppszDomain) {
  if (ctx == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_USERPROPS);
  if (ppszUser == nullptr || ppszDomain == nullptr)
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  *ppszUser = *ppszDomain = nullptr;
  // The release entries are required as well, so that nothing is obtained from the system library
  // that could not be given back.
  if (sys().ftn_gssp_inquire_context == nullptr || sys().ftn_gssp_display_name == nullptr ||
      sys().ftn_gssp_release_name == nullptr || sys().ftn_gssp_release_buffer == nullptr)
    return unavailable(pMinor);
  qxgss_name_t source = nullptr;
  OM_uint32 major = sys().ftn_gssp_inquire_context(pMinor, sysCtx(ctxOf(ctx)), &source, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  // GSS_ERROR looks only at the calling and routine error bits, so supplementary status bits do
  // not stop the query.
  if (GSS_ERROR(major)) return major;
  if (source == nullptr) return result(pMinor, GSS_S_BAD_NAME, GSSP2GSS_E_USERPROPS);
  qxgss_buffer_desc text{0, nullptr};
  major = sys().ftn_gssp_display_name(pMinor, source, &text, nullptr);
  OM_uint32 scratch = 0;
  // The name is held by now and is released on both failure paths; the text is released only if
  // the display call succeeded and merely returned nothing.
  if (GSS_ERROR(major) || text.length == 0) {
    sys().ftn_gssp_release_name(&scratch, &source);
    if (!GSS_ERROR(major)) sys().ftn_gssp_release_buffer(&scratch, &text);
    return GSS_ERROR(major) ? major : result(pMinor, GSS_S_BAD_NAME, GSSP2GSS_E_USERPROPS);
  }
  // The buffer is counted, so its length is used and no terminating zero is expected.
  const std::string s(static_cast<const char*>(text.value), text.length);
  std::string user, domain;
  bool fDomain = false;
  const std::size_t at = s.find('@');
  // Without an at sign the whole text is the user and the domain stays null. "alice@" also leaves
  // it null, while "alice@REALM" gives "alice" and "REALM".
  if (at == std::string::npos) {
    user = s;
  } else if (at + 1 == s.size()) {
    user = s.substr(0, at);
  } else if (at >= 2 && s[at - 1] == '\\' && s[at - 2] != '\\') {
    // An escaped at sign belongs to the user name; the realm follows the
    // next one.
    user = s.substr(0, at - 1);
    const std::size_t next = s.find('@', at + 1);
    if (next != std::string::npos) {
      domain = s.substr(next + 1);
      fDomain = true;
    }
  } else {
    user = s.substr(0, at);
    domain = s.substr(at + 1);
    fDomain = true;
  }
  *ppszUser = dupText(user);
  if (fDomain) *ppszDomain = dupText(domain);
  // Wiping must come before the release below, after which the memory no longer belongs to this
  // function.
  OPENSSL_cleanse(text.value, text.length);
  OM_uint32 relMajor = sys().ftn_gssp_release_name(&scratch, &source);
  OM_uint32 bufMajor = sys().ftn_gssp_release_buffer(&scratch, &text);
  // fDomain tells a name without a realm, where a null domain is correct, from a copy that ran out
  // of memory. Either failure drops both strings, so the caller never gets half a pair.
  if (*ppszUser == nullptr || (fDomain && *ppszDomain == nullptr)) {
    std::free(*ppszUser);
    std::free(*ppszDomain);
    *ppszUser = *ppszDomain = nullptr;
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  if (GSS_ERROR(relMajor) || GSS_ERROR(bufMajor)) return result(pMinor, GSS_ERROR(relMajor) ? relMajor : bufMajor, scratch);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pOut) {
  if (ctx == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_USERPROPS);
  if (pOut == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_USERPROPS_BUFFER);
  *pOut = {0, nullptr};
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(ctx);
  // An unfinished context is no error: the caller gets success with an empty buffer and has to
  // check the length.
  if (p->ContextAddOn.CompletionStatusFlag != CTX_SETUP_COMPLETE)
    return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  qxgss_OID mechOid = nullptr;
  OM_uint32 major = gssp_mechstr_to_oid(pMinor, "KRB5", &mechOid);
  if (major != GSS_S_COMPLETE) return major;
  const std::uint8_t authenticated = 1;
  std::string records;
  qxgss_buffer_desc mechInfo{0, nullptr};
  // Stored properties take precedence and are copied unchanged; the system library is asked for
  // the name only when there are none.
  if (p->ContextAddOn.UserProperties.length != 0) {
    major = qvel_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinor, &p->ContextAddOn.UserProperties, &mechInfo,
                                 &authenticated, mechOid);
    if (major != GSS_S_COMPLETE) return major;
    records.assign(static_cast<const char*>(p->ContextAddOn.UserProperties.value),
                   p->ContextAddOn.UserProperties.length);
  } else {
    char* pszUser = nullptr;
    char* pszDomain = nullptr;
    major = gssp2gss_get_client_domain_username(pMinor, ctx, &pszUser, &pszDomain);
    if (major != GSS_S_COMPLETE) return major;
    major = qvel_fill_mechinfo_f(GSSP2GSS_INT_mapper, pMinor, nullptr, &mechInfo, &authenticated, mechOid);
    // The records are built only if the mechanism information succeeded, but both strings are
    // freed either way before the status is checked.
    if (major == GSS_S_COMPLETE) {
      appendRecord(records, 9, pszUser);
      appendRecord(records, 10, pszDomain);
    }
    std::free(pszUser);
    std::free(pszDomain);
    if (major != GSS_S_COMPLETE) return major;
  }
  if (mechInfo.length != 0) records.append(static_cast<const char*>(mechInfo.value), mechInfo.length);
  gssp_release_buffer(nullptr, &mechInfo);
  // The size is never zero here: the stored properties are not empty, or two records of at least 8
  // bytes were built. A null result therefore does mean that memory ran out.
  void* pv = std::malloc(records.size());
  if (pv == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY2);
  std::memcpy(pv, records.data(), records.size());
  *pOut = {records.size(), pv};
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}
