// Logon strings: the keyless first item of a credential's mechanism data,
// slash-separated components of the form user[@realm][@@password] with
// backslash escapes. A parse yields one record that owns a working copy of
// the text; every field points into that copy and dies with it. The copy
// holds the password, so qvel_free zeroes it before freeing.
#pragma once

#include <cstddef>
#include <cstdint>

enum qvel_flags_t : std::uint32_t {
  QVEL_FLAG_NONE = 0,
  QVEL_FLAG_UNESCAPE_USER = 1,
  QVEL_FLAG_UNESCAPE_PASSWORD = 2,
  QVEL_FLAG_UNESCAPE_REALM = 4,
  QVEL_FLAG_UNESCAPE_ALL = 7,
};

// One field. Absent when kb_value is null or kb_length is 0. The field is
// followed by a zero byte (8-bit) or zero unit (UTF-16) in the working
// copy, so an 8-bit field is also a C string (unless it holds an escaped
// zero, which kb_length still counts).
struct qvel_buffer_t {
  char* kb_value;
  std::size_t kb_length;      // bytes
  std::size_t kb_characters;  // characters, UTF-16 parses only (0 otherwise)
};

struct kb_info_t {
  qvel_buffer_t ki_user;
  qvel_buffer_t ki_password;
  qvel_buffer_t ki_realm;
};

// One heap block: this header, then kl_max component slots.
struct qvel_logon_s {
  std::uint32_t kl_max;  // slots, 10 at first, grown by 10
  std::uint32_t kl_cur;  // components parsed
  std::uint32_t kl_utf;  // 1 for a UTF-16 parse
  std::size_t kl_buflen;
  char* kl_buf;               // the working copy
  kb_info_t* kl_component;    // the slots, inside this same block
};
using qvel_logon_t = qvel_logon_s*;

// Parses a zero-terminated 8-bit text; none on any grammar violation or
// allocation failure.
qvel_logon_t qvel_parse(const char* s, std::uint32_t f);
// The same over iLen bytes of UTF-16 in the machine's byte order (an odd
// byte count is refused).
qvel_logon_t qvel_parse_utf16(const void* s, std::size_t iLen, std::uint32_t f);

std::uint32_t qvel_get_count(const qvel_logon_s* l);
const qvel_buffer_t* qvel_get_user(const qvel_logon_s* l, std::uint32_t which);
const qvel_buffer_t* qvel_get_password(const qvel_logon_s* l, std::uint32_t which);
const qvel_buffer_t* qvel_get_realm(const qvel_logon_s* l, std::uint32_t which);
// 1 for UTF-16, 0 for 8-bit, -1 without a record.
int qvel_in_utf16(const qvel_logon_s* l);
// Zeroes the working copy and frees the record; null is a no-op.
void qvel_free(qvel_logon_t l);

// 8-bit unescape of one field in place: \0 \b \n \t become zero, backspace,
// line feed and tab; a backslash before any other character yields that
// character.
void qvel_unescape(qvel_buffer_t* b);
// UTF-16 unescape of one field in place: \0 \@ \b \n \t are translated, a
// backslash before any other unit stays with it; a backslash that ends the
// field or precedes a surrogate empties the field.
void qvel_utf16_unescape(qvel_buffer_t* b);
