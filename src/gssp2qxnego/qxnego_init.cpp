// QXNEGO's entry point. Until the mechanism's function table is built this
// answers with no table, so that the library reports QXNEGO as not loadable
// while the programs that bind the mechanism table still link.
#include "qxgss/qxgss_ftn_table.h"

qxgss_ftn_table_struct* QXNEGO_init() { return nullptr; }
