/* kose.h: thin wrappers over POSIX and system library calls, the inter-process file lock
 * and the memory-statistics query of the portable OS layer.
 *
 * Each kos_<name> wrapper calls the system function <name> with the same arguments, returns
 * its result unchanged and leaves errno as the call set it; no wrapper retries an
 * interrupted call.  Those that do more or other are described at their declaration.
 *
 * The structures passed through (struct stat, struct statfs, struct dirent, off_t) are the
 * system's large-file forms: on the 32-bit target a caller must be built with
 * _FILE_OFFSET_BITS=64 like the library, which the check below enforces.
 */
#ifndef KGW_KOSE_H
#define KGW_KOSE_H

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "kgw/kgw_api.h"

#if defined(__i386__) && (!defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64)
#error "kose.h: build with -D_FILE_OFFSET_BITS=64, the library's layout of stat, statfs, dirent and off_t"
#endif

KGW_EXTERN_C_BEGIN

/* A lock file shared between processes.  The lock operations use exactly these two fields,
 * in this order; the object is supplied (and may be embedded) by the caller. */
typedef struct KosFlock {
  char *path;        /* private copy of the lock file's path, owned by the lock; null when none */
  int32_t fd;        /* the lock file's descriptor; -1 when none */
} KosFlock;
KGW_ASSERT_LAYOUT32(offsetof(KosFlock, path) == 0, "KosFlock path at 0");
KGW_ASSERT_LAYOUT32(offsetof(KosFlock, fd) == 4, "KosFlock descriptor at 4");
KGW_ASSERT_LAYOUT32(sizeof(KosFlock) == 8, "KosFlock is 8 bytes");

/* Memory statistics: six signed 32-bit values.  They have no meaning on this platform,
 * where kos_vmemstats sets every one of them to -1. */
typedef struct KosVmemStats {
  int32_t values[6];
} KosVmemStats;
KGW_ASSERT_LAYOUT32(sizeof(KosVmemStats) == 24, "KosVmemStats is six 32-bit values");

/* --- Plain wrappers: the system function of the same name, result and errno unchanged. */
KGW_API int kos_access(const char *path, int mode) KGW_NOEXCEPT;
KGW_API void *kos_calloc(size_t count, size_t size) KGW_NOEXCEPT;
KGW_API int kos_chdir(const char *path) KGW_NOEXCEPT;
KGW_API int kos_chmod(const char *path, mode_t mode) KGW_NOEXCEPT;
KGW_API int kos_close(int fd) KGW_NOEXCEPT;
KGW_API int kos_closedir(DIR *dir) KGW_NOEXCEPT;
KGW_API int kos_fstat(int fd, struct stat *st) KGW_NOEXCEPT;
KGW_API int kos_fsync(int fd) KGW_NOEXCEPT;
KGW_API int kos_ftruncate(int fd, off_t length) KGW_NOEXCEPT;
KGW_API char *kos_getcwd(char *buf, size_t size) KGW_NOEXCEPT;
KGW_API int kos_getrlimit(int resource, struct rlimit *limit) KGW_NOEXCEPT;
KGW_API int kos_getrusage(int who, struct rusage *usage) KGW_NOEXCEPT;
KGW_API off_t kos_lseek(int fd, off_t offset, int whence) KGW_NOEXCEPT;
KGW_API void *kos_malloc(size_t size) KGW_NOEXCEPT;
KGW_API int kos_mkdir(const char *path, mode_t mode) KGW_NOEXCEPT;
KGW_API DIR *kos_opendir(const char *path) KGW_NOEXCEPT;
KGW_API ssize_t kos_read(int fd, void *buf, size_t count) KGW_NOEXCEPT;
KGW_API struct dirent *kos_readdir(DIR *dir) KGW_NOEXCEPT;
KGW_API void *kos_realloc(void *block, size_t size) KGW_NOEXCEPT;
KGW_API int kos_rename(const char *from, const char *to) KGW_NOEXCEPT;
KGW_API int kos_rmdir(const char *path) KGW_NOEXCEPT;
KGW_API int kos_setrlimit(int resource, const struct rlimit *limit) KGW_NOEXCEPT;
KGW_API int kos_stat(const char *path, struct stat *st) KGW_NOEXCEPT;
KGW_API int kos_statfs(const char *path, struct statfs *st) KGW_NOEXCEPT;
KGW_API long kos_sysconf(int name) KGW_NOEXCEPT;
/* Runs command through the shell, as system() does.  The caller decides what runs: never
 * pass text that came from outside without validating it. */
KGW_API int kos_system(const char *command) KGW_NOEXCEPT;
/* A fresh temporary file name in dir with prefix, allocated with malloc (release with
 * kos_free), as tempnam() does; the name may be taken by someone else before it is used. */
KGW_API char *kos_tempnam(const char *dir, const char *prefix) KGW_NOEXCEPT;
KGW_API mode_t kos_umask(mode_t mask) KGW_NOEXCEPT;
KGW_API int kos_unlink(const char *path) KGW_NOEXCEPT;
KGW_API int kos_utimes(const char *path, const struct timeval times[2]) KGW_NOEXCEPT;
KGW_API ssize_t kos_write(int fd, const void *buf, size_t count) KGW_NOEXCEPT;

/* --- Wrappers that do more or other than their system function. */

/* open(path, flags) with permission bits 0666 (before the umask) for a file it creates. */
KGW_API int kos_open(const char *path, int flags) KGW_NOEXCEPT;

/* Loads a shared library (dlopen) and returns its handle, or null. */
KGW_API void *kos_dlopen(const char *file, int flags) KGW_NOEXCEPT;

/* The address of symbol in the library of handle (dlsym), or null. */
KGW_API void *kos_dlsym(void *handle, const char *symbol) KGW_NOEXCEPT;

/* The dynamic loader's text for its last failure, or null (dlerror). */
KGW_API char *kos_dlerror(void) KGW_NOEXCEPT;

/* Does nothing and returns 0: a loaded library stays loaded for the life of the process,
 * so its symbols stay callable. */
KGW_API int kos_dlclose(void *handle) KGW_NOEXCEPT;

/* Returns block to the general allocator; null is ignored. */
KGW_API void kos_free(void *block) KGW_NOEXCEPT;

/* Allocates like kos_malloc (no page alignment); release with kos_free. */
KGW_API void *kos_valloc(size_t size) KGW_NOEXCEPT;

/* Sleeps that many microseconds (an interrupted sleep is not resumed); always 0. */
KGW_API int kos_usleep(uint32_t microseconds) KGW_NOEXCEPT;

/* The size of the file open on fd from its status, or -1 when the status cannot be read
 * or the size does not fit a signed 32-bit value (errno EOVERFLOW). */
KGW_API int32_t kos_filesize(int fd) KGW_NOEXCEPT;

/* Reads the next entry of dir into the caller's entry storage with the system's
 * re-entrant directory reader.  Returns entry, or null at the end of the directory or on
 * failure. */
KGW_API struct dirent *kos_readdir_r(DIR *dir, struct dirent *entry) KGW_NOEXCEPT;

/* The system's memory page size in bytes. */
KGW_API int kos_getpagesize(void) KGW_NOEXCEPT;

/* Memory statistics are not available on this platform: a null record gives -1; otherwise
 * every field becomes -1, errno becomes EOPNOTSUPP and the result is -1. */
KGW_API int kos_vmemstats(KosVmemStats *stats) KGW_NOEXCEPT;

/* Ends the process with status (exit). */
KGW_API void kos_exit(int status) KGW_NOEXCEPT __attribute__((noreturn));

/* Does nothing. */
KGW_API void kos_dummy(void) KGW_NOEXCEPT;

/* --- The file lock. */

/* Sets lock->fd to -1 and lock->path to null; with a null path returns 0 at once.
 * Otherwise opens path with kos_open(path, flags) (mode is not used: a created file gets
 * 0666) and keeps a private copy of the path.  Returns -1 when the open (or the copy)
 * failed, leaving the lock empty, else 0. */
KGW_API int kos_flock_init(KosFlock *lock, int flags, const char *path,
                           int mode) KGW_NOEXCEPT;

/* Asks for an exclusive lock on the whole file without waiting: 0 when granted; -1 with
 * errno EBUSY when another holder has it; -1 with the system's errno on other failures
 * (EBADF for a lock without a descriptor).  flag is not used. */
KGW_API int kos_flock_trywrlock(KosFlock *lock, int16_t flag) KGW_NOEXCEPT;

/* Releases the lock; returns the system result (0, or -1 with errno).  flag is not used. */
KGW_API int kos_flock_unlock(KosFlock *lock, int16_t flag) KGW_NOEXCEPT;

/* For a lock with a descriptor: releases the lock, closes the descriptor (fd becomes -1)
 * and releases the path copy (path becomes null).  A lock without a descriptor is left
 * alone.  Always 0.  flag is not used. */
KGW_API int kos_flock_free(KosFlock *lock, int16_t flag) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOSE_H */
