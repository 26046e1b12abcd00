// The token-service entry points of the algorithm layer. This library
// has no such service: each one reports that and does nothing else.
#pragma once

#include "algapi/alg_types.h"

#define ALG_JWT_STUBS(X)                                                                            \
  X(AlgJWT_AllocateContext) X(AlgJWT_FreeContext) X(AlgJWT_ValidateJWT) X(AlgJWT_GetHeader)          \
  X(AlgJWT_GetPayload) X(AlgJWT_GetPayloadClaimAsString) X(AlgJWT_AllocateKeySet)                    \
  X(AlgJWT_FreeKeySet) X(AlgJWT_SetVerificationKey) X(AlgJWT_SetDecryptionKey) X(AlgJWT_SetKeySet)   \
  X(AlgJWT_CreateJWT) X(AlgJWT_PeekHeader) X(AlgJWT_SetJWKFlow) X(AlgJWT_SetDynamicJWK)              \
  X(AlgJWT_FreeIDPConfig) X(AlgJWT_ParseAndPopulateIdpConfig) X(AlgJWT_PeekIssuer)                   \
  X(AlgJWT_SetCaCertDir) X(AlgJWT_SetIDPConfig) X(AlgJWT_SetIdPNameAndType)                          \
  X(AlgJWT_GetTokenEndPointUrlForTokenExchange) X(AlgJWT_GetIdentityProviderIdAndType)               \
  X(AlgJWT_SetJWTClientUseTLS) X(AlgJWT_SetCacheRefreshTime) X(AlgJWT_SetRestAPITimeOutValue)        \
  X(AlgJWT_SetParseAudienceClaim) X(AlgJWT_ClearJwtAlgsArrays) X(AlgJWT_SetJWTAlgsArrays)            \
  X(AlgJWK_SetJWTTokenSizeLimit)

// Each takes its arguments through an opaque pointer it never reads, and
// the status pointer last.
#define ALG_JWT_DECLARE(name) ALG_int32 name(void* pArgs, ALG_uint32* pStatus);
ALG_JWT_STUBS(ALG_JWT_DECLARE)
#undef ALG_JWT_DECLARE
