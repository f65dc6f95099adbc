// kose: thin wrappers over POSIX and system library calls and the memory-statistics
// query (the file lock is in kose_flock.cpp).
//
// A wrapper passes its arguments through and returns the system's answer with errno as the
// call left it; where a wrapper does more, the header says so.
//
// The wrappers take the caller's own types, as the C library does: the plain names take
// the default types of the ABI (on the 32-bit target a 32-bit off_t, struct stat, struct
// statfs, struct dirent and struct rlimit), the ...64 names the large-file ones, and
// kose.h maps the plain names to the ...64 ones for a caller built with 64-bit file
// offsets.  So this file alone is compiled with the default offset size, whatever the rest
// of the library uses; everything the library asks about files for itself goes through
// kos_status.h instead.
#undef _FILE_OFFSET_BITS

#include "kgw/kose.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

#include "kgw/internal/kos_status.h"

#if defined(__i386__)
static_assert(sizeof(off_t) == 4, "kose.cpp must see the default 32-bit off_t");
#endif
static_assert(sizeof(off64_t) == 8, "the ...64 wrappers take 64-bit offsets");

namespace {

constexpr mode_t kCreateMode = 0666;

}  // namespace

extern "C" {

int kos_access(const char *path, int mode) noexcept { return access(path, mode); }
void *kos_calloc(size_t count, size_t size) noexcept { return calloc(count, size); }
int kos_chdir(const char *path) noexcept { return chdir(path); }
int kos_chmod(const char *path, mode_t mode) noexcept { return chmod(path, mode); }
int kos_close(int fd) noexcept { return close(fd); }
int kos_closedir(DIR *dir) noexcept { return closedir(dir); }
int kos_fstat(int fd, struct stat *st) noexcept { return fstat(fd, st); }
int kos_fstat64(int fd, struct stat64 *st) noexcept { return fstat64(fd, st); }
int kos_fsync(int fd) noexcept { return fsync(fd); }
int kos_ftruncate(int fd, off_t length) noexcept { return ftruncate(fd, length); }
int kos_ftruncate64(int fd, off64_t length) noexcept { return ftruncate64(fd, length); }
char *kos_getcwd(char *buf, size_t size) noexcept { return getcwd(buf, size); }
int kos_getrlimit(int resource, struct rlimit *limit) noexcept {
  return getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_getrlimit64(int resource, struct rlimit64 *limit) noexcept {
  return getrlimit64(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_getrusage(int who, struct rusage *usage) noexcept {
  return getrusage(static_cast<__rusage_who_t>(who), usage);
}
off_t kos_lseek(int fd, off_t offset, int whence) noexcept { return lseek(fd, offset, whence); }
off64_t kos_lseek64(int fd, off64_t offset, int whence) noexcept {
  return lseek64(fd, offset, whence);
}
void *kos_malloc(size_t size) noexcept { return malloc(size); }
int kos_mkdir(const char *path, mode_t mode) noexcept { return mkdir(path, mode); }
DIR *kos_opendir(const char *path) noexcept { return opendir(path); }
ssize_t kos_read(int fd, void *buf, size_t count) noexcept { return read(fd, buf, count); }
struct dirent *kos_readdir(DIR *dir) noexcept { return readdir(dir); }
struct dirent64 *kos_readdir64(DIR *dir) noexcept { return readdir64(dir); }
void *kos_realloc(void *block, size_t size) noexcept { return realloc(block, size); }
int kos_rename(const char *from, const char *to) noexcept { return rename(from, to); }
int kos_rmdir(const char *path) noexcept { return rmdir(path); }
int kos_setrlimit(int resource, const struct rlimit *limit) noexcept {
  return setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_setrlimit64(int resource, const struct rlimit64 *limit) noexcept {
  return setrlimit64(static_cast<__rlimit_resource_t>(resource), limit);
}
int kos_stat(const char *path, struct stat *st) noexcept { return stat(path, st); }
int kos_stat64(const char *path, struct stat64 *st) noexcept { return stat64(path, st); }
int kos_statfs(const char *path, struct statfs *st) noexcept { return statfs(path, st); }
int kos_statfs64(const char *path, struct statfs64 *st) noexcept {
  return statfs64(path, st);
}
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
int kos_open64(const char *path, int flags) noexcept {
  return open64(path, flags, kCreateMode);
}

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
  // The library's own status query: a file dated after 2038 still has a size here.
  KosFileStatus st;
  if (!kgw::os::StatusOfDescriptor(fd, &st)) return -1;
  if (st.size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(st.size);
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

struct dirent64 *kos_readdir64_r(DIR *dir, struct dirent64 *entry) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  struct dirent64 *result = nullptr;
  int rc = readdir64_r(dir, entry, &result);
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

}  // extern "C"
