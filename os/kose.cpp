// kose: thin wrappers over POSIX and system library calls, the inter-process file lock and
// the memory-statistics query.
//
// A wrapper passes its arguments through and returns the system's answer with errno as the
// call left it; where a wrapper does more, the header says so.

#include "kgw/kose.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

#include "kgw/internal/kgw_alloc.h"

namespace {

constexpr mode_t kCreateMode = 0666;

// Builds the whole-file write-lock (or unlock) request for fcntl.
struct flock WholeFile(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

extern "C" {

int kos_access(const char *path, int mode) noexcept { return access(path, mode); }
void *kos_calloc(size_t count, size_t size) noexcept { return calloc(count, size); }
int kos_chdir(const char *path) noexcept { return chdir(path); }
int kos_chmod(const char *path, mode_t mode) noexcept { return chmod(path, mode); }
int kos_close(int fd) noexcept { return close(fd); }
int kos_closedir(DIR *dir) noexcept { return closedir(dir); }
int kos_fstat(int fd, struct stat *st) noexcept { return fstat(fd, st); }
int kos_fsync(int fd) noexcept { return fsync(fd); }
int kos_ftruncate(int fd, off_t length) noexcept { return ftruncate(fd, length); }
char *kos_getcwd(char *buf, size_t size) noexcept { return getcwd(buf, size); }
int kos_getrlimit(int resource, struct rlimit *limit) noexcept {
  return getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_getrusage(int who, struct rusage *usage) noexcept {
  return getrusage(static_cast<__rusage_who_t>(who), usage);
}
off_t kos_lseek(int fd, off_t offset, int whence) noexcept { return lseek(fd, offset, whence); }
void *kos_malloc(size_t size) noexcept { return malloc(size); }
int kos_mkdir(const char *path, mode_t mode) noexcept { return mkdir(path, mode); }
DIR *kos_opendir(const char *path) noexcept { return opendir(path); }
ssize_t kos_read(int fd, void *buf, size_t count) noexcept { return read(fd, buf, count); }
struct dirent *kos_readdir(DIR *dir) noexcept { return readdir(dir); }
void *kos_realloc(void *block, size_t size) noexcept { return realloc(block, size); }
int kos_rename(const char *from, const char *to) noexcept { return rename(from, to); }
int kos_rmdir(const char *path) noexcept { return rmdir(path); }
int kos_setrlimit(int resource, const struct rlimit *limit) noexcept {
  return setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_stat(const char *path, struct stat *st) noexcept { return stat(path, st); }
int kos_statfs(const char *path, struct statfs *st) noexcept { return statfs(path, st); }
long kos_sysconf(int name) noexcept { return sysconf(name); }
int kos_system(const char *command) noexcept { return system(command); }
char *kos_tempnam(const char *dir, const char *prefix) noexcept { return tempnam(dir, prefix); }
mode_t kos_umask(mode_t mask) noexcept { return umask(mask); }
int kos_unlink(const char *path) noexcept { return unlink(path); }
int kos_utimes(const char *path, const struct timeval times[2]) noexcept {
  return utimes(path, times);
}
ssize_t kos_write(int fd, const void *buf, size_t count) noexcept {
  return write(fd, buf, count);
}

int kos_open(const char *path, int flags) noexcept { return open(path, flags, kCreateMode); }

void *kos_dlopen(const char *file, int flags) noexcept { return dlopen(file, flags); }
void *kos_dlsym(void *handle, const char *symbol) noexcept { return dlsym(handle, symbol); }
char *kos_dlerror(void) noexcept { return dlerror(); }

int kos_dlclose(void *handle) noexcept {
  // Libraries stay loaded for the life of the process: function pointers taken from them
  // may still be held by other threads.
  (void)handle;
  return 0;
}

void kos_free(void *block) noexcept { free(block); }

void *kos_valloc(size_t size) noexcept { return malloc(size); }

int kos_usleep(uint32_t microseconds) noexcept {
  usleep(static_cast<useconds_t>(microseconds));
  return 0;
}

int32_t kos_filesize(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size < 0 || st.st_size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(st.st_size);
}

struct dirent *kos_readdir_r(DIR *dir, struct dirent *entry) noexcept {
  // The exported operation is defined as the re-entrant reader; Linux's struct dirent has
  // room for the longest name, which is what makes that reader safe here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  struct dirent *result = nullptr;
  int rc = readdir_r(dir, entry, &result);
#pragma GCC diagnostic pop
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return result ? entry : nullptr;
}

int kos_getpagesize(void) noexcept { return getpagesize(); }

int kos_vmemstats(KosVmemStats *stats) noexcept {
  if (!stats) return -1;
  memset(stats, 0xFF, sizeof *stats);
  errno = EOPNOTSUPP;
  return -1;
}

void kos_exit(int status) noexcept { exit(status); }

void kos_dummy(void) noexcept {}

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
  size_t n = strlen(path) + 1;
  char *copy = static_cast<char *>(kgw::mem::Malloc(n));
  if (!copy) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  memcpy(copy, path, n);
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
  if (fcntl(lock->fd, F_SETLK, &fl) == 0) return 0;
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
  return fcntl(lock->fd, F_SETLK, &fl);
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
