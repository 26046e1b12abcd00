// The name types the Kerberos bridge accepts and the transforms from the
// library's names to Kerberos principal names: the user's principal from
// the logon data, the extra logon data sent to the gateway, and the
// service principal of the host-based target name.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2gss/gssp2gss.h"
#include "qvel/qvel_logondata.h"
#include "gssp2gss/gssp2gss_int.h"
#include "platform/secret.h"

namespace {

using gssp2gss_int::result;

unsigned char s_krb5PrincipalOctets[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01};
// The descriptor borrows the static octet array and nametype_krb5_principal_name borrows the
// descriptor, so both have static storage and are not to be freed or changed.
qxgss_OID_desc s_krb5Principal{sizeof s_krb5PrincipalOctets, s_krb5PrincipalOctets};

// A heap text from the logon-data parser, cleared and freed when it goes.
struct ParsedText {
  // Null until the parser stores a text through &p. The destructor hands over the same address, so
  // a return on an error path still clears and frees what the parser had stored. Copying is
  // deleted because two owners would free one text twice.
  char* p = nullptr;
  ParsedText() = default;
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;
  ~ParsedText() { qvel_free_secret_text(&p); }
};

// Types are compared by content through gssp_oid_equal, not by pointer. Null slots are skipped, so
// a table that has not been filled yet matches nothing.
bool typeIn(const qxgss_OID_desc* pType, const qxgss_OID* pList, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (pList[i] != nullptr && gssp_oid_equal(pType, pList[i])) return true;
  return false;
}

// The first element with a non-empty text whose type the list accepts.
const qxgss_name_elem* selectElement(const qxgss_name_desc_struct& name, const qxgss_OID* pList, std::size_t n) {
  // The order of the name's elements decides, not the order of the list: a name holding a UTF-8
  // element before an ISO 8859-1 one yields the UTF-8 one, though ISO 8859-1 stands first in the
  // table. The result points into the name and is valid no longer than the name is.
  for (std::size_t i = 0; i < name.Count; ++i) {
    const qxgss_name_elem& e = name.pElements[i];
    if (e.Name.length != 0 && e.Name.value != nullptr && e.pNameType != nullptr && typeIn(e.pNameType, pList, n))
      return &e;
  }
  return nullptr;
}

// The callers pass types that selectElement has already accepted from the credential table, so the
// fall-through stands for the one type not tested here, ISO 8859-1. A type added to that table
// needs its own line here, or its bytes would be taken as ISO 8859-1.
gssp_utf_format_t formatOf(const qxgss_OID_desc* pType) {
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF8)) return GSSP_UTF8;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF16)) return GSSP_UTF16;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF32)) return GSSP_UTF32;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_EBCDIC)) return GSSP_EBCDIC;
  return GSSP_ISO8859_1;
}

// The element's text, as it is for ISO 8859-1, converted strictly to UTF-8
// for the Unicode forms.
OM_uint32 elementText(OM_uint32* pMinor, const qxgss_name_elem& e, gssp_utf_format_t fmt, plat::SecretText* pOut) {
  if (fmt == GSSP_ISO8859_1) {
    pOut->assign(static_cast<const char*>(e.Name.value), e.Name.length);
    return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  }
  gssp_utf_convert_flags_t flags{fmt, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
  qxgss_buffer_desc converted{0, nullptr};
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_convert_utf(&minor, &e.Name, &converted, &flags);
  // The converter's major is replaced by a plain GSS_S_FAILURE, while its minor is passed on, so
  // the caller can still see what went wrong.
  if (major != GSS_S_COMPLETE) return result(pMinor, GSS_S_FAILURE, minor);
  pOut->assign(static_cast<const char*>(converted.value), converted.length);
  // The text has been copied into pOut by now, so the converter's buffer can go. The null minor
  // pointer leaves pMinor to the result call at the end.
  gssp_release_secure_buffer(nullptr, &converted);
  // The converter may count a terminator of its own.
  std::size_t n = pOut->size();
  while (n > 0 && pOut->data()[n - 1] == 0) --n;
  // All trailing zero bytes go, not just one: "ab" followed by two zeros shrinks from size 4 to 2,
  // and a text of nothing but zeros becomes empty. Zeros in the middle stay.
  pOut->resize(n);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// The buffer borrows the text for the length of the call and counts no terminator; the const_cast
// is there because the descriptor holds a non-const pointer.
OM_uint32 importPrincipal(OM_uint32* pMinor, const plat::SecretText& sText, qxgss_name_t* ppOut) {
  qxgss_buffer_desc buf{sText.size(), const_cast<char*>(sText.data())};
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_import_name(&minor, &buf, nametype_krb5_principal_name, ppOut);
  if (major != GSS_S_COMPLETE) {
    // Running out of memory is reported under the bridge's own code; other minors of the library
    // pass unchanged, together with its major.
    if (minor == QXGSS_MINOR_NO_MEMORY) minor = GSSP2GSS_E_NO_MEMORY;
    return result(pMinor, major, minor);
  }
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// Quotes a logon-data value so that the gateway's parser reads it back
// whole; quotes inside a value are not escaped.
std::string quoteValue(const char* psz) {
  // The order of the tests picks the quote that does not clash with the content: o'brien becomes
  // "o'brien", a"b becomes 'a"b', and a value that merely holds a space, such as ann lee, becomes
  // "ann lee". A value with none of the three is returned bare.
  std::string v(psz);
  const bool single = v.find('\'') != std::string::npos;
  const bool dbl = v.find('"') != std::string::npos;
  const bool blank = v.find(' ') != std::string::npos;
  if (single) return "\"" + v + "\"";
  if (dbl) return "'" + v + "'";
  if (blank) return "\"" + v + "\"";
  return v;
}

}  // namespace

const qxgss_OID nametype_krb5_principal_name = &s_krb5Principal;
// The tables start out null, and a null first slot is how the transforms below recognise that
// gssp2gss_INT_SetGssSupportedNameTypes has not run yet.
qxgss_OID pGssSupportedCredNameTypes[5] = {};
qxgss_OID pGssSupportedSpnNameTypes[1] = {};
qxgss_OID_set pGssSupportedNameOids = nullptr;

// Must run before the transforms. The tables are filled ahead of the check of ppSet, so a call
// with a null ppSet reports failure but still leaves the tables ready for use.
OM_uint32 gssp2gss_INT_SetGssSupportedNameTypes(OM_uint32* pMinor, qxgss_OID_set* ppSet) {
  pGssSupportedCredNameTypes[0] = GSS_C_NT_QVEL_MECHDATA_ISO8859_1;
  pGssSupportedCredNameTypes[1] = GSS_C_NT_QVEL_MECHDATA_UTF8;
  pGssSupportedCredNameTypes[2] = GSS_C_NT_QVEL_MECHDATA_UTF16;
  pGssSupportedCredNameTypes[3] = GSS_C_NT_QVEL_MECHDATA_UTF32;
  pGssSupportedCredNameTypes[4] = GSS_C_NT_QVEL_MECHDATA_EBCDIC;
  pGssSupportedSpnNameTypes[0] = GSS_C_NT_HOSTBASED_SERVICE;
  if (ppSet == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_MEMORY_ACCESS);
  // The set is built in a local and handed over after all six members are in, so on failure the
  // caller's pointer keeps its old value.
  qxgss_OID_set pSet = nullptr;
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_create_empty_oid_set(&minor, &pSet);
  if (major != GSS_S_COMPLETE) return result(pMinor, major, minor);
  const qxgss_OID all[6] = {pGssSupportedCredNameTypes[0], pGssSupportedCredNameTypes[1],
                            pGssSupportedCredNameTypes[2], pGssSupportedCredNameTypes[3],
                            pGssSupportedCredNameTypes[4], pGssSupportedSpnNameTypes[0]};
  for (qxgss_OID p : all) {
    major = gssp_add_oid_set_member(&minor, p, &pSet);
    if (major != GSS_S_COMPLETE) {
      // The half-built set is dropped with a null minor pointer, which keeps the minor of the
      // failed add for the return below.
      gssp_release_oid_set(nullptr, &pSet);
      return result(pMinor, major, minor);
    }
  }
  *ppSet = pSet;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// GSS_S_COMPLETE does not promise a name: *ppOut stays null when pName is null, when the logon
// data carry no principal, or when nothing is left once the password is cut off. Callers must test
// the pointer as well as the status.
OM_uint32 gssp2gss_INT_CredPrincipalNameTransform(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                                  qxgss_name_t* ppOut) {
  if (ppOut == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_MEMORY_ACCESS);
  *ppOut = nullptr;
  if (pName == nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  if (pGssSupportedCredNameTypes[0] == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_CRED_NAME_TYPE);
  const qxgss_name_elem* e = selectElement(*pName, pGssSupportedCredNameTypes, 5);
  if (e == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_CRED_NAME_TYPE);
  const gssp_utf_format_t fmt = formatOf(e->pNameType);
  // EBCDIC is in the table, so selectElement can return such an element. It is then refused here,
  // and later elements of the name are not tried in its place.
  if (fmt == GSSP_EBCDIC) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_CRED_NAME_TYPE);
  plat::SecretText text;
  OM_uint32 major = elementText(pMinor, *e, fmt, &text);
  // elementText has already set the minor, so the major is returned as it is.
  if (major != GSS_S_COMPLETE) return major;
  if (fmt != GSSP_ISO8859_1) {
    // The principal part, up to the first blank or equals sign, must be
    // plain ASCII: the Kerberos library takes it byte for byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The cast matters where plain char is signed: a byte such as 0xC3 would then be negative
      // and slip past the comparison with 0x80.
      const auto c = static_cast<unsigned char>(text.data()[i]);
      // In "bob@R user=é" the scan ends at the blank at index 5 and the accented letter is not
      // looked at. The test on i keeps a blank or equals sign in first place from ending the scan
      // before it has begun.
      if (i > 0 && (c == ' ' || c == '=')) break;
      if (c >= 0x80) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NON_ASCII);
    }
  }
  // The parsers stop at a zero byte, so a text with one is cut there.
  const char* psz = text.c_str();
  // The validation comes before the parse, and both calls get the bridge's mapper, so their
  // statuses arrive in pMinor as bridge codes and the major can be returned directly.
  major = qvel_validate_kerberos_logdata_f(GSSP2GSS_INT_mapper, pMinor, psz);
  if (major != GSS_S_COMPLETE) return major;
  ParsedText upn;
  major = qvel_parse_logon_f(GSSP2GSS_INT_mapper, pMinor, psz, &upn.p, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 7);
  if (major != GSS_S_COMPLETE) return major;
  // Logon data without a principal are no error; the caller gets success and a null name.
  if (upn.p == nullptr || *upn.p == 0) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  plat::SecretText principal(upn.p, std::strlen(upn.p));
  // What follows two at signs is a password, never part of the principal.
  const std::size_t at2 = principal.view().find("@@");
  if (at2 != std::string::npos) {
    // The password is wiped before the resize, while its bytes still lie within the text's size.
    OPENSSL_cleanse(principal.data() + at2, principal.size() - at2);
    principal.resize(at2);
  }
  // Reached with an empty text when the parsed value began with the two at signs.
  if (principal.empty()) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  return importPrincipal(pMinor, principal, ppOut);
}

// Returns the logon data as one zero-terminated text on the heap, which the caller releases.
// Unlike the principal transform it does not fail for a name without a usable element, or for
// EBCDIC: the text then stays empty and the buffer holds the terminator alone. A null pName gives
// no buffer at all.
OM_uint32 gssp2gss_INT_ConvertExtraLogdata(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                           qxgss_buffer_t pOut) {
  if (pOut == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_MEMORY_ACCESS);
  pOut->length = 0;
  pOut->value = nullptr;
  if (pName == nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  const qxgss_name_elem* e =
      pGssSupportedCredNameTypes[0] != nullptr ? selectElement(*pName, pGssSupportedCredNameTypes, 5) : nullptr;
  plat::SecretText text;
  if (e != nullptr) {
    const gssp_utf_format_t fmt = formatOf(e->pNameType);
    if (fmt != GSSP_EBCDIC) {
      OM_uint32 major = elementText(pMinor, *e, fmt, &text);
      if (major != GSS_S_COMPLETE) return major;
    }
  }
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
  // The terminator is copied and counted, so "abc" gives a length of 4.
  // gssp2gss_INT_GetExtraLogdata relies on it when it reads the buffer as a C string.
  std::memcpy(p, text.c_str(), text.size() + 1);
  pOut->value = p;
  pOut->length = text.size() + 1;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_INT_GetExtraLogdata(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut) {
  if (pOut == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_MEMORY_ACCESS);
  pOut->length = 0;
  pOut->value = nullptr;
  qxgss_buffer_desc logdata{0, nullptr};
  OM_uint32 minor = 0;
  // The conversion writes to a local minor, which is passed on below with a plain GSS_S_FAILURE in
  // place of the conversion's major.
  OM_uint32 major = gssp2gss_INT_ConvertExtraLogdata(&minor, pName, &logdata);
  if (major != GSS_S_COMPLETE) return result(pMinor, GSS_S_FAILURE, minor);
  ParsedText upn, user, profile;
  // A null pName leaves the buffer's value null; the parsers then get an empty string instead.
  // Otherwise psz points into logdata, which therefore has to outlive both calls below.
  const char* psz = logdata.value != nullptr ? static_cast<const char*>(logdata.value) : "";
  major = qvel_validate_kerberos_logdata_f(GSSP2GSS_INT_mapper, pMinor, psz);
  if (major == GSS_S_COMPLETE)
    major = qvel_parse_logon_f(GSSP2GSS_INT_mapper, pMinor, psz, &upn.p, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &user.p, &profile.p, nullptr, nullptr, nullptr, 7);
  // Released ahead of the status check so that success and failure both free it. The parsed texts
  // have their own owners and stay valid.
  gssp_release_secure_buffer(nullptr, &logdata);
  if (major != GSS_S_COMPLETE) return major;
  plat::SecretText extra;
  // The user ann and the profile p 1 give: user=ann profile="p 1" followed by a blank, 24 bytes in
  // all. A property that was not given is left out, and the parsed principal is not added, since
  // it travels through gssp2gss_INT_CredPrincipalNameTransform.
  for (const auto& [pszKey, psz] : {std::pair{"user=", user.p}, std::pair{"profile=", profile.p}}) {
    if (psz == nullptr) continue;
    plat::SecretText item(pszKey + quoteValue(psz) + " ");
    extra.append(item.data(), item.size());
  }
  // With neither property present the call succeeds and leaves pOut empty, with a null value.
  if (extra.empty()) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  auto* p = static_cast<char*>(std::malloc(extra.size()));
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY2);
  // Unlike the converted logon data, this buffer has no terminator; the reader must go by its
  // length.
  std::memcpy(p, extra.data(), extra.size());
  // The buffer passes to the caller here, which has to free it.
  pOut->value = p;
  pOut->length = extra.size();
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                                     qxgss_name_t* ppOut) {
  if (ppOut == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_MEMORY_ACCESS);
  *ppOut = nullptr;
  if (pName == nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  if (pGssSupportedSpnNameTypes[0] == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_SPN_NAME_TYPE);
  const qxgss_name_elem* e = selectElement(*pName, pGssSupportedSpnNameTypes, 1);
  if (e == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_SPN_NAME_TYPE);
  // Works on a copy, so the lowering below does not touch the caller's name.
  plat::SecretText text(static_cast<const char*>(e->Name.value), e->Name.length);
  // Cuts the text at its first zero byte, which drops a terminator counted in the element's
  // length.
  text.resize(std::strlen(text.c_str()));
  // Only the host part is lowered: the service before the slash and the
  // realm after the at sign keep their case. The name is taken as it was
  // configured: a principal name is never canonicalised through DNS.
  const std::size_t slash = text.view().find('/');
  std::size_t at = text.view().find('@');
  // An at sign in front of the slash does not start a realm. In "a@b/HOST" it stands at 1 and the
  // slash at 3, so it is ignored and everything from the slash on is lowered.
  if (at != std::string::npos && slash != std::string::npos && at < slash) at = std::string::npos;
  // "HTTP/Host.EX@REALM" has its slash at 4 and its at sign at 12, so the range is 4 to 12 and the
  // result is "HTTP/host.ex@REALM". Without a slash the range starts at 0: "Host@REALM" becomes
  // "host@REALM". With neither sign the whole text is lowered.
  std::size_t from = 0, to = text.size();
  if (slash != std::string::npos) {
    from = slash;
    if (at != std::string::npos) to = at;
  } else if (at != std::string::npos) {
    to = at;
  }
  for (std::size_t i = from; i < to; ++i) {
    char& c = text.data()[i];
    // The letters are compared by hand because tolower follows the process locale, which must not
    // alter a principal name.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return importPrincipal(pMinor, text, ppOut);
}
