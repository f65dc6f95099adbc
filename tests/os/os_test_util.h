// os_test_util.h: a scratch directory per test, removed with everything in it.
#ifndef KGW_TESTS_OS_OS_TEST_UTIL_H
#define KGW_TESTS_OS_OS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kos_test {

// Creates a uniquely named directory on construction and deletes the whole tree on destruction, so
// files made through File or Write last only as long as the object.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/kos_test_XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~ScratchDir() {
    // With an error code, remove_all reports filesystem errors here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "could not remove " << path_ << ": " << ec.message();
  }
  // A copy's destructor would delete the directory while the original still uses it.
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

  // Writes bytes to a file of the directory and returns its path.
  std::string Write(const std::string &name, const std::string &bytes) const {
    std::string p = File(name);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    return p;
  }

  // A file that cannot be opened yields "<missing>", which keeps it distinct from an empty one.
  std::string Read(const std::string &name) const {
    std::string out;
    FILE *f = fopen(File(name).c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace kos_test

#endif  // KGW_TESTS_OS_OS_TEST_UTIL_H
