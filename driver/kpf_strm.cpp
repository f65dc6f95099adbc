// kpf_strm: the stream object and the records it hands to the host.
//
// KgwHttpStreamNew does all the work: it gathers the host's fields, fetches the whole
// document and derives what is missing.  Reads only hand out records that point into the
// stream's memory: the fields, the META pairs 60 at a time, the content 16384 bytes at a
// time, then the end marker for ever.

#include <cstddef>
#include <cstring>
#include <iterator>

#include "driver/driver_internal.h"
#include "kgw/kpf_http.h"
#include "kgw/kpf_util_url.h"

namespace kgw::drv {

namespace {

// The fields of the first read, in the order the host receives them ("URL" and "Size" are
// handled apart).
struct FieldSlot {
  const char *name;
  char *KgwHttpStream::*value;
};
constexpr FieldSlot kFieldOrder[] = {
    {"DOC_FN", &KgwHttpStream::docFn},         {"Mime-Type", &KgwHttpStream::mimeType},
    {"Encoding", &KgwHttpStream::encoding},    {"Language", &KgwHttpStream::language},
    {"Modified", &KgwHttpStream::modified},    {"_Modified", &KgwHttpStream::modified},
    {"Created", &KgwHttpStream::created},      {"_Created", &KgwHttpStream::created},
    {"Title", &KgwHttpStream::title},          {"Ext", &KgwHttpStream::ext},
    {"_PARENTID", &KgwHttpStream::parentId},   {"Snippet", &KgwHttpStream::snippet},
};
static_assert(std::size(kFieldOrder) + 2 <= KGW_MAX_RECORDS);

void ReadFields(KgwHttpStream *s) noexcept {
  KgwField *cursor = s->fields;
  char protocol[KGW_FIELD_BUFFER];
  if (s->url != nullptr && UrlGetProtocol(s->url, protocol) != nullptr)
    SetField(cursor++, KGW_FIELD_TEXT, "URL", s->url, 0);
  for (const FieldSlot &slot : kFieldOrder) {
    const char *value = s->*slot.value;
    if (value != nullptr) SetField(cursor++, KGW_FIELD_TEXT, slot.name, value, 0);
  }
  SetField(cursor++, KGW_FIELD_TEXT, "Size", nullptr, s->size);
  s->readDesc->count = static_cast<int32_t>(cursor - s->fields);

  MetaData *first = s->metaList;
  while (first != nullptr && first->excluded) first = first->next;
  s->metaCursor = first;
  s->readState = first != nullptr ? KGW_READ_META : KGW_READ_CONTENT;
}

void ReadMeta(KgwHttpStream *s) noexcept {
  int32_t count = 0;
  while (s->metaCursor != nullptr && count < KGW_MAX_RECORDS) {
    const MetaData *pair = s->metaCursor;
    if (!pair->excluded && pair->value != nullptr)
      SetField(&s->fields[count++], KGW_FIELD_TEXT, pair->name, pair->value, 0);
    s->metaCursor = pair->next;
  }
  s->readDesc->count = count;
  if (s->metaCursor == nullptr) s->readState = KGW_READ_CONTENT;
}

void ReadContent(KgwHttpStream *s) noexcept {
  const char *at = s->content != nullptr ? s->content + s->readOffset : nullptr;
  s->readDesc->count = 1;
  // 64-bit arithmetic: the offset may lie close to the largest size a stream can hold.
  if (static_cast<int64_t>(s->readOffset) + KGW_CHUNK_SIZE < s->size) {
    SetField(&s->fields[0], KGW_FIELD_CHUNK, nullptr, at, KGW_CHUNK_SIZE);
    s->readOffset += KGW_CHUNK_SIZE;
  } else {
    SetField(&s->fields[0], KGW_FIELD_CHUNK, nullptr, at, s->size - s->readOffset);
    s->readOffset = s->size;
    s->readState = KGW_READ_END;
  }
}

void ReadEnd(KgwHttpStream *s) noexcept {
  std::memset(&s->fields[0], 0, sizeof(KgwField));
  s->fields[0].type = KGW_FIELD_END;
  s->readDesc->count = 1;
}

}  // namespace

void SetField(KgwField *record, uint16_t type, const char *name, const void *value,
              int32_t number) noexcept {
  std::memset(record, 0, sizeof *record);
  record->type = type;
  if (type == KGW_FIELD_CHUNK) {
    record->chunkBytes = value;
    record->u28.bytes = value;
    record->chunkSize = static_cast<uint32_t>(number);
    record->u24.length = static_cast<uint32_t>(number);
    return;
  }
  record->u24.name = name;
  record->value = static_cast<const char *>(value);
  record->u28.number = number;
  record->flags = KGW_FIELD_NAMED;
}

void StreamClearFields(KgwHttpStream *s) noexcept {
  s->key = ReleaseStreamText(s, s->key);
  s->url = ReleaseStreamText(s, s->url);
  // The content block is the stream's alone (the host only ever reads it): a large one
  // is kept for this thread's next document.
  kgw::mem::KeepBlock(s->content);
  s->content = nullptr;
  s->size = 0;
  s->docFn = ReleaseStreamText(s, s->docFn);
  s->mimeType = ReleaseStreamText(s, s->mimeType);
  s->encoding = ReleaseStreamText(s, s->encoding);
  s->language = ReleaseStreamText(s, s->language);
  s->modified = ReleaseStreamText(s, s->modified);
  s->created = ReleaseStreamText(s, s->created);
  s->title = ReleaseStreamText(s, s->title);
  s->ext = ReleaseStreamText(s, s->ext);
  s->parentId = ReleaseStreamText(s, s->parentId);
  s->snippet = ReleaseStreamText(s, s->snippet);
  FreeMetaData(s->metaList);
  s->metaList = nullptr;
  s->metaCursor = nullptr;
}

}  // namespace kgw::drv

using namespace kgw::drv;

namespace {

// A stream, its descriptor and its record array in one block: the three live and die
// together, and one allocation instead of three is a good part of what opening a small
// document costs in the allocator.  The stream comes first, so the block is freed through
// the stream's address.
// The block holds the stream's collection handle too, and a room for its short texts (the
// key, the URL, the fields the host, the reply and the derivation give), so that a usual
// document takes no block of its own for each of them.
constexpr size_t kStreamTextRoom = 1024;
struct StreamBlock {
  KgwHttpStream stream;
  KgwReadDesc desc;
  TCollection collection;
  size_t textsUsed;
  char texts[kStreamTextRoom];
  KgwField fields[KGW_MAX_RECORDS];
};
static_assert(offsetof(StreamBlock, stream) == 0);

// The block of a stream that KgwHttpStreamNew made, found through its descriptor, which
// lies in it; null for a stream made otherwise.
StreamBlock *BlockOf(KgwHttpStream *s) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(s);
  if (reinterpret_cast<uintptr_t>(s->readDesc) != at + offsetof(StreamBlock, desc))
    return nullptr;
  return reinterpret_cast<StreamBlock *>(s);
}

// Steps 1 to 9 of opening a stream; the caller reports a failure and releases the stream.
[[nodiscard]]
int BuildStream(KgwHttpDriver *driver, KgwHttpStream *s, const KgwStreamParams *params) {
  s->readDesc->size = sizeof(KgwReadDesc);
  s->readDesc->version = KGW_INTERFACE_VERSION;
  s->readState = KGW_READ_FIELDS;

  // The handle lives in the stream's block (StreamBlock), made as TCollectionNew makes one.
  s->collection->valid = 1;
  s->collection->ref = params->collectionRef;
  s->collection->info = nullptr;
  int rc = KGW_OK;
  StreamReadBulk(driver, s, params->document);
  s->key = StreamText(s, params->key);
  if (s->key == nullptr) return KGW_ERR_NO_MEMORY;
  if (s->url == nullptr) {
    s->url = StreamText(s, params->key);
    if (s->url == nullptr) return KGW_ERR_NO_MEMORY;
  }
  // A file the host named (or the key's own file) that exists but whose path could not be
  // copied is not a reason to fetch the document from the web instead.
  bool noMemory = false;
  const bool cached = StreamIsCached(driver, s, params->document, &noMemory);
  if (noMemory) return KGW_ERR_NO_MEMORY;
  if (cached)
    rc = StreamReadFile(driver, s);
  else if (IsWebLocation(s->url))
    rc = StreamReadHttp(driver, s);
  else
    rc = StreamReadFile(driver, s);
  if (rc < 0) return rc;
  s->readOffset = 0;
  rc = StreamGetExtraFields(driver, s, params->document);
  if (rc < 0) return rc;
  return KGW_OK;
}

}  // namespace

namespace kgw::drv {

char *StreamText(KgwHttpStream *s, const char *text) noexcept {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  StreamBlock *block = BlockOf(s);
  if (block != nullptr && n < sizeof block->texts - block->textsUsed) {
    char *copy = block->texts + block->textsUsed;
    std::memcpy(copy, text, n + 1);
    block->textsUsed += n + 1;
    return copy;
  }
  return kgw::mem::DupTextN(text, n);
}

char *ReleaseStreamText(KgwHttpStream *s, char *text) noexcept {
  if (text == nullptr) return nullptr;
  const StreamBlock *block = BlockOf(s);
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  if (block != nullptr && at >= reinterpret_cast<uintptr_t>(block->texts) &&
      at < reinterpret_cast<uintptr_t>(block->texts) + sizeof block->texts)
    return nullptr;
  std::free(text);
  return nullptr;
}

}  // namespace kgw::drv

extern "C" {

int KgwHttpStreamNew(KgwHttpDriver *driver, void * /*unused*/, KgwHttpStream **out,
                     const KgwStreamParams *params) noexcept {
  if (out != nullptr) *out = nullptr;
  if (driver == nullptr) return KGW_ERR_INVALID_ARGS;
  if (out == nullptr || params == nullptr || params->key == nullptr) {
    StreamSendMessage(driver, nullptr, KGW_ERR_INVALID_ARGS);
    return KGW_ERR_INVALID_ARGS;
  }
  int rc = KGW_ERR_NO_MEMORY;
  auto *block = static_cast<StreamBlock *>(kgw::mem::Malloc(sizeof(StreamBlock)));
  KgwHttpStream *s = nullptr;
  if (block != nullptr) {
    // The records are not cleared: each read writes every record it hands out (count says
    // how many) before the host may look at them.
    std::memset(&block->stream, 0, sizeof block->stream);
    std::memset(&block->desc, 0, sizeof block->desc);
    std::memset(&block->collection, 0, sizeof block->collection);
    block->textsUsed = 0;
    s = &block->stream;
    s->fields = block->fields;
    s->readDesc = &block->desc;
    s->collection = &block->collection;
    rc = BuildStream(driver, s, params);
  }
  if (rc != KGW_OK) {
    StreamSendMessage(driver, s, static_cast<int16_t>(rc));
    KgwHttpStreamFree(driver, s);
    return rc;
  }
  *out = s;
  return KGW_OK;
}

int KgwHttpStreamRead(void * /*unused*/, KgwHttpStream *stream, KgwReadDesc **out) noexcept {
  if (stream == nullptr || out == nullptr || stream->readDesc == nullptr ||
      stream->fields == nullptr)
    return KGW_ERR_INVALID_ARGS;
  switch (stream->readState) {
    case KGW_READ_FIELDS: ReadFields(stream); break;
    case KGW_READ_META: ReadMeta(stream); break;
    case KGW_READ_CONTENT: ReadContent(stream); break;
    case KGW_READ_END: ReadEnd(stream); break;
    default: return KGW_ERR_GENERAL;
  }
  stream->readDesc->recordSize = sizeof(KgwField);
  stream->readDesc->records = stream->fields;
  *out = stream->readDesc;
  return KGW_OK;
}

int KgwHttpStreamFree(KgwHttpDriver *driver, KgwHttpStream *stream) noexcept {
  if (stream == nullptr) return KGW_OK;
  // The collection handle lives in the stream's block: only what it holds is released.
  if (stream->collection != nullptr) TCollectionRelease(driver, stream->collection);
  stream->collection = nullptr;
  StreamClearFields(stream);
  stream->filePath = ReleaseStreamText(stream, stream->filePath);
  // The descriptor and the records live in the stream's own block (StreamBlock).
  std::free(stream);
  return KGW_OK;
}

}  // extern "C"
