// User-property record writers. Every block is sized exactly before it is
// written, so a record that does not fit means a text too long for the
// 16-bit length field; a buffer handed in is checked whole before any byte
// of it is changed.
#include "qvel/qvel_userprops.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "qvel/qvel_minor.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgssutil_userprops.h"

namespace {

// Record fields are in host byte order. Copying bytes instead of casting the pointer keeps the
// access valid at an address that is not aligned for 16 bits.
void store16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint16_t load16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Ids whose text record has room for a terminator, and those without.
bool withTerminatorRoom(int id) {
  // The choice changes the record's size, so the measuring and writing passes must both ask here.
  // Ids not listed, such as QXGSS_UP_MECHDATA and QXGSS_UP_SERVICE, get no extra byte.
  switch (id) {
    case QXGSS_UP_USERNAME_UTF8:
    case QXGSS_UP_DOMAIN_UTF8:
    case QXGSS_UP_AUDITTRAIL_UTF8:
    case QXGSS_UP_ROLE_UTF8:
    case QXGSS_UP_PROFILE_UTF8:
    case QXGSS_UP_MECHNAME_UTF8:
    case QXGSS_UP_MECHOIDSTR_UTF8:
    case QXGSS_UP_MECHOIDDER:
      return true;
    default:
      return false;
  }
}

// The ids InsertItem accepts as text. The three mechanism records are absent because
// qvel_fill_mechinfo_f writes them through putRecord directly; the attributes record has its own
// branch.
bool isInsertableText(int id) {
  switch (id) {
    case QXGSS_UP_MECHDATA:
    case QXGSS_UP_USERNAME_UTF8:
    case QXGSS_UP_DOMAIN_UTF8:
    case QXGSS_UP_AUTHUSER_UTF8:
    case QXGSS_UP_AUDITTRAIL_UTF8:
    case QXGSS_UP_ROLE_UTF8:
    case QXGSS_UP_PROFILE_UTF8:
    case QXGSS_UP_SERVICE:
      return true;
    default:
      return false;
  }
}

// One counted record {id, size, n, bytes}; 0 when it does not fit.
std::size_t putRecord(unsigned char* to, int id, const void* data, std::size_t n, std::size_t rem) {
  // A size of 0 means the record would pass 0xffff bytes. Any other size is larger than n, so the
  // 16-bit casts below lose nothing.
  std::size_t size = qvel_INT_text_record_size(n, withTerminatorRoom(id));
  if (size == 0 || size > rem || to == nullptr) return 0;
  store16(to, static_cast<std::uint16_t>(id));
  store16(to + 2, static_cast<std::uint16_t>(size));
  store16(to + 4, static_cast<std::uint16_t>(n));
  // Bytes between the text and the end of the record are not written. The terminator and padding
  // are zero because the blocks built in this file come from calloc.
  if (n != 0) std::memcpy(to + 6, data, n);
  return size;
}

// Writes the three header fields and leaves the attribute bytes to the caller: byte 6 is the first
// and byte 7 the second. attributesLength says how many of them count.
std::size_t putAttributes(unsigned char* to, std::uint16_t attributesLength, std::size_t rem) {
  if (to == nullptr || rem < QVEL_ATTRIBUTES_RECORD_SIZE) return 0;
  store16(to, QXGSS_UP_ATTRIBUTES);
  store16(to + 2, QVEL_ATTRIBUTES_RECORD_SIZE);
  store16(to + 4, attributesLength);
  return QVEL_ATTRIBUTES_RECORD_SIZE;
}

// A null text is measured as empty, matching InsertItem, which writes it as an empty record.
std::size_t textSize(int id, const char* psz) {
  return qvel_INT_text_record_size(psz != nullptr ? std::strlen(psz) : 0, withTerminatorRoom(id));
}

std::size_t countOf(const qxs_namelist_t list) {
  std::size_t n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

// Returns the list's own entry, not a copy, so the record carries the list's spelling: asking for
// "scott" finds and yields "SCOTT". The pointer is valid as long as the list is.
const char* findNoCase(const qxs_namelist_t list, const char* psz) {
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    if (strcasecmp(list[i], psz) == 0) return list[i];
  }
  return nullptr;
}

// Removes the "extuser" entries (the last entry takes each one's place);
// true when there was one.
bool takeExtUser(qxs_namelist_t list) {
  std::size_t n = countOf(list);
  bool found = false;
  // After a removal i stays put, because the entry moved into its place has not been tested yet.
  // {"extuser", "EXTUSER", "bob"} becomes {"bob", "EXTUSER"} and then {"bob"}, so the order of the
  // list may change.
  for (std::size_t i = 0; i < n;) {
    if (strcasecmp(list[i], "extuser") == 0) {
      std::free(list[i]);
      list[i] = list[n - 1];
      list[n - 1] = nullptr;
      --n;
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

// One record to be written. The text is borrowed from the arguments or from authz and is copied
// when the block is filled.
struct PlannedRecord {
  int id;
  const char* text;
};

}  // namespace

std::size_t qvel_INT_text_record_size(std::size_t textLength, bool withTerminatorRoom) {
  // Six bytes are the id, size and count fields; the seventh is the terminator. The sum wraps for
  // a length close to the largest size_t, which the next line catches.
  std::size_t raw = textLength + (withTerminatorRoom ? 7 : 6);
  if (raw < textLength) return 0;
  // Rounds up to a multiple of four. A text of 2 bytes takes 9, rounded to 12, with terminator
  // room, and 8 without. The longest text that fits is 65525 bytes with the room and 65526
  // without.
  std::size_t size = (raw + 3) & ~std::size_t{3};
  return size > 0xffff ? 0 : size;
}

std::size_t InsertItem(void* to, int id, const char* from, std::size_t rem) {
  auto* p = static_cast<unsigned char*>(to);
  if (id == QXGSS_UP_ATTRIBUTES) {
    std::size_t n = putAttributes(p, 1, rem);
    // Only the exact text "yes" sets the attribute; null or any other spelling, "YES" included,
    // stores 0.
    if (n != 0) p[6] = from != nullptr && std::strcmp(from, "yes") == 0 ? 1 : 0;
    return n;
  }
  // An id that may not be inserted returns 0, the same answer as a record that does not fit.
  if (!isInsertableText(id)) return 0;
  const char* text = from != nullptr ? from : "";
  return putRecord(p, id, text, std::strlen(text), rem);
}

// Works in three steps: choose the user and profile, plan the records, then measure and write them
// into one block. Errors before the measuring leave props as it was. A previous props->value is
// overwritten without being freed, so the caller must not pass one it still needs to release.
OM_uint32 qvel_fill_authorizations_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, qxgss_buffer_t props,
                                     const char* authcid, const char* domain, qxs_authorizations_t* authz,
                                     const char* desired_user, const char* desired_profile, int fill_service) {
  if (props == nullptr || authz == nullptr || authz->ta_ldapurl == nullptr || authz->ta_databasename == nullptr) {
    return qvel_INT_report_code(mapper, pMinorStatus, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  const char* service = fill_service ? authz->ta_service : nullptr;
  const char* profile = nullptr;
  const char* chosenUser = nullptr;
  bool noAuthz = authz->ta_authorizeas == QXS_AUTHZ_NONE;
  if (noAuthz) {
    // Without authorization data there is no list to check a requested profile or user against, so
    // either request is refused.
    if (desired_profile != nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_PROFILE_NOT_AUTHORIZED);
    if (desired_user != nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_USER_NOT_AUTHORIZED);
  } else {
    // Edits the list inside authz, so the counts and look-ups below see real user names only, and
    // later readers of authz no longer find the "extuser" entries.
    bool extUser = takeExtUser(authz->ta_user);
    if (desired_profile != nullptr) {
      profile = findNoCase(authz->ta_profile, desired_profile);
      if (profile == nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_PROFILE_NOT_AUTHORIZED);
    } else if (std::size_t n = countOf(authz->ta_profile); n == 1) {
      // With no request, a single profile is taken by itself, none at all is accepted, and several
      // make the caller choose. Users follow the same rule below.
      profile = authz->ta_profile[0];
    } else if (n > 1) {
      return qvel_INT_report(mapper, pMinorStatus, QVEL_S_PROFILE_REQUIRED);
    }
    if (desired_user != nullptr) {
      // A request for "extuser" is granted if the list held it, and leaves chosenUser null so that
      // the database name is used. If the list did not hold it, the look-up below fails and the
      // request is refused.
      if (!(extUser && strcasecmp(desired_user, "extuser") == 0)) {
        chosenUser = findNoCase(authz->ta_user, desired_user);
        if (chosenUser == nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_USER_NOT_AUTHORIZED);
      }
    } else if (std::size_t n = countOf(authz->ta_user); n == 1) {
      chosenUser = authz->ta_user[0];
    } else if (n > 1) {
      return qvel_INT_report(mapper, pMinorStatus, QVEL_S_USER_REQUIRED);
    }
  }
  bool authorized = false;
  const char* recordUser = authz->ta_databasename;
  if (noAuthz || authz->ta_authtype == QXS_AUTHTYPE_LIGHTWEIGHT || chosenUser != nullptr) {
    if (chosenUser != nullptr) recordUser = chosenUser;
  } else {
    // Reached with authorization data, a type other than lightweight and no chosen user, for
    // example when "extuser" was the list's only entry. The record then names the database user
    // and the attribute is written as "yes".
    authorized = true;
  }

  // The records in their order; the attributes record carries no text.
  std::size_t nRoles = noAuthz ? 0 : countOf(authz->ta_roles);
  std::size_t nPlanned = 0;
  // At most eight records are planned besides the roles, so the array cannot overrun. Adding
  // another fixed record means checking this number again.
  auto* plan = static_cast<PlannedRecord*>(std::calloc(nRoles + 9, sizeof(PlannedRecord)));
  if (plan == nullptr) return qvel_INT_report(mapper, pMinorStatus, QVEL_S_NO_MEMORY);
  plan[nPlanned++] = {QXGSS_UP_USERNAME_UTF8, recordUser};
  if (domain != nullptr) plan[nPlanned++] = {QXGSS_UP_DOMAIN_UTF8, domain};
  plan[nPlanned++] = {QXGSS_UP_ATTRIBUTES, authorized ? "yes" : "no"};
  if (profile != nullptr) plan[nPlanned++] = {QXGSS_UP_PROFILE_UTF8, profile};
  for (std::size_t i = 0; i < nRoles; ++i) plan[nPlanned++] = {QXGSS_UP_ROLE_UTF8, authz->ta_roles[i]};
  // The same identity goes into two records, which may differ in size because only the audit-trail
  // one has terminator room: "ab" takes 8 bytes here and 12 in the next. A null authcid makes both
  // empty.
  plan[nPlanned++] = {QXGSS_UP_MECHDATA, authcid};
  plan[nPlanned++] = {QXGSS_UP_AUDITTRAIL_UTF8, authcid};
  plan[nPlanned++] = {QXGSS_UP_AUTHUSER_UTF8, authz->ta_ldapurl};
  if (service != nullptr) plan[nPlanned++] = {QXGSS_UP_SERVICE, service};

  std::size_t total = 0;
  bool fits = true;
  for (std::size_t i = 0; i < nPlanned && fits; ++i) {
    // Must give the same size that InsertItem will return for this entry, as the block is
    // allocated from the sum.
    std::size_t size = plan[i].id == QXGSS_UP_ATTRIBUTES ? QVEL_ATTRIBUTES_RECORD_SIZE : textSize(plan[i].id, plan[i].text);
    fits = size != 0;
    total += size;
  }
  // Zeroed memory supplies the terminators, the padding and the second attribute byte, none of
  // which the writers set.
  auto* block = fits ? static_cast<unsigned char*>(std::calloc(total, 1)) : nullptr;
  if (fits && block == nullptr) {
    std::free(plan);
    return qvel_INT_report(mapper, pMinorStatus, QVEL_S_NO_MEMORY);
  }
  std::size_t off = 0;
  for (std::size_t i = 0; i < nPlanned && fits; ++i) {
    // Passing what is left of the block as the limit makes a mismatch between the two passes end
    // as an error instead of a write past the end.
    std::size_t n = InsertItem(block + off, plan[i].id, plan[i].text, total - off);
    fits = n != 0;
    off += n;
  }
  std::free(plan);
  if (!fits) {
    std::free(block);
    props->length = 0;
    props->value = nullptr;
    return qvel_INT_report(mapper, pMinorStatus, QVEL_S_USERPROPS_TOO_SMALL);
  }
  // The block now belongs to the caller.
  props->length = off;
  props->value = block;
  return qvel_INT_report(mapper, pMinorStatus, QVEL_S_SUCCESS);
}

// Sets the second attribute byte in every attributes record of the buffer. An empty buffer is a
// success with nothing found, which tells qvel_fill_mechinfo_f to write an attributes record of
// its own.
std::int32_t qvel_INT_mark_authenticated(qxgss_buffer_t props, std::uint8_t authenticated, bool* pFound) {
  if (pFound != nullptr) *pFound = false;
  if (props == nullptr || props->value == nullptr || props->length == 0) return QVEL_S_SUCCESS;
  auto* p = static_cast<unsigned char*>(props->value);
  std::size_t n = props->length;
  // First pass: every record must lie whole inside the buffer. A length
  // that does not (a record in the other byte order reads as one) is
  // reported, and nothing is changed.
  bool found = false;
  for (std::size_t off = 0; off < n;) {
    if (n - off < QVEL_RECORD_HEADER_SIZE) return QVEL_S_INVALID_INPUT;
    std::uint16_t id = load16(p + off), len = load16(p + off + 2);
    // The lower bound also guarantees progress: a length of 0 would keep the loop at the same
    // offset for ever. In the other byte order a length of 8 reads as 2048, which overruns a short
    // buffer.
    if (len < QVEL_RECORD_HEADER_SIZE || len > n - off) return QVEL_S_INVALID_INPUT;
    if (id == QXGSS_UP_ATTRIBUTES) {
      if (len < QVEL_ATTRIBUTES_RECORD_SIZE) return QVEL_S_INVALID_INPUT;
      found = true;
    }
    off += len;
  }
  // Needs no bounds checks, since the first pass has walked the same lengths.
  for (std::size_t off = 0; off < n; off += load16(p + off + 2)) {
    if (load16(p + off) != QXGSS_UP_ATTRIBUTES) continue;
    // The count becomes 2 so that the second byte is covered. Byte 6, the first attribute, keeps
    // its value.
    store16(p + off + 4, 2);
    p[off + 7] = authenticated;
  }
  if (pFound != nullptr) *pFound = found;
  return QVEL_S_SUCCESS;
}

OM_uint32 qvel_fill_mechinfo_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, qxgss_buffer_t props,
                               qxgss_buffer_t newprops, const std::uint8_t* authenticated,
                               const qxgss_OID_desc* pmechoid) {
  if (newprops == nullptr || authenticated == nullptr || pmechoid == nullptr) {
    return qvel_INT_report(mapper, pMinorStatus, QVEL_S_INVALID_INPUT);
  }
  // Emptied before anything can fail, so each later error return leaves no stale pointer in
  // newprops.
  newprops->length = 0;
  newprops->value = nullptr;
  OM_uint32 minor = 0;
  char* name = nullptr;
  char* oidText = nullptr;
  // Goes from OID to name, from name to OID text and then, below, to the DER form. Each conversion
  // uses the result of the one before, so the order is fixed.
  if (gssp_oid_to_mechstr(&minor, pmechoid, &name) != GSS_S_COMPLETE ||
      gssp_mechstr_to_oidstr(&minor, name, &oidText) != GSS_S_COMPLETE) {
    return qvel_INT_report_code(mapper, pMinorStatus, minor);
  }
  std::uint32_t nDer = 0;
  unsigned char* der = nullptr;
  if (gssp_oidstr_to_oidder(&minor, 0, 0, oidText, &nDer, &der) != GSS_S_COMPLETE) {
    return qvel_INT_report_code(mapper, pMinorStatus, minor);
  }

  bool hasAttributes = false;
  // Changes the caller's props in place, and this is not undone if a later step fails.
  std::int32_t status = qvel_INT_mark_authenticated(props, *authenticated, &hasAttributes);
  std::size_t nName = std::strlen(name), nOidText = std::strlen(oidText);
  // The first size is 0 when props already has an attributes record. There 0 means "not needed",
  // while in the other three it means "too long", so the check below starts at index 1.
  std::size_t sizes[] = {hasAttributes ? 0 : QVEL_ATTRIBUTES_RECORD_SIZE,
                         qvel_INT_text_record_size(nName, true), qvel_INT_text_record_size(nOidText, true),
                         qvel_INT_text_record_size(nDer, true)};
  std::size_t total = 0;
  for (std::size_t i = 1; i < 4 && status == QVEL_S_SUCCESS; ++i) {
    if (sizes[i] == 0) status = QVEL_S_USERPROPS_TOO_SMALL;
  }
  for (std::size_t s : sizes) total += s;
  unsigned char* block = nullptr;
  if (status == QVEL_S_SUCCESS) {
    block = static_cast<unsigned char*>(std::calloc(total, 1));
    if (block == nullptr) status = QVEL_S_NO_MEMORY;
  }
  if (status == QVEL_S_SUCCESS) {
    std::size_t off = 0;
    if (!hasAttributes) {
      // Byte 6 stays 0 from calloc, so a new record marks the user as authenticated or not without
      // claiming authorization.
      off += putAttributes(block, 2, total);
      block[7] = *authenticated;
    }
    off += putRecord(block + off, QXGSS_UP_MECHNAME_UTF8, name, nName, total - off);
    off += putRecord(block + off, QXGSS_UP_MECHOIDSTR_UTF8, oidText, nOidText, total - off);
    // DER is binary and may contain zero bytes, so its length comes from the conversion and not
    // from strlen.
    off += putRecord(block + off, QXGSS_UP_MECHOIDDER, der, nDer, total - off);
    newprops->length = off;
    newprops->value = block;
  }
  // The record holds a copy, so the DER buffer is released whether or not the block was built.
  std::free(der);
  return qvel_INT_report(mapper, pMinorStatus, status);
}
