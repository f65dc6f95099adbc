// file_times.h: sets a file's times from 64-bit seconds on either ABI, so that a test can
// date a file after January 2038 even where the build's time_t is 32-bit.
#ifndef KGW_TESTS_SUPPORT_FILE_TIMES_H
#define KGW_TESTS_SUPPORT_FILE_TIMES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace kgw::testing {

// 2040-12-31 23:59:59 UTC: past the largest signed 32-bit time.
constexpr int64_t kAfter2038 = 2240611199LL;

// Sets the access and modification times of path to `seconds`; true on success.
inline bool SetFileTime64(const char *path, int64_t seconds) {
#if defined(__i386__) && defined(SYS_utimensat_time64)
  // The kernel's 64-bit time form: what a 32-bit time_t cannot name.
  struct {
    int64_t sec;
    int64_t nsec;
  } times[2] = {{seconds, 0}, {seconds, 0}};
  return syscall(SYS_utimensat_time64, AT_FDCWD, path, times, 0) == 0;
#else
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                              {static_cast<time_t>(seconds), 0}};
  return utimensat(AT_FDCWD, path, times, 0) == 0;
#endif
}

}  // namespace kgw::testing

#endif  // KGW_TESTS_SUPPORT_FILE_TIMES_H
