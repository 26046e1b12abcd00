// The DER encoding tree: one node per ASN.1 element, built by appending
// under constructed nodes, serialised to DER and parsed back. The handle
// codec sits on top of it; the QOP parcels use it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxgss/gsspapi.h"

enum gssp_encoding_class_t : std::uint32_t {
  GSSP_ENC_UNIVERSAL = 0,
  GSSP_ENC_APPLICATION = 1,
  GSSP_ENC_CONTEXT_SPECIFIC = 2,
  GSSP_ENC_PRIVATE = 3,
};
enum gssp_tagging_t : std::uint32_t {
  GSSP_TAGGING_IMPLICIT = 0,
  GSSP_TAGGING_EXPLICIT = 1,
};
enum gssp_boolean_t : std::uint32_t {
  GSSP_BOOL_FALSE = 0,
  GSSP_BOOL_TRUE = 1,
};

inline constexpr std::uint32_t GSSP_ENCODING_ALIVE = 0x13579bdfu;
inline constexpr std::uint32_t GSSP_ENCODING_DEAD = 0xeca86420u;

// Nesting deeper than this is refused while parsing: each level is a nested
// call, and no token of the library nests anywhere near it.
inline constexpr std::size_t GSSP_ENCODING_MAX_DEPTH = 64;

struct gssp_encoding {
  std::uint32_t leader;
  std::uint32_t isParented;
  std::uint32_t isConstructed;
  gssp_encoding_class_t encClass;
  std::uint32_t tag;
  qxgss_buffer_desc dataBuffer;    // content; for a constructed node, built once serialised
  qxgss_buffer_desc headerBuffer;  // identifier and length octets, built once serialised
  std::size_t maxChildren;
  std::size_t nChildren;
  gssp_encoding** childEncodings;
  std::uint32_t trailer;
  gssp_tagging_t tagging;  // kept for the handle codec
  std::uint32_t flags;     // kept for the handle codec
};
using gssp_encoding_t = gssp_encoding*;

OM_uint32 gssp_create_primitive_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                         const qxgss_buffer_desc* pData, gssp_encoding_t* ppOut);
OM_uint32 gssp_create_integer_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       std::int64_t value, gssp_encoding_t* ppOut);
OM_uint32 gssp_create_boolean_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       gssp_boolean_t value, gssp_encoding_t* ppOut);
OM_uint32 gssp_create_constructed_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                           gssp_encoding_t* ppOut);
OM_uint32 gssp_append_encoding(OM_uint32* pMinor, gssp_encoding_t pSource, gssp_encoding_t pTarget);
OM_uint32 gssp_append_primitive_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                         const qxgss_buffer_desc* pData, gssp_encoding_t pTarget);
OM_uint32 gssp_append_boolean_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       gssp_boolean_t value, gssp_encoding_t pTarget);
OM_uint32 gssp_delete_encoding(OM_uint32* pMinor, gssp_encoding_t pNode);
OM_uint32 gssp_get_encoding(OM_uint32* pMinor, gssp_encoding_t pNode, qxgss_buffer_t pOut);
OM_uint32 gssp_load_encoding(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, gssp_encoding_t* ppOut);
OM_uint32 gssp_get_encoding_child_count(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t* pnCount);
OM_uint32 gssp_get_encoding_child(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t index,
                                  gssp_encoding_t* ppChild);
OM_uint32 gssp_get_encoding_identifier(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_encoding_class_t* pClass,
                                       std::uint32_t* pTag, gssp_boolean_t* pConstructed);
OM_uint32 gssp_get_encoding_data(OM_uint32* pMinor, gssp_encoding_t pNode, qxgss_buffer_t pOut);
OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* pMinor, gssp_encoding_t pNode, std::int64_t* pValue);
OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_boolean_t* pValue);
OM_uint32 gssp_set_tagging(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_tagging_t tagging);
OM_uint32 gssp_get_tagging(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_tagging_t* pTagging);
OM_uint32 gssp_get_class(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_encoding_class_t* pClass);
OM_uint32 gssp_set_flags(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t flags);
OM_uint32 gssp_get_flags(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t* pFlags);

// DER building blocks shared with the streaming codec. The INTEGER helpers
// write at most 8 octets; the header helper at most 16.
std::size_t gssp_der_integer_length(std::int64_t value);
void gssp_der_integer_octets(std::int64_t value, std::uint8_t* pOut);  // gssp_der_integer_length(value) octets
std::size_t gssp_der_header_length(std::uint32_t tag, std::uint64_t contentLength);
std::size_t gssp_der_header_octets(gssp_encoding_class_t cls, bool fConstructed, std::uint32_t tag,
                                   std::uint64_t contentLength, std::uint8_t* pOut);
// One identifier and length read from [p, p + n), n at least 1. Refuses a
// tag above 32 bits or no octet left for the length (encoding) and a long
// length of more than 8 octets or one that runs past the input (length);
// the content itself may run past the input. 0x80 is read like 0x81.
enum class gssp_der_header_read { ok, encoding, length };
struct gssp_der_header {
  gssp_encoding_class_t cls;
  bool fConstructed;
  std::uint32_t tag;
  std::uint64_t nHeader;   // identifier and length octets
  std::uint64_t nContent;  // content octets
};
gssp_der_header_read gssp_der_read_header(const std::uint8_t* p, std::uint64_t n, gssp_der_header& h);
// Reads INTEGER contents into a signed 64-bit value; false when empty or
// when the value does not fit (more than 8 significant octets, or a
// positive value needing the 64th bit).
bool gssp_der_read_integer(const std::uint8_t* p, std::size_t n, std::int64_t* pValue);
