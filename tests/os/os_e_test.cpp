// System wrappers of the OS layer: the file lock between processes, the ones that do more
// than their system call, and errno passing through the plain ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>

#include "kgw/kos_file.h"
#include "kgw/kos_path.h"
#include "kgw/kose.h"
#include "os_test_util.h"
#include "support/file_times.h"

namespace {

using kos_test::ScratchDir;

// Runs body in a child process and returns its exit status (or -1 when it did not exit).
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Exit codes of the child that tries the lock.
enum { kGranted = 10, kBusy = 11, kOtherFailure = 12, kInitFailed = 13 };

int TryLockInChild(const std::string &path) {
  return InChild([&path] {
    KosFlock lock;
    if (kos_flock_init(&lock, O_RDWR, path.c_str(), 0) != 0) return static_cast<int>(kInitFailed);
    errno = 0;
    int rc = kos_flock_trywrlock(&lock, 0);
    int e = errno;
    kos_flock_free(&lock, 0);
    if (rc == 0) return static_cast<int>(kGranted);
    return static_cast<int>(rc == -1 && e == EBUSY ? kBusy : kOtherFailure);
  });
}

TEST(KosFlock, TryLockAgainstAnotherProcessGivesEbusy) {
  ScratchDir dir;
  std::string path = dir.File("lock");
  KosFlock lock;
  ASSERT_EQ(kos_flock_init(&lock, O_RDWR | O_CREAT, path.c_str(), 0600), 0);
  ASSERT_GE(lock.fd, 0);
  ASSERT_NE(lock.path, nullptr);
  EXPECT_NE(lock.path, path.c_str());
  EXPECT_STREQ(lock.path, path.c_str());

  EXPECT_EQ(TryLockInChild(path), kGranted);
  ASSERT_EQ(kos_flock_trywrlock(&lock, 0), 0);
  EXPECT_EQ(TryLockInChild(path), kBusy);
  ASSERT_EQ(kos_flock_unlock(&lock, 0), 0);
  EXPECT_EQ(TryLockInChild(path), kGranted);

  ASSERT_EQ(kos_flock_trywrlock(&lock, 0), 0);
  EXPECT_EQ(kos_flock_free(&lock, 0), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.path, nullptr);
  // Freeing released the lock too.
  EXPECT_EQ(TryLockInChild(path), kGranted);
  EXPECT_EQ(kos_flock_free(&lock, 0), 0);
}

// The lock belongs to the lock object's own open file: a second lock object on the same
// file in the same process is refused while the first holds it, and closing some other
// descriptor of that file (another lock object's, or a plain one) leaves it held.
TEST(KosFlock, LockBelongsToItsOwnOpenFileNotToTheProcess) {
  ScratchDir dir;
  std::string path = dir.File("lock");
  KosFlock first, second;
  ASSERT_EQ(kos_flock_init(&first, O_RDWR | O_CREAT, path.c_str(), 0600), 0);
  ASSERT_EQ(kos_flock_init(&second, O_RDWR, path.c_str(), 0), 0);
  ASSERT_EQ(kos_flock_trywrlock(&first, 0), 0);
  errno = 0;
  EXPECT_EQ(kos_flock_trywrlock(&second, 0), -1);
  EXPECT_EQ(errno, EBUSY);

  // Another descriptor of the file goes: the holder keeps its lock.
  int plain = kos_open(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  kos_close(plain);
  EXPECT_EQ(kos_flock_free(&second, 0), 0);
  EXPECT_EQ(TryLockInChild(path), kBusy);
  KosFlock third;
  ASSERT_EQ(kos_flock_init(&third, O_RDWR, path.c_str(), 0), 0);
  errno = 0;
  EXPECT_EQ(kos_flock_trywrlock(&third, 0), -1);
  EXPECT_EQ(errno, EBUSY);

  // Released by its holder, the lock goes to the next one who asks.
  ASSERT_EQ(kos_flock_unlock(&first, 0), 0);
  EXPECT_EQ(kos_flock_trywrlock(&third, 0), 0);
  EXPECT_EQ(TryLockInChild(path), kBusy);
  kos_flock_free(&third, 0);
  kos_flock_free(&first, 0);
  EXPECT_EQ(TryLockInChild(path), kGranted);
}

TEST(KosFlock, InitWithoutPathOrWithAFailedOpenLeavesTheLockEmpty) {
  KosFlock lock;
  lock.fd = 99;
  lock.path = reinterpret_cast<char *>(&lock);
  EXPECT_EQ(kos_flock_init(&lock, O_RDWR, nullptr, 0), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.path, nullptr);

  // A path that cannot be opened keeps no copy behind (which free would never release).
  EXPECT_EQ(kos_flock_init(&lock, O_RDWR, "/nonexistent-dir/lock", 0), -1);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.path, nullptr);
  errno = 0;
  EXPECT_EQ(kos_flock_trywrlock(&lock, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kos_flock_free(&lock, 0), 0);
}

TEST(KosFlock, CreatedLockFileGetsMode0666) {
  ScratchDir dir;
  mode_t old = kos_umask(0);
  KosFlock lock;
  // The mode argument is not used.
  ASSERT_EQ(kos_flock_init(&lock, O_RDWR | O_CREAT, dir.File("l").c_str(), 0600), 0);
  kos_umask(old);
  struct stat st;
  ASSERT_EQ(kos_stat(dir.File("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  kos_flock_free(&lock, 0);
}

TEST(KosWrappers, VmemstatsIsNotAvailable) {
  EXPECT_EQ(kos_vmemstats(nullptr), -1);
  KosVmemStats stats;
  memset(&stats, 0, sizeof stats);
  errno = 0;
  EXPECT_EQ(kos_vmemstats(&stats), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  for (int32_t v : stats.values) EXPECT_EQ(v, -1);
}

TEST(KosWrappers, DlcloseKeepsTheLibraryLoaded) {
  void *lib = kos_dlopen("libm.so.6", RTLD_LAZY);
  ASSERT_NE(lib, nullptr) << kos_dlerror();
  auto *cosine = reinterpret_cast<double (*)(double)>(kos_dlsym(lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(kos_dlclose(lib), 0);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // Still the same library behind the handle.
  EXPECT_EQ(kos_dlsym(lib, "cos"), reinterpret_cast<void *>(cosine));

  EXPECT_EQ(kos_dlopen("kos-no-such-library.so", RTLD_LAZY), nullptr);
  const char *why = kos_dlerror();
  ASSERT_NE(why, nullptr);
  EXPECT_NE(strstr(why, "kos-no-such-library.so"), nullptr);
  EXPECT_EQ(kos_dlerror(), nullptr);
}

TEST(KosWrappers, OpenCreatesWith0666) {
  ScratchDir dir;
  mode_t old = kos_umask(0);
  int fd = kos_open(dir.File("f").c_str(), O_RDWR | O_CREAT);
  kos_umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(kos_fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(kos_close(fd), 0);
}

TEST(KosWrappers, FilesizeFromTheDescriptor) {
  ScratchDir dir;
  int fd = kos_open(dir.Write("f", "hello").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kos_filesize(fd), 5);
  // A size past the signed 32-bit range is a failure, not a wrapped number.
  ASSERT_EQ(kos_ftruncate(fd, static_cast<off_t>(3) << 30), 0);
  errno = 0;
  EXPECT_EQ(kos_filesize(fd), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  ASSERT_EQ(kos_ftruncate(fd, INT32_MAX), 0);
  EXPECT_EQ(kos_filesize(fd), INT32_MAX);
  kos_close(fd);
  errno = 0;
  EXPECT_EQ(kos_filesize(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

// A file dated after January 2038 has a size, exists and is a file, on the 32-bit target
// as on the 64-bit one; only its date, which the 32-bit interface cannot name, is 0.
TEST(KosWrappers, FileDatedAfter2038IsSeenAsAnyOther) {
  ScratchDir dir;
  std::string path = dir.Write("late", "hello");
  ASSERT_TRUE(kgw::testing::SetFileTime64(path.c_str(), kgw::testing::kAfter2038));
  int fd = kos_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kos_filesize(fd), 5);
  kos_close(fd);
  EXPECT_EQ(KosPathExists(path.c_str()), 1);
  EXPECT_EQ(KosPathIsFile(path.c_str()), 1);
  EXPECT_EQ(KosPathIsDir(path.c_str()), 0);
  EXPECT_EQ(KosPathGetSize(path.c_str()), 5u);
  EXPECT_EQ(KosFileExists(path.c_str()), 1);
  int32_t when = 7;
  KosPathGetModDate(path.c_str(), &when);
  EXPECT_EQ(when, 0);
  KosPathGetCreationDate(path.c_str(), &when);
  EXPECT_NE(when, 0) << "the status-change time is now, which fits";

  std::string late = dir.File("late-dir");
  ASSERT_EQ(mkdir(late.c_str(), 0700), 0);
  ASSERT_TRUE(kgw::testing::SetFileTime64(late.c_str(), kgw::testing::kAfter2038));
  EXPECT_EQ(KosPathIsDir(late.c_str()), 1);
  EXPECT_EQ(KosPathExists((late + "/").c_str()), 1);
  // Dated back to now, so that the 32-bit build's own clean-up can see them.
  EXPECT_TRUE(kgw::testing::SetFileTime64(path.c_str(), time(nullptr)));
  EXPECT_TRUE(kgw::testing::SetFileTime64(late.c_str(), time(nullptr)));
}

TEST(KosWrappers, ReaddirRFillsTheCallersEntry) {
  ScratchDir dir;
  dir.Write("a", "");
  dir.Write("b", "");
  DIR *d = kos_opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  struct dirent entry;
  std::set<std::string> names;
  for (int i = 0; i < 16; ++i) {
    struct dirent *e = kos_readdir_r(d, &entry);
    if (!e) break;
    EXPECT_EQ(e, &entry);
    names.insert(entry.d_name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  EXPECT_EQ(kos_readdir_r(d, &entry), nullptr);
  EXPECT_EQ(kos_closedir(d), 0);
}

TEST(KosWrappers, PlainWrappersPassResultAndErrno) {
  ScratchDir dir;
  errno = 0;
  EXPECT_EQ(kos_unlink(dir.File("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kos_rmdir(dir.File("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kos_mkdir(dir.File("d").c_str(), 0700), 0);
  errno = 0;
  EXPECT_EQ(kos_mkdir(dir.File("d").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kos_rename(dir.File("d").c_str(), dir.File("e").c_str()), 0);
  EXPECT_EQ(kos_access(dir.File("e").c_str(), F_OK), 0);
  EXPECT_EQ(kos_rmdir(dir.File("e").c_str()), 0);
  errno = 0;
  EXPECT_EQ(kos_close(-1), -1);
  EXPECT_EQ(errno, EBADF);

  int fd = kos_open(dir.File("g").c_str(), O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kos_write(fd, "abc", 3), 3);
  EXPECT_EQ(kos_lseek(fd, 1, SEEK_SET), 1);
  char buf[4] = {};
  EXPECT_EQ(kos_read(fd, buf, 3), 2);
  EXPECT_STREQ(buf, "bc");
  EXPECT_EQ(kos_fsync(fd), 0);
  kos_close(fd);

  EXPECT_EQ(kos_getpagesize(), static_cast<int>(kos_sysconf(_SC_PAGESIZE)));
  EXPECT_GT(kos_getpagesize(), 0);
  EXPECT_EQ(kos_usleep(1000), 0);
  kos_dummy();

  void *p = kos_valloc(100);
  ASSERT_NE(p, nullptr);
  p = kos_realloc(p, 200);
  ASSERT_NE(p, nullptr);
  kos_free(p);
  kos_free(nullptr);
  int *zeros = static_cast<int *>(kos_calloc(4, sizeof(int)));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros[0] | zeros[1] | zeros[2] | zeros[3], 0);
  kos_free(zeros);
}

TEST(KosWrappers, ExitEndsTheProcessWithItsStatus) {
  EXPECT_EXIT(kos_exit(3), ::testing::ExitedWithCode(3), "");
}

}  // namespace
