// A fresh directory under /tmp for each test, removed afterwards, and a way to write files
// into it.
#ifndef KGW_TESTS_ANALYSIS_SCRATCH_DIR_H
#define KGW_TESTS_ANALYSIS_SCRATCH_DIR_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kgwtest {

class ScratchDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kpf_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Writes bytes to the file name inside the directory; returns its path.
  std::string Write(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }
  std::string dir_;
};

}  // namespace kgwtest

#endif  // KGW_TESTS_ANALYSIS_SCRATCH_DIR_H
