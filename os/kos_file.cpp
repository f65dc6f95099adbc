// kos_file: file handles of the portable OS layer.
//
// A KosFile is a descriptor plus the offset the handle last established, which lets
// KosFileRead/KosFileWrite skip the seek when a caller reads or writes on from where it
// stopped.  The line buffer serves one direction for the handle's life: it gathers the
// bytes of a refill for KosFileGets, or the pending lines of KosFilePuts.

#include "kgw/kos_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kgw/internal/kos_document.h"
#include "kgw/internal/kos_status.h"
#include "kgw/kos_heap.h"
#include "kgw/kos_str.h"

namespace {

constexpr mode_t kCreateMode = 0666;

// The regular-file bit of the file-type field; sockets, whose type code contains it,
// count as files too.
constexpr mode_t kRegularTypeBit = 0x8000;

// A transfer is reported in a signed 32-bit result, so one system call moves at most
// this many bytes (a partial transfer is the caller's to continue).
constexpr uint32_t kMaxTransfer = INT32_MAX;

// Interrupted reads ReadWhole retries in a row before it gives the file up.
constexpr int kMaxReadRetries = 1000;

// Positions the descriptor at offset when the caller asked for an offset and the handle's
// position says it stands elsewhere.  False when that positioning failed.
bool PositionFor(KosFile *file, int32_t offset) {
  if (offset < 0 || file->position < 0 || offset == file->position) return true;
  off_t r = lseek(file->descriptor, static_cast<off_t>(offset), SEEK_SET);
  file->position = (r == static_cast<off_t>(offset)) ? offset : -1;
  return file->position >= 0;
}

// Advances the handle's position by a transfer of n bytes.  A position past the signed
// 32-bit range cannot be named; positioned access is then switched off.
void Advance(KosFile *file, ssize_t n) {
  if (n < 1 || file->position < 0) return;
  int64_t next = static_cast<int64_t>(file->position) + n;
  file->position = next > INT32_MAX ? -1 : static_cast<int32_t>(next);
}

// Gives the handle its line buffer on its first line operation and fixes the direction;
// KOS_ERR_INVALID when the handle already serves the other direction.
[[nodiscard]] int EnterLineMode(KosFile *file, int16_t mode) {
  if (file->lineMode == mode) return KOS_OK;
  if (file->lineMode != KOS_LINE_NONE) return KOS_ERR_INVALID;
  char *buf = static_cast<char *>(KosHeapAlloc(nullptr, KOS_FILE_LINE_CAPACITY));
  if (!buf) return KOS_ERR_NOMEM;
  file->lineBuffer = buf;
  file->capacity = KOS_FILE_LINE_CAPACITY;
  file->fill = 0;
  file->readIndex = 0;
  file->lineMode = mode;
  return KOS_OK;
}

// One refill of the line buffer at the descriptor's current offset.  Returns the bytes
// read (0 at end of file) or -1; a failed refill leaves the buffer empty so that no stale
// byte is delivered later.
int32_t Refill(KosFile *file) {
  file->readIndex = 0;
  int32_t r = KosFileRead(file, -1, static_cast<uint32_t>(file->capacity), file->lineBuffer);
  file->fill = r > 0 ? r : 0;
  return r;
}

// Writes the pending bytes; they are gone afterwards whether or not the write was whole.
[[nodiscard]] int WritePending(KosFile *file) {
  int32_t n = file->fill;
  file->fill = 0;
  if (n <= 0) return KOS_OK;
  int32_t w = KosFileWrite(file, -1, static_cast<uint32_t>(n), file->lineBuffer);
  return w == n ? KOS_OK : KOS_ERR_WRITE;
}

KosFile *NewHandle(int32_t descriptor, int32_t position) {
  KosFile *file = static_cast<KosFile *>(KosHeapAlloc(nullptr, sizeof(KosFile)));
  if (!file) return nullptr;
  file->descriptor = descriptor;
  file->position = position;
  return file;
}

}  // namespace

extern "C" {

int KosFileOpen(KosFile **out, const char *path, uint32_t mode) noexcept {
  int flags;
  switch (mode) {
    case KOS_OPEN_READ: flags = O_RDONLY; break;
    case KOS_OPEN_UPDATE: flags = O_RDWR | O_CREAT; break;
    case KOS_OPEN_TRUNCATE: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    default: return KOS_ERR_INVALID;
  }
  if (!out || !path) return KOS_ERR_INVALID;
  KosFile *file = NewHandle(-1, 0);
  if (!file) return KOS_ERR_NOMEM;
  int fd = open(path, flags, kCreateMode);
  if (fd <= 0) {
    // Descriptor 0 only comes back when standard input was closed; the handle refuses it
    // (it would be taken for standard input), and it must not stay open unowned.
    if (fd == 0) close(fd);
    KosHeapFree(nullptr, file);
    return KOS_ERR_OPEN;
  }
  file->descriptor = fd;
  *out = file;
  return KOS_OK;
}

int KosFileStdio(KosFile **out, int32_t stream) noexcept {
  if (!out || stream < KOS_STDIN || stream > KOS_STDERR) return KOS_ERR_INVALID;
  KosFile *file = NewHandle(stream, KOS_FILE_POS_STDIO);
  if (!file) return KOS_ERR_NOMEM;
  *out = file;
  return KOS_OK;
}

void KosFileClose(KosFile *file) noexcept {
  if (!file) return;
  (void)KosFileFlush(file);
  if (file->descriptor > KOS_STDERR) close(file->descriptor);
  KosHeapFree(nullptr, file->lineBuffer);
  KosHeapFree(nullptr, file);
}

int32_t KosFileRead(KosFile *file, int32_t offset, uint32_t count, void *buf) noexcept {
  if (!file || (!buf && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (!PositionFor(file, offset)) return -1;
  ssize_t n = read(file->descriptor, buf, count > kMaxTransfer ? kMaxTransfer : count);
  Advance(file, n);
  return static_cast<int32_t>(n);
}

int32_t KosFileWrite(KosFile *file, int32_t offset, uint32_t count, const void *buf) noexcept {
  if (!file || (!buf && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (!PositionFor(file, offset)) return -1;
  ssize_t n = write(file->descriptor, buf, count > kMaxTransfer ? kMaxTransfer : count);
  Advance(file, n);
  return static_cast<int32_t>(n);
}

int32_t KosFileSize(KosFile *file) noexcept {
  if (!file) return -1;
  off_t here = lseek(file->descriptor, 0, SEEK_CUR);
  if (here < 0) return -1;
  off_t end = lseek(file->descriptor, 0, SEEK_END);
  lseek(file->descriptor, here, SEEK_SET);
  if (end < 0) return -1;
  if (end > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(end);
}

int32_t KosFileTell(KosFile *file) noexcept {
  if (!file) return -1;
  off_t r = lseek(file->descriptor, 0, SEEK_CUR);
  if (r > INT32_MAX) {
    errno = EOVERFLOW;
    r = -1;
  }
  file->position = static_cast<int32_t>(r);
  return file->position;
}

int32_t KosFileSeek(KosFile *file, int32_t offset, int16_t origin) noexcept {
  if (!file) return -1;
  off_t r = lseek(file->descriptor, static_cast<off_t>(offset), static_cast<int>(origin));
  if (r > INT32_MAX) {
    errno = EOVERFLOW;
    r = -1;
  }
  file->position = static_cast<int32_t>(r);
  return file->position;
}

int KosFileGets(KosFile *file, char *dst, int32_t size, int32_t *length) noexcept {
  if (length) *length = 0;
  if (size < 1 || !file || !dst) return KOS_ERR_INVALID;
  int rc = EnterLineMode(file, KOS_LINE_READING);
  if (rc != KOS_OK) return rc;

  const char *buf = file->lineBuffer;
  int32_t n = 0;
  // Every pass either delivers a byte, ends the call, or refills; a refill that brings
  // nothing ends the call, so the loop ends with the file.
  for (;;) {
    while (file->readIndex < file->fill && n < size) {
      char c = buf[file->readIndex++];
      if (c == '\n') {
        dst[n] = '\0';
        if (length) *length = n;
        return KOS_OK;
      }
      if (c == '\r') {
        dst[n] = '\0';
        // The line feed of a CR LF pair may be the first byte of the next refill; taking
        // it now keeps the pair one line end instead of two.
        if (file->readIndex >= file->fill && Refill(file) < 0) return KOS_ERR_READ;
        if (file->readIndex < file->fill && buf[file->readIndex] == '\n') ++file->readIndex;
        if (length) *length = n;
        return KOS_OK;
      }
      dst[n++] = c;
    }
    if (n >= size) {
      dst[size] = '\0';
      if (length) *length = size;
      return KOS_FILE_LINE_SPLIT;
    }
    int32_t r = Refill(file);
    if (r < 0) return KOS_ERR_READ;
    if (r == 0) {
      dst[n] = '\0';
      if (length) *length = n;
      return n > 0 ? KOS_OK : KOS_FILE_EOF;
    }
  }
}

int KosFilePuts(KosFile *file, const char *text, int32_t length) noexcept {
  if (!file) return KOS_ERR_INVALID;
  if (!text) {
    length = 0;
  } else if (length < 0) {
    uint32_t n = KosStrLen(text);
    if (n > static_cast<uint32_t>(INT32_MAX)) return KOS_ERR_INVALID;
    length = static_cast<int32_t>(n);
  }
  int rc = EnterLineMode(file, KOS_LINE_WRITING);
  if (rc != KOS_OK) return rc;

  // 64-bit sums: a length near the top of the 32-bit range must not wrap the tests below.
  const int64_t capacity = file->capacity;
  if (static_cast<int64_t>(length) + file->fill + 2 >= capacity) {
    if (WritePending(file) != KOS_OK) return KOS_ERR_WRITE;
    if (static_cast<int64_t>(length) + 2 >= capacity) {
      int32_t w = KosFileWrite(file, -1, static_cast<uint32_t>(length), text);
      if (w != length) {
        file->fill = 0;
        return KOS_ERR_WRITE;
      }
      file->lineBuffer[0] = '\n';
      file->fill = 1;
      return KOS_OK;
    }
  }
  if (length > 0) memcpy(file->lineBuffer + file->fill, text, static_cast<size_t>(length));
  file->fill += length;
  file->lineBuffer[file->fill++] = '\n';
  return KOS_OK;
}

int KosFileFlush(KosFile *file) noexcept {
  if (!file || file->lineMode != KOS_LINE_WRITING) return KOS_OK;
  return WritePending(file);
}

int KosFileExists(const char *path) noexcept {
  if (!path) return 0;
  KosFileStatus st;
  if (!kgw::os::StatusOfPath(path, &st)) return 0;
  return (st.mode & S_IFMT & kRegularTypeBit) ? 1 : 0;
}

}  // extern "C"

namespace kgw::os {

int OpenDocument(const char *path, KosFile **out, KosFileStatus *status) noexcept {
  if (!path || !out || !status) return KOS_ERR_INVALID;
  KosFile *file = NewHandle(-1, 0);
  if (!file) return KOS_ERR_NOMEM;
  // O_NONBLOCK: opening a named pipe without a writer (or a device that waits for one)
  // returns at once, and the check below refuses it.  On a regular file the flag changes
  // nothing.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  KosFileStatus st;
  if (fd <= 0 || !StatusOfDescriptor(fd, &st) || !IsRegular(st)) {
    if (fd >= 0) close(fd);
    KosHeapFree(nullptr, file);
    return KOS_ERR_OPEN;
  }
  file->descriptor = fd;
  *status = st;
  *out = file;
  return KOS_OK;
}

bool ReadWhole(KosFile *file, void *buf, uint64_t count) noexcept {
  if (!file || (!buf && count > 0)) return false;
  auto *at = static_cast<char *>(buf);
  uint64_t done = 0;
  int retries = 0;
  // Every pass either moves at least one byte, ends the call, or retries an interrupted
  // read; a file that keeps interrupting is given up after a bounded number of retries.
  while (done < count) {
    const uint64_t left = count - done;
    const uint32_t chunk = left > kMaxTransfer ? kMaxTransfer : static_cast<uint32_t>(left);
    int32_t n = KosFileRead(file, done == 0 ? 0 : -1, chunk, at + done);
    if (n < 0 && errno == EINTR && ++retries < kMaxReadRetries) continue;
    if (n <= 0) return false;
    retries = 0;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace kgw::os
