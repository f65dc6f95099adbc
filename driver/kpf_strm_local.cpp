// kpf_strm_local: the host's fields of a document, the choice of a local or cache file,
// and reading such a file whole.

#include <cstring>

#include "driver/driver_internal.h"
#include "kgw/kos_path.h"
#include "kgw/kos_str.h"
#include "kgw/kose.h"
#include "kgw/kpf_fsr.h"
#include "kgw/kpf_util_url.h"

namespace kgw::drv {

namespace {

// The host fields copied as they are, in the order they are asked for.
struct BulkField {
  const char *name;
  const char *fallback;  // asked for only when name gave nothing
  char *KgwHttpStream::*value;
};
constexpr BulkField kBulkFields[] = {
    {"URL", nullptr, &KgwHttpStream::url},
    {"Mime-Type", nullptr, &KgwHttpStream::mimeType},
    {"Encoding", nullptr, &KgwHttpStream::encoding},
    {"Language", nullptr, &KgwHttpStream::language},
    {"_Modified", "Modified", &KgwHttpStream::modified},
    {"_Created", "Created", &KgwHttpStream::created},
    {"Title", nullptr, &KgwHttpStream::title},
    {"Ext", nullptr, &KgwHttpStream::ext},
    {"_PARENTID", nullptr, &KgwHttpStream::parentId},
    {"Snippet", nullptr, &KgwHttpStream::snippet},
};

// A host field naming an existing file, copied into filePath.
bool TakeExistingFile(KgwHttpDriver *driver, KgwHttpStream *s, void *document,
                      const char *name, bool *copied) {
  char path[KGW_FILE_BUFFER];
  if (!ReadPresent(driver, document, name, path, sizeof path) || !KosPathExists(path))
    return false;
  s->filePath = StreamText(s, path);
  *copied = s->filePath != nullptr;
  return true;
}

// Asks the reader for each value the stream still lacks; a value it cannot give stays
// null.
void TakeFileAttributes(KgwHttpStream *s, FSR *reader) {
  if (s->mimeType == nullptr) FSRReadMimeType(reader, &s->mimeType);
  if (s->encoding == nullptr) FSRReadEncoding(reader, &s->encoding);
  if (s->language == nullptr) FSRReadLanguage(reader, &s->language);
  if (s->modified == nullptr) FSRReadModified(reader, &s->modified);
  if (s->created == nullptr) FSRReadCreated(reader, &s->created);
  if (s->ext == nullptr) FSRReadExtension(reader, &s->ext);
}

}  // namespace

void StreamReadBulk(KgwHttpDriver *driver, KgwHttpStream *s, void *document) noexcept {
  char value[KGW_FIELD_BUFFER];
  for (const BulkField &f : kBulkFields) {
    bool present = ReadPresent(driver, document, f.name, value, sizeof value);
    if (!present && f.fallback != nullptr)
      present = ReadPresent(driver, document, f.fallback, value, sizeof value);
    if (present && s->*f.value == nullptr) s->*f.value = StreamText(s, value);
  }
}

bool StreamIsCached(KgwHttpDriver *driver, KgwHttpStream *s, void *document,
                    bool *noMemory) noexcept {
  s->deleteFile = 0;
  s->filePath = ReleaseStreamText(s, s->filePath);
  *noMemory = false;

  bool copied = false;
  if (TakeExistingFile(driver, s, document, "DOC_FN", &copied)) {
    *noMemory = !copied;
    return copied;
  }
  if (TakeExistingFile(driver, s, document, "_Cache_Fn", &copied)) {
    if (!copied) {
      *noMemory = true;
      return false;
    }
    char flag[KGW_FILE_BUFFER];
    if (kgwDocRead(driver, document, "_Cache_Delete", flag, sizeof flag) == 0)
      s->deleteFile = KosStrToInt(flag) != 0 ? 1 : 0;
    return true;
  }
  if (s->key == nullptr || IsWebLocation(s->key) || !KosPathExists(s->key)) return false;
  s->filePath = StreamText(s, s->key);
  if (s->filePath == nullptr) {
    *noMemory = true;
    return false;
  }
  s->docFn = StreamText(s, s->key);
  return true;
}

int StreamReadFile(KgwHttpDriver *driver, KgwHttpStream *s) noexcept {
  FSR *reader = nullptr;
  int rc;
  if (s->filePath != nullptr) {
    rc = FSRNew(&reader, s->filePath, s->deleteFile);
  } else {
    // The path is taken whole first: cut to the work buffer, a longer path would name
    // another file, so it is refused as not found instead.
    const size_t room = std::strlen(s->url) + 1;
    Owned<char> whole(static_cast<char *>(kgw::mem::Malloc(room)));
    if (!whole || UrlGetFilePath(s->url, whole.get(), static_cast<int32_t>(room)) == nullptr)
      return KGW_ERR_NO_MEMORY;
    char path[KGW_PATH_BUFFER];
    if (!CopyIfFits(path, sizeof path, whole.get())) return KGW_ERR_NOT_FOUND;
    if (s->docFn == nullptr) s->docFn = StreamText(s, path);
    rc = StreamFullfillPath(driver, s, path);
    if (rc < 0) return rc;
    rc = FSRNew(&reader, path, 0);
  }
  if (rc != 0) return rc;

  char *content = nullptr;
  int32_t size = 0;
  rc = FSRRead(reader, &content, &size);
  if (rc == 0) {
    s->content = ReleaseText(s->content);
    s->content = content;
    s->size = size;
    TakeFileAttributes(s, reader);
  }
  // Released on every path: a cache file marked for removal goes whether or not it could
  // be read.
  FSRDelete(&reader);
  return rc;
}

int StreamFullfillPath(KgwHttpDriver *driver, KgwHttpStream *s, char *path) noexcept {
  if (KosPathIsAbsolute(path)) return KGW_OK;

  char base[KGW_PATH_BUFFER];
  const int rc = TCollectionGetPath(driver, s->collection, base);
  if (rc < 0) return rc;
  if (!KosPathIsAbsolute(base)) {
    char cwd[KGW_FILE_BUFFER];
    if (kos_getcwd(cwd, sizeof cwd) == nullptr) return KGW_ERR_NO_MEMORY;
    if (std::strlen(cwd) + std::strlen(base) > KGW_PATH_MAX_CHARS) return KGW_ERR_NOT_FOUND;
    char joined[KGW_PATH_BUFFER];
    std::memcpy(joined, cwd, std::strlen(cwd) + 1);
    if (KosPathAddChild(joined, base) == nullptr) return KGW_ERR_NOT_FOUND;
    std::memcpy(base, joined, std::strlen(joined) + 1);
  }
  KosPathGetParent(base, base);

  // Only leading "./" and "../" are resolved; the rest of the path is joined as it is.
  char result[KGW_PATH_BUFFER];
  std::memcpy(result, base, std::strlen(base) + 1);
  const char *p = path;
  while (*p != '\0') {
    if (p[0] == '.' && (p[1] == '/' || p[1] == '\\')) {
      p += 2;
    } else if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\\')) {
      KosPathGetParent(result, result);
      p += 3;
    } else {
      if (std::strlen(p) + std::strlen(result) > KGW_PATH_MAX_CHARS) return KGW_ERR_NOT_FOUND;
      if (KosPathAddChild(result, p) == nullptr) return KGW_ERR_NOT_FOUND;
      break;
    }
  }
  std::memcpy(path, result, std::strlen(result) + 1);
  return rc;
}

}  // namespace kgw::drv
