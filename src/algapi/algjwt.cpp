/*
 * Defines the token-service entry points as stubs that set ALG_E_JWT_NOT_IMPLEMENTED and return 0,
 * leaving their arguments unread.
 */
#include "algapi/algjwt.h"

#define ALG_JWT_DEFINE(name)                                        \
  ALG_int32 name(void*, ALG_uint32* pStatus) {                      \
    alg_INT_SetStatus(pStatus, ALG_E_JWT_NOT_IMPLEMENTED);          \
    return 0;                                                       \
  }
ALG_JWT_STUBS(ALG_JWT_DEFINE)
#undef ALG_JWT_DEFINE
