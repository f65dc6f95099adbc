// The file system reader over a read() that hands out a few bytes at a time, is
// interrupted, ends early or fails part-way.  The program's own read() stands in for the
// C library's: the shared library's calls bind to it, so the reader meets each of these
// as it would from a slow or failing file system.

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "analysis/scratch_dir.h"
#include "kgw/kpf_fsr.h"

namespace {

// How the stand-in behaves; kPass until a test asks otherwise.
enum class Mode { kPass, kTrickle, kEndEarly, kFailPartWay };
std::atomic<Mode> gMode{Mode::kPass};
std::atomic<int> gCalls{0};
std::atomic<long> gDelivered{0};
constexpr size_t kTrickle = 3;     // bytes per call at most
constexpr long kCutAfter = 10;     // bytes before the file "ends" or fails

ssize_t RealRead(int fd, void *buf, size_t count) {
  return static_cast<ssize_t>(syscall(SYS_read, fd, buf, count));
}

}  // namespace

// Default visibility: the build hides symbols by default, and a hidden one would not stand in
// for the C library's.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
  const Mode mode = gMode.load();
  if (mode == Mode::kPass || count == 0) return RealRead(fd, buf, count);
  const int call = ++gCalls;
  // Every third call is interrupted before it moves a byte.
  if (call % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  if (mode != Mode::kTrickle && gDelivered.load() >= kCutAfter) {
    if (mode == Mode::kEndEarly) return 0;
    errno = EIO;
    return -1;
  }
  const ssize_t n = RealRead(fd, buf, count < kTrickle ? count : kTrickle);
  if (n > 0) gDelivered += n;
  return n;
}

namespace {

class TrickleRead : public kgwtest::ScratchDirTest {
 protected:
  void TearDown() override {
    gMode = Mode::kPass;
    FSRDelete(&reader_);
    ScratchDirTest::TearDown();
  }
  int ReadAll(const std::string &path, Mode mode, char **content, int32_t *size) {
    EXPECT_EQ(FSRNew(&reader_, path.c_str(), 0), FSR_OK);
    gCalls = 0;
    gDelivered = 0;
    gMode = mode;
    const int rc = FSRRead(reader_, content, size);
    gMode = Mode::kPass;
    return rc;
  }
  FSR *reader_ = nullptr;
};

TEST_F(TrickleRead, SmallInterruptedReadsMakeTheWholeFile) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  const std::string path = Write("doc.txt", text);
  char *content = nullptr;
  int32_t size = 0;
  ASSERT_EQ(ReadAll(path, Mode::kTrickle, &content, &size), FSR_OK);
  EXPECT_GT(gCalls.load(), 60) << "the stand-in was not used";
  ASSERT_EQ(size, 200);
  EXPECT_EQ(std::string(content, size), text);
  std::free(content);
}

// A file that ends before the size its status gave, or whose read fails part-way, hands out
// nothing: a partial block would pass for the whole document.
TEST_F(TrickleRead, ShortOrFailingFileHandsOutNothing) {
  const std::string path = Write("doc.txt", std::string(100, 'x'));
  for (Mode mode : {Mode::kEndEarly, Mode::kFailPartWay}) {
    SCOPED_TRACE(mode == Mode::kEndEarly ? "ends early" : "fails part-way");
    FSRDelete(&reader_);
    char *content = nullptr;
    int32_t size = 0;  // the whole file
    EXPECT_EQ(ReadAll(path, mode, &content, &size), FSR_ERR_OPEN);
    EXPECT_GE(gDelivered.load(), kCutAfter) << "the read had started";
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(size, 0);
  }
}

}  // namespace
