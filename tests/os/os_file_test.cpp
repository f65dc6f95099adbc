// File handles of the OS layer: opening, positioned access, and the line reader/writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "kgw/kos_file.h"
#include "os_test_util.h"

namespace {

using kos_test::ScratchDir;

// What one KosFileGets call gave: its return code, the text and the reported length. The tables
// below list these in call order, with the end-of-file result as the last entry.
struct Line {
  int rc;
  std::string text;
  int32_t length;
};

// Reads lines with the given size until end of file (or 16 calls, whichever is first).
std::vector<Line> ReadAllLines(const std::string &path, int32_t size) {
  std::vector<Line> lines;
  KosFile *f = nullptr;
  EXPECT_EQ(KosFileOpen(&f, path.c_str(), KOS_OPEN_READ), KOS_OK);
  if (!f) return lines;
  // Room for size characters, the terminating zero and one guard byte. With size 2 the guard is
  // dst[3].
  std::vector<char> dst(static_cast<size_t>(size) + 2);
  for (int i = 0; i < 16; ++i) {
    std::fill(dst.begin(), dst.end(), 'Z');
    // A value no call reports, so a length left unwritten shows up as a mismatch, also at end of
    // file, where 0 is expected.
    int32_t len = -99;
    int rc = KosFileGets(f, dst.data(), size, &len);
    // Up to size characters and the terminating zero; the byte after them is never
    // touched.
    EXPECT_EQ(dst[static_cast<size_t>(size) + 1], 'Z');
    // At end of file the text is recorded as empty without looking at dst, so the tables make no
    // claim about the buffer then.
    lines.push_back({rc, rc == KOS_FILE_EOF ? std::string() : std::string(dst.data()), len});
    // A split line goes on in the next call, so reading continues after it; end of file or an
    // error is recorded first and then ends the loop.
    if (rc != KOS_OK && rc != KOS_FILE_LINE_SPLIT) break;
  }
  KosFileClose(f);
  return lines;
}

// Lets EXPECT_EQ compare whole vectors of lines.
bool operator==(const Line &a, const Line &b) {
  return a.rc == b.rc && a.text == b.text && a.length == b.length;
}
// GoogleTest finds this by argument-dependent lookup and prints readable lines when a comparison
// fails.
void PrintTo(const Line &l, std::ostream *os) {
  *os << "{" << l.rc << ", \"" << l.text << "\", " << l.length << "}";
}

// Code 1001 means that size characters were stored before a line end was met. The reader does not
// look ahead: "abc\n" with size 3 gives "abc" as a split, then an empty line for the leftover line
// feed. "def" at the end of the file also counts as split, but end of file follows it directly. In
// "a\rb\r\r\n" the second CR ends "b", and the last CR LF is one end of an empty line.
TEST(KosFileGets, LineTable) {
  struct Case {
    const char *name;
    std::string content;
    int32_t size;
    std::vector<Line> lines;
  } cases[] = {
      {"crlf and lf", "a\r\nb\n", 10, {{0, "a", 1}, {0, "b", 1}, {-1, "", 0}}},
      {"no final line end", "abc", 10, {{0, "abc", 3}, {-1, "", 0}}},
      {"size 2 splits", "abcd\n", 2,
       {{1001, "ab", 2}, {1001, "cd", 2}, {0, "", 0}, {-1, "", 0}}},
      {"lone cr ends a line", "a\rb\r\r\n", 10, {{0, "a", 1}, {0, "b", 1}, {0, "", 0}, {-1, "", 0}}},
      {"empty file", "", 10, {{-1, "", 0}}},
      {"empty lines", "\n\n", 10, {{0, "", 0}, {0, "", 0}, {-1, "", 0}}},
      {"size 1", "xy\n", 1, {{1001, "x", 1}, {1001, "y", 1}, {0, "", 0}, {-1, "", 0}}},
      {"exact fit then line end", "abc\ndef", 3,
       {{1001, "abc", 3}, {0, "", 0}, {1001, "def", 3}, {-1, "", 0}}},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    EXPECT_EQ(ReadAllLines(dir.Write("f", c.content), c.size), c.lines) << c.name;
  }
}

TEST(KosFileGets, CrLfSplitAcrossTwoRefillsIsOneLineEnd) {
  ScratchDir dir;
  // The CR is the last byte of the first 1024-byte refill, its LF the first of the next.
  std::string first(KOS_FILE_LINE_CAPACITY - 1, 'x');
  // With 1023 characters before it, the CR has index 1023 and the LF index 1024. An LF taken for a
  // line end of its own would add an empty line before "y". The size of 4000 keeps splitting out
  // of the picture.
  std::string content = first + "\r\n" + "y\n";
  ASSERT_EQ(content[KOS_FILE_LINE_CAPACITY - 1], '\r');
  std::vector<Line> expect = {{0, first, KOS_FILE_LINE_CAPACITY - 1}, {0, "y", 1}, {-1, "", 0}};
  EXPECT_EQ(ReadAllLines(dir.Write("f", content), 4000), expect);
  // And a lone CR at the very end of the file, with nothing to refill.
  std::vector<Line> expect2 = {{0, first, KOS_FILE_LINE_CAPACITY - 1}, {-1, "", 0}};
  EXPECT_EQ(ReadAllLines(dir.Write("g", first + "\r"), 4000), expect2);
}

TEST(KosFileGets, LongLineAcrossManyRefills) {
  ScratchDir dir;
  // The 3004 bytes of the file need three refills of 1024, so the line has to be gathered across
  // two buffer boundaries and still come back in one piece, without a split code.
  std::string line(3000, 'q');
  std::vector<Line> expect = {{0, line, 3000}, {0, "end", 3}, {-1, "", 0}};
  EXPECT_EQ(ReadAllLines(dir.Write("f", line + "\nend"), 5000), expect);
}

// A handle takes its line direction from the first successful line call and refuses the other one
// afterwards. A call refused for its size sets no direction and allocates no buffer, which is why
// the write after it still works.
TEST(KosFileGets, InvalidSizeAndDirectionMixing) {
  ScratchDir dir;
  KosFile *f = nullptr;
  ASSERT_EQ(KosFileOpen(&f, dir.Write("f", "a\n").c_str(), KOS_OPEN_UPDATE), KOS_OK);
  char dst[8];
  int32_t len = 7;
  EXPECT_EQ(KosFileGets(f, dst, 0, &len), KOS_ERR_INVALID);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(f->lineMode, KOS_LINE_NONE);
  EXPECT_EQ(f->lineBuffer, nullptr);
  EXPECT_EQ(KosFilePuts(f, "w", -1), KOS_OK);
  EXPECT_EQ(f->lineMode, KOS_LINE_WRITING);
  // The cast compares the mode as sixteen unsigned bits, whatever the sign of the field.
  EXPECT_EQ(static_cast<uint16_t>(f->lineMode), 0xFC13);
  EXPECT_EQ(KosFileGets(f, dst, 4, &len), KOS_ERR_INVALID);
  EXPECT_EQ(f->fill, 2);  // the pending "w\n" is untouched
  KosFileClose(f);

  // Closing wrote the pending "w\n" over the old "a\n". The new handle has no direction yet, so it
  // can read; the null length pointer is accepted.
  ASSERT_EQ(KosFileOpen(&f, dir.File("f").c_str(), KOS_OPEN_READ), KOS_OK);
  EXPECT_EQ(KosFileGets(f, dst, 4, nullptr), KOS_OK);
  EXPECT_EQ(static_cast<uint16_t>(f->lineMode), 0xFC14);
  EXPECT_EQ(f->capacity, KOS_FILE_LINE_CAPACITY);
  EXPECT_EQ(KosFilePuts(f, "x", -1), KOS_ERR_INVALID);
  KosFileClose(f);
}

TEST(KosFileGets, ReadFailureGives1004) {
  ScratchDir dir;
  KosFile *f = nullptr;
  // Linux opens a directory for reading but fails the read itself, so the error arises in
  // KosFileGets and not in the open.
  ASSERT_EQ(KosFileOpen(&f, dir.path().c_str(), KOS_OPEN_READ), KOS_OK);  // a directory
  char dst[8];
  EXPECT_EQ(KosFileGets(f, dst, 4, nullptr), KOS_ERR_READ);
  KosFileClose(f);
}

// What reaches the file after each KosFilePuts, and what stays pending.
TEST(KosFilePuts, BufferBoundaryTable) {
  // A line is buffered while the pending bytes, its text and its line feed come to at most 1022. A
  // first line "p\n" takes 2, so 1019 + 1 more still fit, while 1020 + 1 make 1023 and force a
  // flush first. A text of 1022 or more goes straight to the file and leaves just its line feed
  // pending.
  struct Case {
    const char *name;
    int32_t pendingText;  // length of a first line put before (-1: none)
    int32_t length;       // length of the line under test
    size_t onDisk;        // bytes in the file after the second call
    int32_t pending;      // bytes pending after it
  } cases[] = {
      {"1021 buffered", -1, 1021, 0, 1022},
      {"1022 written directly", -1, 1022, 1022, 1},
      {"3000 written directly", -1, 3000, 3000, 1},
      {"fits beside pending", 1, 1019, 0, 2 + 1020},
      {"pending flushed, then buffered", 1, 1020, 2, 1021},
      {"pending flushed, then direct", 1, 1022, 2 + 1022, 1},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    KosFile *f = nullptr;
    ASSERT_EQ(KosFileOpen(&f, dir.File("out").c_str(), KOS_OPEN_TRUNCATE), KOS_OK);
    std::string expected;
    if (c.pendingText >= 0) {
      std::string first(static_cast<size_t>(c.pendingText), 'p');
      ASSERT_EQ(KosFilePuts(f, first.c_str(), -1), KOS_OK);
      expected += first + "\n";
    }
    std::string text(static_cast<size_t>(c.length), 't');
    ASSERT_EQ(KosFilePuts(f, text.c_str(), c.length), KOS_OK) << c.name;
    expected += text + "\n";
    // Disk and buffer are checked before the close, which would write out the pending bytes and
    // hide where they had been.
    EXPECT_EQ(dir.Read("out").size(), c.onDisk) << c.name;
    EXPECT_EQ(f->fill, c.pending) << c.name;
    KosFileClose(f);  // flushes
    EXPECT_EQ(dir.Read("out"), expected) << c.name;
  }
}

TEST(KosFilePuts, NullTextLengthRulesAndFlush) {
  ScratchDir dir;
  KosFile *f = nullptr;
  ASSERT_EQ(KosFileOpen(&f, dir.File("out").c_str(), KOS_OPEN_TRUNCATE), KOS_OK);
  EXPECT_EQ(KosFileFlush(f), KOS_OK);  // no line mode yet: nothing to do
  // A null text counts as empty whatever its length says. A length of -1 takes the text up to its
  // terminator, 2 cuts "abcdef" to "ab", and 0 writes an empty line; each call adds a line feed.
  EXPECT_EQ(KosFilePuts(f, nullptr, 5), KOS_OK);
  EXPECT_EQ(KosFilePuts(f, "abc", -1), KOS_OK);
  EXPECT_EQ(KosFilePuts(f, "abcdef", 2), KOS_OK);
  EXPECT_EQ(KosFilePuts(f, "xyz", 0), KOS_OK);
  EXPECT_EQ(dir.Read("out"), "");
  EXPECT_EQ(KosFileFlush(f), KOS_OK);
  EXPECT_EQ(f->fill, 0);
  EXPECT_EQ(dir.Read("out"), "\nabc\nab\n\n");
  KosFileClose(f);
}

TEST(KosFilePuts, ShortWriteGives1005AndDropsPending) {
  KosFile *f = nullptr;
  // On Linux /dev/full can be opened, but writes to it fail for lack of space. The short line
  // succeeds because it is only buffered, and its error appears at the flush.
  ASSERT_EQ(KosFileOpen(&f, "/dev/full", KOS_OPEN_UPDATE), KOS_OK);
  EXPECT_EQ(KosFilePuts(f, "abc", -1), KOS_OK);
  EXPECT_EQ(KosFileFlush(f), KOS_ERR_WRITE);
  EXPECT_EQ(f->fill, 0);
  std::string big(2000, 'b');
  // Too long for the buffer, this text is written at once, so the call itself reports the failure
  // and leaves no line feed pending.
  EXPECT_EQ(KosFilePuts(f, big.c_str(), -1), KOS_ERR_WRITE);
  EXPECT_EQ(f->fill, 0);
  KosFileClose(f);
}

TEST(KosFileOpen, ModesAndFailures) {
  ScratchDir dir;
  // A non-null address that is never followed: a failed open that stored anything in f, even null,
  // would be noticed.
  KosFile *f = reinterpret_cast<KosFile *>(&dir);
  KosFile *const untouched = f;
  EXPECT_EQ(KosFileOpen(&f, dir.File("x").c_str(), 3), KOS_ERR_INVALID);
  EXPECT_EQ(f, untouched);
  // The mode is refused before the file system is touched, so no file appears.
  EXPECT_FALSE(KosFileExists(dir.File("x").c_str()));
  EXPECT_EQ(KosFileOpen(&f, dir.File("missing").c_str(), KOS_OPEN_READ), KOS_ERR_OPEN);
  EXPECT_EQ(f, untouched);

  // Mode 1 creates a missing file and keeps an existing one's bytes.
  ASSERT_EQ(KosFileOpen(&f, dir.File("new").c_str(), KOS_OPEN_UPDATE), KOS_OK);
  EXPECT_EQ(f->position, 0);
  EXPECT_GT(f->descriptor, 2);
  KosFileClose(f);
  EXPECT_TRUE(KosFileExists(dir.File("new").c_str()));
  dir.Write("keep", "12345");
  ASSERT_EQ(KosFileOpen(&f, dir.File("keep").c_str(), KOS_OPEN_UPDATE), KOS_OK);
  KosFileClose(f);
  EXPECT_EQ(dir.Read("keep"), "12345");
  // Mode 2 empties an existing file.
  ASSERT_EQ(KosFileOpen(&f, dir.File("keep").c_str(), KOS_OPEN_TRUNCATE), KOS_OK);
  KosFileClose(f);
  EXPECT_EQ(dir.Read("keep"), "");
}

// The lowest free descriptor is handed out first, so with 0 closed the open receives 0, which
// KosFileOpen treats as a failure.
TEST(KosFileOpen, DescriptorZeroIsClosedAndRefused) {
  ScratchDir dir;
  std::string path = dir.Write("f", "x");
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(close(0), 0);
  KosFile *f = nullptr;
  int rc = KosFileOpen(&f, path.c_str(), KOS_OPEN_READ);
  // The state of descriptor 0 is taken before dup2 puts standard input back, since afterwards it
  // would be open again. The checks wait until then, so a failing one cannot leave the test
  // process without its standard input.
  errno = 0;
  int stillOpen = fcntl(0, F_GETFD);
  int e = errno;
  ASSERT_EQ(dup2(saved, 0), 0);
  close(saved);
  EXPECT_EQ(rc, KOS_ERR_OPEN);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(stillOpen, -1);
  EXPECT_EQ(e, EBADF);
}

TEST(KosFileStdio, HandlesAndClose) {
  KosFile *f = nullptr;
  EXPECT_EQ(KosFileStdio(&f, 3), KOS_ERR_INVALID);
  EXPECT_EQ(KosFileStdio(&f, -1), KOS_ERR_INVALID);
  EXPECT_EQ(f, nullptr);
  for (int32_t s : {KOS_STDIN, KOS_STDOUT, KOS_STDERR}) {
    ASSERT_EQ(KosFileStdio(&f, s), KOS_OK);
    EXPECT_EQ(f->descriptor, s);
    EXPECT_EQ(f->position, KOS_FILE_POS_STDIO);
    KosFileClose(f);
    // Closing such a handle must leave the stream open for the rest of the process.
    EXPECT_NE(fcntl(s, F_GETFD), -1) << "standard stream " << s << " was closed";
  }
}

TEST(KosFileRead, PositionedAccess) {
  ScratchDir dir;
  KosFile *f = nullptr;
  ASSERT_EQ(KosFileOpen(&f, dir.Write("f", "0123456789abcdefghij").c_str(), KOS_OPEN_READ),
            KOS_OK);
  char buf[16] = {};
  // Move the descriptor behind the handle's back: an offset equal to the handle's position
  // (0 on a fresh handle) does not reposition.
  ASSERT_EQ(lseek(f->descriptor, 5, SEEK_SET), 5);
  // The handle believes it stands at 0, so it does not seek and reads from byte 5. Its position
  // grows by the bytes read, to 10, although the descriptor is now at 15.
  EXPECT_EQ(KosFileRead(f, 0, 10, buf), 10);
  EXPECT_EQ(std::string(buf, 10), "56789abcde");
  EXPECT_EQ(f->position, 10);
  // Offset 0 again, now that the position is 10: repositions to 0.
  EXPECT_EQ(KosFileRead(f, 0, 4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f->position, 4);
  // A negative offset reads where the descriptor stands.
  EXPECT_EQ(KosFileRead(f, -1, 2, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "45");
  // KosFileSize leaves the offset alone.
  EXPECT_EQ(KosFileSize(f), 20);
  EXPECT_EQ(KosFileRead(f, -1, 2, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "67");
  // Reads with a negative offset count too: 4 + 2 + 2.
  EXPECT_EQ(f->position, 8);
  // End of file reads 0 and leaves the position.
  EXPECT_EQ(KosFileRead(f, 20, 5, buf), 0);
  EXPECT_EQ(f->position, 20);
  EXPECT_EQ(KosFileTell(f), 20);
  EXPECT_EQ(KosFileSeek(f, -3, KOS_SEEK_END), 17);
  EXPECT_EQ(f->position, 17);
  EXPECT_EQ(KosFileSeek(f, 2, KOS_SEEK_CUR), 19);
  // A failed seek makes the position -1, and the next successful one gives it a valid value again.
  EXPECT_EQ(KosFileSeek(f, -100, KOS_SEEK_SET), -1);
  EXPECT_EQ(f->position, -1);
  EXPECT_EQ(KosFileSeek(f, 1, KOS_SEEK_SET), 1);
  KosFileClose(f);
}

TEST(KosFileRead, FailedPositioningSwitchesPositionedAccessOff) {
  ScratchDir dir;
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  KosFile *f = nullptr;
  // Read-write on a FIFO opens without waiting for a peer (Linux).
  ASSERT_EQ(KosFileOpen(&f, fifo.c_str(), KOS_OPEN_UPDATE), KOS_OK);
  char buf[8] = {};
  // Offset 3 differs from the fresh position 0, so a seek is tried; a FIFO cannot seek, and the
  // call fails.
  EXPECT_EQ(KosFileWrite(f, 3, 5, "hello"), -1);
  EXPECT_EQ(f->position, -1);
  // From now on the offset is not used.
  EXPECT_EQ(KosFileWrite(f, 3, 5, "hello"), 5);
  EXPECT_EQ(KosFileRead(f, 7, 5, buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(f->position, -1);
  KosFileClose(f);
}

TEST(KosFileSize, BeyondTheSigned32BitRangeIsAFailure) {
  ScratchDir dir;
  KosFile *f = nullptr;
  ASSERT_EQ(KosFileOpen(&f, dir.File("big").c_str(), KOS_OPEN_TRUNCATE), KOS_OK);
  // 3 << 30 is 3221225472, above INT32_MAX. The cast comes first so that the shift is done in
  // off_t and not in int. Extending by ftruncate writes no data.
  ASSERT_EQ(ftruncate(f->descriptor, static_cast<off_t>(3) << 30), 0);
  EXPECT_EQ(KosFileSize(f), -1);
  EXPECT_EQ(KosFileSeek(f, 0, KOS_SEEK_END), -1);
  EXPECT_EQ(f->position, -1);
  EXPECT_EQ(KosFileTell(f), -1);
  // The failure does not stick: an offset that fits works again on the same oversized file.
  EXPECT_EQ(KosFileSeek(f, 100, KOS_SEEK_SET), 100);
  EXPECT_EQ(KosFileTell(f), 100);
  // The largest size that can still be reported, one byte below the overflow.
  ASSERT_EQ(ftruncate(f->descriptor, INT32_MAX), 0);
  EXPECT_EQ(KosFileSize(f), INT32_MAX);
  EXPECT_EQ(KosFileTell(f), 100);
  KosFileClose(f);
}

// Links are followed, so a link counts as its target does and a dangling one as missing. A
// directory exists but is not counted.
TEST(KosFileExists, RegularFilesAndSocketsOnly) {
  ScratchDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("missing").c_str(), dir.File("dangling").c_str()), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock = dir.File("sock");
  // sun_path is a short fixed array; the strict comparison leaves room for the terminator copied
  // below.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding creates the socket file; nobody has to listen on it for the check.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  struct {
    std::string path;
    int exists;
  } cases[] = {{dir.File("file"), 1}, {dir.File("link"), 1}, {sock, 1},
               {dir.path(), 0},       {dir.File("missing"), 0}, {dir.File("dangling"), 0}};
  for (const auto &c : cases) EXPECT_EQ(KosFileExists(c.path.c_str()), c.exists) << c.path;
  EXPECT_EQ(KosFileExists(nullptr), 0);
  close(s);
}

}  // namespace
