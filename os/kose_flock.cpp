// kose_flock: the inter-process file lock of the portable OS layer.
//
// The lock is an open-file-description lock (F_OFD_SETLK): it belongs to the descriptor
// that kos_flock_init opened, not to the process.  A classic POSIX record lock would be
// shared by every lock object of the process (a second object on the same file would be
// granted the lock the first holds) and dropped when any descriptor of the file is closed
// anywhere in the process; this one is neither.

#include "kgw/kose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "kgw/internal/kgw_alloc.h"

namespace {

// Builds the whole-file write-lock (or unlock) request.  Open-file-description locks
// require l_pid to be 0.
struct flock WholeFile(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

extern "C" {

int kos_flock_init(KosFlock *lock, int flags, const char *path, int mode) noexcept {
  (void)mode;
  if (!lock) {
    errno = EINVAL;
    return -1;
  }
  lock->fd = -1;
  lock->path = nullptr;
  if (!path) return 0;
  int fd = kos_open(path, flags);
  if (fd < 0) return -1;
  // The lock keeps the path only together with an open descriptor: kos_flock_free
  // releases both or neither, so a failed open must not leave a copy behind.
  char *copy = kgw::mem::DupText(path);
  if (!copy) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  lock->fd = fd;
  lock->path = copy;
  return 0;
}

int kos_flock_trywrlock(KosFlock *lock, int16_t flag) noexcept {
  (void)flag;
  if (!lock) {
    errno = EINVAL;
    return -1;
  }
  struct flock fl = WholeFile(F_WRLCK);
  if (fcntl(lock->fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EACCES || errno == EAGAIN) errno = EBUSY;
  return -1;
}

int kos_flock_unlock(KosFlock *lock, int16_t flag) noexcept {
  (void)flag;
  if (!lock) {
    errno = EINVAL;
    return -1;
  }
  struct flock fl = WholeFile(F_UNLCK);
  return fcntl(lock->fd, F_OFD_SETLK, &fl);
}

int kos_flock_free(KosFlock *lock, int16_t flag) noexcept {
  if (!lock || lock->fd < 0) return 0;
  kos_flock_unlock(lock, flag);
  close(lock->fd);
  lock->fd = -1;
  free(lock->path);
  lock->path = nullptr;
  return 0;
}

}  // extern "C"
