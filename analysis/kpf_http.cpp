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

// The scanners below are templates over their lanes.  On the 32-bit target those for
// Sse2Lanes pass sixteen-byte chunks between functions that are compiled for the baseline
// until flatten inlines them all into the SSE2 function that runs them (KGW_SCAN_SSE2), so
// that no such call remains; GCC warns about the ABI of those calls when it first sees them.
#pragma GCC diagnostic ignored "-Wpsabi"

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
using kgw::scan::Sse2Lanes;
using kgw::scan::StartsWith;
using kgw::scan::WordLanes;

// What a byte is to the scanners: text, the "<" that opens a tag, white space, the NUL
// byte, and, for the META scan, the ">" that ends a tag.
enum ByteClass : unsigned char {
  kText = 0,
  kOpen = 1,
  kWhite = 2,
  kNul = 3,
  kClose = 4
};

// What the byte after a "<" may start, for a first test before a keyword is compared.
enum TagStart : unsigned char {
  kMaySkip = 1,  // the name of an element whose content the snippet skips: "s" or "t"
  kMayMeta = 2   // "meta " or "/head", which the META scan looks for: "m" or "/"
};

// One table for two look-ups: a byte's class, and (at 256 + the byte) its TagStart bits,
// which spare most tags the comparisons with the keywords.
constexpr std::array<unsigned char, 512> kByteClass = [] {
  std::array<unsigned char, 512> table{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char k = kText;
    if (c == '<') k = kOpen;
    else if (IsSpace(static_cast<unsigned char>(c))) k = kWhite;
    else if (c == 0) k = kNul;
    else if (c == '>') k = kClose;
    table[c] = k;
    table[256 + c] = static_cast<unsigned char>(
        ((c | 0x20) == 's' || (c | 0x20) == 't' ? kMaySkip : 0) |
        ((c | 0x20) == 'm' || c == '/' ? kMayMeta : 0));
  }
  return table;
}();

ByteClass ClassOf(char c) {
  return static_cast<ByteClass>(kByteClass[static_cast<unsigned char>(c)]);
}

bool MayStart(char c, TagStart what) {
  return (kByteClass[256 + static_cast<unsigned char>(c)] & what) != 0;
}

// White space (IsSpace) by the table: one look-up where the range test takes two compares.
bool Space(char c) { return ClassOf(c) == kWhite; }

// Whether the byte ends a run of the snippet's text: "<", white space or NUL (classes 1 to
// 3; ">" is text there).
bool EndsTextRun(char c) {
  return static_cast<unsigned>(kByteClass[static_cast<unsigned char>(c)]) - kOpen <= kNul - kOpen;
}

// The byte with its 0x20 bit set: a letter in lower case, for a first test of a keyword's
// first letter before the whole keyword is compared.
unsigned char FoldCase(char c) { return static_cast<unsigned char>(c) | 0x20; }

constexpr kgw::scan::Keyword kTitle = kgw::scan::Folded("title");
constexpr kgw::scan::Keyword kScript = kgw::scan::Folded("script");
constexpr kgw::scan::Keyword kMeta = kgw::scan::Folded("meta ");
constexpr kgw::scan::Keyword kHeadEnd = kgw::scan::Folded("/head");
constexpr kgw::scan::Keyword kName = kgw::scan::Folded("name");
constexpr kgw::scan::Keyword kContent = kgw::scan::Folded("content");

// The chunks that a search looks at itself before it leaves the rest to memchr: the bytes
// it looks for are most often close, and memchr's wider steps pay for its call only over
// a longer stretch.  The end of a tag (a META tag of a head runs to some 80 bytes), and
// the next tag in the META scan (within a head it follows the last one's end closely;
// where the head is not closed, the scan goes through text, memchr's kind of stretch).
constexpr int kTagEndChunks = 4;
constexpr int kNextTagChunks = 1;

// The content as the chunk steps see it: its end, and the last position at which a whole
// chunk can be loaded, so that the test before a step is one compare (end - p >= kBytes
// takes three).
template <class L>
class Content {
 public:
  Content(const char *begin, const char *end_)
      : end(end_),
        last_(static_cast<size_t>(end_ - begin) >= L::kBytes
                  ? reinterpret_cast<uintptr_t>(end_) - L::kBytes
                  : 0) {}  // no position of the content is at address 0
  // Whether a whole chunk can be loaded at p, a position of the content.
  bool Fits(const char *p) const { return reinterpret_cast<uintptr_t>(p) <= last_; }

  const char *const end;

 private:
  const uintptr_t last_;
};

// The first ch in [p, end); null when there is none.  The first `near` chunks are looked
// at here.
template <class L, int near = kTagEndChunks>
const char *FindByte(const char *p, const Content<L> &c, char ch) {
  for (int i = 0; i < near && c.Fits(p); ++i) {
    const typename L::Mask m = L::Equal(L::Load(p), static_cast<unsigned char>(ch));
    if (m != 0) return p + L::First(m);  // the first flag is exact
    p += L::kBytes;
  }
  return limit_strchr(p, ch, c.end);
}

// StartsWith at a position of the content, without the test of the room for the eight
// bytes that the comparison loads where a whole chunk of at least eight fits there.
template <class L>
bool Starts(const char *p, const Content<L> &c, const kgw::scan::Keyword &k) {
  if constexpr (L::kBytes >= 8) {
    if (c.Fits(p)) return kgw::scan::StartsWithAt8(p, k);
  }
  return StartsWith(p, c.end, k);
}

// Skips a title or script element whose name starts at `from`: the scan goes on one byte
// past the first "/" that is followed by the element's name (normally past its ">").
// Null when there is no such "/" or when that position is not inside the content, so that
// the caller treats the rest of the content as used up.
template <class L>
const char *SkipElement(const char *from, const Content<L> &c, const kgw::scan::Keyword &name) {
  const char *search = from;
  while (const char *slash = FindByte<L>(search, c, '/')) {
    if (Starts(slash + 1, c, name)) {
      const char *after = slash + 1 + name.length;  // within the content: the name matched
      return after < c.end ? after + 1 : nullptr;
    }
    search = slash + 1;
  }
  return nullptr;
}

// The bytes of a chunk at which a step of a text run stops: "<", the bytes below 0x20
// (white space other than the blank, NUL, and the control characters, which are text and
// which the run tests again), and a blank followed by one of those or by another blank.
// A single blank after text and before text or a tag is copied with the run; one in the
// chunk's last byte stops the step, since the byte after it is not in the chunk.
template <class L>
typename L::Mask RunStops(typename L::Chunk x) {
  const typename L::Mask low = L::Below(x, 0x21);  // the blank as well
  const typename L::Mask blanks = L::Equal(x, ' ');
  return L::Equal(x, '<') | (low & ~(blanks & ~(L::Next(low) | L::kLast)));
}

// The snippet's block: its text, dots and zero, and room for one chunk that the text runs
// store whole past the text's limit (only what lies before the zero is ever read).
constexpr size_t kSnippetBlock = KPF_SNIPPET_SIZE + Sse2Lanes::kBytes;
static_assert(WordLanes::kBytes <= Sse2Lanes::kBytes);

// The block marks: a full stop goes in at an opening tag that follows a closing tag that
// itself follows an opening tag (unless the text ends with a full stop already).
enum MarkState : unsigned {
  kSeenOpening = 1,  // an opening tag has been seen
  kMarkDue = 2       // and the last tag was a closing one
};

// One past the tag whose name starts at `tag` (right after its "<"): normally past its
// ">", past the closing tag's name for a title or script element.  Null when the tag runs
// to the end of the content.
template <class L>
const char *TagEnd(const char *tag, const Content<L> &c) {
  if (!c.Fits(tag) && tag >= c.end) return nullptr;  // (a chunk fits only before the end)
  if (MayStart(*tag, kMaySkip)) {
    if (Starts(tag, c, kTitle)) return SkipElement<L>(tag, c, kTitle);
    if (Starts(tag, c, kScript)) return SkipElement<L>(tag, c, kScript);
  }
  const char *gt = FindByte<L>(tag, c, '>');
  return gt != nullptr ? gt + 1 : nullptr;
}

// Copies the run of text at p to out: text as it is, and each stretch of white space in
// it folded to one blank.  The run starts at text or at white space where a blank is due,
// and a blank is due at every stretch inside it, since the byte before that is text.
// Returns true, with p at the "<" or NUL that ends the run (out < limit), or false when
// the snippet is done: at the end of the content, or when the room is full (then p is
// right after the byte that filled it; a white one: right after the first white byte of
// its stretch).
template <class L>
bool CopyRun(const char *&p, const Content<L> &c, char *&out, char *const limit) {
  const char *const end = c.end;
  char *const lastOut = limit - L::kBytes;  // the room holds a whole chunk up to here
  for (;;) {
    // A chunk at a time while the content holds one: the chunk is copied whole (the block
    // has a chunk's room past the limit) and the run moves on to its first stop, the end
    // of the room being one.
    typename L::Mask m = 0;
    while (c.Fits(p)) {
      const typename L::Chunk x = L::Load(p);
      L::Store(out, x);
      m = RunStops<L>(x);
      if (out > lastOut) m |= L::Flag(static_cast<unsigned>(limit - out));
      if (m != 0) break;
      p += L::kBytes;
      out += L::kBytes;
    }
    if (m != 0) {
      const size_t i = L::First(m);
      p += i;
      out += i;
    } else if (p >= end) {
      return false;  // fewer than a chunk of content was left: byte at a time below
    }
    if (out >= limit) return false;
    const char b = *p;
    if (b == '<') return true;
    if (!EndsTextRun(b)) {
      *out++ = b;
      ++p;
      continue;
    }
    if (b == '\0') return true;
    ++p;
    *out++ = ' ';
    if (out >= limit) return false;
    while (p < end && Space(*p)) ++p;
    if (p >= end) return false;
    if (EndsTextRun(*p)) return true;
  }
}

// The snippet's text of the content [p, end), written to buf (at least KPF_SNIPPET_TEXT_MAX
// bytes and a chunk; not terminated); returns its length and sets *rest to where the scan
// stopped.  Each pass consumes at least one byte of the content or stops.
template <class L>
size_t SnippetText(const char *p, const char *const end, char *const buf, const char **rest) {
  const Content<L> content(p, end);
  char *out = buf;
  char *const limit = buf + KPF_SNIPPET_TEXT_MAX;
  unsigned marks = 0;
  // At the top of each pass p < end and out < limit; a pass that may leave either at its
  // end stops there itself.
  if (p < end) for (;;) {
    const char c = *p;
    if (c == '<') {
      const char *const tag = p + 1;
      const char *const next = TagEnd<L>(tag, content);
      // A tag that runs to the end of the content uses it up: nothing follows it, so no
      // block mark is due either.
      if (next == nullptr || next >= end) {
        p = end;
        break;
      }
      p = next;
      if (*tag == '/') {  // within the content: the tag has an end
        marks |= (marks & kSeenOpening) << 1;
      } else {
        if ((marks & kMarkDue) != 0 && out > buf && out[-1] != '.') {
          *out++ = '.';
          if (out >= limit) break;
        }
        marks = kSeenOpening;
      }
      continue;
    }
    const ByteClass k = ClassOf(c);
    if (k == kWhite && (c != ' ' || out == buf || out[-1] == ' ')) {
      // White space that a run would stop at at once: a blank where one is due (not at the
      // start, nor after one), and the stretch skipped.  (A run takes a due blank itself,
      // and copies it when text follows.)
      ++p;
      if (out != buf && out[-1] != ' ') {
        *out++ = ' ';
        // Full after the blank: the scan stops right after the first white byte.
        if (out >= limit) break;
      }
      while (p < end && Space(*p)) ++p;
      if (p >= end) break;
    } else if (k == kNul) {
      if (++p >= end) break;
    } else if (!CopyRun<L>(p, content, out, limit)) {
      break;
    }
  }
  *rest = p;
  return static_cast<size_t>(out - buf);
}

size_t SnippetPortable(const char *p, const char *end, char *buf, const char **rest) {
  return SnippetText<WordLanes>(p, end, buf, rest);
}

KGW_SCAN_SSE2 size_t SnippetSse2(const char *p, const char *end, char *buf, const char **rest) {
  return SnippetText<Sse2Lanes>(p, end, buf, rest);
}

// A value of a META attribute, as a range of the content.
struct Range {
  const char *start = nullptr;
  size_t length = 0;
};

// The end of an attribute's word at or after p: the first white byte or ">", or end.  The
// first NUL byte before it, if any, goes to *zero (left alone when there is none).
template <class L>
const char *WordEnd(const char *p, const Content<L> &c, const char **zero) {
  const char *const end = c.end;
  // The word is most often short (a tag's name, the quotation mark that closed a value):
  // its first two bytes are looked at before a chunk is.
  for (int i = 0; i < 2 && p < end; ++i, ++p) {
    const ByteClass k = ClassOf(*p);
    if (k == kWhite || k == kClose) return p;
    if (k == kNul && *zero == nullptr) *zero = p;
  }
  for (;;) {
    while (c.Fits(p)) {
      const typename L::Chunk x = L::Load(p);
      // White space, ">", and with them NUL and the control characters, tested below.
      const typename L::Mask m = L::Below(x, 0x21) | L::Equal(x, '>');
      if (m != 0) {
        p += L::First(m);
        break;
      }
      p += L::kBytes;
    }
    if (p >= end) return end;
    const ByteClass k = ClassOf(*p);
    if (k == kWhite || k == kClose) return p;
    if (k == kNul && *zero == nullptr) *zero = p;
    ++p;
  }
}

// The end of a quoted value at or after p: the first quote or ">", or end; the first NUL
// before it goes to *zero as above, and where the parse goes on to *after: past the quote,
// or at the ">" or end.
template <class L, char quote>
const char *QuotedEnd(const char *p, const Content<L> &c, const char **zero,
                      const char **after) {
  const char *const end = c.end;
  constexpr auto q = static_cast<unsigned char>(quote);
  for (;;) {
    while (c.Fits(p)) {
      const typename L::Chunk x = L::Load(p);
      const typename L::Mask m = L::EqualAny(x, q, '>', '\0');
      if (m != 0) {
        p += L::First(m);
        break;
      }
      p += L::kBytes;
    }
    if (p >= end) {
      *after = end;
      return end;
    }
    if (*p == quote) {
      *after = p + 1;
      return p;
    }
    if (*p == '>') {
      *after = p;
      return p;
    }
    if (*p == '\0' && *zero == nullptr) *zero = p;
    ++p;
  }
}

// Takes the value of a NAME or CONTENT attribute whose keyword (kwLen characters) is at
// *cur.  Returns false when the tag ends here (no "=", or the content ends after it); on
// true *cur is the character that ended the value (whitespace, ">" or the end of the
// content), or the one after the quotation mark that did: the parse would step over that
// mark as the first byte of a word in any case.
template <class L>
bool TakeValue(const char **cur, const Content<L> &c, size_t kwLen, Range *out) {
  const char *const end = c.end;
  const char *p = *cur + kwLen;
  // Most often "=" follows the keyword and the value the "=", with no white space.
  if (p >= end || *p != '=') {
    while (p < end && Space(*p)) ++p;
    if (p >= end || *p != '=') {
      *cur = p;
      return false;
    }
  }
  ++p;
  if (p < end && Space(*p)) {
    ++p;
    while (p < end && Space(*p)) ++p;
  }
  if (p >= end) {
    *cur = p;
    return false;
  }
  // The pair is handed on as zero-terminated strings, so a zero byte inside the value ends
  // its text: counting only what comes before it keeps a value that begins with a zero
  // from passing the emptiness test and reaching the host as an empty name or value.
  const char *zero = nullptr;
  const char *start;
  const char *after;
  if (*p == '"') {
    start = ++p;
    p = QuotedEnd<L, '"'>(p, c, &zero, &after);
  } else if (*p == '\'') {
    start = ++p;
    p = QuotedEnd<L, '\''>(p, c, &zero, &after);
  } else {
    start = p;
    p = WordEnd<L>(p, c, &zero);
    after = p;
  }
  out->start = start;
  out->length = static_cast<size_t>((zero != nullptr ? zero : p) - start);
  *cur = after;
  return true;
}

// A new copy of the range, cut to at most max characters.
char *CopyCut(const Range &r, size_t max) {
  return kgw::mem::DupTextN(r.start, r.length < max ? r.length : max);
}

// Puts a node for the pair at the front of the list.  Name, value and node are taken in
// that order; if one of them cannot be had, those already taken are released.
// (Kept out of line, as the other steps that take memory: the scans around them are
// compiled once for each set of lanes, and everything they call with a body is inlined
// into the SSE2 one.)
[[nodiscard]] __attribute__((noinline)) int AddPair(KgwHttpStream *stream, Range name,
                                                     Range value) {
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
  const char *end = nullptr;  // the content's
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
[[nodiscard]] __attribute__((noinline)) int ReleasePending(KgwHttpStream *stream,
                                                           MetaScan *scan) {
  scan->filter = nullptr;
  for (size_t i = 0; i < scan->held; ++i) {
    const int rc = AddHeld(stream, scan->pending[i]);
    if (rc != KPF_HTTP_OK) return rc;
  }
  scan->held = 0;
  return KPF_HTTP_OK;
}

// Counts a pair that ParseMeta found against the bounds and holds it or puts it in the
// list.
[[nodiscard]] int TakePair(KgwHttpStream *stream, const Range &name, const Range &value,
                           MetaScan *budget) {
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

// Parses the attributes of a META tag from `tag`, the white space after its name; *stop
// receives where the parse ended, from which the search for the next tag goes
// on.
template <class L>
[[nodiscard]] int ParseMeta(KgwHttpStream *stream, const char *tag, const Content<L> &c,
                            const char **stop, MetaScan *budget) {
  const char *const end = c.end;
  Range name, value;
  // The parse steps over one word (up to white space or ">") and the white space after
  // it, then reads an attribute there, from the white space after the tag's name.  Every
  // step moves cur forward by at least one character, so the loop is bounded by the
  // content's length.
  const char *cur = tag;
  for (;;) {
    while (cur < end && Space(*cur)) ++cur;
    if (cur >= end || *cur == '>') break;
    Range *target;
    size_t kwLen;
    if (FoldCase(*cur) == 'n' && Starts(cur, c, kName)) {
      target = &name;
      kwLen = kName.length;
    } else if (FoldCase(*cur) == 'c' && Starts(cur, c, kContent)) {
      target = &value;
      kwLen = kContent.length;
    } else {
      target = nullptr;  // another attribute: stepped over as a word
      kwLen = 0;
    }
    if (target != nullptr && !TakeValue<L>(&cur, c, kwLen, target)) break;
    if (cur >= end || *cur == '>') break;
    // (At white space, most often the case after a value, the word is empty.)
    const char *ignored = nullptr;
    if (!Space(*cur)) cur = WordEnd<L>(cur, c, &ignored);
  }
  *stop = cur;
  // (A range that was never set has no length either.)
  if (name.length == 0 || value.length == 0) return KPF_HTTP_OK;
  return TakePair(stream, name, value, budget);
}

// The META scan proper: every tag up to the closing head tag.  Returns 0, kMetaCut, or
// the failure of a pair that could not be kept.
template <class L>
int ScanMetas(KgwHttpStream *stream, MetaScan *scan) {
  const char *const end = stream->content + stream->size;
  const Content<L> content(stream->content, end);
  const char *lt = FindByte<L, kNextTagChunks>(stream->content, content, '<');
  // Every search starts after the previous "<", so the loop is bounded by the content.
  while (lt != nullptr) {
    const char *word = lt + 1;
    if (word >= end) break;
    if (!MayStart(*word, kMayMeta)) {
      lt = FindByte<L, kNextTagChunks>(word, content, '<');
    } else if (*word != '/' && Starts(word, content, kMeta)) {
      // The attributes start at the blank after "meta".
      const char *stop = word;
      const int rc = ParseMeta<L>(stream, word + kMeta.length - 1, content, &stop, scan);
      if (rc != KPF_HTTP_OK) return rc;
      lt = FindByte<L, kNextTagChunks>(stop, content, '<');
    } else if (*word == '/' && Starts(word, content, kHeadEnd)) {
      break;
    } else {
      lt = FindByte<L, kNextTagChunks>(word, content, '<');
    }
  }
  return KPF_HTTP_OK;
}

// The processor's answer, taken once as the library is loaded (on x86-64 a constant), so
// that a scan asks nothing but this.
const bool gSse2 = kgw::scan::HaveSse2();

bool RunsSse2(kgw::analysis::ScanPath path) {
  return path == kgw::analysis::ScanPath::kSse2 && gSse2;
}

// The held pairs through the filter: asked in list order (the document's last pair
// first), then the kept ones put in the list in document order, so that the list is the
// unfiltered one without the pairs the filter refused.
[[nodiscard]] __attribute__((noinline)) int FilterPending(KgwHttpStream *stream,
                                                          MetaScan *scan) {
  bool keep[kPendingPairs];
  char name[KPF_META_NAME_MAX + 1];
  for (size_t i = scan->held; i-- > 0;) {
    const HeldPair &h = scan->pending[i];
    const size_t n = h.nameLength < KPF_META_NAME_MAX ? h.nameLength : KPF_META_NAME_MAX;
    // A short name is copied as sixteen bytes where the content holds them (the zero
    // after it overwrites what is not the name's), a longer one by its length.
    constexpr size_t kShort = 16;
    if (n < kShort && static_cast<size_t>(scan->end - h.nameStart) >= kShort)
      std::memcpy(name, h.nameStart, kShort);
    else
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

// LookForMetas (kpf_metas.h) on the lanes L.
template <class L>
int Metas(KgwHttpStream *stream, bool *cut, const kgw::analysis::MetaFilter *filter,
          bool *filtered) {
  *cut = false;
  if (filtered != nullptr) *filtered = false;
  if (stream == nullptr || stream->content == nullptr || stream->size <= 0) {
    return KPF_HTTP_OK;
  }
  MetaScan scan;
  scan.filter = filter;
  scan.end = stream->content + stream->size;
  int rc = ScanMetas<L>(stream, &scan);
  if (rc == kMetaCut) {
    *cut = true;
    rc = KPF_HTTP_OK;
  }
  if (rc != KPF_HTTP_OK) return rc;
  if (scan.filter == nullptr) return KPF_HTTP_OK;
  if (filtered != nullptr) *filtered = true;
  return scan.held == 0 ? KPF_HTTP_OK : FilterPending(stream, &scan);
}

int MetasPortable(KgwHttpStream *stream, bool *cut, const kgw::analysis::MetaFilter *filter,
                  bool *filtered) {
  return Metas<WordLanes>(stream, cut, filter, filtered);
}

KGW_SCAN_SSE2 int MetasSse2(KgwHttpStream *stream, bool *cut,
                            const kgw::analysis::MetaFilter *filter, bool *filtered) {
  return Metas<Sse2Lanes>(stream, cut, filter, filtered);
}

}  // namespace

namespace kgw::analysis {

ScanPath BestScanPath() noexcept {
  return gSse2 ? ScanPath::kSse2 : ScanPath::kPortable;
}

int LookForMetasOn(ScanPath path, KgwHttpStream *stream, bool *cut, const MetaFilter *filter,
                   bool *filtered) noexcept {
  return RunsSse2(path) ? MetasSse2(stream, cut, filter, filtered)
                        : MetasPortable(stream, cut, filter, filtered);
}

int LookForMetas(KgwHttpStream *stream, bool *cut, const MetaFilter *filter,
                 bool *filtered) noexcept {
  return gSse2 ? MetasSse2(stream, cut, filter, filtered)
               : MetasPortable(stream, cut, filter, filtered);
}

int GetSnippetOn(ScanPath path, KgwHttpStream *stream) noexcept {
  if (stream == nullptr || stream->content == nullptr || stream->size <= 0) {
    return KPF_HTTP_OK;
  }
  // Every byte up to the terminating zero is written below; the rest is never read.
  char *buf = static_cast<char *>(kgw::mem::Malloc(kSnippetBlock));
  if (buf == nullptr) return KPF_HTTP_ERR_NO_MEMORY;
  const char *const content = stream->content;
  const char *const end = content + stream->size;
  const char *rest = end;
  size_t len = RunsSse2(path) ? SnippetSse2(content, end, buf, &rest)
                              : SnippetPortable(content, end, buf, &rest);
  // The buffer filled up while content remained: the dots say that the text goes on.
  if (rest < end) {
    std::memcpy(buf + len, "...", 3);
    len += 3;
  }
  buf[len] = '\0';
  std::free(stream->snippet);
  stream->snippet = buf;
  return KPF_HTTP_OK;
}

}  // namespace kgw::analysis

extern "C" {

KGW_API int getSnippet(KgwHttpStream *stream) noexcept {
  return kgw::analysis::GetSnippetOn(kgw::analysis::BestScanPath(), stream);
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
