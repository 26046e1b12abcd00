/*
 * Takes and drops whole-file locks through one fcntl routine that differs only in lock type and
 * command. Taking a lock blocks until it is granted; unlocking uses the non-waiting command.
 */
#include "qxgss/gsspport.h"

#include <fcntl.h>

#include <cerrno>

namespace {

OM_uint32 lockWholeFile(OM_uint32* pMinorStatus, int fd, short type, int command) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however far it grows
  int rc;
  // A signal can end the wait early with EINTR, so the same request is issued again.
  do {
    rc = fcntl(fd, command, &fl);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    if (pMinorStatus) *pMinorStatus = qxgss_minor_from_errno(errno);
    return GSS_S_FAILURE;
  }
  if (pMinorStatus) *pMinorStatus = QXGSS_MINOR_SUCCESS;
  return GSS_S_COMPLETE;
}

}  // namespace

OM_uint32 gssp_lock_file_exclusive(OM_uint32* pMinorStatus, int fd) {
  return lockWholeFile(pMinorStatus, fd, F_WRLCK, F_SETLKW);
}

OM_uint32 gssp_lock_file_shared(OM_uint32* pMinorStatus, int fd) {
  return lockWholeFile(pMinorStatus, fd, F_RDLCK, F_SETLKW);
}

OM_uint32 gssp_unlock_file(OM_uint32* pMinorStatus, int fd) { return lockWholeFile(pMinorStatus, fd, F_UNLCK, F_SETLK); }
