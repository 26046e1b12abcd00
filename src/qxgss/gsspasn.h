// The ASN.1 handle codec through which the library's token formats are
// written and read. An encoder opens a handle, starts nested sequences by
// tag number, puts typed items into the innermost one, stops them and
// closes the handle to get the DER octets. A decoder opens a handle on DER
// octets and fetches the top sequence, nested sequences and items by tag.
// Every call returns one minor-style status.
//
// Implicit tagging (what every token of the library uses): a sequence is a
// constructed [class n], an item a primitive [class n] with the item's
// content. Explicit tagging wraps a universal SEQUENCE, or a universal
// element of the item's type, in a constructed [class n].
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/gsspder.h"

enum gsspasn_qxgss_type_t : std::uint32_t {
  GSSPASN_QXGSS_TYPE_UNKNOWN = 0,
  GSSPASN_QXGSS_TYPE_INT16 = 1,   // std::int16_t
  GSSPASN_QXGSS_TYPE_INT32 = 2,   // std::int32_t
  GSSPASN_QXGSS_TYPE_INT64 = 3,   // std::int64_t
  GSSPASN_QXGSS_TYPE_BUFFER = 4,  // qxgss_buffer_desc
  GSSPASN_QXGSS_TYPE_OID = 5,     // qxgss_OID_desc
  GSSPASN_QXGSS_TYPE_STR = 6,     // NUL-terminated text; decoding gives a char* to a new copy
  GSSPASN_QXGSS_TYPE_BYTE = 7,    // std::int8_t
  GSSPASN_QXGSS_TYPE_ENUM = 8,    // std::int8_t
  GSSPASN_QXGSS_TYPE_MAX = 9,
};

enum gsspasn_encoding_type_t : std::uint32_t {
  GSSPASN_TYPE_UNKNOWN = 0,
  GSSPASN_TYPE_INTEGER = 2,
  GSSPASN_TYPE_OCTET_STRING = 4,
  GSSPASN_TYPE_OID = 6,
  GSSPASN_TYPE_ENUM = 10,
  GSSPASN_TYPE_UTF8String = 12,
  GSSPASN_TYPE_SEQUENCE = 16,
  GSSPASN_TYPE_IA5String = 22,
};

inline constexpr int GSSPASN_MAX_OPEN_SEQUENCES = 10;

struct gsspasn_internal_handle {
  gssp_encoding_t enc_handle;
  gssp_encoding_t inner_enc_handle;  // the universal SEQUENCE inside, under explicit tagging
  std::uint32_t seq_id;
  int isOpen;
};

struct gsspasn_encoding {
  gsspasn_internal_handle internal_handles[GSSPASN_MAX_OPEN_SEQUENCES + 1];
  int top;  // innermost started sequence, -1 before the first
  gssp_tagging_t tagging;
  gssp_encoding_class_t encClass;
};
using gsspasn_encoding_t = gsspasn_encoding*;
// A node of a parsed tree; the handle from opening is the root and owns it.
using gsspasn_decoding_t = gssp_encoding_t;

OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* ph);
OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t h, gssp_tagging_t tagging);
OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t h, gssp_tagging_t* pTagging);
OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t h, gssp_encoding_class_t cls);
OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t h, gssp_encoding_class_t* pClass);
OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t h, std::uint32_t tag);
OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t h, std::uint32_t tag, gsspasn_qxgss_type_t type,
                                  const void* pData);
OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t h, std::uint32_t tag);
OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* ph, qxgss_buffer_t pOut);

OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* ph, const qxgss_buffer_desc* pIn);
OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t h, gssp_tagging_t tagging);
OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t h, gssp_tagging_t* pTagging);
OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t h, gssp_encoding_class_t* pClass);
OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_decoding_t* pChild,
                                          std::uint32_t* pnItems);
OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_decoding_t* pChild,
                                      std::uint32_t* pnItems);
OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_qxgss_type_t type, void* pData);
OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* ph);
OM_uint32 gsspasn_auto_detect_tagging(gsspasn_decoding_t h, gssp_tagging_t* pTagging);
OM_uint32 gsspasn_get_decode_tag(gsspasn_decoding_t h, int index, gsspasn_encoding_type_t* pType,
                                 std::uint32_t* pTag);
OM_uint32 gsspasn_decode_as_sequence(gsspasn_decoding_t h, int index, gsspasn_decoding_t* pChild,
                                     std::uint32_t* pnItems);
OM_uint32 gsspasn_decode_as_item(gsspasn_decoding_t h, int index, gsspasn_qxgss_type_t* pType, void* pData);
OM_uint32 gsspasn_get_flags(gsspasn_decoding_t h, std::uint32_t* pFlags);
OM_uint32 gsspasn_set_flags(gsspasn_decoding_t h, std::uint32_t flags);
OM_uint32 gsspasn_convert_to_asn_type(gsspasn_qxgss_type_t type, gsspasn_encoding_type_t* pAsnType);
OM_uint32 gsspasn_convert_to_qxgss_type(gsspasn_encoding_type_t asnType, gsspasn_qxgss_type_t* pType);
