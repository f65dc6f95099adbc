// kos_status: file status with 64-bit sizes and times on both ABIs.
//
// statx reports every field at its full width whatever the ABI.  Where the kernel or a
// sandbox does not offer it (ENOSYS), the large-file status call of the C library stands
// in: on the 32-bit target that one still refuses a time past 2038, the best the system
// can then do.

#include "kgw/internal/kos_status.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME;

void FromStatx(const struct statx &sx, KosFileStatus *out) {
  out->mode = sx.stx_mode;
  out->size = sx.stx_size;
  out->modified = sx.stx_mtime.tv_sec;
  out->changed = sx.stx_ctime.tv_sec;
}

void FromStat(const struct stat &st, KosFileStatus *out) {
  out->mode = static_cast<uint32_t>(st.st_mode);
  out->size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  out->modified = st.st_mtime;
  out->changed = st.st_ctime;
}

// statx at (dirfd, path, flags), or the C library's status call when statx is missing.
bool Query(int dirfd, const char *path, int flags, KosFileStatus *out) {
  struct statx sx;
  if (statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, kWanted, &sx) == 0) {
    FromStatx(sx, out);
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (fstatat(dirfd, path, &st, flags) != 0) return false;
  FromStat(st, out);
  return true;
}

}  // namespace

namespace kgw::os {

bool StatusOfPath(const char *path, KosFileStatus *out) noexcept {
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return false;
  }
  // An empty path names nothing (statx would read it as the working directory only with
  // AT_EMPTY_PATH, which is not given here).
  return Query(AT_FDCWD, path, 0, out);
}

bool StatusOfDescriptor(int fd, KosFileStatus *out) noexcept {
  if (fd < 0 || out == nullptr) {
    errno = EBADF;
    return false;
  }
  return Query(fd, "", AT_EMPTY_PATH, out);
}

bool IsRegular(const KosFileStatus &status) noexcept { return S_ISREG(status.mode); }
bool IsDirectory(const KosFileStatus &status) noexcept { return S_ISDIR(status.mode); }

}  // namespace kgw::os
