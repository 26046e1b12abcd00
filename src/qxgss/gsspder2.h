// Streaming DER: a token is sized exactly with the size calls, its buffer
// allocated once, and its elements written in one pass at a moving offset;
// received tokens are walked element by element in place. Only sequences,
// INTEGERs and OCTET STRINGs, implicitly tagged; every element written
// carries class PRIVATE. Each call returns one minor-style status.
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/gsspder.h"

OM_uint32 gsspder2_GetLengthof_INTEGER(std::int64_t value, std::uint64_t* pnSize);
OM_uint32 gsspder2_GetLengthof_Header(std::uint32_t tag, std::uint64_t contentSize, std::uint64_t* pnSize);
OM_uint32 gsspder2_CalculateEncodedSize_INTEGER(std::int64_t value, std::uint32_t tag, gssp_tagging_t tagging,
                                                std::uint64_t* pnSize);
OM_uint32 gsspder2_CalculateEncodedSize_OCTET(const qxgss_buffer_desc* pData, std::uint32_t tag,
                                              gssp_tagging_t tagging, std::uint64_t* pnSize);

// Encoders write at *pOffset and advance it; each first checks that what it
// writes fits in the buffer, and writes nothing when it does not.
OM_uint32 gsspder2_GenerateHeader(std::uint64_t contentLength, bool fConstructed, std::uint32_t tag,
                                  gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer);
OM_uint32 gsspder2_Encode_SEQUENCE(std::uint64_t contentLength, std::uint32_t tag, gssp_tagging_t tagging,
                                   gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer);
OM_uint32 gsspder2_Encode_INTEGER(std::int64_t value, std::uint32_t tag, gssp_tagging_t tagging,
                                  gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer);
OM_uint32 gsspder2_Encode_OCTET(const qxgss_buffer_desc* pData, std::uint32_t tag, gssp_tagging_t tagging,
                                gssp_encoding_class_t cls, std::uint64_t* pOffset, qxgss_buffer_t pBuffer);

OM_uint32 gsspder2_DecodeHeader(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset, std::uint64_t* pnContent,
                                gssp_encoding_class_t* pClass, bool* pfConstructed, std::uint32_t* pTag);
OM_uint32 gsspder2_PeekNextTag(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset, std::uint64_t sequenceLength,
                               std::uint32_t* pTag, std::uint64_t* pnCovered, int* pfMore);
OM_uint32 gsspder2_Decode_OCTET(const qxgss_buffer_desc* pIn, std::uint32_t tag, std::uint64_t* pOffset,
                                gssp_encoding_class_t* pClass, qxgss_buffer_t pOut);
OM_uint32 gsspder2_Decode_INTEGER(const qxgss_buffer_desc* pIn, std::uint32_t tag, std::uint64_t* pOffset,
                                  gssp_encoding_class_t* pClass, std::int64_t* pValue);
