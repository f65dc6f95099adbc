// fuzz_metas: lookForMETAs over arbitrary content of exactly its size.  Checks besides "no
// crash": every pair has a name of 1 to KPF_META_NAME_MAX characters and a value of 1 to
// KPF_META_VALUE_MAX, both copied from the content; no pair is marked excluded; there are
// no more pairs than "<" in the content; and FreeMetaData releases the whole list (the
// leak check of the sanitizer build sees anything left).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "kgw/kgw_types.h"
#include "kgw/kpf_http.h"

namespace {

bool Contains(const char *content, size_t n, const char *text) {
  size_t len = std::strlen(text);
  return memmem(content, n, text, len) != nullptr;
}

size_t Count(const char *content, size_t n, char c) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += content[i] == c ? 1 : 0;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::Block content(fuzz::ExactCopy(data, size));

  KgwHttpStream stream;
  std::memset(&stream, 0, sizeof stream);
  stream.content = content.p;
  stream.size = static_cast<int32_t>(size);

  FUZZ_CHECK(lookForMETAs(&stream) == KPF_HTTP_OK);
  size_t pairs = 0;
  size_t tags = size == 0 ? 0 : Count(content.p, size, '<');
  for (const MetaData *m = stream.metaList; m != nullptr; m = m->next) {
    ++pairs;
    FUZZ_CHECK(pairs <= tags);
    FUZZ_CHECK(m->name != nullptr && m->value != nullptr);
    size_t nameLen = std::strlen(m->name);
    size_t valueLen = std::strlen(m->value);
    FUZZ_CHECK(nameLen >= 1 && nameLen <= KPF_META_NAME_MAX);
    FUZZ_CHECK(valueLen >= 1 && valueLen <= KPF_META_VALUE_MAX);
    FUZZ_CHECK(m->excluded == 0);
    FUZZ_CHECK(Contains(content.p, size, m->name));
    FUZZ_CHECK(Contains(content.p, size, m->value));
    // A value ends at its quotation mark, a blank or ">": it never holds the tag's end.
    FUZZ_CHECK(std::strchr(m->name, '>') == nullptr);
    FUZZ_CHECK(std::strchr(m->value, '>') == nullptr);
  }
  FreeMetaData(stream.metaList);
  return 0;
}
