// kos_path_internal.h: the path module's helpers, shared with its tests (not exported).
#ifndef KGW_OS_KOS_PATH_INTERNAL_H
#define KGW_OS_KOS_PATH_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace kgw::os {

// True for the one path separator, '/'.  A backslash is an ordinary character.
bool IsSeparator(char c);

// Removes every separator at the end of path, in place ("/" and "//" become "").
void CleanupPath(char *path);

// Skips the separators at the start of path and copies the following run of
// non-separators into component (componentSize bytes).  Returns the position just after
// the run, stepping over one separator if one follows; null when the run is empty or does
// not fit component (component then holds the empty string).
const char *GetRoot(const char *path, char *component, size_t componentSize);

// The size that the path layer reports for a directory: always 0.
uint32_t GetDirSize(const char *path);

}  // namespace kgw::os

#endif  // KGW_OS_KOS_PATH_INTERNAL_H
