// fuzz_metas: lookForMETAs over arbitrary content of exactly its size.  Checks besides "no
// crash": every pair has a name of 1 to KPF_META_NAME_MAX characters and a value of 1 to
// KPF_META_VALUE_MAX, both copied from the content; no pair is marked excluded; there are
// no more pairs than "<" in the content, nor more than KPF_META_PAIRS_MAX, and their names
// and values hold at most KPF_META_BYTES_MAX bytes; a scan cut at a bound says so; and
// FreeMetaData releases the whole list (the leak check of the sanitizer build sees
// anything left).  The pairs and the cut are those of the plain byte-at-a-time model
// (tests/analysis/scanner_reference.h), on both of the scanner's paths (a word a step, and
// sixteen bytes a step with SSE2).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/kpf_http_internal.h"
#include "analysis/scanner_reference.h"
#include "fuzz_util.h"
#include "kgw/kgw_types.h"
#include "kgw/kpf_http.h"
#include "kgw/internal/kpf_metas.h"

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

  bool cut = false;
  const int rc = kgw::analysis::LookForMetas(&stream, &cut);
  FUZZ_CHECK(rc == KPF_HTTP_OK);
  size_t pairs = 0;
  size_t bytes = 0;
  size_t tags = size == 0 ? 0 : Count(content.p, size, '<');
  for (const MetaData *m = stream.metaList; m != nullptr; m = m->next) {
    ++pairs;
    FUZZ_CHECK(pairs <= tags);
    FUZZ_CHECK(m->name != nullptr && m->value != nullptr);
    size_t nameLen = std::strlen(m->name);
    size_t valueLen = std::strlen(m->value);
    bytes += nameLen + valueLen;
    FUZZ_CHECK(pairs <= KPF_META_PAIRS_MAX && bytes <= KPF_META_BYTES_MAX);
    FUZZ_CHECK(nameLen >= 1 && nameLen <= KPF_META_NAME_MAX);
    FUZZ_CHECK(valueLen >= 1 && valueLen <= KPF_META_VALUE_MAX);
    FUZZ_CHECK(m->excluded == 0);
    FUZZ_CHECK(Contains(content.p, size, m->name));
    FUZZ_CHECK(Contains(content.p, size, m->value));
    // A value ends at its quotation mark, a blank or ">": it never holds the tag's end.
    FUZZ_CHECK(std::strchr(m->name, '>') == nullptr);
    FUZZ_CHECK(std::strchr(m->value, '>') == nullptr);
  }
  // A cut leaves out a pair that would not fit, so the pairs kept are at a bound or close
  // enough to the byte bound that one more pair of at most the longest size passes it.
  if (cut)
    FUZZ_CHECK(pairs == KPF_META_PAIRS_MAX ||
               bytes + KPF_META_NAME_MAX + KPF_META_VALUE_MAX > KPF_META_BYTES_MAX);
  const kgwref::Metas model = kgwref::Find(content.p, size);
  FUZZ_CHECK(model.cut == cut && model.pairs.size() == pairs);
  size_t i = pairs;
  for (const MetaData *m = stream.metaList; m != nullptr; m = m->next) {
    --i;
    FUZZ_CHECK(model.pairs[i].first == m->name && model.pairs[i].second == m->value);
  }
  FreeMetaData(stream.metaList);

  for (const auto path : {kgw::analysis::ScanPath::kPortable, kgw::analysis::ScanPath::kSse2}) {
    KgwHttpStream other;
    std::memset(&other, 0, sizeof other);
    other.content = content.p;
    other.size = static_cast<int32_t>(size);
    bool otherCut = false;
    FUZZ_CHECK(kgw::analysis::LookForMetasOn(path, &other, &otherCut, nullptr, nullptr) ==
               KPF_HTTP_OK);
    FUZZ_CHECK(otherCut == model.cut);
    size_t j = model.pairs.size();
    for (const MetaData *m = other.metaList; m != nullptr; m = m->next) {
      FUZZ_CHECK(j > 0);
      --j;
      FUZZ_CHECK(model.pairs[j].first == m->name && model.pairs[j].second == m->value);
    }
    FUZZ_CHECK(j == 0);
    FreeMetaData(other.metaList);
  }
  return 0;
}
