// kpf_fsr: the file system reader.  One reader per document: the file's whole content in
// one block read with one call, and the attributes the stream turns into fields.

#include "kgw/kpf_fsr.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "analysis/kpf_fsr_internal.h"
#include "analysis/analysis_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kos_document.h"
#include "kgw/internal/kos_status.h"
#include "kgw/kos_file.h"
#include "kgw/kos_path.h"
#include "kgw/kos_r.h"
#include "kgw/kpf_util_url.h"

namespace {

// Formats a status time as the asctime text in UTC.  Only times that the interface's
// 32-bit time values can hold are formatted (the same on both ABIs, since the status holds
// 64-bit times): they always have a four-digit year, so the text is exactly 25 characters.
[[nodiscard]] int TimeText(int64_t when, char **out) {
  if (when < INT32_MIN || when > INT32_MAX) return FSR_ERR_NOT_FOUND;
  int32_t t = static_cast<int32_t>(when);
  struct tm tm = {};
  kos_gmtime(&t, &tm);
  char text[KOS_ASCTIME_SIZE + 6] = {};
  kos_asctime(&tm, text);
  if (text[0] == '\0') return FSR_ERR_NOT_FOUND;
  char *copy = kgw::mem::DupText(text);
  if (copy == nullptr) return FSR_ERR_NO_MEMORY;
  *out = copy;
  return FSR_OK;
}

// The checks and the status record that every status-dependent operation starts with.
[[nodiscard]] int Prepare(FSR *reader, const void *out) {
  if (out == nullptr) return FSR_ERR_INVALID_ARG;
  return kgw::analysis::FSRGetFileInfo(reader);
}

}  // namespace

namespace kgw::analysis {

int FSRGetFileInfo(FSR *reader) noexcept {
  if (reader == nullptr || reader->path == nullptr) return FSR_ERR_INVALID_ARG;
  if (reader->info != nullptr) return FSR_OK;
  kgw::mem::Owned<KosFileStatus> info(
      static_cast<KosFileStatus *>(kgw::mem::Calloc(1, sizeof(KosFileStatus))));
  if (info == nullptr) return FSR_ERR_NO_MEMORY;
  // The path as it stands: trailing separators are not removed, links are followed.  The
  // status holds 64-bit sizes and times, so a file dated after 2038 is found on the 32-bit
  // target too.
  if (!kgw::os::StatusOfPath(reader->path, info.get())) return FSR_ERR_NOT_FOUND;
  reader->info = info.release();
  return FSR_OK;
}

}  // namespace kgw::analysis

extern "C" {

KGW_API int FSRNew(FSR **out, const char *location, uint8_t deleteFlag) noexcept {
  if (out == nullptr || location == nullptr) return FSR_ERR_INVALID_ARG;
  kgw::mem::Owned<FSR> reader(static_cast<FSR *>(kgw::mem::Calloc(1, sizeof(FSR))));
  if (reader == nullptr) return FSR_ERR_NO_MEMORY;
  size_t len = std::strlen(location);
  // UrlGetFilePath takes a signed 32-bit size; a location longer than that cannot name a
  // file on any system we run on.
  if (len >= INT32_MAX) return FSR_ERR_INVALID_ARG;
  kgw::mem::Owned<char> path(static_cast<char *>(kgw::mem::Calloc(1, len + 1)));
  if (path == nullptr ||
      UrlGetFilePath(location, path.get(), static_cast<int32_t>(len + 1)) == nullptr)
    return FSR_ERR_NO_MEMORY;
  reader->path = path.release();
  reader->deleteOnClose = deleteFlag;
  *out = reader.release();
  return FSR_OK;
}

KGW_API void FSRDelete(FSR **reader) noexcept {
  if (reader == nullptr || *reader == nullptr) return;
  FSR *r = *reader;
  // The file is closed before it is deleted, and everything is released whether or not
  // the deletion succeeds.
  if (r->file != nullptr) {
    KosFileClose(r->file);
    r->file = nullptr;
  }
  if (r->deleteOnClose != 0 && r->path != nullptr) KosPathDelete(r->path);
  std::free(r->info);
  std::free(r->path);
  std::free(r);
  *reader = nullptr;
}

KGW_API int FSRRead(FSR *reader, char **content, int32_t *size) noexcept {
  if (reader == nullptr || content == nullptr || size == nullptr) return FSR_ERR_INVALID_ARG;
  if (*size < 0) return FSR_ERR_INVALID_ARG;
  int rc = kgw::analysis::FSRGetFileInfo(reader);
  if (rc != FSR_OK) return rc;

  if (reader->file == nullptr) {
    // The open never blocks, and what counts is the opened descriptor's own kind: a path
    // that names a pipe, a device or a directory (or is swapped for one after the status
    // above) is refused here.  The reader's record stays as it was first taken.
    KosFileStatus opened;
    const int r = kgw::os::OpenDocument(reader->path, &reader->file, &opened);
    if (r != KOS_OK) {
      reader->file = nullptr;
      // A file handle that cannot be allocated is a lack of memory, not an unreadable
      // file: the caller may retry, and the host must not be told the file is bad.
      return r == KOS_ERR_NOMEM ? FSR_ERR_NO_MEMORY : FSR_ERR_OPEN;
    }
  }

  const uint64_t fileSize = reader->info->size;
  int32_t wanted = *size;
  if (wanted == 0) {
    // The length handed back is a signed 32-bit number: a larger file cannot be handed out
    // whole.
    if (fileSize > INT32_MAX) return FSR_ERR_OPEN;
    wanted = static_cast<int32_t>(fileSize);
  }
  // What the file holds of the bytes wanted, by the size its status record gave.
  const uint64_t expected = fileSize < static_cast<uint64_t>(wanted) ? fileSize
                                                                      : static_cast<uint64_t>(wanted);

  size_t blockSize = wanted > 0 ? static_cast<size_t>(wanted) : 1;
  kgw::mem::Owned<char> block(static_cast<char *>(kgw::mem::Calloc(1, blockSize)));
  if (block == nullptr) return FSR_ERR_NO_MEMORY;
  kgw::mem::AdviseHugePages(block.get(), blockSize);
  // All of it or nothing: a file that ends early (cut while being read) or a read that
  // fails part-way hands out no block, least of all a partial one that would pass for the
  // document.
  if (!kgw::os::ReadWhole(reader->file, block.get(), expected)) return FSR_ERR_OPEN;
  *content = block.release();
  *size = static_cast<int32_t>(expected);
  return FSR_OK;
}

KGW_API int FSRReadSize(FSR *reader, uint32_t *size) noexcept {
  int rc = Prepare(reader, size);
  if (rc != FSR_OK) return rc;
  // A size past 32 bits is not wrapped into a wrong small number.
  if (reader->info->size > UINT32_MAX) return FSR_ERR_NOT_FOUND;
  *size = static_cast<uint32_t>(reader->info->size);
  return FSR_OK;
}

KGW_API int FSRReadMimeType(FSR *reader, char **mimeType) noexcept {
  int rc = Prepare(reader, mimeType);
  if (rc != FSR_OK) return rc;
  char type[FSR_NAME_SIZE] = {};
  if (KosPathGetMimeType(reader->path, type) == nullptr) return FSR_OK;
  char *copy = kgw::mem::DupText(type);
  if (copy == nullptr) return FSR_ERR_NO_MEMORY;
  *mimeType = copy;
  return FSR_OK;
}

KGW_API int FSRReadEncoding(FSR *reader, char **encoding) noexcept {
  int rc = Prepare(reader, encoding);
  if (rc != FSR_OK) return rc;
  *encoding = nullptr;
  return FSR_OK;
}

KGW_API int FSRReadLanguage(FSR *reader, char **language) noexcept {
  int rc = Prepare(reader, language);
  if (rc != FSR_OK) return rc;
  *language = nullptr;
  return FSR_OK;
}

KGW_API int FSRReadModified(FSR *reader, char **modified) noexcept {
  int rc = Prepare(reader, modified);
  if (rc != FSR_OK) return rc;
  return TimeText(reader->info->modified, modified);
}

KGW_API int FSRReadCreated(FSR *reader, char **created) noexcept {
  int rc = Prepare(reader, created);
  if (rc != FSR_OK) return rc;
  return TimeText(reader->info->changed, created);
}

KGW_API int FSRReadTitle(FSR *reader, char **title) noexcept {
  if (reader == nullptr || reader->path == nullptr || title == nullptr) {
    return FSR_ERR_INVALID_ARG;
  }
  char name[FSR_NAME_SIZE] = {};
  if (KosPathGetName(reader->path, name) == nullptr) name[0] = '\0';
  // A dot in the first position does not start an extension: .profile is its own title.
  char *dot = std::strrchr(name, '.');
  if (dot != nullptr && dot != name) *dot = '\0';
  char *copy = kgw::mem::DupText(name);
  if (copy == nullptr) return FSR_ERR_NO_MEMORY;
  *title = copy;
  return FSR_OK;
}

KGW_API int FSRReadExtension(FSR *reader, char **ext) noexcept {
  if (reader == nullptr || reader->path == nullptr || ext == nullptr) {
    return FSR_ERR_INVALID_ARG;
  }
  char text[FSR_NAME_SIZE] = {};
  if (KosPathGetExtension(reader->path, text) == nullptr) return FSR_OK;
  char *copy = kgw::mem::DupText(text);
  if (copy == nullptr) return FSR_ERR_NO_MEMORY;
  *ext = copy;
  return FSR_OK;
}

}  // extern "C"
