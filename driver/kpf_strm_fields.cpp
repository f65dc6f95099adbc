// kpf_strm_fields: the fields derived once the content is in memory (extension, parent,
// snippet, META pairs) and the one message a failed document is reported with.

#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "driver/driver_internal.h"
#include "kgw/kos_path.h"
#include "kgw/kpf_http.h"
#include "kgw/internal/kpf_metas.h"
#include "kgw/kpf_util_url.h"

namespace kgw::drv {

namespace {

constexpr int kExtBuffer = 5;  // at most 4 characters of extension survive
constexpr size_t kParentOnStack = 1024;  // a parent location up to this size is made on the stack
constexpr size_t kMessageBuffer = 256;
// The note a host gets once for a document whose META pairs were cut at their bounds.
static_assert(KPF_META_PAIRS_MAX == 1000 && KPF_META_BYTES_MAX == 1024 * 1024,
              "the note names the bounds");
constexpr char kMetaCutNote[] =
    "Only the first 1000 META pairs of the document, and at most 1 MiB of their names and "
    "values, are kept";

constexpr CodeRow kDriverCodes[] = {KGW_DRIVER_CODES(KGW_CODE_ROW)};

// Names a page can never set, whatever the host's document holds: the document's key and
// location, and the fields through which the host steers the driver (the file to read for
// a document, the cache file and whether to remove it).  A page that could fill one of
// these would make the driver read or delete a file of the page's choosing.
constexpr const char *kReservedNames[] = {"DOC", "URL", "DOC_FN", "_Cache_Fn", "_Cache_Delete"};
// The first letters of the reserved names: a name that starts otherwise needs no comparison.
constexpr bool ReservedInitial(char c) {
  return c == 'D' || c == 'd' || c == 'U' || c == 'u' || c == '_';
}
constexpr bool InitialsCover() {
  for (const char *name : kReservedNames)
    if (!ReservedInitial(name[0])) return false;
  return true;
}
static_assert(InitialsCover(), "ReservedInitial must know the first letter of every reserved name");

// A META pair may fill only a field that the host's document knows and left empty, and
// never one of the reserved names above.
bool Admitted(KgwHttpDriver *driver, void *document, const char *name) {
  if (name == nullptr) return false;
  if (ReservedInitial(name[0]))
    for (const char *reserved : kReservedNames)
      if (strcasecmp(name, reserved) == 0) return false;
  char value[KGW_FIELD_BUFFER];
  return kgwDocRead(driver, document, name, value, sizeof value) == 0 && value[0] == '\0';
}

// Whether a MIME type begins with "text/plain" or "text/html" (in any case): the types
// that have a snippet, and the one that has META pairs.  "text/" is compared once.
enum class TextKind { kNone, kPlain, kHtml };
TextKind KindOf(const char *mimeType) {
  if (!StartsWithNoCase(mimeType, "text/")) return TextKind::kNone;
  const char *rest = mimeType + 5;
  if (StartsWithNoCase(rest, "plain")) return TextKind::kPlain;
  if (StartsWithNoCase(rest, "html")) return TextKind::kHtml;
  return TextKind::kNone;
}

struct AdmitContext {
  KgwHttpDriver *driver;
  void *document;
};

bool KeepPair(void *arg, const char *name) noexcept {
  const auto *c = static_cast<const AdmitContext *>(arg);
  return Admitted(c->driver, c->document, name);
}

}  // namespace

CodeTable DriverCodes() noexcept { return kDriverCodes; }

const char *MessageFor(int code) noexcept {
  const char *text = CodeMessage(kDriverCodes, code);
  // A row that carries the general message is worded like a code without a row: with the
  // code in it.
  if (text != nullptr && std::strcmp(text, kGeneralMessage) == 0) return nullptr;
  return text;
}

int StreamGetExtraFields(KgwHttpDriver *driver, KgwHttpStream *s, void *document) noexcept {
  if (s->ext == nullptr && s->url != nullptr) {
    char name[KGW_FIELD_BUFFER];
    char ext[kExtBuffer];
    if (UrlGetNameAndExt(s->url, name, sizeof name, ext, sizeof ext) != nullptr)
      s->ext = StreamText(s, ext);
  }
  if (s->parentId == nullptr && s->key != nullptr) {
    // The parent is never longer than the key: a usual one is made on the stack.
    const size_t room = std::strlen(s->key) + 1;
    if (room <= kParentOnStack) {
      char parent[kParentOnStack];
      parent[0] = '\0';
      KosPathGetParent(s->key, parent);
      s->parentId = StreamText(s, parent);
    } else if (auto *parent = static_cast<char *>(kgw::mem::Malloc(room)); parent != nullptr) {
      parent[0] = '\0';
      KosPathGetParent(s->key, parent);
      s->parentId = parent;
    }
  }
  const TextKind kind = KindOf(s->mimeType);
  if (s->snippet == nullptr && kind != TextKind::kNone) getSnippet(s);
  bool decided = false;
  if (s->metaList == nullptr && kind == TextKind::kHtml) {
    // A META list cut short for lack of memory is not the document's: the stream fails
    // with KGW_ERR_NO_MEMORY as on any other lack of memory.  A list cut at its bounds is
    // the document's first pairs, kept, and the host learns once that the rest was left out.
    // The scan asks about each pair itself, in the order of the visit below, so that a
    // pair the host will not receive is never copied; the list it leaves then holds only
    // admitted pairs (unless the document had too many pairs for that, see kpf_metas.h).
    bool cut = false;
    AdmitContext context{driver, document};
    const kgw::analysis::MetaFilter filter{&KeepPair, &context};
    const int rc = kgw::analysis::LookForMetas(s, &cut, &filter, &decided);
    if (rc == KPF_HTTP_ERR_NO_MEMORY) return KGW_ERR_NO_MEMORY;
    if (cut) SendMessage(driver, KGW_MSG_INFO, kMetaCutNote);
  }
  if (!decided)
    for (MetaData *pair = s->metaList; pair != nullptr; pair = pair->next)
      pair->excluded = Admitted(driver, document, pair->name) ? 0 : 1;
  return KGW_OK;
}

void StreamSendMessage(KgwHttpDriver *driver, KgwHttpStream * /*stream*/,
                       int16_t code) noexcept {
  if (code == 0) return;
  const char *text = MessageFor(code);
  char general[kMessageBuffer];
  if (text == nullptr) {
    std::snprintf(general, sizeof general, kGeneralMessage, static_cast<int>(code));
    text = general;
  }
  SendMessage(driver, KGW_MSG_ERROR, text);
}

}  // namespace kgw::drv
