#include "qxgss/qxgss_ftn_table.h"

#include <cstddef>

const char* const ftn_name[QXGSS_FTN_SLOT_COUNT + 1] = {
    "version",
#define QXGSS_FTN_NAME(op) #op,
    QXGSS_FTN_SLOTS(QXGSS_FTN_NAME)
#undef QXGSS_FTN_NAME
};

// Every slot is one pointer after the version word, in list order.
static_assert(sizeof(qxgss_ftn_table_struct) ==
              offsetof(qxgss_ftn_table_struct, ftn_gssp_acquire_cred) + QXGSS_FTN_SLOT_COUNT * sizeof(void*));
