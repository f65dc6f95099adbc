// khttpc_reply.cpp: reading and interpreting the reply head, then the body.
#include <errno.h>
#include <stdarg.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <array>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "kgw/khttpc.h"
#include "kgw/kos_str.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/kgw_scan.h"
#include "kgw/internal/ksocket_read.h"

namespace kgw::http {

const uint8_t *FindLineEndPortable(const uint8_t *p, const uint8_t *end) noexcept {
  return kgw::scan::FindEither(p, end, '\r', '\n');
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen bytes a step; the bytes short of a whole step go to the portable search, so
// nothing at or past end is read.
__attribute__((target("sse2")))
const uint8_t *FindLineEndSse2(const uint8_t *p, const uint8_t *end) noexcept {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
  return FindLineEndPortable(p, end);
}
#endif

namespace {

// The search of line ends, chosen once (kgw_scan.h: SSE2 is part of every x86-64 processor,
// and on the 32-bit target it is used where the processor has it).  Kept out of line so that
// FindLineEnd stays small enough to be inlined where a reply head is read.
using LineEndSearch = const uint8_t *(*)(const uint8_t *, const uint8_t *) noexcept;
[[gnu::noinline]] LineEndSearch ChooseLineEndSearch() {
  return kgw::scan::HaveSse2() ? &FindLineEndSse2 : &FindLineEndPortable;
}
}  // namespace

const uint8_t *FindLineEnd(const uint8_t *p, const uint8_t *end) noexcept {
  static const LineEndSearch search = ChooseLineEndSearch();
  return search(p, end);
}

namespace {

constexpr char StatusStart[] = "HTTP/";
constexpr char ContentLengthHdr[] = "Content-Length:";
constexpr char ContentTypeHdr[] = "Content-Type:";
constexpr char ContentEncHdr[] = "Content-Encoding:";
constexpr char ContentLangHdr[] = "Content-Language:";
constexpr char ExpiresHdr[] = "Expires:";
constexpr char LastModifiedHdr[] = "Last-Modified:";
constexpr char LocationHdr[] = "Location:";
constexpr char AuthenticateHdr[] = "WWW-Authenticate:";
constexpr char TransferEncHdr[] = "Transfer-Encoding:";
constexpr char ConnectionHdr[] = "Connection:";
constexpr char KeepAliveHdr[] = "Keep-Alive:";

// How the value of a known header line is kept.
enum class HeaderKind {
  kNumber,   // Content-Length: decimal digits
  kText,     // the text up to the line end; a repeated line replaces the earlier one
  kJoined,   // WWW-Authenticate: the lines of one head joined by ", ", as one list of
             // challenges, so that the Basic one is found whichever line carries it
  kCodings,  // Transfer-Encoding: whether the last coding is chunked
  kConnection,  // Connection: whether it says close or keep-alive
  kKeepAlive,   // Keep-Alive: the server's idle time-out
};

// The header lines the client keeps.  A line is one of them when its name, up to its first
// colon, is the name in any case (the names hold no colon but their last character, so a
// line starts with at most one of them).
struct KnownHeader {
  const char *name;
  size_t length;  // with the colon
  HeaderKind kind;
  char *KHCClient::*field;
};
constexpr KnownHeader kKnownHeaders[] = {
    {ContentLengthHdr, sizeof(ContentLengthHdr) - 1, HeaderKind::kNumber, nullptr},
    {ContentTypeHdr, sizeof(ContentTypeHdr) - 1, HeaderKind::kText, &KHCClient::contentType},
    {ContentEncHdr, sizeof(ContentEncHdr) - 1, HeaderKind::kText, &KHCClient::contentEncoding},
    {ContentLangHdr, sizeof(ContentLangHdr) - 1, HeaderKind::kText, &KHCClient::contentLanguage},
    {ExpiresHdr, sizeof(ExpiresHdr) - 1, HeaderKind::kText, &KHCClient::expires},
    {LastModifiedHdr, sizeof(LastModifiedHdr) - 1, HeaderKind::kText, &KHCClient::lastModified},
    {LocationHdr, sizeof(LocationHdr) - 1, HeaderKind::kText, &KHCClient::location},
    {AuthenticateHdr, sizeof(AuthenticateHdr) - 1, HeaderKind::kJoined,
     &KHCClient::wwwAuthenticate},
    {TransferEncHdr, sizeof(TransferEncHdr) - 1, HeaderKind::kCodings, nullptr},
    {ConnectionHdr, sizeof(ConnectionHdr) - 1, HeaderKind::kConnection, nullptr},
    {KeepAliveHdr, sizeof(KeepAliveHdr) - 1, HeaderKind::kKeepAlive, nullptr},
};

// The longest known name, its colon included.
constexpr size_t kLongestHeaderName = [] {
  size_t longest = 0;
  for (const KnownHeader &h : kKnownHeaders)
    if (h.length > longest) longest = h.length;
  return longest;
}();

// The first letters of the known names, in both cases, as a table indexed by a byte.
constexpr std::array<bool, 256> kHeaderInitials = [] {
  std::array<bool, 256> table{};
  for (const KnownHeader &h : kKnownHeaders) {
    const auto c = static_cast<unsigned char>(h.name[0]);
    table[c] = true;
    if (c >= 'A' && c <= 'Z') table[c | 0x20] = true;
    if (c >= 'a' && c <= 'z') table[c & ~0x20] = true;
  }
  return table;
}();

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// Whether the five bytes at p are StatusStart ("HTTP/") in any case: its four letters
// folded to lower case by one or, its slash as it is.
bool IsStatusStart(const uint8_t *p) {
  static_assert(sizeof StatusStart == 6 && StatusStart[4] == '/');
  for (size_t i = 0; i < 4; ++i)
    if ((p[i] | 0x20) != (static_cast<uint8_t>(StatusStart[i]) | 0x20)) return false;
  return p[4] == '/';
}
bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }


using kgw::StartsWithNoCase;

// A known name as the word comparison reads it: its characters in lower case, and the bit
// that folds the case (0x20) at each letter.  A byte or-ed with the fold of a letter
// equals the lower-case letter exactly when it is that letter in either case; the other
// characters ('-', ':') are compared as they are.
struct FoldedName {
  char lower[kLongestHeaderName];
  char fold[kLongestHeaderName];
};
constexpr std::array<FoldedName, std::size(kKnownHeaders)> kFoldedNames = [] {
  std::array<FoldedName, std::size(kKnownHeaders)> folded{};
  for (size_t h = 0; h < std::size(kKnownHeaders); ++h) {
    for (size_t i = 0; i < kKnownHeaders[h].length; ++i) {
      const char c = kKnownHeaders[h].name[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      folded[h].lower[i] = letter ? static_cast<char>(c | 0x20) : c;
      folded[h].fold[i] = letter ? 0x20 : 0;
    }
  }
  return folded;
}();

constexpr bool EveryNameFillsAWord() {
  for (const KnownHeader &h : kKnownHeaders)
    if (h.length < kgw::scan::kWordBytes) return false;
  return true;
}
static_assert(EveryNameFillsAWord(), "SameName reads the last word of a name back from its end");

// Whether the n bytes at p (n at least a word, all within the buffer) are the n characters
// of the known name h, colon included, without regard to case: a word at a time, the last
// word taken so that it ends with the name.
bool SameName(const uint8_t *p, size_t h, size_t n) {
  using kgw::scan::Load;
  using kgw::scan::kWordBytes;
  const FoldedName &name = kFoldedNames[h];
  size_t i = 0;
  for (; i + kWordBytes <= n; i += kWordBytes)
    if ((Load(p + i) | Load(name.fold + i)) != Load(name.lower + i)) return false;
  if (i == n) return true;
  i = n - kWordBytes;
  return (Load(p + i) | Load(name.fold + i)) == Load(name.lower + i);
}

// The known header that the line at p (within [p, end)) starts with, or null.  A name
// counts only when at least one byte follows its colon within the buffer.  Only the bytes
// up to the first colon are looked at, and the name is compared with the one known name of
// its length and first letter.
const KnownHeader *MatchHeader(const uint8_t *p, const uint8_t *end) {
  const size_t avail = static_cast<size_t>(end - p);
  const auto *colon = static_cast<const uint8_t *>(
      memchr(p, ':', avail < kLongestHeaderName ? avail : kLongestHeaderName));
  if (colon == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(colon - p) + 1;
  if (n >= avail) return nullptr;
  const char initial = static_cast<char>(*p | 0x20);
  for (size_t h = 0; h < std::size(kKnownHeaders); ++h) {
    if (kKnownHeaders[h].length == n && kFoldedNames[h].lower[0] == initial &&
        SameName(p, h, n))
      return &kKnownHeaders[h];
  }
  return nullptr;
}

// Reads the options of a Connection line in [from, to): close and keep-alive, in any case,
// among the comma-separated tokens.
void ReadConnectionOptions(KHCClient *client, const uint8_t *from, const uint8_t *to) {
  const uint8_t *p = from;
  // Each round moves past one token and its comma.
  while (p < to) {
    while (p < to && (IsBlank(*p) || *p == ',')) ++p;
    const uint8_t *start = p;
    while (p < to && *p != ',') ++p;
    const uint8_t *end = p;
    while (end > start && IsBlank(end[-1])) --end;
    const size_t n = static_cast<size_t>(end - start);
    if (n == 5 && StartsWithNoCase(start, n, "close")) client->replyCloses = 1;
    if (n == 10 && StartsWithNoCase(start, n, "keep-alive")) client->replyKeepsAlive = 1;
  }
}

// Reads timeout=N from a Keep-Alive line in [from, to); other parameters are ignored.
void ReadKeepAliveTimeout(KHCClient *client, const uint8_t *from, const uint8_t *to) {
  const uint8_t *p = from;
  // Each round moves past one parameter and its comma.
  while (p < to) {
    while (p < to && (IsBlank(*p) || *p == ',')) ++p;
    if (static_cast<size_t>(to - p) > 8 && StartsWithNoCase(p, static_cast<size_t>(to - p),
                                                            "timeout=")) {
      p += 8;
      uint32_t seconds = 0;
      while (p < to && *p >= '0' && *p <= '9') {
        if (seconds < 100000) seconds = seconds * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
      }
      client->keepAliveTimeout = seconds;
    }
    while (p < to && *p != ',') ++p;
  }
}

// What the texts of one head of `length` bytes take at most in the block of reply texts:
// each text is a part of its own line, and its terminating zero takes the place of the
// line end after it (of the buffer's end for the last one).  The room beyond covers
// "text/html" for a head without a status line.
constexpr uint32_t kReplyTextSlack = 16;

// Makes sure that the block of reply texts can hold every text of a head of `length`
// bytes, while it holds none: it is kept from one head to the next, so a client that
// reads one reply after another allocates it once.  Without memory the texts get blocks
// of their own, as StoreText falls back to.
void PrepareReplyText(KHCClient *client, uint32_t length) {
  if (client->replyTextUsed != 0) return;
  // A head read into readBuffer is never longer than it: sized for the whole buffer, the
  // block serves every head that fits there, however much of the buffer a read filled.
  uint32_t most = length > client->readBufferSize ? length : client->readBufferSize;
  if (most > KHC_MAX_HEAD) most = KHC_MAX_HEAD;
  const uint32_t wanted = most + kReplyTextSlack;
  if (client->replyTextSize >= wanted) return;
  char *bigger = static_cast<char *>(kgw::mem::Malloc(wanted));
  if (bigger == nullptr) return;
  free(client->replyText);
  client->replyText = bigger;
  client->replyTextSize = wanted;
}

// Copies bytes [from, to) into a terminated text that replaces *field: in the block of reply
// texts while it has room, else in a block of its own.  KHC_ERR_NOMEM without memory.
[[nodiscard]] int StoreText(KHCClient *client, char **field, const uint8_t *from,
                            const uint8_t *to) {
  const size_t n = static_cast<size_t>(to - from);
  char *copy = nullptr;
  if (client->replyText != nullptr && n < client->replyTextSize - client->replyTextUsed) {
    copy = client->replyText + client->replyTextUsed;
    memcpy(copy, from, n);
    copy[n] = '\0';
    client->replyTextUsed += static_cast<uint32_t>(n + 1);
  } else {
    copy = kgw::mem::DupTextN(reinterpret_cast<const char *>(from), n);
    if (copy == nullptr) return KHC_ERR_NOMEM;
  }
  ReleaseReplyText(client, *field);
  *field = copy;
  return 0;
}

// Appends ", " and bytes [from, to) to the text in *field, in a block of its own.
// KHC_ERR_NOMEM without memory (the field then keeps what it had).
[[nodiscard]] int AppendText(KHCClient *client, char **field, const uint8_t *from,
                             const uint8_t *to) {
  const size_t had = strlen(*field);
  const size_t n = static_cast<size_t>(to - from);
  char *joined = nullptr;
  if (InReplyText(client, *field)) {
    joined = static_cast<char *>(kgw::mem::Malloc(had + 2 + n + 1));
    if (joined != nullptr) memcpy(joined, *field, had);
  } else {
    joined = static_cast<char *>(kgw::mem::Realloc(*field, had + 2 + n + 1));
  }
  if (joined == nullptr) return KHC_ERR_NOMEM;
  memcpy(joined + had, ", ", 2);
  memcpy(joined + had + 2, from, n);
  joined[had + 2 + n] = '\0';
  *field = joined;
  return 0;
}

// One element of a comma-separated header value: [from, to) without the blanks around it.
struct Element {
  const uint8_t *from;
  const uint8_t *to;
};

// The next element of the list [*at, end), moving *at past it and its comma.  False at the
// end of the list.
bool NextElement(const uint8_t **at, const uint8_t *end, Element *element) {
  const uint8_t *p = *at;
  if (p >= end) return false;
  const uint8_t *start = p;
  while (p < end && *p != ',') ++p;
  const uint8_t *stop = p;
  *at = p < end ? p + 1 : p;
  while (start < stop && IsBlank(*start)) ++start;
  while (stop > start && IsBlank(stop[-1])) --stop;
  element->from = start;
  element->to = stop;
  return true;
}

size_t ElementLength(const Element &e) { return static_cast<size_t>(e.to - e.from); }

// snprintf for the texts of notes, which are cut where they do not fit.
void Put(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void Put(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

// A peer's bytes made fit for a note: at most size - 1 of them, control bytes replaced.
const char *NoteText(char *buffer, size_t size, const uint8_t *from, const uint8_t *to) {
  kgw::diag::Line(buffer, size, reinterpret_cast<const char *>(from),
                  static_cast<size_t>(to - from));
  return buffer;
}

// What the Content-Length lines of one head said.  Every element of every line must be
// digits (blanks around them allowed), and all must be the same number: a list of equal
// values, or equal lines, is that one value; anything else leaves the body without a
// length that can be trusted.
// The texts for the note are kept as places in the head and made only when a note needs
// them.
struct LengthReading {
  bool seen = false;      // a Content-Length line came
  bool notNumber = false; // an element was not all digits (or was empty)
  bool differ = false;    // two elements were different numbers
  bool tooLarge = false;  // the number is past 32 bits
  uint64_t value = 0;     // the number, saturated just past 32 bits
  Element first = {nullptr, nullptr};  // the first element as sent, for the note
  Element other = {nullptr, nullptr};  // the element (or line) that broke the rule
};

// Room for the texts of a length's note.
constexpr size_t kLengthNoteText = 24;

void ReadLength(const uint8_t *from, const uint8_t *to, LengthReading *reading) {
  const uint8_t *at = from;
  Element e;
  bool any = false;
  // Each round moves past one comma, so the loop ends with the value.
  while (NextElement(&at, to, &e)) {
    any = true;
    uint64_t value = 0;
    bool digits = e.from < e.to;
    for (const uint8_t *p = e.from; p < e.to; ++p) {
      if (*p < '0' || *p > '9') {
        digits = false;
        break;
      }
      if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (!digits) {
      if (!reading->notNumber) reading->other = {from, to};
      reading->notNumber = true;
      continue;
    }
    if (!reading->seen) {
      reading->seen = true;
      reading->value = value;
      reading->tooLarge = value > UINT32_MAX;
      reading->first = e;
    } else if (value != reading->value) {
      if (!reading->differ) reading->other = e;
      reading->differ = true;
    }
  }
  if (!any) reading->notNumber = true;  // an empty value
}

// What the Transfer-Encoding lines of one head said: the codings of all its lines as one
// list, in order.  The only list a body can be read with is one "chunked": any other
// coding would hand out encoded bytes as the document, and a second "chunked" would hand
// out one layer of framing.
struct CodingReading {
  bool seen = false;         // a Transfer-Encoding line came
  uint32_t codings = 0;      // non-empty elements of the list
  uint32_t chunkedCount = 0; // of them "chunked"
  char other[32] = {0};      // the first coding that is not "chunked", for the note
  char list[64] = {0};       // the list as sent (cut), for the note
};

void ReadCodings(const uint8_t *from, const uint8_t *to, CodingReading *reading) {
  char line[sizeof reading->list];
  NoteText(line, sizeof line, from, to);
  const size_t had = strlen(reading->list);
  if (reading->seen && had + 2 < sizeof reading->list)
    Put(reading->list + had, sizeof reading->list - had, ", %s", line);
  else if (!reading->seen)
    Put(reading->list, sizeof reading->list, "%s", line);
  reading->seen = true;
  const uint8_t *at = from;
  Element e;
  constexpr char kChunked[] = "chunked";
  // Each round moves past one comma, so the loop ends with the value.
  while (NextElement(&at, to, &e)) {
    if (ElementLength(e) == 0) continue;  // an empty element of a list counts for nothing
    ++reading->codings;
    if (ElementLength(e) == sizeof(kChunked) - 1 &&
        StartsWithNoCase(e.from, ElementLength(e), kChunked)) {
      ++reading->chunkedCount;
    } else if (reading->other[0] == '\0') {
      NoteText(reading->other, sizeof reading->other, e.from, e.to);
    }
  }
}

bool OneChunked(const CodingReading &r) { return r.codings == 1 && r.chunkedCount == 1; }

// The framing a head's Content-Length and Transfer-Encoding give, into the client: the
// code a body read by it must fail with (0 when it is sound) and why.
void SetFraming(KHCClient *client, const LengthReading &length, const CodingReading &codings) {
  char *note = client->framingNote;
  const size_t size = sizeof client->framingNote;
  if (codings.seen) {
    // A transfer coding decides the framing; a Content-Length beside it says nothing.
    if (OneChunked(codings)) return;
    client->framingCode = KHC_ERR_EOF;
    if (codings.codings == 0)
      Put(note, size, "Transfer-Encoding names no coding");
    else if (codings.other[0] != '\0')
      Put(note, size,
               "the body is in the transfer coding \"%s\" (Transfer-Encoding: %s), which is "
               "not decoded",
               codings.other, codings.list);
    else
      Put(note, size, "the body is chunked more than once (Transfer-Encoding: %s)",
               codings.list);
    return;
  }
  if (!length.seen && !length.notNumber) return;
  if (!length.notNumber && !length.differ && !length.tooLarge) return;
  char first[kLengthNoteText] = {0};
  char other[kLengthNoteText] = {0};
  if (length.first.from != nullptr)
    NoteText(first, sizeof first, length.first.from, length.first.to);
  if (length.other.from != nullptr)
    NoteText(other, sizeof other, length.other.from, length.other.to);
  if (length.notNumber) {
    client->framingCode = KHC_ERR_EOF;
    Put(note, size, "Content-Length \"%s\" is not a number", other);
  } else if (length.differ) {
    client->framingCode = KHC_ERR_EOF;
    Put(note, size, "Content-Length values %s and %s differ", first, other);
  } else {
    client->framingCode = KHC_ERR_FAILED;
    Put(note, size, "Content-Length %s is past 32 bits", first);
  }
}

// Whether a redirect of this status is followed with the given setting: 301 and 302
// always, 303, 307 and 308 only when the operator asked for them.
bool IsFollowedRedirect(int16_t status, uint8_t redirects) {
  if (status == 301 || status == 302) return true;
  return redirects == KHC_REDIRECTS_ALL && (status == 303 || status == 307 || status == 308);
}

// Margin after the second in which the deadline is passed, so that the seconds clock the
// deadline is compared with has surely moved on when a read that waited so long returns.
constexpr int64_t kDeadlineMarginMs = 50;

// The wait of one read.  A caller's bound is kept as given: data that arrives within it
// is taken even after the inactivity deadline, and only a read that comes back empty past
// the deadline fails the transfer (the driver passes 90 seconds).  A caller that passes no
// limit would never let the deadline act on a peer that stays silent with the connection
// open, so such a read waits only until the deadline has passed.  Either wait ends at the
// latest at the head's deadline and at the end of the maximum time.
int32_t ReadWait(const KHCClient *client, int32_t wait) {
  if (wait >= 0) return BoundedWait(client, wait);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The same seconds as Now(), with the milliseconds of the current second.
  const int64_t nowMs = static_cast<int64_t>(static_cast<uint32_t>(ts.tv_sec)) * 1000 +
                        ts.tv_nsec / 1000000;
  const int64_t passedMs =
      (static_cast<int64_t>(client->deadline) + 1) * 1000 + kDeadlineMarginMs;
  int64_t left = passedMs - nowMs;
  if (left < 0) left = 0;
  return BoundedWait(client, left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left));
}

// One read from the borrowed connection, through its transport; the code is the
// transport's.  A connection that is gone reads as closed.
[[nodiscard]]
int ReadSome(KHCClient *client, uint8_t *into, size_t room, size_t *count, int32_t wait,
             bool waitFirst = false) {
  *count = 0;
  const int32_t bounded = ReadWait(client, wait);
  KHCConnection *conn = client->connection;
  if (conn == nullptr) return KS_ERR_INVALID;
  return conn->transport->read(conn, into, room, count, bounded, waitFirst);
}

// Whether the end of the connection that a read reported may end a body of unknown length:
// the transport says whether the peer announced it.
bool EndIsAnnounced(const KHCClient *client) {
  const KHCConnection *conn = client->connection;
  return conn == nullptr || conn->transport->endAnnounced(conn);
}

// Whether a body of no known length may end with the close that just came: a reply that
// announced a length of 0 has had all of its body, whatever the connection does next;
// otherwise the close must be one the peer announced.
bool EndIsSound(const KHCClient *client) {
  if (client->lengthAnnounced && client->bodyCount == 0) return true;
  return EndIsAnnounced(client);
}

// The note of a reply head: its status line as received, its size, and how long after the
// request its first byte came.
void NoteReply(const KHCClient *client, const uint8_t *head, uint32_t received,
               uint32_t headerLength) {
  const long long ms = static_cast<long long>(client->diagFirstByteMs - client->diagSentMs);
  if (headerLength == 0) {
    kgw::diag::Note("reply: no status line, %u bytes taken as the document (first byte after "
                    "%lld ms)", received, ms);
    return;
  }
  char line[256];
  kgw::diag::Line(line, sizeof line, reinterpret_cast<const char *>(head),
                  received);
  kgw::diag::Note("reply: %s (head %u bytes, first byte after %lld ms)", line, headerLength, ms);
}

void ReleaseHeadBuffer(KHCClient *client) {
  client->headBuffer = reinterpret_cast<uint8_t *>(StrFree(client->headBuffer));
  client->headBufferSize = 0;
}

// Makes room for more of a head that has filled *buffer (*size bytes, got of them held):
// the head moves to headBuffer, which doubles up to KHC_MAX_HEAD.  Returns 0, KHC_ERR_EOF when
// the head has reached that limit without its empty line, or KHC_ERR_NOMEM without memory.  A
// head that fits readBuffer never comes here, so it costs no allocation of its own.
[[nodiscard]] int GrowHead(KHCClient *client, uint32_t got, uint8_t **buffer, uint32_t *size) {
  if (*size >= KHC_MAX_HEAD) return KHC_ERR_EOF;
  uint32_t grown = *size * 2;
  if (grown > KHC_MAX_HEAD) grown = KHC_MAX_HEAD;
  uint8_t *bigger = nullptr;
  if (client->headBuffer == nullptr) {
    bigger = static_cast<uint8_t *>(kgw::mem::Malloc(grown));
    if (bigger != nullptr) memcpy(bigger, *buffer, got);
  } else {
    bigger = static_cast<uint8_t *>(kgw::mem::Realloc(client->headBuffer, grown));
  }
  if (bigger == nullptr) return KHC_ERR_NOMEM;
  client->headBuffer = bigger;
  client->headBufferSize = grown;
  *buffer = bigger;
  *size = grown;
  return 0;
}

// Whether a status is an interim reply, to be skipped before the final one: 1xx, but not
// 101, which would switch the connection to another protocol that was never asked for and
// stays a reply that is not understood.
bool IsInterim(int16_t status) { return status >= 100 && status <= 199 && status != 101; }

// Drops the interim reply whose head takes the first headerLength of the *got bytes at
// buffer, keeping what came after it at the front.  False when it is one too many (the
// transfer then failed): their number and the size of their heads are bounded, so that a
// server cannot hold the request with interim replies for ever.
bool SkipInterim(KHCClient *client, uint8_t *buffer, uint32_t *got, uint32_t headerLength) {
  ++client->interimReplies;
  client->interimBytes += headerLength;
  if (client->interimReplies > KHC_MAX_INTERIM || client->interimBytes > KHC_MAX_INTERIM_BYTES) {
    FailBecause(client, KHC_ERR_FAILED,
                "more than %d interim (1xx) replies or %d bytes of their heads", KHC_MAX_INTERIM,
                KHC_MAX_INTERIM_BYTES);
    return false;
  }
  if (kgw::diag::On(KGW_DIAG_REPLY)) {
    char line[256];
    kgw::diag::Line(line, sizeof line, reinterpret_cast<const char *>(buffer), *got);
    kgw::diag::Note("reply: %s (interim reply, head %u bytes, skipped)", line, headerLength);
  }
  // Nothing of an interim reply describes the document.
  ClearReply(client);
  memmove(buffer, buffer + headerLength, *got - headerLength);
  *got -= headerLength;
  return true;
}

// The outcome of reading a head.
enum class HeadRead { kParsed, kWaiting, kFailed };

// What ReadHead found.  On kParsed, base is the buffer that holds the head (readBuffer or
// headBuffer), received and headerLength describe it, closed tells whether the peer
// closed, and parseCode is the result of ParseReply.  On kFailed the state holds the code
// and the connection is closed; on kWaiting nothing arrived and the deadline holds.
struct HeadResult {
  HeadRead outcome = HeadRead::kFailed;
  uint8_t *base = nullptr;
  uint32_t received = 0;
  uint32_t headerLength = 0;
  bool closed = false;
  int parseCode = 0;
};

// Reads the reply head into readBuffer (steps of ServiceReply up to the parse) and parses
// it.  A head that fills readBuffer before its empty line goes on in headBuffer, up to
// KHC_MAX_HEAD bytes.  The whole head must have come by the head's deadline (set when the
// request was sent), however the peer spaces its bytes: each byte moves only the
// inactivity deadline.
HeadResult ReadHead(KHCClient *client, int32_t wait) {
  HeadResult head;
  // The two settings this step reads, taken together from the thread's copy.
  struct {
    uint16_t readSize;
    uint32_t timeout;
  } settings;
  {
    const Settings &current = CurrentSettings();
    settings.readSize = current.readSize;
    settings.timeout = current.timeout;
  }
  if (client->readBuffer != nullptr && client->readBufferSize != settings.readSize) {
    // Made for another read size: each read of the transfer is of today's.
    client->readBuffer = reinterpret_cast<uint8_t *>(StrFree(client->readBuffer));
    client->readBufferSize = 0;
  }
  if (client->readBuffer == nullptr) {
    // Not cleared: only the bytes a read has put in it are ever looked at.
    client->readBuffer = settings.readSize > 0 ? static_cast<uint8_t *>(kgw::mem::Malloc(
                                                     static_cast<size_t>(settings.readSize)))
                                               : nullptr;
    if (client->readBuffer == nullptr) {
      Fail(client, KHC_ERR_NOMEM);
      return head;
    }
    client->readBufferSize = settings.readSize;
  }
  ReleaseHeadBuffer(client);
  // The buffer's own size, not today's setting: the read size may have changed since it was
  // allocated.
  uint8_t *buffer = client->readBuffer;
  uint32_t size = client->readBufferSize;
  uint32_t got = 0;
  bool notHttp = false;
  bool headComplete = false;
  head.closed = false;
  char seconds[32];
  // Each round of the outer loop reads one head; all but the last are interim replies,
  // of which SkipInterim allows at most KHC_MAX_INTERIM.
  for (;;) {
    // Each round either fills some room or ends the loop, and the room grows only up to
    // KHC_MAX_HEAD, so it runs at most that many times.
    while (!head.closed && !notHttp && !headComplete) {
      if (got == size) {
        const int grown = GrowHead(client, got, &buffer, &size);
        if (grown == KHC_ERR_EOF) {
          FailBecause(client, grown, "the reply head passed %d bytes without its empty line",
                      KHC_MAX_HEAD);
          return head;
        }
        if (grown != 0) {
          Fail(client, grown);
          return head;
        }
      }
      size_t count = 0;
      int rc = ReadSome(client, buffer + got, size - got, &count, wait, got == 0);
      const int readErrno = errno;
      uint32_t now = Now();
      // A kept connection that the server closed, reset or broke before the first byte of
      // the reply may carry the request once more (the pump decides).
      const bool secured = client->connection != nullptr && client->connection->secured;
      if (got == 0 && client->interimReplies == 0 &&
          (rc == KS_ERR_CLOSED || rc == KS_ERR_IO || (secured && rc == KS_ERR_FAILED)))
        client->replyUnstarted = 1;
      if (rc == KS_ERR_CLOSED) {
        count = 0;
        head.closed = true;
        client->reuseRefused = 1;
      } else if (rc == KS_ERR_TIMEOUT) {
        if (TimeIsUp(client)) {
          FailTimeUp(client, got);
          return head;
        }
        if (now > client->deadline || (got > 0 && wait < 0)) {
          FailBecause(client, KHC_ERR_TIMEOUT,
                      "no byte arrived for %u s while the reply head was awaited",
                      settings.timeout);
          return head;
        }
        if (got > 0) {
          // A head is read whole within one step: the caller's wait is what ran out.
          FailBecause(client, KHC_ERR_TIMEOUT,
                      "no byte arrived for %s s (the wait of this step) after %u bytes of "
                      "the reply head",
                      Seconds(seconds, sizeof seconds, wait), got);
          return head;
        }
        head.outcome = HeadRead::kWaiting;
        return head;
      } else if (rc != 0) {
        if (readErrno == ECONNRESET)
          FailBecause(client, MapKSError(rc),
                      "the peer reset the connection after %u bytes of the reply head", got);
        else
          Fail(client, MapKSError(rc));
        return head;
      }
      const uint32_t held = got + static_cast<uint32_t>(count);
      if (got == 0 && count > 0 && kgw::diag::On(KGW_DIAG_REPLY)) client->diagFirstByteMs = kgw::diag::Stamp();
      if (held >= 5 && !IsStatusStart(buffer)) notHttp = true;
      if (!notHttp && count > 0) {
        // Start three bytes early so an empty line split between two reads is found.
        uint32_t from = got >= 3 ? got - 3 : 0;
        if (ContainsSkip(buffer + from, held - from)) headComplete = true;
      }
      got = held;
      client->deadline = now + settings.timeout;
      if (!head.closed && !notHttp && !headComplete && TimeIsUp(client)) {
        FailTimeUp(client, got);
        return head;
      }
    }
    if (head.closed && !headComplete && !notHttp) {
      FailBecause(client, KHC_ERR_EOF, "the connection ended inside the reply head after %u bytes",
                  got);
      return head;
    }
    if (notHttp && client->interimReplies > 0) {
      // A server that has sent an interim reply speaks HTTP: what follows must be its
      // final reply, never bytes to be taken as a document without a head.
      FailBecause(client, KHC_ERR_FAILED, "no status line after %u interim (1xx) replies",
                  client->interimReplies);
      return head;
    }
    head.parseCode = ParseReply(client, buffer, got, &head.headerLength);
    if (notHttp || !IsInterim(client->status)) break;
    if (!SkipInterim(client, buffer, &got, head.headerLength)) return head;
    // What came after the interim head may hold the next head already, in part or whole.
    notHttp = got >= 5 && !IsStatusStart(buffer);
    headComplete = !notHttp && ContainsSkip(buffer, got);
  }
  if (kgw::diag::On(KGW_DIAG_REPLY)) NoteReply(client, buffer, got, head.headerLength);
  client->headDeadlineMs = 0;
  client->interimReplies = 0;
  client->interimBytes = 0;
  head.outcome = HeadRead::kParsed;
  head.base = buffer;
  head.received = got;
  return head;
}

// The redirect room: a followed redirect status with a Location becomes the request for
// the resolved location.  True when it decided (the follow-up is in *next, or the transfer
// failed).
bool RedirectFollowUp(KHCClient *client, FollowUp *next) {
  if (!IsFollowedRedirect(client->status, CurrentSettings().redirects) ||
      client->location == nullptr)
    return false;
  kgw::mem::Owned<char> target(ResolveLocation(client->url, client->location));
  if (target == nullptr) {
    Fail(client, KHC_ERR_NOMEM);
  } else if (strcmp(target.get(), client->url) == 0) {
    FailBecause(client, KHC_ERR_FAILED, "a redirect (%d) to the same URL", client->status);
  } else {
    if (kgw::diag::On(KGW_DIAG_REDIRECT)) {
      char url[600];
      kgw::diag::Note("redirect: %d to %s", client->status,
                      kgw::diag::Url(url, sizeof url, target.get()));
    }
    next->kind = FollowUp::Kind::kRedirect;
    next->url = std::move(target);
  }
  return true;
}

// The proxy-repeat room: a proxy's reply without a status number asks for the request
// again through the proxy choice.
bool RepeatFollowUp(KHCClient *client, FollowUp *next) {
  if (client->status != 0 || !client->proxied || client->isSSL) return false;
  next->kind = FollowUp::Kind::kRepeat;
  return true;
}

// Interprets a head that ParseReply did not accept: a redirect, an answer to a 401 (the
// authentication room, khttpc_auth.cpp) or a repeat through the proxy, each handed to the
// pump in *next, or the error.
void ActOnRefusal(KHCClient *client, int parseCode, FollowUp *next) {
  if (RedirectFollowUp(client, next)) return;
  char where[KHC_HOST_SIZE + 8];
  HostPort(where, sizeof where, client->host, client->port);
  int code = parseCode;
  bool withheld = false;  // credentials were not answered over plain http after https
  if (client->status == 401) {
    const int answered = AnswerUnauthorized(client, next, &withheld);
    if (answered == 0) return;
    // A head stored only in part ends in "no memory" (below).
    code = answered;
  } else if (RepeatFollowUp(client, next)) {
    return;
  }
  // A head that could not be stored for lack of memory ends in that code, whatever its
  // status: a 401, 403 or 404 read only in part says nothing reliable, and reporting it
  // as bad credentials or a missing file would send the user after the wrong cause.
  if (parseCode == KHC_ERR_NOMEM) {
    code = KHC_ERR_NOMEM;
  } else if (client->status == 403) {
    code = KHC_ERR_FORBIDDEN;
  } else if (client->status == 404) {
    code = KHC_ERR_NOTFOUND;
  }
  if (code == KHC_ERR_NOMEM) {
    Fail(client, code);
  } else if (withheld) {
    FailBecause(client, code,
                "401 at %s over plain http after https earlier in this fetch: credentials are "
                "not sent in the clear",
                where);
  } else if (client->status == 407 && client->proxied) {
    FailBecause(client, code, "the proxy answered 407: %s",
                client->proxyAuth != nullptr ? "proxy credentials were sent"
                                             : "no proxy credentials were given");
  } else if (client->status >= 200 && client->status <= 299 && client->framingCode != 0) {
    FailBecause(client, code, "%s", client->framingNote);
  } else {
    Fail(client, code);
  }
}

// Fails a chunked body whose framing broke a rule (rule may be null: the decoder gave
// none), after `decoded` body bytes: a fault of the server's framing, not a cut.
void FailMalformedChunks(KHCClient *client, const char *rule, uint32_t decoded) {
  FailBecause(client, KHC_ERR_EOF, "malformed chunked body: %s (after %u body bytes)",
              rule != nullptr ? rule : "its framing broke a rule", decoded);
}

}  // namespace

void FailBodyEnd(KHCClient *client) noexcept {
  char body[64];
  if (client->chunked) {
    FailBecause(client, KHC_ERR_EOF,
                "the connection ended after %u body bytes, before the last chunk",
                client->bodyCount);
  } else if (client->contentLength != 0 && client->bodyCount > client->contentLength) {
    FailBecause(client, KHC_ERR_EOF,
                "the body ran past its Content-Length: %u body bytes where %u were announced",
                client->bodyCount, client->contentLength);
  } else if (client->contentLength != 0) {
    FailBecause(client, KHC_ERR_EOF, "the connection ended after %s",
                BodyBytes(client, body, sizeof body));
  } else {
    // Without a length only an end the peer announced ends a body: over TLS its closing
    // alert, which did not come.
    FailBecause(client, KHC_ERR_EOF,
                "the connection ended after %u body bytes without the server's closing alert "
                "(close_notify)",
                client->bodyCount);
  }
}

int ContainsSkip(const uint8_t *bytes, uint32_t length) noexcept {
  // An LF, any number of CRs, then another LF.  Each LF is found with memchr, and the bytes
  // after it are looked at once: the search goes on from the first byte that breaks the
  // pattern, so the whole is linear in length.
  const uint8_t *p = bytes;
  const uint8_t *const end = bytes + length;
  while (p < end) {
    const auto *lf = static_cast<const uint8_t *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) return 0;
    p = lf + 1;
    while (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') return 1;
  }
  return 0;
}

int ParseReply(KHCClient *client, const uint8_t *buffer, uint32_t length,
               uint32_t *headerLength) noexcept {
  const uint8_t *p = buffer;
  const uint8_t *end = buffer + length;
  client->framingCode = 0;
  client->framingNote[0] = '\0';
  while (p < end && IsBlank(*p)) ++p;
  if (end - p >= 6 && IsStatusStart(p)) {
    p += 5;
    // The version tells whether the connection is kept by default (1.1) or only when the
    // reply says so (1.0).
    client->replyVersion = 0;
    if (end - p >= 3 && p[0] >= '0' && p[0] <= '9' && p[1] == '.' && p[2] >= '0' &&
        p[2] <= '9')
      client->replyVersion = static_cast<uint8_t>((p[0] - '0') * 10 + (p[2] - '0'));
    client->replyCloses = 0;
    client->replyKeepsAlive = 0;
    client->keepAliveTimeout = 0;
    while (p < end && !IsBlank(*p) && !IsLineEnd(*p)) ++p;
    while (p < end && IsBlank(*p)) ++p;
    // A status is three digits.  Any other count is a reply that is not understood: it
    // must never pass for another status by wrapping (65736 is not 200).  No digits at all
    // keep status 0, the reply without a status number.
    uint32_t digits = 0;
    int32_t number = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits < 3) number = number * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    int16_t status = 0;
    if (digits == 3) {
      status = static_cast<int16_t>(number);
    } else if (digits != 0) {
      status = KHC_STATUS_INVALID;
    }
    client->status = status;
    client->chunked = 0;
    client->lengthAnnounced = 0;
    while (p < end && IsBlank(*p)) ++p;
    const uint8_t *reasonStart = p;
    p = FindLineEnd(p, end);
    PrepareReplyText(client, length);
    if (StoreText(client, &client->reason, reasonStart, p) != 0) return KHC_ERR_NOMEM;

    LengthReading lengths;
    CodingReading codings;
    bool authenticateSeen = false;
    // Each round moves past one line end, so the loop ends within the buffer.
    while (p < end) {
      p = FindLineEnd(p, end);
      if (p < end) {
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
        ++p;
      }
      if (p >= end || IsLineEnd(*p)) break;
      while (p < end && IsBlank(*p)) ++p;
      // Most lines are headers that the client does not keep: a line whose first letter
      // starts no known name is passed over without comparing it with every name.
      if (p >= end || !kHeaderInitials[*p]) continue;
      const KnownHeader *h = MatchHeader(p, end);
      if (h == nullptr) continue;
      p += h->length;
      while (p < end && IsBlank(*p)) ++p;
      const uint8_t *valueStart = p;
      p = FindLineEnd(p, end);
      switch (h->kind) {
        case HeaderKind::kNumber:
          ReadLength(valueStart, p, &lengths);
          break;
        case HeaderKind::kCodings:
          ReadCodings(valueStart, p, &codings);
          break;
        case HeaderKind::kConnection:
          ReadConnectionOptions(client, valueStart, p);
          break;
        case HeaderKind::kKeepAlive:
          ReadKeepAliveTimeout(client, valueStart, p);
          break;
        case HeaderKind::kJoined:
          if (authenticateSeen) {
            if (AppendText(client, &(client->*h->field), valueStart, p) != 0)
              return KHC_ERR_NOMEM;
            break;
          }
          // The first line of the list is stored as any text is.
          if (StoreText(client, &(client->*h->field), valueStart, p) != 0) return KHC_ERR_NOMEM;
          authenticateSeen = true;
          break;
        case HeaderKind::kText:
          if (StoreText(client, &(client->*h->field), valueStart, p) != 0) return KHC_ERR_NOMEM;
          break;
      }
    }
    if (p < end) {
      if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
      ++p;
    }
    *headerLength = static_cast<uint32_t>(p - buffer);
    SetFraming(client, lengths, codings);
    client->chunked = codings.seen && OneChunked(codings) ? 1 : 0;
    // A chunked body carries its own framing: a Content-Length beside it says nothing.  A
    // length is kept only when it is one number of 32 bits.
    const bool lengthUsable = !client->chunked && lengths.seen && !lengths.notNumber &&
                              !lengths.differ && !lengths.tooLarge;
    client->contentLength = lengthUsable ? static_cast<uint32_t>(lengths.value) : 0;
    client->lengthAnnounced = lengthUsable ? 1 : 0;
    // A value beyond 32 bits cannot be counted against: the transfer fails rather than
    // trusting a wrapped length, whatever the status.
    if (client->framingCode == KHC_ERR_FAILED) return KHC_ERR_FAILED;
    return (status >= 200 && status <= 299) ? 0 : KHC_ERR_FAILED;
  }
  *headerLength = 0;
  const char kHtml[] = "text/html";
  const uint8_t *html = reinterpret_cast<const uint8_t *>(kHtml);
  PrepareReplyText(client, length);
  return StoreText(client, &client->contentType, html, html + sizeof(kHtml) - 1);
}

int ReadHeadOnly(KHCClient *client, int32_t wait) noexcept {
  const HeadResult head = ReadHead(client, wait);
  switch (head.outcome) {
    case HeadRead::kParsed:
      ReleaseHeadBuffer(client);
      return head.parseCode == KHC_ERR_NOMEM ? KHC_ERR_NOMEM : 0;
    case HeadRead::kWaiting:
      return KHC_ERR_TIMEOUT;
    case HeadRead::kFailed:
      break;
  }
  return client->state;
}

void ServiceReply(KHCClient *client, KHCChunk *chunk, int32_t wait, FollowUp *next) noexcept {
  const HeadResult head = ReadHead(client, wait);
  if (head.outcome != HeadRead::kParsed) return;
  const uint32_t received = head.received;
  const uint32_t headerLength = head.headerLength;
  const bool closed = head.closed;
  uint8_t *const base = head.base;
  uint8_t *const body = base + headerLength;
  if (head.parseCode != 0) {
    ActOnRefusal(client, head.parseCode, next);
    // The connection can carry the next request once the refusal's body has been read.
    if (next->kind != FollowUp::Kind::kNone && client->connection != nullptr) {
      if (client->keepAlive && client->framingCode == 0) {
        DrainRefusedBody(client, body, received - headerLength);
      } else {
        CloseConnection(client);
      }
    }
    return;
  }
  // A server that accepted a Negotiate answer proves itself with its token, when it sends
  // one; a token that proves nothing ends the transfer before any of its body is taken.
  if (const int proof = AuthCheckAccepted(client); proof != 0) {
    Fail(client, proof);
    return;
  }
  if (client->isHead) {
    // Bytes after the head of a HEAD reply are no part of it.
    if (received != headerLength) client->reuseRefused = 1;
    client->state = KHC_DONE;
    GiveBackConnection(client);
    return;
  }
  // A body whose length or coding cannot be read is never handed out, not even in part.
  if (client->framingCode != 0) {
    FailBecause(client, client->framingCode, "%s", client->framingNote);
    return;
  }
  client->bodyCount = received - headerLength;
  const BodyEnd end = HowBodyEnds(client);
  if (end == BodyEnd::kNone) {
    // Bytes after a head without body are no part of this reply.
    if (client->bodyCount != 0) client->reuseRefused = 1;
    client->bodyCount = 0;
    client->state = KHC_DONE;
    GiveBackConnection(client);
    return;
  }
  bool ended = false;
  if (end == BodyEnd::kChunked) {
    client->chunkPhase = 0;
    client->chunkLeft = 0;
    client->chunkLineBytes = 0;
    client->chunkTrailerBytes = 0;
    uint32_t decoded = 0;
    const char *rule = nullptr;
    const int framing = DecodeChunked(client, body, client->bodyCount, &decoded, &rule);
    if (framing < 0) {
      FailMalformedChunks(client, rule, decoded);
      return;
    }
    client->bodyCount = decoded;
    if (framing == 0 && closed) {
      FailBodyEnd(client);
      return;
    }
    // The last chunk ends the transfer: a peer that keeps the connection open is not
    // waited for.
    ended = framing == 1;
    if (ended) client->contentLength = decoded;
  } else if (closed) {
    if (client->contentLength != 0 ? client->contentLength != client->bodyCount
                                   : !EndIsSound(client)) {
      FailBodyEnd(client);
      return;
    }
    client->contentLength = client->bodyCount;
  } else if (client->keepAlive && end == BodyEnd::kLength) {
    // On a kept connection the server does not close after the body: its length ends it.
    // What came after it is no part of this reply, and a connection that carried it is not
    // trusted with another one.
    if (client->bodyCount > client->contentLength) {
      client->bodyCount = client->contentLength;
      client->reuseRefused = 1;
    }
    ended = client->bodyCount == client->contentLength;
  }
  client->state = KHC_READ_BODY;
  if (chunk != nullptr) {
    chunk->data = client->bodyCount != 0 ? body : nullptr;
    chunk->length = client->bodyCount;
    chunk->offset = 0;
    chunk->total = client->bodyCount;
    chunk->expected = client->contentLength;
  }
  if (ended) {
    client->state = KHC_DONE;
    GiveBackConnection(client);
  }
}

void DrainRefusedBody(KHCClient *client, uint8_t *held, uint32_t heldCount) noexcept {
  const Settings settings = CurrentSettings();
  const int32_t wait = ToMillis(settings.timeout);
  // The whole body must come within the time-out, as a head must: a server that drips it
  // would otherwise hold the transfer for a read's time-out per byte.  Its connection is
  // then closed, and the next request takes a new one.
  client->headDeadlineMs = NowMs() + static_cast<int64_t>(settings.timeout) * 1000;
  bool whole = false;
  switch (HowBodyEnds(client)) {
    case BodyEnd::kNone:
      whole = heldCount == 0;
      break;
    case BodyEnd::kClose:
      break;
    case BodyEnd::kLength: {
      if (client->contentLength > kMaxDrain || heldCount > client->contentLength) break;
      uint32_t left = client->contentLength - heldCount;
      // Each round reads at least one byte or ends the loop.
      while (left > 0) {
        size_t count = 0;
        const size_t room = left < client->readBufferSize ? left : client->readBufferSize;
        if (ReadSome(client, client->readBuffer, room, &count, wait) != 0) break;
        left -= static_cast<uint32_t>(count);
      }
      whole = left == 0;
      break;
    }
    case BodyEnd::kChunked: {
      client->chunkPhase = 0;
      client->chunkLeft = 0;
      client->chunkLineBytes = 0;
      client->chunkTrailerBytes = 0;
      uint32_t out = 0;
      int framing = DecodeChunked(client, held, heldCount, &out, nullptr);
      uint32_t total = out;
      uint32_t read = heldCount;
      // Each round reads at least one byte, and the bytes read are bounded.
      while (framing == 0 && read <= kMaxDrain + KHC_MAX_TRAILER) {
        size_t count = 0;
        if (ReadSome(client, client->readBuffer, client->readBufferSize, &count, wait) != 0)
          break;
        read += static_cast<uint32_t>(count);
        framing = DecodeChunked(client, client->readBuffer, static_cast<uint32_t>(count), &out,
                                nullptr);
        total += out;
        if (total > kMaxDrain) break;
      }
      whole = framing == 1 && total <= kMaxDrain;
      break;
    }
  }
  client->headDeadlineMs = 0;
  if (whole && kgw::diag::On(KGW_DIAG_CONNECT))
    kgw::diag::Note("connect: the body of the %d reply was read, keeping the connection",
                    client->status);
  if (whole) {
    GiveBackConnection(client);
  } else {
    CloseConnection(client);
  }
}

void ServiceDownload(KHCClient *client, KHCChunk *chunk, int32_t wait) noexcept {
  const uint32_t offset = client->bodyCount;
  uint32_t delivered = 0;
  if (DownloadStep(client, client->readBuffer, client->readBufferSize, wait, &delivered) &&
      chunk != nullptr) {
    chunk->data = delivered != 0 ? client->readBuffer : nullptr;
    chunk->length = delivered;
    chunk->offset = offset;
    chunk->total = client->bodyCount;
    chunk->expected = client->contentLength;
  }
}

bool DownloadStep(KHCClient *client, uint8_t *into, size_t room, int32_t wait,
                  uint32_t *delivered) noexcept {
  *delivered = 0;
  // The first body bytes of a long head were handed out from headBuffer by the call
  // before this one; their caller has copied them by now.
  ReleaseHeadBuffer(client);
  // A step reads at most what a 32-bit body count can add at once.
  if (room > UINT32_MAX) room = UINT32_MAX;
  // On a kept connection nothing past the body is read: what a server sends after it
  // stays on the connection, where the pool finds it and closes the connection.
  if (client->keepAlive && HowBodyEnds(client) == BodyEnd::kLength &&
      client->bodyCount < client->contentLength &&
      client->contentLength - client->bodyCount < room)
    room = client->contentLength - client->bodyCount;
  size_t count = 0;
  bool ended = false;
  int rc = ReadSome(client, into, room, &count, wait);
  const int readErrno = errno;
  uint32_t now = Now();
  char body[64];
  if (rc == KS_ERR_CLOSED) {
    count = 0;
    ended = true;
    client->reuseRefused = 1;
  } else if (rc == KS_ERR_TIMEOUT) {
    if (TimeIsUp(client)) {
      FailTimeUp(client);
    } else if (now > client->deadline) {
      FailBecause(client, KHC_ERR_TIMEOUT, "no byte arrived for %u s after %s",
                  CurrentSettings().timeout, BodyBytes(client, body, sizeof body));
    }
    return false;
  } else if (rc != 0) {
    if (readErrno == ECONNRESET && !client->chunked && client->contentLength != 0)
      FailBecause(client, MapKSError(rc),
                  "the peer reset the connection after %u body bytes (%u announced)",
                  client->bodyCount, client->contentLength);
    else if (readErrno == ECONNRESET)
      FailBecause(client, MapKSError(rc), "the peer reset the connection after %u body bytes",
                  client->bodyCount);
    else
      Fail(client, MapKSError(rc));
    return false;
  }
  client->deadline = now + CurrentSettings().timeout;
  uint32_t got = static_cast<uint32_t>(count);
  if (client->chunked) {
    // A close before the last chunk is a truncated body.
    if (ended) {
      FailBodyEnd(client);
      return false;
    }
    const char *rule = nullptr;
    const int framing = DecodeChunked(client, into, got, &got, &rule);
    if (framing < 0) {
      FailMalformedChunks(client, rule, client->bodyCount + got);
      return false;
    }
    ended = framing == 1;
  }
  if (got > UINT32_MAX - client->bodyCount) {
    // The body count is 32-bit: a body beyond it cannot be described, so it fails
    // instead of wrapping to a small size.
    Fail(client, KHC_ERR_FAILED);
    return false;
  }
  client->bodyCount += got;
  if (!client->chunked && client->contentLength != 0 &&
      client->bodyCount == client->contentLength)
    ended = true;
  if (ended) {
    if (client->contentLength == 0) {
      // Without a length only the close ends the body, and it must be one the peer
      // announced.  A body whose length was met ends however the connection closes, and
      // a chunked body ends at its last chunk.
      if (!client->chunked && !EndIsSound(client)) {
        FailBodyEnd(client);
        return false;
      }
      client->contentLength = client->bodyCount;
    } else if (client->contentLength != client->bodyCount) {
      FailBodyEnd(client);
      return false;
    }
  }
  *delivered = got;
  if (ended) {
    client->state = KHC_DONE;
    GiveBackConnection(client);
  }
  return true;
}

}  // namespace kgw::http
