// The Kerberos mechanism: a bridge to the system's GSS-API library for
// Kerberos, loaded and bound function by function when the security
// library configures itself. The system library does the Kerberos work;
// the bridge puts its 16-byte header in front of every token, sends the
// user's extra logon data (user and profile items) when the gateway asks
// for it, and turns the authenticated name into user-property records.
// Only the initiator side exists.
#pragma once

#include <cstdint>
#include <string>

#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspmechprops.h"
#include "qxgss/qxgss_ftn_table.h"

// Minor codes: 0xe3000000 plus the number, 0x23000000 for the successes.
inline constexpr OM_uint32 gssp2gss_minor(unsigned n) {
  // For example 701 is 0x2bd and gives 0xe30002bd, while 700 is 0x2bc and gives 0x230002bc. The
  // number fits in the low bits, so the addition never disturbs the prefix.
  return (n == 700 || n == 702 ? 0x23000000u : 0xe3000000u) + n;
}
// The values are written out, but each equals gssp2gss_minor of the number beside it: 729 is
// 0x2d9, hence 0xe30002d9. Keep the two in step when adding a code.
enum : OM_uint32 {
  GSSP2GSS_S_SUCCESS = 0x230002bcu,            // 700
  GSSP2GSS_E_FAILURE = 0xe30002bdu,            // 701
  GSSP2GSS_E_INVALID_HANDLE = 0xe30002bfu,     // 703
  GSSP2GSS_E_TOKEN = 0xe30002c0u,              // 704
  GSSP2GSS_E_BUFFER = 0xe30002c1u,             // 705
  GSSP2GSS_E_INPUT = 0xe30002c2u,              // 706
  GSSP2GSS_E_BUFFER_POINTER = 0xe30002c3u,     // 707
  GSSP2GSS_E_NULL_CONTEXT = 0xe30002c4u,       // 708
  GSSP2GSS_E_MEMORY_ACCESS = 0xe30002c5u,      // 709
  GSSP2GSS_E_NO_MEMORY = 0xe30002c7u,          // 711
  GSSP2GSS_E_NO_MEMORY2 = 0xe30002c8u,         // 712
  GSSP2GSS_E_NOT_IMPLEMENTED = 0xe30002c9u,    // 713
  GSSP2GSS_E_DELETE = 0xe30002ccu,             // 716
  GSSP2GSS_E_DECRYPT_KEY = 0xe30002d9u,        // 729
  GSSP2GSS_E_OLD_VERSION = 0xe30002dcu,        // 732
  GSSP2GSS_E_USERPROPS = 0xe30002ddu,          // 733
  GSSP2GSS_E_USERPROPS_BUFFER = 0xe30002deu,   // 734
  GSSP2GSS_E_DEC_LOGDATA = 0xe30002e0u,        // 736
  GSSP2GSS_E_UNKNOWN_PROPERTY = 0xe30002e9u,   // 745
  GSSP2GSS_E_CRED_NAME_TYPE = 0xe30002f2u,     // 754
  GSSP2GSS_E_SPN_NAME_TYPE = 0xe30002f3u,      // 755
  GSSP2GSS_E_NON_ASCII = 0xe30002f4u,          // 756
  GSSP2GSS_E_ENC_LOGDATA = 0xe30002f7u,        // 759
  GSSP2GSS_E_QUOTING = 0xe30002f8u,            // 760
  GSSP2GSS_E_NO_LOGDATA_CAPS = 0xe30002f9u,    // 761
};

// Token header, 16 bytes on the wire (all integers big-endian).
enum _message_type : std::uint8_t { INITCTXMSG = 1, ACCEPTCTXMSG = 2, ENCRYPTMSG = 3, SIGNATUREMSG = 4 };
// The byte-wide type matches the seq parameter of the header builder; 255 is the highest value
// that fits.
enum _message_seq : std::uint8_t {
  INITMSG = 1,
  CONTMSG = 2,
  KEYMSG = 3,
  CONFMSG = 4,
  LOGDATAMSG = 5,
  NOTAPPLICABLE = 255,
};
// Counts only the bridge's own header; the system library's token or a body made by the bridge
// follows it.
inline constexpr std::size_t GSSP2GSS_HEADER_LENGTH = 16;
inline constexpr std::uint8_t GSSP2GSS_TOKEN_VERSION = 2;
inline constexpr std::uint32_t GSSP2GSS_CAP_WANTS_LOGDATA = 2;

// The header's fields as read; nothing about them is checked here.
struct tokenHdr_s {
  // Do not copy wire bytes straight onto this struct. The named fields add up to 13 bytes, the
  // compiler pads the rest as it likes, and the two 32-bit fields are big-endian on the wire, so
  // they must be converted one by one.
  std::uint8_t Version;
  std::uint8_t MsgType;
  std::uint8_t ByteVar;
  std::uint8_t ClientOrServer;
  // Comes from the peer, so compare it with the number of bytes really received before using it as
  // a size.
  std::uint32_t ulMsgLength;
  std::uint8_t Flag;
  std::uint32_t Capabilities;
};
using TokenHdr_t = tokenHdr_s*;

// CTX_NEW is 0, so a zero-initialised context starts in that state. Keep it first if states are
// added.
enum Ctx_Status : std::uint8_t {
  CTX_NEW = 0,
  CTX_SETUP_PARTIAL = 1,
  CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_SERVER_RESPONSE = 2,
  CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_CLIENT_LOGDATA = 3,
  CTX_SETUP_COMPLETE = 4,
};

// A plain aggregate holding pointers: copying it copies the pointers and not the bytes, so two
// copies must not both free the same buffer.
struct gssp2gss_cred_id_add_on_desc_struct {
  qxgss_OID_set mechanism;
  std::uint8_t PeerLibraryType;
  std::uint8_t CredType;
  qxgss_buffer_desc ExtLogdata;  // enciphered under the per-process key
};
struct gssp2gss_cred_id_int_desc_struct {
  gssp2gss_cred_id_add_on_desc_struct CredAddOn;
  std::uint8_t isImported;
  qxgss_buffer_desc CredToken;
  // Kept as void* so that this header needs no type from the system library's own headers; it has
  // to be cast back at each call into that library.
  void* phGssCredential;  // the system credential
};

// The bridge's own state for one conversation, kept beside the system context. It has no
// destructor, so the buffers and handles it points to must be released explicitly before the
// struct goes away.
struct gssp2gss_ctx_id_add_on_desc_struct {
  std::uint8_t Version;
  std::uint8_t HostType;
  std::uint8_t HostMachineType;
  std::uint8_t PeerType;
  std::uint8_t PeerMachineType;
  std::uint8_t ClientOrServer;
  qxgss_buffer_desc WrappedSecretKey;
  void* pAlgCtx;
  Ctx_Status CompletionStatusFlag;
  qxgss_buffer_desc UserProperties;
  // A 32-bit word like the Capabilities field of the token header, to be compared with the
  // GSSP2GSS_CAP_ values.
  std::uint32_t PeerCapabilities;
  void* pAuthConfig;
  int bAuthzSupported;
  std::uint8_t fHaveLogdata;
  // Whether the system library has completed the exchange, with mutual
  // authentication: a gateway's confirmation header ends the exchange only
  // then.
  std::uint8_t fSystemComplete;
};
// Pairs the bridge's state with the system library's context, so code that tears one down has to
// deal with the other as well.
struct gssp2gss_ctx_id_desc_int_struct {
  gssp2gss_ctx_id_add_on_desc_struct ContextAddOn;
  void* phGssContext;  // the system context
};

// Process-wide state, written only while the library configures itself.
extern qxgss_ftn_table_struct Gssp2gssFtnTable;
// Entry k names the function that configuration binds into slot k of Gssp2gssFtnTable, so this
// order and the table's member order must change together.
extern const char* const pszGssp2gssFtnNames[40];
using pf_gss_krb5_ccache_name = OM_uint32 (*)(OM_uint32*, const char*, const char**);
// Looked up separately because it is not among the 40 names. It stays null if the library does not
// export it, so test it before calling.
extern pf_gss_krb5_ccache_name ftn_gss_krb5_ccache_name;
// The same symbol as entry 7 of the name list, kept here without a type; it must be cast to the
// right signature before a call.
extern void* ftn_gss_import_cred;
// Null until configuration reads the properties. A further configuration releases the old object
// first, so do not keep pointers into it across one.
extern gssp_mechprops_t krb5_mechprops;
// Taken from the QXGSS_PROP_MECHANISM_IGNORES_QOP property during configuration; 0 until then.
extern std::uint32_t fKrb5MechanismIgnoresQop;
// Built in the last step of configuration, which releases any earlier set first; null while no
// configuration has got that far.
extern qxgss_OID_set pGssSupportedNameOids;
extern qxgss_OID pGssSupportedCredNameTypes[5];
extern qxgss_OID pGssSupportedSpnNameTypes[1];
extern const qxgss_OID nametype_krb5_principal_name;
OM_uint32 GSSP2GSS_INT_mapper_func(std::int32_t status);
extern qvel_status_mapper_f GSSP2GSS_INT_mapper;

// Token framing.
OM_uint32 GSSP2GSS_INT_AllocateOutputToken(qxgss_buffer_t pToken, std::size_t length);
// No buffer size is passed, so pHeader must have room for GSSP2GSS_HEADER_LENGTH bytes.
void GSSP2GSS_INT_BuildTokenHdr(std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                const gssp2gss_ctx_id_desc_int_struct* pCtx, std::uint8_t conf, std::uint32_t length,
                                std::uint8_t* pHeader);
// Takes no length, so the caller must already know that pToken holds at least 16 bytes.
void GSSP2GSS_INT_ExtractHeader(const std::uint8_t* pToken, TokenHdr_t pHeader);
void GSSP2GSS_INT_BuildCtxAddOn(int fNewConversation, std::uint8_t role, gssp2gss_ctx_id_desc_int_struct* pCtx,
                                const tokenHdr_s* pReceived);
int GSSP2GSS_INT_GetMyEndien();
// Frames a body this mechanism made itself behind the 16-byte header; the
// body stays the caller's.
OM_uint32 GSSP2GSS_INT_FrameToken(OM_uint32* pMinor, std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                  const gssp2gss_ctx_id_desc_int_struct* pCtx, const qxgss_buffer_desc* pBody,
                                  qxgss_buffer_t pOutput);
// Unlike the body given to GSSP2GSS_INT_FrameToken, pSystemToken is not const: the signature
// allows the call to change it, so do not count on its contents afterwards.
OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* pMinor, std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                        const gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pSystemToken,
                                        qxgss_buffer_t pOutput);
// There is no minor-status parameter here, so the return value is all the status a caller gets.
OM_uint32 GSSP2GSS_INT_DecomposeWrappedInMsg(std::uint8_t peerType, const qxgss_buffer_desc* pInput,
                                             qxgss_buffer_t pOutput);
OM_uint32 GSSP2GSS_INT_ConstructWrappedMsgOut(OM_uint32* pMinor, const gssp2gss_ctx_id_desc_int_struct* pCtx,
                                              qxgss_buffer_t pSystemToken, qxgss_buffer_t pOutput);
OM_uint32 GSSP2GSS_INT_EncLogData(OM_uint32* pMinor, gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pLogdata,
                                  qxgss_buffer_t pOutput);
OM_uint32 GSSP2GSS_INT_DecLogData(OM_uint32* pMinor, gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pMessage,
                                  qxgss_buffer_t pOutput);

// Name types and name transforms.
OM_uint32 gssp2gss_INT_SetGssSupportedNameTypes(OM_uint32* pMinor, qxgss_OID_set* ppSet);
OM_uint32 gssp2gss_INT_CredPrincipalNameTransform(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                                  qxgss_name_t* ppOut);
OM_uint32 gssp2gss_INT_GetExtraLogdata(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut);
OM_uint32 gssp2gss_INT_ConvertExtraLogdata(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                           qxgss_buffer_t pOut);
OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* pMinor, const qxgss_name_desc_struct* pName,
                                                     qxgss_name_t* ppOut);
// Takes the name itself and not a pointer to it, so the caller's handle stays the same and any
// result has to be kept inside the name object.
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* pMinor, qxgss_name_t pName);
OM_uint32 gssp2gss_INT_MakeQxgssName(OM_uint32* pMinor, qxgss_name_t* ppName);

// The function table and its operations.
qxgss_ftn_table_struct* gssp2gss_init();
// The arguments are the minor status, the client or server choice, the library path and the status
// text. The choice and the path are ignored. On failure the last buffer may receive malloc'd text
// without a terminating zero, which the caller then owns; on success the lines stay in the module
// and can be read through gssp2gss_INT_ParseStatusText.
OM_uint32 gssp2gss_configure(OM_uint32*, OM_uint32, qxgss_buffer_t, qxgss_buffer_t);
OM_uint32 gssp2gss_acquire_cred(OM_uint32*, qxgss_name_t, OM_uint32, qxgss_OID_set, qxgss_cred_usage_t,
                                qxgss_cred_id_t*, qxgss_OID_set*, OM_uint32*);
OM_uint32 gssp2gss_release_cred(OM_uint32*, qxgss_cred_id_t*);
OM_uint32 gssp2gss_inquire_cred(OM_uint32*, qxgss_cred_id_t, qxgss_name_t*, OM_uint32*, qxgss_cred_usage_t*,
                                qxgss_OID_set*);
OM_uint32 gssp2gss_export_cred(OM_uint32*, qxgss_cred_id_t, qxgss_buffer_t);
OM_uint32 gssp2gss_import_cred(OM_uint32*, qxgss_buffer_t, qxgss_cred_id_t*, qxgss_OID*);
OM_uint32 gssp2gss_store_cred(OM_uint32*, qxgss_cred_id_t, qxgss_cred_usage_t, qxgss_OID, OM_uint32, OM_uint32,
                              qxgss_OID_set*, qxgss_cred_usage_t*);
OM_uint32 gssp2gss_store_cred_into(OM_uint32*, qxgss_cred_id_t, qxgss_cred_usage_t, qxgss_OID, OM_uint32, OM_uint32,
                                   qxgss_const_key_value_set_t, qxgss_OID_set*, qxgss_cred_usage_t*);
OM_uint32 gssp2gss_ccache_name_by_mech(OM_uint32*, qxgss_OID, const char*, const char**);
// By GSS-API convention this is called in a loop: each token from the peer is passed back in with
// the same context handle until the major status no longer asks for more.
OM_uint32 gssp2gss_init_sec_context(OM_uint32*, qxgss_cred_id_t, qxgss_ctx_id_t*, qxgss_name_t, qxgss_OID, OM_uint32,
                                    OM_uint32, qxgss_channel_bindings_t, qxgss_buffer_t, qxgss_OID*, qxgss_buffer_t,
                                    OM_uint32*, OM_uint32*);
// Takes the address of the handle, since GSS-API convention is to reset the caller's handle once
// the context is gone.
OM_uint32 gssp2gss_delete_sec_context(OM_uint32*, qxgss_ctx_id_t*, qxgss_buffer_t);
OM_uint32 gssp2gss_export_sec_context(OM_uint32*, qxgss_ctx_id_t*, qxgss_buffer_t);
OM_uint32 gssp2gss_process_context_token(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t);
OM_uint32 gssp2gss_inquire_context(OM_uint32*, qxgss_ctx_id_t, qxgss_name_t*, qxgss_name_t*, OM_uint32*, qxgss_OID*,
                                   OM_uint32*, int*, int*);
OM_uint32 gssp2gss_context_time(OM_uint32*, qxgss_ctx_id_t, OM_uint32*);
// By GSS-API convention the caller gives the largest token it can send and gets the largest
// message that fits. The bridge's header counts towards that size: of a 1000-byte token, 984 bytes
// are left for the system library's part.
OM_uint32 gssp2gss_wrap_size_limit(OM_uint32*, qxgss_ctx_id_t, int, qxgss_qop_t, OM_uint32, OM_uint32*);
OM_uint32 gssp2gss_wrap(OM_uint32*, qxgss_ctx_id_t, int, qxgss_qop_t, qxgss_buffer_t, int*, qxgss_buffer_t);
OM_uint32 gssp2gss_unwrap(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t, qxgss_buffer_t, int*, qxgss_qop_t*);
OM_uint32 gssp2gss_get_mic(OM_uint32*, qxgss_ctx_id_t, qxgss_qop_t, qxgss_buffer_t, qxgss_buffer_t);
OM_uint32 gssp2gss_verify_mic(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t, qxgss_buffer_t, qxgss_qop_t*);
OM_uint32 gssp2gss_compare_name(OM_uint32*, qxgss_name_t, qxgss_name_t, int*);
OM_uint32 gssp2gss_release_name(OM_uint32*, qxgss_name_t*);
OM_uint32 gssp2gss_export_name(OM_uint32*, qxgss_name_t, qxgss_buffer_t);
OM_uint32 gssp2gss_inquire_names_for_mech(OM_uint32*, qxgss_OID, qxgss_OID_set*);
OM_uint32 gssp2gss_inquire_mechs_for_name(OM_uint32*, qxgss_name_t, qxgss_OID_set*);
OM_uint32 gssp2gss_display_name(OM_uint32*, qxgss_name_t, qxgss_buffer_t, qxgss_OID*);
OM_uint32 gssp2gss_canonicalize_name(OM_uint32*, qxgss_name_t, qxgss_OID, qxgss_name_t*);
OM_uint32 gssp2gss_duplicate_name(OM_uint32*, qxgss_name_t, qxgss_name_t*);
OM_uint32 gssp2gss_release_buffer(OM_uint32*, qxgss_buffer_t);
OM_uint32 gssp2gss_indicate_mechs(OM_uint32*, qxgss_OID_set*);
OM_uint32 gssp2gss_display_status(OM_uint32*, OM_uint32, int, qxgss_OID, OM_uint32*, qxgss_buffer_t);
OM_uint32 gssp2gss_add_oid_set_member(OM_uint32*, qxgss_OID, qxgss_OID_set*);
OM_uint32 gssp2gss_release_oid_set(OM_uint32*, qxgss_OID_set*);
OM_uint32 gssp2gss_create_empty_oid_set(OM_uint32*, qxgss_OID_set*);
OM_uint32 gssp2gss_test_oid_set_member(OM_uint32*, qxgss_OID, qxgss_OID_set, int*);
OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t);
OM_uint32 gssp2gss_inquire_imported_cred(OM_uint32*, qxgss_cred_id_t, qxgss_buffer_t, qxgss_OID*, qxgss_buffer_t,
                                         qxgss_credtoken_type_t*);
OM_uint32 gssp2gss_qop_string_to_int(OM_uint32*, qxgss_OID, qxgss_buffer_t, qxgss_qop_t*);
OM_uint32 gssp2gss_qop_int_to_string(OM_uint32*, qxgss_OID, qxgss_qop_t, qxgss_buffer_t);
OM_uint32 gssp2gss_get_client_domain_username(OM_uint32*, qxgss_ctx_id_t, char** ppszUser, char** ppszDomain);

// The minor-status text of a Kerberos number, "?" for other codes.
const char* gssperrtostr(OM_uint32 minor);

// Status lines collected while configuring.
void gssp2gss_INT_AddParseStatus(const char* pszText);
// The lines collected so far and kept by the module.
const std::string& gssp2gss_INT_ParseStatusText();
