// The number of descriptors the test process holds, to show that a step leaves none open.
#ifndef KGW_TESTS_SUPPORT_DESCRIPTORS_H
#define KGW_TESTS_SUPPORT_DESCRIPTORS_H

#include <dirent.h>

#include <cstddef>

namespace kgw::test {

// Counts the entries of /proc/self/fd (the directory's own descriptor among them, which is
// the same in every count).
inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace kgw::test

#endif  // KGW_TESTS_SUPPORT_DESCRIPTORS_H
