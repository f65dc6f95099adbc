/* kose.h: thin wrappers over POSIX and system library calls, the inter-process file lock
 * and the memory-statistics query of the portable OS layer.
 *
 * Each kos_<name> wrapper calls the system function <name> with the same arguments, returns
 * its result unchanged and leaves errno as the call set it; no wrapper retries an
 * interrupted call.  Those that do more or other are described at their declaration.
 *
 * The wrappers take the caller's own types, as the C library does.  The plain names
 * (kos_stat, kos_fstat, kos_statfs, kos_getrlimit, kos_setrlimit, kos_readdir,
 * kos_readdir_r, kos_lseek, kos_ftruncate, kos_open) take the default types of the ABI: on
 * the 32-bit target struct stat, struct statfs, struct dirent, struct rlimit and off_t of
 * a caller built the ordinary way.  The ...64 names (kos_stat64, kos_lseek64, ...) take
 * the large-file types (struct stat64, off64_t, ...) and are declared when the caller has
 * them (_LARGEFILE64_SOURCE or _GNU_SOURCE).  A caller built with _FILE_OFFSET_BITS=64,
 * whose plain types are the large-file ones, has the plain names mapped to the ...64
 * entry points by this header, so either kind of caller gets what its structures hold.
 * On the 64-bit ABI both forms are the same.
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

/* KGW_FILE64(name): for a caller whose off_t and file structures are the large-file ones
 * on a 32-bit ABI, binds a plain wrapper's declaration to its ...64 entry point. */
#if defined(__USE_FILE_OFFSET64) && __SIZEOF_LONG__ == 4
#define KGW_FILE64(name) __asm__(#name "64")
#define KGW_FILE64_R(name) __asm__(#name "64_r")
#else
#define KGW_FILE64(name)
#define KGW_FILE64_R(name)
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
KGW_API int kos_fsync(int fd) KGW_NOEXCEPT;
KGW_API char *kos_getcwd(char *buf, size_t size) KGW_NOEXCEPT;
KGW_API int kos_getrusage(int who, struct rusage *usage) KGW_NOEXCEPT;
KGW_API void *kos_malloc(size_t size) KGW_NOEXCEPT;
KGW_API int kos_mkdir(const char *path, mode_t mode) KGW_NOEXCEPT;
KGW_API DIR *kos_opendir(const char *path) KGW_NOEXCEPT;
KGW_API ssize_t kos_read(int fd, void *buf, size_t count) KGW_NOEXCEPT;
KGW_API void *kos_realloc(void *block, size_t size) KGW_NOEXCEPT;
KGW_API int kos_rename(const char *from, const char *to) KGW_NOEXCEPT;
KGW_API int kos_rmdir(const char *path) KGW_NOEXCEPT;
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

/* --- Plain wrappers whose types follow the caller's file-offset size (see the top). */
KGW_API int kos_fstat(int fd, struct stat *st) KGW_NOEXCEPT KGW_FILE64(kos_fstat);
KGW_API int kos_ftruncate(int fd, off_t length) KGW_NOEXCEPT KGW_FILE64(kos_ftruncate);
KGW_API int kos_getrlimit(int resource, struct rlimit *limit) KGW_NOEXCEPT
    KGW_FILE64(kos_getrlimit);
KGW_API off_t kos_lseek(int fd, off_t offset, int whence) KGW_NOEXCEPT KGW_FILE64(kos_lseek);
KGW_API struct dirent *kos_readdir(DIR *dir) KGW_NOEXCEPT KGW_FILE64(kos_readdir);
KGW_API int kos_setrlimit(int resource, const struct rlimit *limit) KGW_NOEXCEPT
    KGW_FILE64(kos_setrlimit);
KGW_API int kos_stat(const char *path, struct stat *st) KGW_NOEXCEPT KGW_FILE64(kos_stat);
KGW_API int kos_statfs(const char *path, struct statfs *st) KGW_NOEXCEPT
    KGW_FILE64(kos_statfs);

#ifdef __USE_LARGEFILE64
/* The same wrappers with the large-file types, over the system's ...64 functions. */
KGW_API int kos_fstat64(int fd, struct stat64 *st) KGW_NOEXCEPT;
KGW_API int kos_ftruncate64(int fd, off64_t length) KGW_NOEXCEPT;
KGW_API int kos_getrlimit64(int resource, struct rlimit64 *limit) KGW_NOEXCEPT;
KGW_API off64_t kos_lseek64(int fd, off64_t offset, int whence) KGW_NOEXCEPT;
KGW_API struct dirent64 *kos_readdir64(DIR *dir) KGW_NOEXCEPT;
KGW_API int kos_setrlimit64(int resource, const struct rlimit64 *limit) KGW_NOEXCEPT;
KGW_API int kos_stat64(const char *path, struct stat64 *st) KGW_NOEXCEPT;
KGW_API int kos_statfs64(const char *path, struct statfs64 *st) KGW_NOEXCEPT;
#endif

/* --- Wrappers that do more or other than their system function. */

/* open(path, flags) with permission bits 0666 (before the umask) for a file it creates.
 * Like open(), the plain name opens files larger than 2 GiB only for a caller built with
 * 64-bit file offsets (it is then mapped to kos_open64, which is open64()). */
KGW_API int kos_open(const char *path, int flags) KGW_NOEXCEPT KGW_FILE64(kos_open);
#ifdef __USE_LARGEFILE64
KGW_API int kos_open64(const char *path, int flags) KGW_NOEXCEPT;
#endif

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

/* The size of the file open on fd from its status (taken with 64-bit sizes and times, so
 * any ABI and any file date), or -1 when the status cannot be read or the size does not
 * fit a signed 32-bit value (errno EOVERFLOW). */
KGW_API int32_t kos_filesize(int fd) KGW_NOEXCEPT;

/* Reads the next entry of dir into the caller's entry storage with the system's
 * re-entrant directory reader.  Returns entry, or null at the end of the directory or on
 * failure.  kos_readdir64_r does the same into a struct dirent64 (readdir64_r). */
KGW_API struct dirent *kos_readdir_r(DIR *dir, struct dirent *entry) KGW_NOEXCEPT
    KGW_FILE64_R(kos_readdir);
#ifdef __USE_LARGEFILE64
KGW_API struct dirent64 *kos_readdir64_r(DIR *dir, struct dirent64 *entry) KGW_NOEXCEPT;
#endif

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
 * errno EBUSY when another holder has it.  The lock belongs to this lock object's open
 * file (an open-file-description lock), so another lock object on the same file, in this
 * process or another, is refused while this one holds it, and closing some other
 * descriptor of the file does not release it; -1 with the system's errno on other failures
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
