// kpf_http: the snippet and META scanners.  Both make one forward pass over a stream's
// content and never look at or past content + size: every search and every comparison is
// bounded by that limit, because the content is a document from outside and need not be
// terminated (a block read from a file that fills its buffer completely has no zero).

#include "kgw/kpf_http.h"
#include "kgw/internal/kpf_metas.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/kpf_http_internal.h"
#include "analysis/analysis_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_scan.h"

namespace kgw::analysis {

const char *limit_strchr(const char *start, int c, const char *limit) noexcept {
  if (start == nullptr || limit == nullptr || start >= limit) return nullptr;
  return static_cast<const char *>(
      std::memchr(start, c, static_cast<size_t>(limit - start)));
}

int strnnicmp(const char *text, const char *limit, const char *keyword, uint32_t n) noexcept {
  if (text == keyword) return 0;
  if (text == nullptr) return 1;
  if (keyword == nullptr) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (limit == nullptr || text + i >= limit) return 1;
    int k = AsciiUpper(keyword[i]);
    int t = AsciiUpper(text[i]);
    if (k != t) return k - t;
    if (k == 0) return 0;
  }
  return 0;
}

}  // namespace kgw::analysis

namespace {

using kgw::analysis::IsSpace;
using kgw::analysis::limit_strchr;
using kgw::analysis::strnnicmp;

bool Space(char c) { return IsSpace(static_cast<unsigned char>(c)); }

// What a byte is to the scanners, looked up in one table so that a run of ordinary bytes
// costs one load and one test per byte: text, the "<" that opens a tag, white space, the
// NUL byte, and, for the META scan, the ">" that ends a tag.
enum ByteClass : unsigned char {
  kText = 0,
  kOpen = 1,
  kWhite = 2,
  kNul = 3,
  kClose = 4
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char k = kText;
    if (c == '<') k = kOpen;
    else if (IsSpace(static_cast<unsigned char>(c))) k = kWhite;
    else if (c == 0) k = kNul;
    else if (c == '>') k = kClose;
    table[c] = k;
  }
  return table;
}();

ByteClass ClassOf(char c) {
  return static_cast<ByteClass>(kByteClass[static_cast<unsigned char>(c)]);
}

// Whether the byte ends a run of the snippet's text: "<", white space or NUL (classes 1 to
// 3; ">" is text there).
bool EndsTextRun(char c) {
  return static_cast<unsigned>(kByteClass[static_cast<unsigned char>(c)]) - kOpen <= kNul - kOpen;
}

// The index in the bytes of the word x (in memory order) of the first one that may end a
// text run, kWordBytes when none can: the bytes below 0x21 (white space, NUL, and the
// control characters, which are text and which the caller tests again) and "<".
unsigned FirstCandidate(kgw::scan::Word x) {
  const kgw::scan::Word m = kgw::scan::Below(x, 0x21) | kgw::scan::Equal(x, '<');
  return m == 0 ? static_cast<unsigned>(kgw::scan::kWordBytes) : kgw::scan::FirstFlag(m);
}

// Whether the byte may start keyword (a letter, compared without regard to case, or "/"):
// a cheap test that spares the full comparison for the bytes that cannot match.
bool MayStart(char c, char keyword) {
  return (static_cast<unsigned char>(c) | 0x20) == (static_cast<unsigned char>(keyword) | 0x20);
}

// Skips a title or script element whose name starts at `from`: the scan goes on one byte
// past the first "/" that is followed by the element's name (normally past its ">").
// Null when there is no such "/" or when that position is not inside the content, so that
// the caller treats the rest of the content as used up.
const char *SkipElement(const char *from, const char *end, const char *name, uint32_t len) {
  const char *search = from;
  while (const char *slash = limit_strchr(search, '/', end)) {
    if (strnnicmp(slash + 1, end, name, len) == 0) {
      const char *after = slash + 1 + len;  // within the content: the name matched
      return after < end ? after + 1 : nullptr;
    }
    search = slash + 1;
  }
  return nullptr;
}

// A value of a META attribute, as a range of the content.
struct Range {
  const char *start = nullptr;
  size_t length = 0;
};

// Takes the value of a NAME or CONTENT attribute whose keyword (kwLen characters) is at
// *cur.  Returns false when the tag ends here (no "=", or the content ends after it); on
// true *cur is the character that ended the value (a quotation mark, whitespace, ">" or
// the end of the content).
bool TakeValue(const char **cur, const char *end, size_t kwLen, Range *out) {
  const char *p = *cur + kwLen;
  while (p < end && Space(*p)) ++p;
  if (p >= end || *p != '=') {
    *cur = p;
    return false;
  }
  ++p;
  while (p < end && Space(*p)) ++p;
  if (p >= end) {
    *cur = p;
    return false;
  }
  const char *start;
  if (*p == '"' || *p == '\'') {
    char quote = *p;
    start = ++p;
    p = kgw::scan::FindEither(p, end, quote, '>');
  } else {
    start = p;
    while (p < end) {
      const ByteClass k = ClassOf(*p);
      if (k == kWhite || k == kClose) break;
      ++p;
    }
  }
  out->start = start;
  // The pair is handed on as zero-terminated strings, so a zero byte inside the value ends
  // its text: counting only what comes before it keeps a value that begins with a zero
  // from passing the emptiness test and reaching the host as an empty name or value.
  const char *zero =
      static_cast<const char *>(std::memchr(start, '\0', static_cast<size_t>(p - start)));
  out->length = static_cast<size_t>((zero != nullptr ? zero : p) - start);
  *cur = p;
  return true;
}

// A new copy of the range, cut to at most max characters.
char *CopyCut(const Range &r, size_t max) {
  return kgw::mem::DupTextN(r.start, r.length < max ? r.length : max);
}

// Puts a node for the pair at the front of the list.  Name, value and node are taken in
// that order; if one of them cannot be had, those already taken are released.
[[nodiscard]] int AddPair(KgwHttpStream *stream, const Range &name, const Range &value) {
  kgw::mem::Owned<char> n(CopyCut(name, KPF_META_NAME_MAX));
  if (n == nullptr) return KPF_HTTP_ERR_NO_MEMORY;
  kgw::mem::Owned<char> v(CopyCut(value, KPF_META_VALUE_MAX));
  if (v == nullptr) return KPF_HTTP_ERR_NO_MEMORY;
  auto *node = static_cast<MetaData *>(kgw::mem::Calloc(1, sizeof(MetaData)));
  if (node == nullptr) return KPF_HTTP_ERR_NO_MEMORY;
  node->name = n.release();
  node->value = v.release();
  node->next = stream->metaList;
  stream->metaList = node;
  return KPF_HTTP_OK;
}

// What the pairs kept so far for one document cost, against the bounds of kpf_http.h.
// ParseMeta's result for a pair left out because the bounds are reached; the scan ends there.
constexpr int kMetaCut = 1;

// Pairs the scan has found but not yet put in the list: with a filter, the pairs of a
// document that has at most kPendingPairs wait here, so that only those the filter keeps
// are ever copied.  A document with more goes the unfiltered way (every pair in the list,
// the caller decides), which keeps the filter's questions in list order without a bound
// on what is held here.
constexpr size_t kPendingPairs = 64;

// A held pair; left uninitialized where it is declared, since only the first `held` are
// ever read.
struct HeldPair {
  const char *nameStart;
  size_t nameLength;
  const char *valueStart;
  size_t valueLength;
};

struct MetaScan {
  size_t pairs = 0;  // the pairs found so far, held or in the list: the bounds count them all
  size_t bytes = 0;
  const kgw::analysis::MetaFilter *filter = nullptr;  // null: every pair goes in the list
  HeldPair pending[kPendingPairs];
  size_t held = 0;
};

[[nodiscard]] int AddHeld(KgwHttpStream *stream, const HeldPair &h) {
  Range name, value;
  name.start = h.nameStart;
  name.length = h.nameLength;
  value.start = h.valueStart;
  value.length = h.valueLength;
  return AddPair(stream, name, value);
}

// Puts every held pair in the list, in document order (so the list ends as the unfiltered
// scan would make it), and leaves the filter out from then on.
[[nodiscard]] int ReleasePending(KgwHttpStream *stream, MetaScan *scan) {
  scan->filter = nullptr;
  for (size_t i = 0; i < scan->held; ++i) {
    const int rc = AddHeld(stream, scan->pending[i]);
    if (rc != KPF_HTTP_OK) return rc;
  }
  scan->held = 0;
  return KPF_HTTP_OK;
}

// Parses the attributes of the META tag whose word starts at `tag`; *stop receives where
// the parse ended, from which the search for the next tag goes on.
[[nodiscard]]
int ParseMeta(KgwHttpStream *stream, const char *tag, const char *end, const char **stop,
              MetaScan *budget) {
  Range name, value;
  const char *cur = tag;
  // Every pass moves cur forward by at least one character, so the loop is bounded by the
  // content's length.
  while (cur < end && *cur != '>') {
    while (cur < end) {
      const ByteClass k = ClassOf(*cur);
      if (k == kWhite || k == kClose) break;
      ++cur;
    }
    while (cur < end && ClassOf(*cur) == kWhite) ++cur;
    if (cur >= end || *cur == '>') break;
    Range *target;
    size_t kwLen;
    if (MayStart(*cur, 'N') && strnnicmp(cur, end, "NAME", 4) == 0) {
      target = &name;
      kwLen = 4;
    } else if (MayStart(*cur, 'C') && strnnicmp(cur, end, "CONTENT", 7) == 0) {
      target = &value;
      kwLen = 7;
    } else {
      continue;  // another attribute: the next pass steps over it
    }
    if (!TakeValue(&cur, end, kwLen, target)) break;
  }
  *stop = cur;
  if (name.start == nullptr || name.length == 0 || value.start == nullptr ||
      value.length == 0) {
    return KPF_HTTP_OK;
  }
  const size_t bytes = (name.length < KPF_META_NAME_MAX ? name.length : KPF_META_NAME_MAX) +
                       (value.length < KPF_META_VALUE_MAX ? value.length : KPF_META_VALUE_MAX);
  if (budget->pairs >= KPF_META_PAIRS_MAX || bytes > KPF_META_BYTES_MAX - budget->bytes)
    return kMetaCut;
  if (budget->filter != nullptr && budget->held == kPendingPairs) {
    const int rc = ReleasePending(stream, budget);
    if (rc != KPF_HTTP_OK) return rc;
  }
  if (budget->filter != nullptr) {
    budget->pending[budget->held] = {name.start, name.length, value.start, value.length};
    ++budget->held;
    ++budget->pairs;
    budget->bytes += bytes;
    return KPF_HTTP_OK;
  }
  const int rc = AddPair(stream, name, value);
  if (rc == KPF_HTTP_OK) {
    ++budget->pairs;
    budget->bytes += bytes;
  }
  return rc;
}

// The held pairs through the filter: asked in list order (the document's last pair
// first), then the kept ones put in the list in document order, so that the list is the
// unfiltered one without the pairs the filter refused.
[[nodiscard]] int FilterPending(KgwHttpStream *stream, MetaScan *scan) {
  bool keep[kPendingPairs];
  char name[KPF_META_NAME_MAX + 1];
  for (size_t i = scan->held; i-- > 0;) {
    const HeldPair &h = scan->pending[i];
    const size_t n = h.nameLength < KPF_META_NAME_MAX ? h.nameLength : KPF_META_NAME_MAX;
    std::memcpy(name, h.nameStart, n);
    name[n] = '\0';
    keep[i] = scan->filter->keep(scan->filter->arg, name);
  }
  for (size_t i = 0; i < scan->held; ++i) {
    if (!keep[i]) continue;
    const int rc = AddHeld(stream, scan->pending[i]);
    if (rc != KPF_HTTP_OK) return rc;
  }
  scan->held = 0;
  return KPF_HTTP_OK;
}

}  // namespace

namespace kgw::analysis {

int LookForMetas(KgwHttpStream *stream, bool *cut, const MetaFilter *filter,
                 bool *filtered) noexcept {
  *cut = false;
  if (filtered != nullptr) *filtered = false;
  if (stream == nullptr || stream->content == nullptr || stream->size <= 0) {
    return KPF_HTTP_OK;
  }
  const char *const end = stream->content + stream->size;
  const char *lt = limit_strchr(stream->content, '<', end);
  MetaScan scan;
  scan.filter = filter;
  int rc = KPF_HTTP_OK;
  // Every search starts after the previous "<", so the loop is bounded by the content.
  while (lt != nullptr) {
    const char *word = lt + 1;
    if (word < end && MayStart(*word, 'M') && strnnicmp(word, end, "META ", 5) == 0) {
      const char *stop = word;
      rc = ParseMeta(stream, word, end, &stop, &scan);
      if (rc == kMetaCut) {
        *cut = true;
        rc = KPF_HTTP_OK;
        break;
      }
      if (rc != KPF_HTTP_OK) return rc;
      lt = limit_strchr(stop, '<', end);
    } else if (word < end && *word == '/' && strnnicmp(word, end, "/HEAD", 5) == 0) {
      break;
    } else {
      lt = limit_strchr(word, '<', end);
    }
  }
  if (scan.filter == nullptr) return KPF_HTTP_OK;
  if (filtered != nullptr) *filtered = true;
  return FilterPending(stream, &scan);
}

}  // namespace kgw::analysis

extern "C" {

KGW_API int getSnippet(KgwHttpStream *stream) noexcept {
  if (stream == nullptr || stream->content == nullptr || stream->size <= 0) {
    return KPF_HTTP_OK;
  }
  // Every byte up to the terminating zero is written below; the rest is never read.
  char *buf = static_cast<char *>(kgw::mem::Malloc(KPF_SNIPPET_SIZE));
  if (buf == nullptr) return KPF_HTTP_ERR_NO_MEMORY;

  const char *p = stream->content;
  const char *const end = p + stream->size;
  size_t len = 0;
  bool seenOpening = false;  // an opening tag has been seen
  bool lastOpening = false;  // the last tag was an opening tag

  // Each pass consumes at least one byte of the content or stops.
  while (p < end) {
    if (len >= KPF_SNIPPET_TEXT_MAX) break;
    const ByteClass k = ClassOf(*p);
    if (k == kOpen) {
      ++p;
      if (p >= end) break;
      bool closing = *p == '/';
      const char *next;
      if (MayStart(*p, 't') && strnnicmp(p, end, "title", 5) == 0) {
        next = SkipElement(p, end, "title", 5);
      } else if (MayStart(*p, 's') && strnnicmp(p, end, "script", 6) == 0) {
        next = SkipElement(p, end, "script", 6);
      } else {
        const char *gt = limit_strchr(p, '>', end);
        next = gt != nullptr ? gt + 1 : nullptr;
      }
      // A tag that runs to the end of the content uses it up: nothing follows it, so no
      // block mark is due either.
      if (next == nullptr || next >= end) {
        p = end;
        break;
      }
      p = next;
      if (!closing && !lastOpening && seenOpening && len > 0 && buf[len - 1] != '.') {
        buf[len++] = '.';
        if (len >= KPF_SNIPPET_TEXT_MAX) break;
      }
      if (closing) {
        lastOpening = false;
      } else {
        seenOpening = true;
        lastOpening = true;
      }
    } else if (k == kWhite) {
      ++p;
      if (len > 0 && buf[len - 1] != ' ') {
        buf[len++] = ' ';
        if (len >= KPF_SNIPPET_TEXT_MAX) break;
      }
      while (p < end && ClassOf(*p) == kWhite) ++p;
    } else if (k == kNul) {
      ++p;
    } else {
      // A run of ordinary characters (">" is text here) goes in
      // as far as the room allows, a word at a time while the room has a word: a word
      // is copied whole and the run moves on to its first candidate, which the table then
      // decides.  White space between two runs is folded here too, by the same rule as
      // above (the byte before it is text, so a blank is always due), so that a line of
      // words is one pass of this loop and not one of the outer loop per word.
      char *out = buf + len;
      char *const limit = buf + KPF_SNIPPET_TEXT_MAX;
      for (;;) {
        const size_t room = static_cast<size_t>(limit - out);
        const char *const stop = static_cast<size_t>(end - p) < room ? end : p + room;
        const char *const run = p;  // its first byte is text, so the run takes at least one
        while (p < stop) {
          if (static_cast<size_t>(stop - p) >= kgw::scan::kWordBytes) {
            const kgw::scan::Word word = kgw::scan::Load(p);
            std::memcpy(out, p, sizeof word);  // within the room: stop - p <= limit - out
            const unsigned n = FirstCandidate(word);
            out += n;
            p += n;
            if (n == kgw::scan::kWordBytes) continue;
            // One blank between two words, the common case, without leaving this loop:
            // it is copied as it is (one byte in, one out, so the room still holds) and
            // the run goes on with the next word.
            if (*p == ' ' && stop - p > 1 && !EndsTextRun(p[1])) {
              *out++ = *p++;
              continue;
            }
          }
          if (p != run && EndsTextRun(*p)) break;
          *out++ = *p++;
        }
        if (p >= end || out >= limit || ClassOf(*p) != kWhite) break;
        ++p;
        *out++ = ' ';
        // Full after the blank: the scan stops right after the first white byte, as the
        // white-space branch above does.
        if (out >= limit) break;
        while (p < end && ClassOf(*p) == kWhite) ++p;
        if (p >= end || EndsTextRun(*p)) break;
      }
      len = static_cast<size_t>(out - buf);
    }
  }
  // The buffer filled up while content remained: the dots say that the text goes on.
  if (p < end) {
    std::memcpy(buf + len, "...", 3);
    len += 3;
  }
  buf[len] = '\0';
  std::free(stream->snippet);
  stream->snippet = buf;
  return KPF_HTTP_OK;
}


KGW_API int lookForMETAs(KgwHttpStream *stream) noexcept {
  bool cut = false;
  return kgw::analysis::LookForMetas(stream, &cut, nullptr, nullptr);
}

KGW_API void FreeMetaData(MetaData *first) noexcept {
  while (first != nullptr) {
    MetaData *next = first->next;
    std::free(first->name);
    std::free(first->value);
    std::free(first);
    first = next;
  }
}

}  // extern "C"
