// Mechanism property records: the packed buffer of {id, length, type,
// value} records that each mechanism's configured properties become, the
// property vocabulary, and the look-ups over a mechanism's buffer or a
// caller's copy. Records are in the machine's byte order; they never leave
// the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxgss/configapi.h"
#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_status.h"

// Record layout: u16 id, u16 record length (a multiple of 4, at least 12),
// u32 type, then a 32-bit value or a u16 text length and the text's bytes.
inline constexpr std::size_t QXGSS_PROP_HEADER_SIZE = 8;
inline constexpr std::size_t QXGSS_PROP_MIN_RECORD = 12;
inline constexpr std::uint32_t QXGSS_PROP_TYPE_INT = 1;
inline constexpr std::uint32_t QXGSS_PROP_TYPE_STRING = 2;
inline constexpr std::uint32_t QXGSS_PROP_TYPE_BOOLEAN = 3;

// Property ids the library's code reads by number.
enum qxgss_property_id : std::uint16_t {
  QXGSS_PROP_MECHANISM_ENABLED = 1,
  QXGSS_PROP_AUTHENTICATION_SUPPORTED = 2,
  QXGSS_PROP_AUTHORIZATION_SUPPORTED = 3,
  QXGSS_PROP_SINGLE_SIGN_ON_SUPPORTED = 8,
  QXGSS_PROP_DEFAULT_MECHANISM = 16,
  QXGSS_PROP_MECHANISM_RANK = 17,
  QXGSS_PROP_REPLAY_DETECTION = 20,
  QXGSS_PROP_VERIFY_DH_KEY = 27,
  QXGSS_PROP_OUT_OF_SEQUENCE_DETECTION = 33,
  QXGSS_PROP_DH_KEY_P = 100,
  QXGSS_PROP_DH_KEY_G = 101,
  QXGSS_PROP_DH_KEY_P2048 = 102,
  QXGSS_PROP_DH_KEY_G2048 = 103,
  QXGSS_PROP_MECHANISM_IGNORES_QOP = 111,
  QXGSS_PROP_DEFAULT_NEGOTIATING_MECHANISM = 112,
  QXGSS_PROP_NEGOTIATION_SUPPORTED = 113,
};

// A read-only view of one record header.
struct qxgss_data_mech_prop_t {
  std::uint16_t qxgss_DataId;
  std::uint16_t qxgss_Length;
  std::uint32_t qxgss_Type;
  // The value follows: 4 bytes, or a u16 length and the text.
};

union gssp_data_value_t {
  std::uint32_t Boolean;
  std::int32_t Int;
  char* String;  // owned by the caller, freed with free()
};

struct gssp_attribute_t {
  const char* AttributeName;
  const char* AttributeValue;
};

using gssp_child_element_callback = void (*)(void* pContext, const char* pszElementName, int nAttributes,
                                             gssp_attribute_t* pAttributes);
using gssp_inquire_multilevel_element_callback = OM_uint32 (*)(OM_uint32* pMinor, void* pContext,
                                                               const char* pszElementName, int iElementId,
                                                               int nAttributes, gssp_attribute_t* pAttributes);

// Building a mechanism's buffer from a configuration.
OM_uint32 gssp_get_properties_for_mech(OM_uint32* pMinor, qcfg_handle_t hCfg, const char* pszMechOid,
                                       qxgss_buffer_t pOut);

// Look-ups in a mechanism's buffer (the mechanism table's).
OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, qxgss_buffer_t pOut);
OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                               const qxgss_data_mech_prop_t** ppRecord);
OM_uint32 gssp_inquire_one_mech_property(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                         qxgss_data_mech_prop_t** ppRecord);
OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                                 std::uint32_t* pValue);
OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* pMinor, const qxgss_OID_desc* pMech, int id,
                                             std::int32_t* pValue);
OM_uint32 gssp_inquire_one_mech_property_by_name(OM_uint32* pMinor, const qxgss_OID_desc* pMech,
                                                 const char* pszName, qxgss_data_mech_prop_t** ppRecord);

// Look-ups in a caller's buffer, every record checked before it is used.
OM_uint32 gssp_inquire_one_mech_property_from_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pBuffer, int id,
                                                     std::uint32_t* pType, gssp_data_value_t* pValue);
OM_uint32 gssp_inquire_next_mech_property_from_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pBuffer,
                                                      const void** ppContext, int* pId, std::uint32_t* pType,
                                                      gssp_data_value_t* pValue);

// The vocabulary of the configuration (LegalInfo.MechPropTypeNVL).
OM_uint32 gssp_inquire_property_id(OM_uint32* pMinor, const char* pszName, int* pId);
OM_uint32 gssp_inquire_property_name(OM_uint32* pMinor, int id, const char** ppszName);

// Walks of a mechanism's other configuration elements.
OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, void* pContext,
                                         gssp_child_element_callback fCallback);
OM_uint32 gssp_inquire_multilevel_elements_for_mech(OM_uint32* pMinor, const qxgss_OID_desc* pMech, void* pContext,
                                                    gssp_inquire_multilevel_element_callback fCallback);
