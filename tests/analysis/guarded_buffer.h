// guarded_buffer.h: test buffers whose last byte sits right before an inaccessible page, so
// that reading even one byte past the end faults at once, with or without sanitizers.
#ifndef KGW_TESTS_ANALYSIS_GUARDED_BUFFER_H
#define KGW_TESTS_ANALYSIS_GUARDED_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kgwtest {

class GuardedBuffer {
 public:
  // Copies bytes so that they end exactly at the start of a PROT_NONE page.
  explicit GuardedBuffer(const std::string &bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t dataPages = bytes.size() / page + 1;
    length_ = (dataPages + 1) * page;
    void *map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char *>(map);
    char *guard = base_ + dataPages * page;
    EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
    data_ = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char *base_ = nullptr;
  size_t length_ = 0;
  char *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kgwtest

#endif  // KGW_TESTS_ANALYSIS_GUARDED_BUFFER_H
