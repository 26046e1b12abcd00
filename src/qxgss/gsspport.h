// Advisory whole-file locks on an open file (POSIX record locks from
// offset 0 to the end of the file). A failed system call reports its
// error number in the minor status.
#pragma once

#include "qxgss/qxgss_status.h"

OM_uint32 gssp_lock_file_exclusive(OM_uint32* pMinorStatus, int fd);  // waits
OM_uint32 gssp_lock_file_shared(OM_uint32* pMinorStatus, int fd);     // waits
OM_uint32 gssp_unlock_file(OM_uint32* pMinorStatus, int fd);
