// kos_status.h: the one way the library asks the system about a file for itself.
//
// Internal: not part of the public interface (nothing here is exported).  The answer holds
// 64-bit sizes and times on both ABIs, so a file larger than 2 GiB or dated after January
// 2038 is described exactly on the 32-bit target too, where the C library's default
// status record would refuse it (EOVERFLOW).  Every existence, kind, size and date query
// of the library's own code goes through here; the exported kos_stat family keeps the
// caller's types instead (kose.h).
#ifndef KGW_KGW_INTERNAL_KOS_STATUS_H
#define KGW_KGW_INTERNAL_KOS_STATUS_H

#ifndef __cplusplus
#error "kos_status.h is the library's internal C++ status interface"
#endif

#include <cstdint>

// What the library keeps of a file's status.  A complete type only inside the library;
// public headers that hold a pointer to it declare the tag alone.
struct KosFileStatus {
  uint32_t mode;     // file type and permission bits, as st_mode
  uint64_t size;     // size in bytes
  int64_t modified;  // modification time, seconds since 1970-01-01 UTC
  int64_t changed;   // status-change time, seconds since 1970-01-01 UTC
};

namespace kgw::os {

// The status of the file at path, symbolic links followed.  True and *out filled on
// success; false (errno as the system set it, *out unchanged) otherwise.
[[nodiscard]] bool StatusOfPath(const char *path, KosFileStatus *out) noexcept;

// The status of the file open on descriptor fd: the file actually opened, whatever the path
// names by now.  As StatusOfPath.
[[nodiscard]] bool StatusOfDescriptor(int fd, KosFileStatus *out) noexcept;

// True for a regular file (S_ISREG).
bool IsRegular(const KosFileStatus &status) noexcept;
// True for a directory (S_ISDIR).
bool IsDirectory(const KosFileStatus &status) noexcept;

}  // namespace kgw::os

#endif  // KGW_KGW_INTERNAL_KOS_STATUS_H
