// The file system reader, through the shared library, on real files in a fresh directory.

#include "kgw/kpf_fsr.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "analysis/scratch_dir.h"
#include "support/file_times.h"

namespace {

// Exercises the file system reader's C calls on real files, sockets, pipes and directories, and
// checks return codes, outputs and what is left on disk. The tests get their reader from Open,
// which keeps it in one fixture field, so a second Open ends the first reader and pointers to it.
// Outputs are often preset to a sentinel, such as the fixture's own address, that is only
// compared, never followed: it shows whether a call wrote to them. Blocks handed out by the reader
// belong to the test, which releases them with free.
class Reader : public kgwtest::ScratchDirTest {
 protected:
  // The reader goes before the base class tears down the scratch directory, since it may still
  // hold a file open there or have one to remove. A test that has already deleted it leaves the
  // field null, which FSRDelete accepts.
  void TearDown() override {
    FSRDelete(&reader_);
    ScratchDirTest::TearDown();
  }
  // A file of the given size without data blocks.
  std::string Sparse(const std::string &name, off_t size) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Extending an empty file sets its size without writing anything, so tests can ask for
    // gigabytes at no cost; the hole reads back as zeros.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  }
  // A path whose status can be read but which cannot be opened (even by root).
  std::string Socket(const std::string &name) {
    std::string path = dir_ + "/" + name;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so the scratch path has to fit in it. The zeroed structure
    // and the copy of one byte less keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // bind made the name in the file system, and closing the descriptor does not take it away, so
    // the path remains for the reader to find.
    close(fd);
    return path;
  }
  static bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Hands back a borrowed pointer: the fixture owns the reader, and the next Open or TearDown
  // deletes it. If the earlier reader had the delete flag, its file goes with it at this point.
  FSR *Open(const std::string &location, uint8_t deleteFlag = 0) {
    FSRDelete(&reader_);
    EXPECT_EQ(FSRNew(&reader_, location.c_str(), deleteFlag), FSR_OK);
    return reader_;
  }

  FSR *reader_ = nullptr;
};

TEST_F(Reader, NewTakesThePathOfTheLocation) {
  struct Case {
    const char *location;
    const char *path;
  } const cases[] = {
      {"file:///tmp/a.html", "/tmp/a.html"},
      {"/tmp/a.html", "/tmp/a.html"},
      {"FILE://tmp/a.html", "/tmp/a.html"},
      {"relative/a.html", "relative/a.html"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    FSR *r = Open(c.location, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->path, c.path);
    EXPECT_EQ(r->deleteOnClose, 1);
    EXPECT_EQ(r->file, nullptr) << "the file is not opened by FSRNew";
    EXPECT_EQ(r->info, nullptr);
  }
  FSR *keep = reinterpret_cast<FSR *>(this);
  EXPECT_EQ(FSRNew(&keep, nullptr, 0), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(keep, reinterpret_cast<FSR *>(this));
  EXPECT_EQ(FSRNew(nullptr, "/tmp/a", 0), FSR_ERR_INVALID_ARG);
}

TEST_F(Reader, ReadsWholeFilesAndPrefixes) {
  std::string path = Write("doc.txt", "0123456789");
  FSR *r = Open("file://" + path);
  char *content = nullptr;
  // The size is request and result in one: 0 on entry asks for the whole file, and on return it
  // holds the number of bytes delivered.
  int32_t size = 0;
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(std::string(content, size), "0123456789");
  std::free(content);

  // Every call reads from the start; a size asks for that many bytes.
  for (int round = 0; round < 2; ++round) {
    // Set anew each round because the call writes its result here. A reader that went on from its
    // last position would give "4567" in the second round.
    size = 4;
    ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
    EXPECT_EQ(std::string(content, size), "0123");
    std::free(content);
  }
  size = 50;
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  EXPECT_EQ(size, 10) << "the bytes that the read delivered";
  std::free(content);

  char *untouched = reinterpret_cast<char *>(this);
  size = -1;
  EXPECT_EQ(FSRRead(r, &untouched, &size), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(untouched, reinterpret_cast<char *>(this));
  EXPECT_EQ(size, -1);
  EXPECT_EQ(FSRRead(r, nullptr, &size), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(FSRRead(r, &content, nullptr), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(FSRRead(nullptr, &content, &size), FSR_ERR_INVALID_ARG);
}

TEST_F(Reader, EmptyFileGivesAOneByteBlock) {
  FSR *r = Open(Write("empty", ""));
  char *content = nullptr;
  int32_t size = 0;
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(size, 0);
  // The single byte is a terminator that the size does not count, so a caller can treat the block
  // as a string and free it as usual.
  EXPECT_EQ(content[0], '\0');
  std::free(content);
}

TEST_F(Reader, MissingFileFailsEveryStatusOperation) {
  std::string path = dir_ + "/missing.html";
  FSR *r = Open(path, 1);
  char *text = reinterpret_cast<char *>(this);
  // One variable serves all the text calls, so a single comparison at the end shows whether one of
  // them wrote to its output before failing.
  char *const before = text;
  int32_t size = 7;
  uint32_t usize = 7;
  EXPECT_EQ(FSRRead(r, &text, &size), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadSize(r, &usize), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadMimeType(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadEncoding(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadLanguage(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadModified(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(FSRReadCreated(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(text, before);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(usize, 7u);
  // Deleting a reader with the delete flag whose file is missing still releases it
  // (LeakSanitizer checks the 64-bit build).
  FSRDelete(&reader_);
  EXPECT_EQ(reader_, nullptr);
}

TEST_F(Reader, FilesThatCannotBeOpenedOrReadHandNothingOut) {
  // One more than the largest int32_t, 2147483647, so FSRRead could not report the whole size,
  // while the uint32_t of FSRReadSize still holds it. That is why the whole read fails below, but
  // 16 bytes and the size query succeed.
  std::string big = Sparse("big.bin", static_cast<off_t>(1) << 31);  // 2147483648 bytes
  const std::string paths[] = {dir_ /* a directory: opens, cannot be read */,
                               Socket("sock") /* cannot be opened */, big};
  for (const auto &path : paths) {
    SCOPED_TRACE(path);
    FSR *r = Open(path);
    char *content = reinterpret_cast<char *>(this);
    int32_t size = 0;
    EXPECT_EQ(FSRRead(r, &content, &size), FSR_ERR_OPEN);
    EXPECT_EQ(content, reinterpret_cast<char *>(this));
    EXPECT_EQ(size, 0);
  }
  // A part of the big file can still be read.
  FSR *r = Open(big);
  char *content = nullptr;
  int32_t size = 16;
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  EXPECT_EQ(size, 16);
  std::free(content);
  uint32_t usize = 0;
  EXPECT_EQ(FSRReadSize(r, &usize), FSR_OK);
  EXPECT_EQ(usize, 2147483648u);
}

TEST_F(Reader, SizeIsTakenOnceAndNeverWrapped) {
  std::string path = Write("grow.txt", "abc");
  FSR *r = Open(path);
  uint32_t size = 0;
  ASSERT_EQ(FSRReadSize(r, &size), FSR_OK);
  EXPECT_EQ(size, 3u);
  // The file now holds six bytes, but the first size query has fixed the reader's view at three.
  // The whole-file read below goes by that record too and stops after "abc".
  Write("grow.txt", "abcdef");
  ASSERT_EQ(FSRReadSize(r, &size), FSR_OK);
  EXPECT_EQ(size, 3u) << "the status record is kept for the reader's life";
  char *content = nullptr;
  int32_t got = 0;
  ASSERT_EQ(FSRRead(r, &content, &got), FSR_OK);
  EXPECT_EQ(std::string(content, got), "abc");
  std::free(content);
  EXPECT_EQ(FSRReadSize(r, nullptr), FSR_ERR_INVALID_ARG);

  // 5 GiB is 5368709120 bytes; cut to 32 bits it would pass for 1073741824. The query has to fail
  // and leave the 9 in place instead.
  r = Open(Sparse("huge.bin", static_cast<off_t>(5) << 30));
  size = 9;
  EXPECT_EQ(FSRReadSize(r, &size), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(size, 9u);
}

// A file dated after January 2038 is read as any other, on both ABIs; only the date text
// is left out, since the 32-bit time it is made from cannot hold it.
TEST_F(Reader, FileDatedAfter2038IsRead) {
  std::string path = Write("late.txt", "late content");
  ASSERT_TRUE(kgw::testing::SetFileTime64(path.c_str(), kgw::testing::kAfter2038));
  FSR *r = Open(path);
  char *content = nullptr;
  int32_t got = 0;
  ASSERT_EQ(FSRRead(r, &content, &got), FSR_OK);
  EXPECT_EQ(std::string(content, got), "late content");
  std::free(content);
  uint32_t size = 0;
  EXPECT_EQ(FSRReadSize(r, &size), FSR_OK);
  EXPECT_EQ(size, 12u);
  char *text = nullptr;
  EXPECT_EQ(FSRReadModified(r, &text), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(FSRReadCreated(r, &text), FSR_OK) << "the status-change time is now";
  std::free(text);
  FSRDelete(&reader_);
  // Dates the file to the present again, so that the teardown of the directory meets a time that
  // fits in 32 bits.
  EXPECT_TRUE(kgw::testing::SetFileTime64(path.c_str(), time(nullptr)));
}

// What is not a regular file is refused with -145 when it is opened, without waiting for a
// writer and without reading a byte.
TEST_F(Reader, OnlyRegularFilesAreRead) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each path would go wrong in its own way if opened and read plainly: a blocking open of the
  // pipe waits for a writer that never comes, /dev/zero has no end, and a directory opens but
  // gives no bytes.
  for (const std::string &path : {fifo, std::string("/dev/zero"), dir_}) {
    SCOPED_TRACE(path);
    FSR *r = Open(path);
    char *content = nullptr;
    int32_t got = 0;
    EXPECT_EQ(FSRRead(r, &content, &got), FSR_ERR_OPEN);
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(r->file, nullptr) << "nothing stays open";
  }
}

TEST_F(Reader, MimeTypeEncodingAndLanguage) {
  // The upper-case extension checks that the type look-up ignores case.
  FSR *r = Open(Write("a.HTM", "x"));
  char *text = nullptr;
  ASSERT_EQ(FSRReadMimeType(r, &text), FSR_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "text/html");
  std::free(text);

  for (const char *name : {"a.jpg", "README"}) {
    SCOPED_TRACE(name);
    r = Open(Write(name, "x"));
    // No known type is still FSR_OK, so the return code alone does not tell a caller whether the
    // pointer was set; it has to be preset.
    char *keep = reinterpret_cast<char *>(this);
    EXPECT_EQ(FSRReadMimeType(r, &keep), FSR_OK);
    EXPECT_EQ(keep, reinterpret_cast<char *>(this)) << "left as it was";
  }

  // Unlike the type query, these two write null to say there is nothing, so the pointers start
  // non-null to make that write visible.
  char sentinel[] = "set";
  char *enc = sentinel;
  char *lang = sentinel;
  EXPECT_EQ(FSRReadEncoding(r, &enc), FSR_OK);
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(FSRReadLanguage(r, &lang), FSR_OK);
  EXPECT_EQ(lang, nullptr);
  EXPECT_EQ(FSRReadEncoding(r, nullptr), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(FSRReadMimeType(nullptr, &enc), FSR_ERR_INVALID_ARG);
}

TEST_F(Reader, ModifiedAndCreatedAsAsctimeText) {
  std::string path = Write("dated.txt", "x");
  const timeval times[2] = {{965484182, 0}, {965484182, 0}};  // 2000-08-05 14:03:02 UTC
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  FSR *r = Open(path);
  char *text = nullptr;
  ASSERT_EQ(FSRReadModified(r, &text), FSR_OK);
  EXPECT_STREQ(text, "Sat Aug  5 14:03:02 2000\n");
  std::free(text);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // "Created" is the status-change time, which utimes cannot set, so the expected text has to come
  // from the file's own status, taken after the last change to it.
  time_t changed = st.st_ctime;
  struct tm tm;
  ASSERT_NE(gmtime_r(&changed, &tm), nullptr);
  char want[64];
  // %e pads the day with a space as asctime does. The text is 24 characters and the newline, hence
  // 25.
  ASSERT_EQ(strftime(want, sizeof want, "%a %b %e %H:%M:%S %Y\n", &tm), 25u);
  ASSERT_EQ(FSRReadCreated(r, &text), FSR_OK);
  EXPECT_STREQ(text, want);
  std::free(text);

  // A time past the 32-bit range is refused as the target's own status query refuses it
  // (there stat itself fails), not formatted from a wrapped number.
  if constexpr (sizeof(time_t) > 4) {
    std::string late = Write("late.txt", "x");
    // Past the 32-bit limit of 2147483647; wrapped, it would be -192522496, a date in 1963. The
    // branch is compiled even where time_t is 32 bits wide, as this is no template, so the cast
    // keeps the conversion explicit there.
    const time_t year2100 = static_cast<time_t>(INT64_C(4102444800));
    const timeval future[2] = {{year2100, 0}, {year2100, 0}};
    ASSERT_EQ(utimes(late.c_str(), future), 0);
    r = Open(late);
    char *keep = reinterpret_cast<char *>(this);
    EXPECT_EQ(FSRReadModified(r, &keep), FSR_ERR_NOT_FOUND);
    EXPECT_EQ(keep, reinterpret_cast<char *>(this));
  }
}

TEST_F(Reader, TitleAndExtensionFromThePathAlone) {
  // The title is the last path component up to its last dot, after a trailing slash is dropped; a
  // dot at the very start does not cut it, so .profile is its own title and still has the
  // extension "profile". A dot with nothing after it ends the title but gives no extension.
  struct Case {
    const char *path;
    const char *title;
    const char *ext;  // null: none, the output stays as it was
  } const cases[] = {
      {"/d/report.txt", "report", "txt"},
      {"/d/a.b.c", "a.b", "c"},
      {"/d/.profile", ".profile", "profile"},
      {"/d/", "d", nullptr},
      {"/", "", nullptr},
      {"/d/name.", "name", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    FSR *r = Open(c.path);
    char *title = nullptr;
    ASSERT_EQ(FSRReadTitle(r, &title), FSR_OK);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, c.title);
    std::free(title);
    // The call returns FSR_OK with or without an extension, so only the preset pointer tells the
    // two apart.
    char *ext = reinterpret_cast<char *>(this);
    ASSERT_EQ(FSRReadExtension(r, &ext), FSR_OK);
    if (c.ext == nullptr) {
      EXPECT_EQ(ext, reinterpret_cast<char *>(this));
    } else {
      ASSERT_NE(ext, reinterpret_cast<char *>(this));
      EXPECT_STREQ(ext, c.ext);
      std::free(ext);
    }
    EXPECT_EQ(r->info, nullptr) << "the file is not looked at";
  }
  char *text = nullptr;
  EXPECT_EQ(FSRReadTitle(nullptr, &text), FSR_ERR_INVALID_ARG);
  EXPECT_EQ(FSRReadExtension(nullptr, &text), FSR_ERR_INVALID_ARG);
}

TEST_F(Reader, DeleteFlagRemovesTheFile) {
  // After a successful read, the file is closed and then removed.
  std::string cache = Write("cache.tmp", "cached");
  FSR *r = Open(cache, 1);
  char *content = nullptr;
  int32_t size = 0;
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  // The reader keeps the file open after a read, so the FSRDelete that follows has an open file to
  // close as well as a name to remove.
  ASSERT_NE(r->file, nullptr);
  FSRDelete(&reader_);
  EXPECT_EQ(reader_, nullptr);
  EXPECT_FALSE(Exists(cache));
  EXPECT_EQ(std::string(content, size), "cached") << "the block survives the reader";
  std::free(content);

  // Also after a failed read.
  std::string sock = Socket("cache.sock");
  r = Open(sock, 1);
  // content still holds the address freed above, and the failing call hands out no new block, so
  // it must not be freed again here.
  EXPECT_EQ(FSRRead(r, &content, &size), FSR_ERR_OPEN);
  FSRDelete(&reader_);
  EXPECT_FALSE(Exists(sock));

  // Without the flag the file stays.
  std::string own = Write("own.txt", "mine");
  r = Open(own, 0);
  ASSERT_EQ(FSRRead(r, &content, &size), FSR_OK);
  std::free(content);
  FSRDelete(&reader_);
  EXPECT_TRUE(Exists(own));

  // Both a null address and the address of a null reader are accepted; Open and TearDown rely on
  // the second when there is no reader.
  FSRDelete(nullptr);
  FSR *none = nullptr;
  FSRDelete(&none);
}

}  // namespace
