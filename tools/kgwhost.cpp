// kgwhost: loads the driver as a host engine does and prints what it hands back for each
// document named on the command line or in an input file.
//
// Each document's result is printed as soon as it is done (in the order given, also with
// several threads), so that memory stays flat in the number of documents: a result is
// dropped once printed, and the readers never run more than a small window ahead of the
// printer.

#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kgw_host.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "kgw/kssl.h"
#include "kgw/internal/kgw_scan.h"

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

using kgw::host::Collection;
using kgw::host::Document;
using kgw::host::DocumentResult;
using kgw::host::Host;
using kgw::host::HostOptions;
using kgw::host::Message;

constexpr int kMaxThreads = 256;
// Longest value a session setting holds (the driver's value buffers keep 255 characters).
constexpr size_t kMaxSetting = 255;

// Exit statuses, one per class of failure (wget's numbering).
enum Exit : int {
  kExitOk = 0,
  kExitGeneric = 1,
  kExitUsage = 2,
  kExitLocalFile = 3,
  kExitNetwork = 4,
  kExitTls = 5,
  kExitAuth = 6,
  kExitServer = 8,
};

const char kUsage[] =
    "usage: kgwhost [options] LOCATION...\n"
    "       kgwhost [options] -i FILE\n"
    "\n"
    "Loads the document-source driver, opens one session and one stream per LOCATION (an\n"
    "http: or https: URL, a file: URL or a path) and prints the records of each document as\n"
    "soon as it is read: its fields, \"Size\", its META pairs, and the content as a count of\n"
    "bytes and chunks.  A failed document prints its code, the driver's message and a hint.\n"
    "The driver's notes and messages, the -v transcript, a progress line (on a terminal) and\n"
    "a closing summary go to standard error.\n"
    "\n"
    "Fetching:\n"
    "  -x, --proxy PROXY      use PROXY: host[:port[:user[:password]]] or\n"
    "                         http://[user[:password]@]host[:port][/]   (HTTP_PROXY)\n"
    "      --noproxy LIST     comma-separated host names reached directly (HTTP_NOPROXY)\n"
    "  -T, --timeout SECONDS  connect and inactivity time-out (HTTP_TIMEOUT)\n"
    "  -m, --max-time SECONDS the longest a whole document may take (HTTP_MAXTIME)\n"
    "  -L, --location         follow every redirect (HTTP_REDIRECTS=all)\n"
    "      --keepalive        keep connections open between documents, HTTP/1.1\n"
    "                         (HTTP_KEEPALIVE=1)\n"
    "      --max-per-host N   at most N connections in use at once to one server\n"
    "                         (HTTP_MAXPERHOST)\n"
    "      --authfile FILE    server credentials, lines of host[:port] realm user password\n"
    "                         (AUTHFILE)\n"
    "      --negotiate LIST   answer Negotiate (Kerberos) for these hosts and .domains, with\n"
    "                         the process's ticket (HTTP_NEGOTIATE)\n"
    "      --cacert FILE      trust the certificates of this PEM file (KSSL_CA_FILE)\n"
    "  -k, --insecure         do not verify the server's certificate (KSSL_VERIFY=0)\n"
    "\n"
    "Input and output:\n"
    "  -i, --input-file FILE  read the locations from FILE, one a line ('-': standard input)\n"
    "  -o, --output FILE      write the documents' content to FILE (same as --content)\n"
    "      --content FILE     write the documents' content to FILE ('-': standard output;\n"
    "                         the listing then goes to standard error)\n"
    "      --json             one JSON object per document, one a line (UTF-8; bytes that are\n"
    "                         not UTF-8 are read as Latin-1 and written as \\u00XX)\n"
    "  -v, --verbose          show each step of every fetch on standard error: the proxy\n"
    "                         decision, connections, TLS, requests and replies, redirects,\n"
    "                         credential retries and the time of each phase\n"
    "  -s, --silent           no progress, summary, notes or driver messages on standard\n"
    "                         error\n"
    "      --threads N        read N documents at once (default 1); output keeps the order\n"
    "\n"
    "Driver and collection:\n"
    "      --driver PATH      the driver file (default: kgw_url.so beside this program, in\n"
    "                         ../lib/ or in the installed library folder)\n"
    "      --entry methods|dll  find the driver's table through KgwUrlGetMethods (default) or\n"
    "                         through DLL_Entry and kgw_url\n"
    "      --appdata TEXT     the collection's application data, NAME=VALUE&...  With it, the\n"
    "                         settings of the options above go into it (before its own\n"
    "                         pairs) instead of the environment: the driver reads one or the\n"
    "                         other, never both\n"
    "      --collection PATH  the collection's path; relative locations that name no\n"
    "                         existing file are completed against its folder\n"
    "      --field NAME=VALUE a field the host holds for every document (repeatable); an\n"
    "                         empty VALUE declares a known, empty field, which a META pair of\n"
    "                         that name may fill\n"
    "  -V, --version          the driver's name and version and the SSL library it loads\n"
    "  -h, --help             this text\n"
    "\n"
    "Environment (read by the driver when no --appdata is given; the options set them):\n"
    "  HTTP_PROXY, HTTP_NOPROXY, HTTP_TIMEOUT, HTTP_MAXTIME, HTTP_REDIRECTS, HTTP_KEEPALIVE,\n"
    "  HTTP_MAXPERHOST, AUTHFILE (or HTTP_AUTHFILE), KORVANE_GWY_PROXY_FLAG (0 proxy first,\n"
    "  1 direct first, 2 direct only); read by the SSL library: KSSL_CA_FILE, KSSL_VERIFY,\n"
    "  KSSL_RESUME (0: no resumed TLS sessions).\n"
    "\n"
    "Exit status:\n"
    "  0 every document was read\n"
    "  1 generic failure\n"
    "  2 usage error, or the driver cannot be loaded\n"
    "  3 local file error: a local document missing, unreadable or not a regular file,\n"
    "    an output or input file that cannot be opened\n"
    "  4 network failure: resolve, connect, time-out, the maximum time, a connection cut\n"
    "    short or reset, a malformed chunked body\n"
    "  5 TLS failure: certificate, handshake, a CA file that cannot be loaded, a proxy\n"
    "    that refuses the tunnel other than with a 407, no SSL library\n"
    "  6 authentication failure: a server's 401, a proxy's 407 (also to CONNECT)\n"
    "  8 the server answered with an error: 404, 403, 400, 5xx, a redirect that is not\n"
    "    followed, a redirect loop\n"
    "  130 interrupted by SIGINT (Ctrl-C), after what finished is written out\n"
    "  143 interrupted by SIGTERM, the same way\n"
    "  When documents fail in several ways, the lowest status from 2 up wins.\n";

struct Options {
  std::string driver;
  kgw::host::Entry entry = kgw::host::Entry::kGetMethods;
  bool haveAppData = false;
  bool haveCollection = false;
  std::string appData;
  std::string collectionPath;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string contentFile;
  int threads = 1;
  bool json = false;
  bool verbose = false;
  bool silent = false;
  bool version = false;
  std::string inputFile;
  // Session settings of the options, in the order given: key and value.
  std::vector<std::pair<std::string, std::string>> settings;
  std::string cacert;
  bool insecure = false;
  std::string authFile;  // the authentication file the driver will read, if known
  int maxTime = 0;       // the maximum time of a document the driver applies, if known
  bool proxy = false;    // a proxy is set where the driver reads it
  std::vector<std::string> locations;
};

// The folder of this program, from the kernel's link to the running file.
std::string ProgramDir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

#ifndef KGW_INSTALLED_LIBDIR
#define KGW_INSTALLED_LIBDIR "../lib"
#endif

// kgw_url.so beside the program, in the lib/ folder beside its bin/ folder (the build
// tree's layout), or in the library folder of this program's ABI relative to its bin/
// folder (the installed layout, where the 32-bit and the 64-bit driver share a prefix).
std::string DefaultDriver() {
  const std::string dir = ProgramDir();
  for (const std::string &candidate :
       {dir + "/kgw_url.so", dir + "/../lib/kgw_url.so",
        dir + "/" KGW_INSTALLED_LIBDIR "/kgw_url.so"})
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  return dir + "/kgw_url.so";
}

// A URL's user information may hold a password: only the user is shown.  Every
// "scheme://user:password@" in the text is masked, so that messages and notes that quote
// a URL or a proxy setting in URL form are safe too.
std::string HideUserInfo(const std::string &text) {
  std::string out = text;
  for (size_t scheme = out.find("://"); scheme != std::string::npos;
       scheme = out.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = out.find_first_of("/?# \t", start);
    if (end == std::string::npos) end = out.size();
    const size_t at = out.rfind('@', end);
    if (at == std::string::npos || at < start) continue;
    const size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    out.replace(colon + 1, at - colon - 1, "***");
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF
// or a sequence cut short by end).
size_t Utf8Length(const unsigned char *p, const unsigned char *end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return n;
}

// How a text is written out.  kLine: one line of the listing or of standard error, where
// a byte that is no character stays a byte; kJson: the inside of a JSON string, which must
// be UTF-8, so that such a byte is read as the Latin-1 character of the same number.
enum class Escaping { kLine, kJson };

inline bool ByteNeedsLook(unsigned char c, bool json) {
  return c < 0x20 || c >= 0x7F || c == '\\' || (json && c == '"');
}

// The high bit of each byte of w that needs a look (see PlainRunWords); the lowest one is
// exact, since each of the zero-byte tests of kgw_scan.h flags its lowest match exactly.
inline kgw::scan::Word LookFlags(kgw::scan::Word w, bool json) {
  namespace scan = kgw::scan;
  scan::Word look =
      (w & scan::kHighs) | scan::Below(w, 0x20) | scan::Equal(w, 0x7F) | scan::Equal(w, '\\');
  if (json) look |= scan::Equal(w, '"');
  return look;
}

// The length of the run of bytes at the start of [p, p + n) that need no look: bytes other
// than a C0 control, DEL, '\\', a byte of 0x80 or more (UTF-8, Latin-1 or a C1 control:
// decided byte by byte) and, in JSON, '"'.  A listing is mostly such bytes, so the run is
// found a machine word at a time.
size_t PlainRunWords(const unsigned char *p, size_t n, bool json) {
  namespace scan = kgw::scan;
  constexpr size_t kWord = scan::kWordBytes;
  if (n < kWord) {
    size_t i = 0;
    while (i < n && !ByteNeedsLook(p[i], json)) ++i;
    return i;
  }
  size_t i = 0;
  for (; n - i >= kWord; i += kWord)
    if (const scan::Word look = LookFlags(scan::Load(p + i), json); look != 0)
      return i + scan::FirstFlag(look);
  if (i == n) return n;
  // The last bytes, in one word that ends at the end.  The bytes it shares with the word
  // before were found plain, and a plain byte sets off no flag above it, so they are only
  // shifted out.
  const size_t shared = kWord - (n - i);
  const scan::Word look = LookFlags(scan::Load(p + n - kWord), json) >> (8 * shared);
  return look != 0 ? i + scan::FirstFlag(look) : n;
}

using PlainRunFn = size_t (*)(const unsigned char *p, size_t n, bool json);

#if defined(__i386__) || defined(__x86_64__)
// The same search sixteen bytes at a time.  Compared as signed bytes, everything from 0x80
// up is below 0x20 too, so one comparison finds the controls and the bytes past ASCII.
// SSE2 is part of every 64-bit x86 machine; the 32-bit build takes this only on a machine
// that reports it (ChooseEscape).

// The flags of the bytes of v that need a look.
__attribute__((target("sse2"))) inline unsigned LookFlagsOf(__m128i v, char second) {
  const __m128i look = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(second))));
  return static_cast<unsigned>(_mm_movemask_epi8(look));
}

__attribute__((target("sse2"))) inline unsigned LookFlags16(const unsigned char *p,
                                                            char second) {
  return LookFlagsOf(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), second);
}

// A text of 4 to 15 bytes in one vector of two loads that overlap in the middle: the first
// half of the flags is the start of the text, the second half its end.
__attribute__((target("sse2"))) size_t PlainRunShort(const unsigned char *p, size_t n,
                                                     char second) {
  const size_t half = n >= 8 ? 8 : 4;
  __m128i v;
  if (half == 8) {
    v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + n - 8)));
  } else {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    v = _mm_unpacklo_epi64(_mm_cvtsi32_si128(static_cast<int>(head)),
                           _mm_cvtsi32_si128(static_cast<int>(tail)));
  }
  // Of two 4-byte halves only the low four bytes of each 8 are the text's.
  const unsigned mask = LookFlagsOf(v, second) & (half == 8 ? 0xFFFFu : 0x0F0Fu);
  if (mask == 0) return n;
  const unsigned first = mask & 0xFF;
  if (first != 0) return static_cast<size_t>(__builtin_ctz(first));
  return n - half + static_cast<size_t>(__builtin_ctz(mask >> 8));
}

__attribute__((target("sse2"))) size_t PlainRunSse2(const unsigned char *p, size_t n,
                                                    bool json) {
  const char second = json ? '"' : '\\';  // a line has no second character to escape
  if (n < 16) {
    if (n >= 4) return PlainRunShort(p, n, second);
    size_t i = 0;
    while (i < n && !ByteNeedsLook(p[i], json)) ++i;
    return i;
  }
  size_t i = 0;
  for (; n - i >= 16; i += 16)
    if (const unsigned mask = LookFlags16(p + i, second); mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(mask));
  if (i == n) return n;
  // The last bytes, in one block that ends at the end; those it shares with the block
  // before were found plain.
  const unsigned mask = LookFlags16(p + n - 16, second) >> (16 - (n - i));
  return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
}
#endif

// Appends to a string through a cursor, for a listing made of many small pieces: the
// string is opened up to its whole room at once (and doubled when a piece would not fit),
// each piece is copied in without the checks of an append of its own, and the string is
// cut back to what was written when the appender goes.
class Appender {
 public:
  explicit Appender(std::string &out) : out_(out), used_(out.size()) {
    out_.resize(out_.capacity());
  }
  ~Appender() { out_.resize(used_); }
  Appender(const Appender &) = delete;
  Appender &operator=(const Appender &) = delete;

  __attribute__((always_inline)) void Put(const char *bytes, size_t n) {
    if (out_.size() - used_ < n) Grow(n);
    std::memcpy(out_.data() + used_, bytes, n);
    used_ += n;
  }
  template <size_t N>
  __attribute__((always_inline)) void Put(const char (&literal)[N]) {
    Put(literal, N - 1);
  }
  void Put(const std::string &text) { Put(text.data(), text.size()); }
  __attribute__((always_inline)) void Put(char c) {
    if (out_.size() == used_) Grow(1);
    out_[used_++] = c;
  }

 private:
  __attribute__((noinline, cold)) void Grow(size_t n) {
    constexpr size_t kLeast = 64;
    out_.resize(std::max({2 * out_.size(), used_ + n, kLeast}));
  }

  std::string &out_;
  size_t used_;
};

// Appends text to out so that nothing in it can act on a terminal or end the line: every
// C0 control, DEL and C1 control (a raw byte 0x80 to 0x9F outside a UTF-8 sequence, and
// U+0080 to U+009F written as UTF-8) is written as an escape, and so is '\\' (and '"' in
// JSON).  Well-formed UTF-8 and, in a line, the other bytes pass as they are.  What passes
// is appended in one piece up to the next escape (or the end): a listing is mostly plain
// text, and this is the one pass over it.  kPlainRun finds the runs of bytes that need no
// look; it is a template argument so that the search is inlined into the loop, and the
// machine's best variant of the whole loop is chosen once (ChooseEscape).
template <PlainRunFn kPlainRun>
__attribute__((always_inline)) inline void EscapeLoop(Appender &out, const char *text,
                                                      size_t length, Escaping how) {
  const bool json = how == Escaping::kJson;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = p + length;
  const unsigned char *pass = p;  // the start of what passes as it is
  for (;;) {
    p += kPlainRun(p, static_cast<size_t>(end - p), json);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = Utf8Length(p, end);
      if (n > 0 && !(c == 0xC2 && p[1] <= 0x9F)) {
        p += n;  // a character, not a control
        continue;
      }
      if (n == 0 && c >= 0xA0 && !json) {
        ++p;  // a byte of another charset, harmless on a terminal
        continue;
      }
    }
    out.Put(reinterpret_cast<const char *>(pass), static_cast<size_t>(p - pass));
    // The number of the character: a C1 control written as UTF-8 is one character.
    unsigned code = c;
    size_t used = 1;
    if (c == 0xC2 && end - p >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) code = p[1], used = 2;
    p += used;
    pass = p;
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    size_t size = 2;
    if (code == '\\' || code == '"') escape[1] = static_cast<char>(code);
    else if (code == '\n') escape[1] = 'n';
    else if (code == '\r') escape[1] = 'r';
    else if (code == '\t') escape[1] = 't';
    else {
      // In a line a raw byte is \xNN, a character of U+0080..U+009F \u00NN; JSON knows
      // only \u.
      static const char kHex[] = "0123456789ABCDEF";
      char *at = escape + 1;
      if (json || used == 2) *at++ = 'u', *at++ = '0', *at++ = '0';
      else *at++ = 'x';
      *at++ = kHex[code >> 4];
      *at++ = kHex[code & 0xF];
      size = static_cast<size_t>(at - escape);
    }
    out.Put(escape, size);
  }
  out.Put(reinterpret_cast<const char *>(pass), static_cast<size_t>(p - pass));
}

using EscapeFn = void (*)(Appender &out, const char *text, size_t length, Escaping how);

// The 64-bit build always has the vector search; this one stays for its tests there.
[[maybe_unused]] void EscapeWords(Appender &out, const char *text, size_t length,
                                  Escaping how) {
  EscapeLoop<&PlainRunWords>(out, text, length, how);
}

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) void EscapeSse2(Appender &out, const char *text, size_t length,
                                                Escaping how) {
  EscapeLoop<&PlainRunSse2>(out, text, length, how);
}
#endif

// The variant this machine runs best, chosen once (kgw_scan.h's answer on SSE2).
EscapeFn ChooseEscape() { return kgw::scan::HaveSse2() ? &EscapeSse2 : &EscapeWords; }

const EscapeFn gEscape = ChooseEscape();

void AppendEscapedWith(EscapeFn escape, std::string &out, const char *text, size_t length,
                       Escaping how) {
  Appender to(out);
  escape(to, text, length, how);
}

void AppendEscaped(std::string &out, const char *text, size_t length, Escaping how) {
  AppendEscapedWith(gEscape, out, text, length, how);
}

void AppendEscaped(Appender &out, const std::string &text) {
  gEscape(out, text.data(), text.size(), Escaping::kLine);
}

void AppendEscaped(std::string &out, const std::string &text) {
  AppendEscaped(out, text.data(), text.size(), Escaping::kLine);
}

// One line: every control character written as an escape.
std::string Escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// A JSON string in UTF-8 (see Escaping::kJson).
std::string Json(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text.data(), text.size(), Escaping::kJson);
  out += '"';
  return out;
}

// Every field's name is asked, so the length is compared before the letters.
bool IsSecretName(const std::string &name) {
  static constexpr char kAuthorization[] = "authorization";
  static constexpr char kProxyAuthorization[] = "proxy-authorization";
  return (name.size() == sizeof kAuthorization - 1 &&
          strcasecmp(name.c_str(), kAuthorization) == 0) ||
         (name.size() == sizeof kProxyAuthorization - 1 &&
          strcasecmp(name.c_str(), kProxyAuthorization) == 0);
}

// Whether a field is "URL" (asked of every field: the length first).
bool IsUrlName(const std::string &name) {
  return name.size() == 3 && std::memcmp(name.data(), "URL", 3) == 0;
}

std::string Shown(const std::string &name, const std::string &value) {
  if (IsSecretName(name)) return "(hidden)";
  if (IsUrlName(name)) return HideUserInfo(value);
  return value;
}

// What Shown gives, appended with escapes, without a copy of a value that needs no mask.
void AppendShown(Appender &out, const std::string &name, const std::string &value) {
  if (IsSecretName(name)) out.Put("(hidden)");
  else if (IsUrlName(name) && value.find('@') != std::string::npos)
    AppendEscaped(out, HideUserInfo(value));
  else AppendEscaped(out, value);
}

bool ParseInt(const std::string &text, int *out) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool StartsWithNoCase(const std::string &text, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

bool IsWeb(const std::string &key) {
  return StartsWithNoCase(key, "http:") || StartsWithNoCase(key, "https:");
}

// ---- Options ---------------------------------------------------------------------------

enum LongOnly : int {
  kOptDriver = 1000, kOptEntry, kOptAppData, kOptCollection, kOptField, kOptContent,
  kOptThreads, kOptJson, kOptNoProxy, kOptCaCert, kOptAuthFile, kOptNegotiate, kOptKeepAlive,
  kOptMaxPerHost,
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"silent", no_argument, nullptr, 's'},
    {"location", no_argument, nullptr, 'L'},
    {"insecure", no_argument, nullptr, 'k'},
    {"proxy", required_argument, nullptr, 'x'},
    {"timeout", required_argument, nullptr, 'T'},
    {"max-time", required_argument, nullptr, 'm'},
    {"output", required_argument, nullptr, 'o'},
    {"input-file", required_argument, nullptr, 'i'},
    {"noproxy", required_argument, nullptr, kOptNoProxy},
    {"cacert", required_argument, nullptr, kOptCaCert},
    {"authfile", required_argument, nullptr, kOptAuthFile},
    {"negotiate", required_argument, nullptr, kOptNegotiate},
    {"driver", required_argument, nullptr, kOptDriver},
    {"entry", required_argument, nullptr, kOptEntry},
    {"appdata", required_argument, nullptr, kOptAppData},
    {"collection", required_argument, nullptr, kOptCollection},
    {"field", required_argument, nullptr, kOptField},
    {"content", required_argument, nullptr, kOptContent},
    {"threads", required_argument, nullptr, kOptThreads},
    {"json", no_argument, nullptr, kOptJson},
    {"keepalive", no_argument, nullptr, kOptKeepAlive},
    {"max-per-host", required_argument, nullptr, kOptMaxPerHost},
    {nullptr, 0, nullptr, 0},
};

int Usage(const char *format, const char *arg = "") {
  std::fprintf(stderr, "kgwhost: ");
  std::fprintf(stderr, format, arg);
  std::fprintf(stderr, " (see --help)\n");
  return kExitUsage;
}

// 0: go on; otherwise the exit status (the help text ends the program with 0).
int ParseArgs(int argc, char **argv, Options *o, bool *help) {
  opterr = 0;
  int c;
  int seconds = 0;
  while ((c = getopt_long(argc, argv, ":hVvsLkx:T:m:o:i:", kLongOptions, nullptr)) != -1) {
    const std::string v = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'h': *help = true; return 0;
      case 'V': o->version = true; break;
      case 'v': o->verbose = true; break;
      case 's': o->silent = true; break;
      case 'L': o->settings.emplace_back("HTTP_REDIRECTS", "all"); break;
      case kOptKeepAlive: o->settings.emplace_back("HTTP_KEEPALIVE", "1"); break;
      case kOptMaxPerHost:
        if (!ParseInt(v, &seconds) || seconds < 1)
          return Usage("--max-per-host takes a whole number of connections, at least 1");
        o->settings.emplace_back("HTTP_MAXPERHOST", v);
        break;
      case 'k': o->insecure = true; break;
      case 'x': o->settings.emplace_back("HTTP_PROXY", v); break;
      case kOptNoProxy: o->settings.emplace_back("HTTP_NOPROXY", v); break;
      case kOptNegotiate: o->settings.emplace_back("HTTP_NEGOTIATE", v); break;
      case 'T':
      case 'm':
        if (!ParseInt(v, &seconds) || seconds < 1)
          return Usage(c == 'T' ? "--timeout takes a whole number of seconds, at least 1"
                                : "--max-time takes a whole number of seconds, at least 1");
        o->settings.emplace_back(c == 'T' ? "HTTP_TIMEOUT" : "HTTP_MAXTIME", v);
        break;
      case kOptAuthFile: o->settings.emplace_back("AUTHFILE", v); break;
      case kOptCaCert: o->cacert = v; break;
      case 'o':
      case kOptContent: o->contentFile = v; break;
      case 'i': o->inputFile = v; break;
      case kOptDriver: o->driver = v; break;
      case kOptEntry:
        if (v == "methods") o->entry = kgw::host::Entry::kGetMethods;
        else if (v == "dll") o->entry = kgw::host::Entry::kDllEntry;
        else return Usage("--entry takes methods or dll");
        break;
      case kOptAppData:
        o->appData = v;
        o->haveAppData = true;
        o->haveCollection = true;
        break;
      case kOptCollection:
        o->collectionPath = v;
        o->haveCollection = true;
        break;
      case kOptField: {
        const size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0) return Usage("--field takes NAME=VALUE");
        o->fields.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        break;
      }
      case kOptThreads:
        if (!ParseInt(v, &o->threads) || o->threads < 1 || o->threads > kMaxThreads)
          return Usage("--threads takes 1 to %s", std::to_string(kMaxThreads).c_str());
        break;
      case kOptJson: o->json = true; break;
      case ':':
        return Usage("%s needs a value", argv[optind - 1]);
      default:
        return Usage("unknown option %s", argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) o->locations.emplace_back(argv[i]);
  for (const auto &[key, value] : o->settings) {
    if (value.size() > kMaxSetting)
      return Usage("the value of %s is longer than 255 characters", key.c_str());
    // The application data is a NAME=VALUE&... string without escapes.
    if (o->haveAppData && value.find('&') != std::string::npos)
      return Usage("a value with '&' cannot go into --appdata (%s)", key.c_str());
  }
  if (o->version) return 0;
  if (o->locations.empty() && o->inputFile.empty()) return Usage("no LOCATION given");
  return 0;
}

// The value of the first pair called name (in any case) of the application data, without
// the blanks around it, as the driver reads it; empty when there is none.
std::string AppDataValue(const std::string &appData, const char *name) {
  const auto trim = [](std::string t) {
    const size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  };
  for (size_t p = 0; p < appData.size();) {
    const size_t eq = appData.find('=', p);
    if (eq == std::string::npos) break;
    const size_t amp = appData.find('&', eq + 1);
    const size_t end = amp == std::string::npos ? appData.size() : amp;
    if (strcasecmp(trim(appData.substr(p, eq - p)).c_str(), name) == 0)
      return trim(appData.substr(eq + 1, end - eq - 1));
    p = end + 1;
  }
  return {};
}

// Puts the settings where the driver will read them: into the application data when the
// collection has some (the driver then ignores the environment), else into the
// environment.  The options' pairs come first, so they win over the same names in --appdata.
void ApplySettings(Options *o) {
  if (o->haveAppData) {
    std::string pairs;
    for (const auto &[key, value] : o->settings) pairs += key + "=" + value + "&";
    o->appData = pairs + o->appData;
  } else {
    for (const auto &[key, value] : o->settings) setenv(key.c_str(), value.c_str(), 1);
  }
  if (!o->cacert.empty()) setenv("KSSL_CA_FILE", o->cacert.c_str(), 1);
  if (o->insecure) setenv("KSSL_VERIFY", "0", 1);
  // What the driver will read, from the one source it reads, for the hints.
  if (o->haveAppData) {
    o->authFile = AppDataValue(o->appData, "AUTHFILE");
    o->maxTime = std::atoi(AppDataValue(o->appData, "HTTP_MAXTIME").c_str());
    o->proxy = !AppDataValue(o->appData, "HTTP_PROXY").empty();
  } else {
    // AUTHFILE set, even to nothing, is the choice; HTTP_AUTHFILE stands in without it.
    const char *env = std::getenv("AUTHFILE");
    if (env == nullptr) env = std::getenv("HTTP_AUTHFILE");
    o->authFile = env != nullptr ? env : "";
    const char *maxTime = std::getenv("HTTP_MAXTIME");
    o->maxTime = maxTime != nullptr ? std::atoi(maxTime) : 0;
    const char *proxy = std::getenv("HTTP_PROXY");
    o->proxy = proxy != nullptr && proxy[0] != '\0';
  }
}

// ---- Results ---------------------------------------------------------------------------

const char *LevelName(uint16_t level) {
  return level == KGW_MSG_INFO ? "note" : level == KGW_MSG_ERROR ? "error" : "message";
}

// What kgwhost learned about a failed document.
struct Failure {
  int code = 0;
  std::string message;  // the driver's level-2 message
  std::string hint;
  // What failed, for the summary and --json: the name of the code that tells it (the
  // client's code behind a general failure), with a word where one code has several causes.
  std::string cause;
  int exitClass = kExitGeneric;
};

// A finished document with what printing needs.
struct Outcome {
  DocumentResult result;
  std::string content;     // kept only for several readers with --content
  std::string sslMessage;  // KSSLGetMessage right after a -1300, on the reading thread
  uint64_t contentEnd = 0; // one reader: the content output's length once this one is in
};

// The phases whose notes Diagnose reads.
// The proxy decision is asked for only when a proxy is set (see HintTopics): it is a note
// on every document, and without a proxy there is none to fall back from.
constexpr uint32_t kHintTopics = KGW_DIAG_TLS | KGW_DIAG_CONNECT | KGW_DIAG_REPLY |
                                 KGW_DIAG_REDIRECT | KGW_DIAG_AUTH | KGW_DIAG_FAILED;

uint32_t HintTopics(const Options &o) { return kHintTopics | (o.proxy ? KGW_DIAG_PROXY : 0); }

const std::string *FindNote(const DocumentResult &r, const char *prefix) {
  const std::string *found = nullptr;
  for (const std::string &n : r.notes)
    if (n.rfind(prefix, 0) == 0) found = &n;  // the last one
  return found;
}

size_t CountNotes(const DocumentResult &r, const char *prefix) {
  size_t n = 0;
  for (const std::string &note : r.notes) n += note.rfind(prefix, 0) == 0;
  return n;
}

// The status number of the last reply note, 0 when there is none.
int LastStatus(const DocumentResult &r, std::string *line) {
  const std::string *reply = FindNote(r, "reply: ");
  if (reply == nullptr) return 0;
  const size_t space = reply->find(' ', 7);
  if (space == std::string::npos) return 0;
  const int status = std::atoi(reply->c_str() + space + 1);
  const size_t open = reply->rfind(" (");
  *line = reply->substr(7, open == std::string::npos ? std::string::npos : open - 7);
  return status;
}

// The text after `after` in note, up to `until` (or the end).
std::string Between(const std::string &note, const char *after, const char *until) {
  const size_t at = note.find(after);
  if (at == std::string::npos) return {};
  const size_t from = at + std::strlen(after);
  const size_t to = note.find(until, from);
  return note.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The name of a code of the client or of the driver ("code N" for one of neither).
std::string CodeName(int code) {
#define KGWHOST_CODE_NAME_(name, value, message) \
  if (code == (value)) return #name;
  if (code <= -1200) {
    KHC_CODES(KGWHOST_CODE_NAME_)
  }
  KGW_DRIVER_CODES(KGWHOST_CODE_NAME_)
#undef KGWHOST_CODE_NAME_
  return "code " + std::to_string(code);
}

// The text of note from `phrase` to its end, without the client's code and time that may
// follow in parentheses; empty when the note does not say it.
std::string Phrase(const std::string *note, const char *phrase) {
  if (note == nullptr) return {};
  const size_t at = note->find(phrase);
  if (at == std::string::npos) return {};
  size_t end = note->find_first_of(";", at);
  const size_t paren = note->find(" (client code", at);
  if (paren != std::string::npos && (end == std::string::npos || paren < end)) end = paren;
  std::string text = note->substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// The client's own words on why the transfer failed: what follows "after N ms: " in its
// failed note (empty when it gave none).
std::string ClientCause(const std::string *failed) {
  if (failed == nullptr) return {};
  const size_t ms = failed->find(" ms: ");
  return ms == std::string::npos ? std::string() : failed->substr(ms + 5);
}

// A connect note's outcome without its time: "H:P (IPv4) failed: Connection refused".
std::string ConnectOutcome(const std::string &note) {
  std::string text = note.substr(std::strlen("connect: "));
  const size_t ms = text.rfind(" (");
  if (ms != std::string::npos && text.back() == ')' && ms + 2 < text.size() &&
      std::isdigit(static_cast<unsigned char>(text[ms + 2])))
    text.erase(ms);
  return text;
}

// The last connection attempt whose note holds `outcome` (the connect notes also tell of
// attempts that won, were abandoned, or were never made).
const std::string *ConnectNote(const DocumentResult &r, const char *outcome) {
  const std::string *found = nullptr;
  for (const std::string &n : r.notes)
    if (n.rfind("connect: ", 0) == 0 && n.find(outcome) != std::string::npos) found = &n;
  return found;
}

// The last attempt that failed with `outcome` when no attempt connected: the failure of the
// connection itself.
const std::string *NoConnection(const DocumentResult &r, const char *outcome) {
  return ConnectNote(r, " connected (") == nullptr ? ConnectNote(r, outcome) : nullptr;
}

// The milliseconds of the failed note ("... after 2001 ms"), -1 when it names none.
long long FailedAfterMs(const std::string *failed) {
  if (failed == nullptr) return -1;
  const size_t at = failed->rfind(" after ");
  if (at == std::string::npos) return -1;
  char *end = nullptr;
  const long long ms = std::strtoll(failed->c_str() + at + 7, &end, 10);
  return end != nullptr && std::strncmp(end, " ms", 3) == 0 ? ms : -1;
}

// What a local location names that is not a regular file ("" for a regular file or one
// that cannot be looked at).
std::string LocalKind(const std::string &key) {
  std::string path = key;
  if (StartsWithNoCase(path, "file://")) path.erase(0, 7);
  else if (StartsWithNoCase(path, "file:")) path.erase(0, 5);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return {};
}

Failure Diagnose(const Outcome &o, const Options &opts) {
  const DocumentResult &r = o.result;
  Failure f;
  f.code = r.rc;
  // The client's own code behind the driver's, from the note that ends the transfer.
  const std::string *failed = FindNote(r, "failed: ");
  int clientCode = 0;
  if (failed != nullptr && failed->rfind("failed: client code ", 0) == 0)
    clientCode = std::atoi(failed->c_str() + std::strlen("failed: client code "));
  const std::string cause = ClientCause(failed);
  std::string detail;  // the word that goes with the code's name in the cause
  // A proxy that could not be reached, after which the client fetched directly.
  std::string deadProxy;
  if (const std::string *proxy = FindNote(r, "proxy: "))
    if (proxy->find(" could not be reached, falling back to direct") != std::string::npos)
      deadProxy = Between(*proxy, "proxy: ", " could not be reached");
  for (const Message &m : r.messages)
    if (m.level == KGW_MSG_ERROR) f.message = m.text;
  const bool web = IsWeb(r.key);
  const std::string *tls = FindNote(r, "tls: ");
  const bool tlsFailed = tls != nullptr && (tls->rfind("tls: verify failed", 0) == 0 ||
                                            tls->rfind("tls: handshake failed", 0) == 0);
  // A fatal alert of the server after the handshake (the note says which).
  const std::string alert =
      tls != nullptr ? Between(*tls, "the server sent the fatal alert ", " ") : std::string();
  std::string statusLine;
  const int status = LastStatus(r, &statusLine);
  switch (r.rc) {
    case KGW_ERR_GENERAL:
      if (!alert.empty()) {
        f.exitClass = kExitTls;
        detail = "alert " + alert;
        f.hint = alert == "certificate_required"
                     ? "the server requires a client certificate (TLS alert certificate_required)"
                     : "the server ended the TLS session with the fatal alert " + alert;
      } else if (tlsFailed && tls->rfind("tls: verify failed: ", 0) == 0) {
        f.exitClass = kExitTls;
        const std::string why = Between(*tls, "verify failed: ", ";");
        detail = "certificate";
        if (why.find("expired") != std::string::npos || why.find("not yet valid") != std::string::npos)
          f.hint = "the certificate is outside its validity dates (" + why +
                   "): check the server's certificate and this machine's clock (-k only for "
                   "a test server)";
        else if (why.find("mismatch") != std::string::npos)
          f.hint = "the certificate is not issued for this host (" + why +
                   "): use the name it was issued for, or -k for a test server";
        else
          f.hint = "the certificate was not trusted (" + why +
                   "): set KSSL_CA_FILE or use --cacert FILE (or -k for a test server)";
      } else if (tlsFailed) {
        f.exitClass = kExitTls;
        detail = "handshake";
        f.hint = "the TLS handshake failed (" + Between(*tls, "handshake failed: ", " (") +
                 "): check that the server speaks TLS 1.2 or newer on this port";
      } else if (const std::string *connect = NoConnection(r, " failed: ");
                 status == 0 && connect != nullptr) {
        // Every way to the server failed at the connection itself (refused, unreachable).
        f.exitClass = kExitNetwork;
        detail = "connect";
        f.hint = "the connection failed (" + ConnectOutcome(*connect) +
                 "): check that the server or proxy is up on that port";
      } else if (cause.find("to the same URL") != std::string::npos) {
        f.exitClass = kExitServer;
        detail = "redirect loop";
        f.hint = "the server sends " + cause + ": a loop that cannot be followed";
      } else if (CountNotes(r, "redirect: ") >= 10) {
        // A redirect that is not followed to its end: the class of the unfollowed redirect.
        f.exitClass = kExitServer;
        detail = "redirect loop";
        f.hint = "too many redirects: the server sends the client round in a loop";
      } else if (status >= 300 && status < 400) {
        f.exitClass = kExitServer;
        detail = "redirect " + std::to_string(status);
        f.hint = "the server answered " + statusLine + ", a redirect that is not followed" +
                 (status == 301 || status == 302 ? "" : ": try -L");
      } else if (status == 407) {
        // The proxy, not the server, refused the request: its credentials are missing or
        // wrong.
        f.exitClass = kExitAuth;
        detail = "proxy 407";
        f.hint = "the proxy asks for credentials (" + statusLine +
                 "): give them with -x host:port:user:password, or check the ones given";
      } else if (status >= 400) {
        f.exitClass = kExitServer;
        detail = "status " + std::to_string(status);
        f.hint = "the server answered " + statusLine;
        // A TLS server that is sent plain HTTP answers 400 to the bytes it cannot read as
        // a handshake.  Only a direct plain request can have met one.
        if (status == 400 && StartsWithNoCase(r.key, "http:") && tls == nullptr &&
            FindNote(r, "proxy: through ") == nullptr)
          f.hint += ": if this port speaks TLS, try the same URL with https:";
      } else if (!cause.empty()) {
        f.hint = "the transfer failed: " + cause;
      } else {
        f.hint = "run with -v to see each step";
      }
      break;
    case KGW_ERR_INVALID_ARGS: f.hint = "a required argument was missing"; break;
    case KGW_ERR_NO_MEMORY:
      f.hint = "out of memory, or the working directory could not be read";
      break;
    case KGW_ERR_BAD_LOCATION:
      f.exitClass = web ? kExitGeneric : kExitLocalFile;
      f.hint = web ? "the URL is empty, has no host or is too long"
                   : "the location is not a usable path: check its length";
      break;
    case KGW_ERR_NOT_FOUND:
      f.exitClass = web ? kExitServer : kExitLocalFile;
      f.hint = web ? "the server has no such document (" +
                         (statusLine.empty() ? std::string("404") : statusLine) + ")"
                   : "no such file: check the path (a relative path is also looked for in "
                     "--collection's folder)";
      break;
    case KGW_ERR_BAD_LOGIN: {
      f.exitClass = kExitAuth;
      std::string realm;
      if (const std::string *auth = FindNote(r, "auth: 401 for realm \""))
        realm = Between(*auth, "realm \"", "\"");
      // The schemes the server offered, when none of them could be answered.
      std::string offered;
      if (const std::string *none = FindNote(r, "auth: 401 offers ");
          none != nullptr && none->find("; none could be answered") != std::string::npos)
        offered = Between(*none, "offers ", ";");
      const std::string *kerberos = FindNote(r, "auth: Negotiate for HTTP@");
      struct stat st;
      std::ifstream probe;
      if (!opts.authFile.empty()) probe.open(opts.authFile);
      if (kerberos != nullptr && kerberos->find(" failed: ") != std::string::npos &&
          (offered.find("Negotiate") != std::string::npos || FindNote(r, "auth: 401 again") == nullptr)) {
        // The client's reason names its own step first; the hint names it once.
        std::string reason = Between(*kerberos, " failed: ", "; trying");
        const std::string step = "the Kerberos step failed: ";
        if (reason.rfind(step, 0) == 0) reason.erase(0, step.size());
        if (reason.rfind("checking the server's token", 0) == 0 ||
            reason.rfind("the server's ", 0) == 0) {
          // The ticket went out and was accepted; it is the server's answer that failed.
          f.hint = "the server's Negotiate token does not prove it is " +
                   Between(*kerberos, "for ", " failed: ") + " (" + reason +
                   "): its reply was not taken; check that the server is the one meant and "
                   "that its keytab is the realm's";
        } else {
          f.hint = "the Kerberos step failed (" + reason +
                   "): check the ticket with klist (KRB5CCNAME, or a client keytab in "
                   "KRB5_CLIENT_KTNAME) and that the service HTTP/host is known to the realm";
        }
      } else if (offered.find("Negotiate") != std::string::npos &&
                 FindNote(r, "auth: Negotiate for HTTP@") == nullptr) {
        f.hint = "the server asks for Negotiate: list its host in --negotiate and have a "
                 "Kerberos ticket";
      } else if (!offered.empty() && offered.find("Digest") == std::string::npos &&
                 offered.find("Basic") == std::string::npos) {
        f.hint = "the server asks for " + offered + ", a scheme that is not answered";
      } else if (FindNote(r, "only qop=auth-int") != nullptr && realm.empty()) {
        f.hint = "the server asks for Digest with qop=auth-int only, which is not answered";
      } else if (opts.authFile.empty()) {
        f.hint = "the server asks for credentials" +
                 (realm.empty() ? std::string() : " (realm \"" + realm + "\")") +
                 ": give an authentication file with --authfile";
      } else if (!probe.is_open() || (stat(opts.authFile.c_str(), &st) == 0 &&
                                      S_ISDIR(st.st_mode))) {
        f.hint = "the authentication file " + opts.authFile + " could not be read";
      } else if (FindNote(r, "auth: 401 again") != nullptr) {
        f.hint = "the server refused the user and password of " + opts.authFile;
      } else {
        f.hint = "no line of " + opts.authFile + " matches this host, port and realm" +
                 (realm.empty() ? std::string() : " \"" + realm + "\"") +
                 " (a line without a port serves port 80 only)";
      }
      break;
    }
    case KGW_ERR_OPEN_FAILED: {
      f.exitClass = kExitLocalFile;
      const std::string kind = web ? std::string() : LocalKind(r.key);
      if (!kind.empty()) {
        detail = kind.substr(kind.find(' ') + 1);
        f.hint = "the location names " + kind + ": only regular files are read";
      } else {
        f.hint = "the file exists but cannot be opened: check its permissions";
      }
      break;
    }
    case KHC_ERR_EOF: {
      f.exitClass = kExitNetwork;
      // The client's note tells framing that is wrong from a connection that was cut.
      const std::string chunked = Phrase(failed, "malformed chunked body");
      const std::string ended = Phrase(failed, "the connection ended after ");
      if (!chunked.empty()) {
        detail = "chunked framing";
        f.hint = "the server sent a " + chunked +
                 ": its framing is wrong, the connection was not cut";
      } else if (!ended.empty()) {
        detail = "cut short";
        f.hint = ended + ": the server or a proxy between cut the document short";
      } else if (!cause.empty()) {
        f.hint = "the reply could not be read whole: " + cause;
      } else {
        f.hint = "the connection ended before the document was complete";
      }
      break;
    }
    case KHC_ERR_NOSTACK: f.exitClass = kExitNetwork; f.hint = "no usable network"; break;
    case KHC_ERR_TIMEOUT: {
      f.exitClass = kExitNetwork;
      const std::string *connect = NoConnection(r, " timed out after ");
      const std::string maxTime = Phrase(failed, "the maximum time (");
      const std::string idle = Phrase(failed, "no byte arrived for ");
      // Without the client's words, a transfer that lasted the whole maximum time was
      // ended by it (-T bounds each wait, so it ends a transfer sooner).
      const long long ms = FailedAfterMs(failed);
      const bool tookMaxTime =
          opts.maxTime > 0 && ms >= static_cast<long long>(opts.maxTime) * 1000 - 50;
      const std::string *capNote = FindNote(r, "connect: no free connection");
      if (capNote != nullptr) {
        detail = "cap per host";
        f.hint = "every connection that --max-per-host allows to this server stayed busy: "
                 "raise it, or -T";
      } else if (!maxTime.empty() || (idle.empty() && tookMaxTime)) {
        detail = "maximum time";
        f.hint = (!maxTime.empty() ? maxTime
                                   : "the maximum time (" + std::to_string(opts.maxTime) +
                                         " s) ended the transfer") +
                 ": raise -m (--max-time) if the document is only large or slow";
      } else if (connect != nullptr) {
        detail = "connect";
        f.hint = "the connection attempt got no answer: check the host and port, or raise -T";
      } else if (!idle.empty()) {
        detail = "idle";
        f.hint = idle + ": raise -T (--timeout) if the server is only slow";
      } else if (!cause.empty()) {
        f.hint = cause + ": raise -T (--timeout) if the server is only slow";
      } else {
        f.hint = "the peer stopped answering: raise -T (--timeout) if it is only slow";
      }
      break;
    }
    case KHC_ERR_HOSTNAME:
      f.exitClass = kExitNetwork;
      f.hint = deadProxy.empty() ? "the host name could not be resolved: check its spelling, "
                                   "or go through a proxy with -x"
                                 : "the host name could not be resolved either: check its "
                                   "spelling";
      break;
    case KHC_ERR_NETIO: {
      f.exitClass = kExitNetwork;
      const std::string *connect = NoConnection(r, " failed: ");
      const std::string reset = Phrase(failed, "the peer reset the connection");
      if (connect != nullptr) {
        detail = "connect";
        f.hint = "the connection failed (" + ConnectOutcome(*connect) +
                 "): check that the server or proxy is up on that port";
      } else if (!reset.empty()) {
        detail = "reset";
        f.hint = reset;
      } else {
        f.hint = "the connection failed while sending or receiving" +
                 (cause.empty() ? std::string() : " (" + cause + ")");
      }
      break;
    }
    case KHC_ERR_FORBIDDEN:
      f.exitClass = kExitServer;
      f.hint = "the server refuses access to this document (403)";
      break;
    case KHC_ERR_NOSSL:
      f.exitClass = kExitTls;
      f.hint = "the SSL library could not be loaded" +
               (o.sslMessage.empty() ? std::string(": kssl_us.so belongs beside kgw_url.so")
                                     : ": " + o.sslMessage);
      break;
    case KHC_ERR_CAFILE: {
      f.exitClass = kExitTls;
      std::string what = tls != nullptr ? tls->substr(5) : std::string("the CA file could not be loaded");
      f.hint = what + ": check --cacert / KSSL_CA_FILE";
      break;
    }
    case KHC_ERR_NOGSSAPI: {
      f.exitClass = kExitAuth;
      const std::string *load = FindNote(r, "auth: Negotiate for HTTP@");
      f.hint = "the server asks for Negotiate and the GSS-API library could not be loaded" +
               (load != nullptr ? " (" + Between(*load, " failed: ", "; trying") + ")"
                                : std::string()) +
               ": install the Kerberos GSS-API library of the host's ABI (libgssapi-krb5-2)";
      break;
    }
    case KHC_ERR_SSLCONNECT:
      if (status == 407) {
        // The proxy asks for credentials before it opens the tunnel: the same failure as a
        // 407 on a plain request.
        f.exitClass = kExitAuth;
        detail = "proxy 407";
        f.hint = "the proxy asks for credentials before it opens the tunnel (" + statusLine +
                 "): give them with -x host:port:user:password, or check the ones given";
        break;
      }
      f.exitClass = kExitTls;
      f.hint = "the proxy did not open a tunnel to the server: check that it allows CONNECT "
               "to this port and the credentials given with -x";
      break;
    default: f.hint = "run with -v to see each step"; break;
  }
  f.cause = CodeName(r.rc == KGW_ERR_GENERAL && clientCode != 0 ? clientCode : r.rc);
  if (!detail.empty()) f.cause += " (" + detail + ")";
  // After a proxy that could not be reached the client fetched directly: that proxy is
  // the first thing to mend, whatever the direct fetch then met.
  if (!deadProxy.empty() && (f.exitClass == kExitNetwork || f.exitClass == kExitGeneric))
    f.hint = "the proxy " + deadProxy + " could not be reached (check -x and that the proxy " +
             "is up), and fetching directly failed: " + f.hint;
  return f;
}

// A number appended in decimal, without the temporary string of std::to_string.
template <typename T>
void AppendNumber(Appender &out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.Put(digits, static_cast<size_t>(end - digits));
}

// The listing of one document, appended to text (one write per document).
void PrintText(std::string &text, const Outcome &o, const Failure *failure) {
  const DocumentResult &r = o.result;
  Appender out(text);
  out.Put("== ");
  if (r.key.find('@') != std::string::npos) AppendEscaped(out, HideUserInfo(r.key));
  else AppendEscaped(out, r.key);
  out.Put('\n');
  if (failure != nullptr) {
    // The message and the hint may quote what a server sent (a realm, a status line).
    out.Put("failed: ");
    AppendNumber(out, failure->code);
    if (!failure->message.empty()) {
      out.Put(' ');
      AppendEscaped(out, failure->message);
    }
    out.Put("\nhint: ");
    AppendEscaped(out, failure->hint);
    out.Put('\n');
    return;
  }
  for (const auto &f : r.fields) {
    AppendEscaped(out, f.name);
    out.Put(": ");
    AppendShown(out, f.name, f.value);
    out.Put('\n');
  }
  out.Put("Size: ");
  AppendNumber(out, r.size);
  out.Put('\n');
  for (const auto &m : r.meta) {
    out.Put("META ");
    AppendEscaped(out, m.name);  // a page's own name
    out.Put(": ");
    AppendShown(out, m.name, m.value);
    out.Put('\n');
  }
  out.Put("Content: ");
  AppendNumber(out, r.contentBytes);
  out.Put(" bytes in ");
  AppendNumber(out, r.chunkCount);
  if (r.chunkCount == 1) out.Put(" chunk\n");
  else out.Put(" chunks\n");
  for (const auto &p : r.problems) {
    out.Put("host: ");
    out.Put(p);
    out.Put('\n');
  }
}

void PrintJson(std::ostream &out, const Outcome &o, const Failure *failure) {
  const DocumentResult &r = o.result;
  out << "{\"location\":" << Json(HideUserInfo(r.key)) << ",\"rc\":" << r.rc;
  if (r.opened) {
    out << ",\"fields\":[";
    for (size_t i = 0; i < r.fields.size(); ++i)
      out << (i ? "," : "") << "{\"name\":" << Json(r.fields[i].name)
          << ",\"value\":" << Json(Shown(r.fields[i].name, r.fields[i].value)) << "}";
    out << "],\"size\":" << r.size << ",\"meta\":[";
    for (size_t i = 0; i < r.meta.size(); ++i)
      out << (i ? "," : "") << "{\"name\":" << Json(r.meta[i].name)
          << ",\"value\":" << Json(Shown(r.meta[i].name, r.meta[i].value)) << "}";
    out << "],\"content\":{\"bytes\":" << r.contentBytes << ",\"chunks\":" << r.chunkCount
        << "}";
  }
  if (failure != nullptr)
    out << ",\"error\":{\"code\":" << failure->code << ",\"message\":" << Json(failure->message)
        << ",\"hint\":" << Json(failure->hint) << ",\"cause\":" << Json(failure->cause)
        << ",\"exit\":" << failure->exitClass << "}";
  out << ",\"messages\":[";
  for (size_t i = 0; i < r.messages.size(); ++i)
    out << (i ? "," : "") << "{\"level\":" << r.messages[i].level
        << ",\"text\":" << Json(HideUserInfo(r.messages[i].text)) << "}";
  out << "],\"problems\":[";
  for (size_t i = 0; i < r.problems.size(); ++i) out << (i ? "," : "") << Json(r.problems[i]);
  out << "]}\n";
}

// ---- Locations -------------------------------------------------------------------------

// Hands out the locations one at a time, from the command line and then the input file, so
// that a file of any length is never held whole: it is read in blocks, and each line is
// taken out of the block where it lies.
class Locations {
 public:
  Locations(const Options &o) : args_(o.locations), input_(!o.inputFile.empty()) {
    if (o.inputFile == "-") fd_ = STDIN_FILENO;
    else if (input_) fd_ = open(o.inputFile.c_str(), O_RDONLY | O_CLOEXEC), own_ = fd_ >= 0;
  }
  ~Locations() {
    if (own_) close(fd_);
  }
  Locations(const Locations &) = delete;
  Locations &operator=(const Locations &) = delete;
  // Whether the input file could not be opened (errno tells why).
  bool InputUnreadable(const Options &o) const {
    return !o.inputFile.empty() && o.inputFile != "-" && fd_ < 0;
  }
  // The number of locations when it is known in advance (0 otherwise).
  size_t KnownTotal() const { return input_ ? 0 : args_.size(); }
  bool Next(std::string *location) {
    if (next_ < args_.size()) {
      *location = args_[next_++];
      return true;
    }
    const char *line, *end;
    while (NextLine(&line, &end)) {
      if (end != line && end[-1] == '\r') --end;
      // Blanks around a location are not part of it, and blank lines name nothing.
      while (line != end && (*line == ' ' || *line == '\t')) ++line;
      while (end != line && (end[-1] == ' ' || end[-1] == '\t')) --end;
      if (line == end) continue;
      location->assign(line, static_cast<size_t>(end - line));
      return true;
    }
    return false;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  // The next line of the input, without its line feed, in [*line, *end) (valid until the
  // next call); false at the end of the input or when it cannot be read any more.  A last
  // line without a line feed counts.
  bool NextLine(const char **line, const char **end) {
    for (;;) {
      const char *from = buffer_.data() + start_, *to = buffer_.data() + filled_;
      const auto *feed =
          static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
      if (feed != nullptr) {
        *line = from;
        *end = feed;
        start_ = static_cast<size_t>(feed - buffer_.data()) + 1;
        return true;
      }
      if (ended_) {
        if (from == to) return false;
        *line = from;
        *end = to;
        start_ = filled_;
        return true;
      }
      // Keep the start of the line and read on after it; a line longer than the buffer
      // makes it grow.
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      start_ = 0;
      if (buffer_.size() - filled_ < kBlock / 2) buffer_.resize(std::max(kBlock, 2 * buffer_.size()));
      ssize_t n;
      do n = fd_ >= 0 ? read(fd_, buffer_.data() + filled_, buffer_.size() - filled_) : 0;
      while (n < 0 && errno == EINTR);
      if (n <= 0) ended_ = true;
      else filled_ += static_cast<size_t>(n);
    }
  }

  const std::vector<std::string> &args_;
  const bool input_;
  size_t next_ = 0;
  int fd_ = -1;
  bool own_ = false;
  std::string buffer_;
  size_t start_ = 0, filled_ = 0;  // the bytes not yet taken: [start_, filled_)
  bool ended_ = false;
};

// ---- Printing, progress and summary ---------------------------------------------------

// Writes all of text to fd, whatever the number of writes it takes; false when a write
// fails (a closed pipe, a full disk).
bool WriteAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The listing's way out.  Into a regular file (without a -v transcript beside it) it goes
// in blocks of up to kBlock bytes that end at the end of a record, so that the file holds
// only whole records whenever the program stops, even at once; elsewhere (a terminal, a
// pipe) each document's records are written as soon as they are printed.
class Listing {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  Listing(int fd, bool blocks) : fd_(fd), blocks_(blocks) {
    if (blocks_) buffer_.reserve(kBlock);
  }
  // One document's records, whole.
  void Add(const std::string &records) {
    if (!blocks_) {
      WriteAll(fd_, records.data(), records.size());
      return;
    }
    if (!buffer_.empty() && buffer_.size() + records.size() > kBlock) Flush();
    if (records.size() >= kBlock) {
      WriteAll(fd_, records.data(), records.size());
      return;
    }
    buffer_ += records;
  }
  void Flush() {
    if (buffer_.empty()) return;
    WriteAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  bool blocks() const { return blocks_; }

 private:
  const int fd_;
  const bool blocks_;
  std::string buffer_;
};

// The documents' content output.  With one reader each chunk goes out as it arrives, from
// the reading thread; once the run is interrupted no chunk goes out any more, and a
// regular file is cut back to the end of the last whole document.
class ContentOut {
 public:
  explicit ContentOut(int fd) : fd_(fd), regular_(IsRegularFile(fd)) {}
  void Write(const char *bytes, size_t length) {
    // Seen by Close in one order or the other: either Close waits for this write, or this
    // write sees the output closed.
    writers_.fetch_add(1);
    if (!closed_.load()) {
      WriteAll(fd_, bytes, length);
      written_.fetch_add(length, std::memory_order_relaxed);
    }
    writers_.fetch_sub(1);
  }
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }
  // Stops every later write, waits (briefly) for one under way and cuts a regular file to
  // `keep` bytes.
  void Close(uint64_t keep) {
    closed_.store(true);
    for (int i = 0; i < 2000 && writers_.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (regular_ && keep < Written() && ftruncate(fd_, static_cast<off_t>(keep)) != 0) {
      // Nothing more can be done: the summary still tells which documents are whole.
    }
  }

 private:
  const int fd_;
  const bool regular_;
  std::atomic<int> writers_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> written_{0};
};

// What the progress line shows of the documents being read.
struct InFlight {
  size_t count = 0;
  std::string oldest;  // the location waited on longest
  double waited = 0;   // for so many seconds
};

// Prints finished documents, the progress line and the summary.  Only one thread at a
// time calls it: the one that holds the printer's turn (see Run).
class Printer {
 public:
  Printer(const Options &o, Listing *listing, ContentOut *content, size_t total)
      : o_(o), listing_(listing), content_(content),
        total_(total), progress_(!o.silent && !o.verbose && isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}

  // What printing a document needs of it once it is read: its listing already made, its
  // failure, and the few parts that go elsewhere.  Made on the thread that read the
  // document (Prepare), so that with several readers the document's many small blocks are
  // released by the thread that allocated them and the one that prints handles only this;
  // a free from another thread is what makes the allocator's arenas contend.
  struct Prepared {
    std::string text;
    std::string key;
    std::vector<Message> messages;
    std::vector<std::string> notes;  // kept for -v only
    std::string content;
    uint64_t contentBytes = 0;
    uint64_t contentEnd = 0;  // see Outcome
    std::string deadProxy;    // a proxy that could not be reached, fetched around
    bool failed = false, problems = false, noStatusLine = false;
    std::string cause;
    int exitClass = 0;
  };

  // Makes the listing of a finished document into *p, whose room (that of a document
  // printed before) is used again; safe on any thread (it reads only the options and the
  // document).  The key and the messages change places with the outcome's, so that the
  // reader's outcome keeps room for the next document as well.
  void Prepare(Outcome &o, Prepared *into) const {
    DocumentResult &r = o.result;
    Prepared &p = *into;
    p.text.clear();
    // One block for the listing of an ordinary document, instead of a series of growths.
    p.text.reserve(1024);
    std::unique_ptr<Failure> failure;
    if (!r.opened) failure = std::make_unique<Failure>(Diagnose(o, o_));
    if (o_.json) {
      std::ostringstream json;
      PrintJson(json, o, failure.get());
      p.text = json.str();
    } else {
      PrintText(p.text, o, failure.get());
    }
    p.deadProxy.clear();
    if (const std::string *note = FindNote(r, "proxy: ");
        note != nullptr &&
        note->find(" could not be reached, falling back to direct") != std::string::npos)
      p.deadProxy = Between(*note, "proxy: ", " could not be reached");
    p.noStatusLine = r.opened && FindNote(r, "reply: no status line") != nullptr;
    p.key.swap(r.key);
    p.messages.swap(r.messages);
    p.notes.clear();
    if (o_.verbose) p.notes.swap(r.notes);
    p.content = std::move(o.content);
    p.contentBytes = r.contentBytes;
    p.contentEnd = o.contentEnd;
    p.problems = !r.problems.empty();
    p.failed = false;
    p.cause.clear();
    p.exitClass = 0;
    if (failure) {
      p.failed = true;
      p.cause = std::move(failure->cause);
      p.exitClass = failure->exitClass;
    }
  }

  // What a printed document leaves in its place: the content kept for it and a listing of
  // unusual length are let go, so that the places hold no more than ordinary documents need.
  static void Release(Prepared &p) {
    constexpr size_t kKeptText = 64 * 1024;
    std::string().swap(p.content);
    if (p.text.capacity() > kKeptText) std::string().swap(p.text);
    p.notes.clear();
  }

  // Prints one finished document and forgets it.
  void Print(Prepared &p, bool notesShown) {
    ClearProgress();
    if (o_.verbose && !notesShown) ShowNotes(p.key, p.notes);
    if (!o_.silent) {
      // Whatever goes to standard error first writes out the listing, so that the two keep
      // their order when they share a file.
      if (!p.messages.empty()) {
        listing_->Flush();
        const std::string key = Escape(HideUserInfo(p.key));
        for (const Message &m : p.messages)
          std::fprintf(stderr, "kgwhost: %s: %s: %s\n", key.c_str(), LevelName(m.level),
                       Escape(HideUserInfo(m.text)).c_str());
      }
      WarnOfDeadProxy(p.deadProxy);
    }
    listing_->Add(p.text);
    if (content_ != nullptr) {
      if (!p.content.empty()) content_->Write(p.content.data(), p.content.size());
      contentWhole_ = o_.threads == 1 ? p.contentEnd : content_->Written();
    }
    ++done_;
    bytes_ += p.contentBytes;
    if (p.noStatusLine) ++noStatusLine_;
    if (p.failed) {
      ++failed_;
      ++byCause_[p.cause];
      Worst(p.exitClass);
    } else if (p.problems) {
      Worst(kExitGeneric);
    }
    DrawProgress();
  }

  // The -v transcript of one document.
  static void ShowNotes(const std::string &key, const std::vector<std::string> &notes) {
    std::fprintf(stderr, "* %s\n", Escape(HideUserInfo(key)).c_str());
    for (const std::string &n : notes) ShowNote(n);
  }
  static void ShowNote(const std::string &note) {
    std::fprintf(stderr, "*   %s\n", Escape(HideUserInfo(note)).c_str());
  }

  // The progress line, drawn again with what is being read now.
  void Refresh(const InFlight &now) {
    inFlight_ = now;
    DrawProgress();
  }

  // Writes out what is held and prints the closing summary.  `signal` is the signal that
  // interrupted the run (0: it ran to its end) and `left` the locations still being read.
  void Summary(int signal, const std::vector<std::string> &left) {
    listing_->Flush();
    if (content_ != nullptr && signal != 0) content_->Close(contentWhole_);
    ClearProgress();
    if (o_.silent) return;
    const double seconds = Elapsed();
    std::string causes;
    for (const auto &[cause, count] : byCause_)
      causes += (causes.empty() ? "" : ", ") + Escape(cause) + ": " + std::to_string(count);
    std::string what = std::to_string(done_) + (done_ == 1 ? " document, " : " documents, ") +
                       std::to_string(failed_) + " failed";
    if (!causes.empty()) what += " (" + causes + ")";
    if (noStatusLine_ != 0)
      what += ", " + std::to_string(noStatusLine_) + " taken without a status line";
    char tail[96];
    std::snprintf(tail, sizeof tail, ", %llu bytes, %.2f s",
                  static_cast<unsigned long long>(bytes_), seconds);
    if (signal == 0) {
      std::fprintf(stderr, "kgwhost: %s%s\n", what.c_str(), tail);
      return;
    }
    std::fprintf(stderr, "kgwhost: interrupted by %s: %s%s\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM", what.c_str(), tail);
    for (const std::string &location : left)
      std::fprintf(stderr, "kgwhost: still in flight, not written: %s\n",
                   Escape(HideUserInfo(location)).c_str());
  }

  int Status() const { return status_; }
  bool HasProgress() const { return progress_ && total_ != 1; }

 private:
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // wget's rule: from 2 up the lowest class wins; 1 only when nothing else happened.
  void Worst(int exitClass) {
    if (status_ == kExitOk || status_ == kExitGeneric) status_ = exitClass;
    else if (exitClass != kExitGeneric) status_ = std::min(status_, exitClass);
  }
  // One warning per proxy and run, with or without -v: a proxy that cannot be reached is
  // what the operator must mend, even when fetching directly then works.
  void WarnOfDeadProxy(const std::string &proxy) {
    if (proxy.empty() || !warnedProxies_.insert(proxy).second) return;
    listing_->Flush();
    std::fprintf(stderr, "kgwhost: proxy %s could not be reached: fetching directly\n",
                 Escape(proxy).c_str());
  }
  void ClearProgress() {
    if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  // The rate of the recent past: documents finished over the last few seconds.
  double RecentRate(double now) {
    constexpr double kWindow = 5.0;
    samples_.push_back({now, done_});
    while (samples_.size() > 2 && samples_[1].first <= now - kWindow)
      samples_.erase(samples_.begin());
    const double span = now - samples_.front().first;
    if (span < 0.2) return now > 0 ? static_cast<double>(done_) / now : 0.0;
    return static_cast<double>(done_ - samples_.front().second) / span;
  }
  void DrawProgress() {
    if (!progress_ || total_ == 1) return;
    const double seconds = Elapsed();
    const double rate = RecentRate(seconds);
    std::string line = "\r" + std::to_string(done_);
    if (total_ != 0) line += "/" + std::to_string(total_);
    char buf[160];
    std::snprintf(buf, sizeof buf, " done, %zu failed, %zu in flight, %.1f documents/s, %.0f s",
                  failed_, inFlight_.count, rate, seconds);
    line += buf;
    if (!inFlight_.oldest.empty() && inFlight_.waited >= 1.0) {
      std::string where = Escape(HideUserInfo(inFlight_.oldest));
      if (where.size() > 60) where = where.substr(0, 28) + "..." + where.substr(where.size() - 28);
      std::snprintf(buf, sizeof buf, "; waiting %.0f s for ", inFlight_.waited);
      line += buf + where;
    }
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  const Options &o_;
  Listing *const listing_;
  ContentOut *const content_;
  const size_t total_;
  const bool progress_;
  const std::chrono::steady_clock::time_point start_;
  bool drawn_ = false;
  size_t done_ = 0, failed_ = 0, noStatusLine_ = 0;
  uint64_t bytes_ = 0;
  uint64_t contentWhole_ = 0;  // the content output's length after the last document printed
  std::map<std::string, size_t> byCause_;
  std::set<std::string> warnedProxies_;
  std::vector<std::pair<double, size_t>> samples_;  // (seconds, documents done)
  InFlight inFlight_;
  int status_ = kExitOk;
};

// ---- Signals ---------------------------------------------------------------------------

// SIGINT and SIGTERM are taken by one thread of their own (every other thread blocks
// them), so that the first one can wake the run like any other event; the second ends the
// program at once.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // inherited by every thread made later
  }
  // Starts the thread: on the first signal it calls onFirst (on that thread).
  void Start(std::function<void(int)> onFirst) {
    onFirst_ = std::move(onFirst);
    std::thread([this] {
      int first = 0;
      for (;;) {
        int signal = 0;
        if (sigwait(&set_, &signal) != 0) continue;
        if (first != 0) _exit(128 + signal);
        first = signal;
        onFirst_(signal);
      }
    }).detach();
  }

 private:
  sigset_t set_;
  std::function<void(int)> onFirst_;
};

// ---- Running ---------------------------------------------------------------------------

// Reads the locations on `threads` readers and prints each document in the order given as
// soon as it and every one before it are done.  There is no printer thread: the reader
// that finishes the oldest document not yet printed takes the printer's turn and prints
// it, and every finished one after it, while the others read on.  A finished document that
// must wait for an earlier one waits in a slot; the readers take locations in order and
// never run more than `window` documents ahead of the printing, so the slots stay few and
// memory flat in the number of documents.  The calling thread refreshes the progress line
// and, on a signal, ends the run (see Interrupt).
class Run {
 public:
  // Reads one location on the calling thread.
  // Reads one location on the calling thread into *out (the reader's own, reused).
  using Fetch = std::function<void(const std::string &location, Document *doc, Outcome *out)>;
  static constexpr auto kGrace = std::chrono::seconds(2);

  Run(const Options &o, Locations &locations, Printer &printer, Fetch fetch,
      std::function<void(Document &)> setUp, bool keepContent)
      : o_(o), locations_(locations), printer_(printer), fetch_(std::move(fetch)),
        setUp_(std::move(setUp)),
        window_((keepContent ? 2 : 32) * static_cast<size_t>(o.threads)), slots_(window_),
        reading_(static_cast<size_t>(o.threads)), readers_(o.threads) {}

  // Runs to the end and returns 0, or returns the signal that interrupted it once what
  // finished is printed (the readers still in a fetch are left to the process's end).
  int Go(std::vector<std::string> *left) {
    std::vector<std::thread> threads;
    for (int t = 0; t < o_.threads; ++t) threads.emplace_back([this, t] { Work(t); });
    std::unique_lock<std::mutex> lock(mu_);
    while (readers_ > 0 && signal_ == 0) {
      // At least once a second, so that the progress line moves while a document waits.
      changed_.wait_for(lock, std::chrono::milliseconds(500));
      if (readers_ > 0 && signal_ == 0 && !printing_ && printer_.HasProgress()) {
        printing_ = true;
        const InFlight now = Reading();
        lock.unlock();
        printer_.Refresh(now);
        lock.lock();
        Drain(lock);
        printing_ = false;
      }
    }
    if (signal_ == 0) {
      lock.unlock();
      for (auto &t : threads) t.join();
      lock.lock();
      if (signal_ == 0) return 0;
      return Interrupt(lock, left);
    }
    for (auto &t : threads) t.detach();
    return Interrupt(lock, left);
  }

  // Called on the signal thread.
  void Signal(int signal) {
    std::lock_guard<std::mutex> lock(mu_);
    if (signal_ == 0) signal_ = signal;
    changed_.notify_all();
    room_.notify_all();
  }

 private:
  struct Current {
    bool active = false;
    size_t index = 0;
    std::string location;
    std::chrono::steady_clock::time_point since;
  };

  void Work(int me) {
    Document mine;
    setUp_(mine);
    Outcome outcome;  // the room of each document's result, used again for the next
    std::string location;
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!inputEnded_ && signal_ == 0 && taken_ >= printed_ + window_) {
          ++waiting_;
          room_.wait(lock,
                     [&] { return inputEnded_ || signal_ != 0 || taken_ < printed_ + window_; });
          --waiting_;
        }
        // After a signal no document is started.
        if (inputEnded_ || signal_ != 0 || !locations_.Next(&location)) {
          inputEnded_ = true;
          --readers_;
          room_.notify_all();
          changed_.notify_all();
          return;
        }
        index = taken_++;
        Current &r = reading_[static_cast<size_t>(me)];
        r.active = true;
        r.index = index;
        r.location = location;
        r.since = std::chrono::steady_clock::now();
      }
      fetch_(location, &mine, &outcome);
      // The slot is this document's alone until it is printed: the one before in it was
      // printed before this index was taken, and the next one in it is taken only after
      // this one is printed.
      Slot &slot = slots_[index % window_];
      printer_.Prepare(outcome, &slot.prepared);
      std::unique_lock<std::mutex> lock(mu_);
      reading_[static_cast<size_t>(me)].active = false;
      if (closed_) return;  // the run was ended while this one was read: it is left out
      slot.ready = true;
      // The calling thread waits for the readers only once a signal came (and wakes by
      // itself for the progress line), so a document costs it no wake-up.
      if (signal_ != 0) changed_.notify_all();
      if (printing_) continue;  // the holder of the printer's turn will come to it
      printing_ = true;
      Drain(lock);
      printing_ = false;
      if (signal_ != 0) changed_.notify_all();
    }
  }

  // Prints, in order, every finished document from the oldest not yet printed on; the
  // caller holds the printer's turn and the lock (released while printing).
  void Drain(std::unique_lock<std::mutex> &lock) {
    while (slots_[printed_ % window_].ready) {
      // No reader touches the slot until printed_ moves past it.
      Slot &slot = slots_[printed_ % window_];
      lock.unlock();
      printer_.Print(slot.prepared, o_.threads == 1);
      Printer::Release(slot.prepared);
      lock.lock();
      slot.ready = false;
      ++printed_;
      // A document printed makes room for exactly one more, so one waiting reader is woken,
      // not all of them: when printing is the slow part, every reader waits here, and
      // waking them all on each document had them fight over the lock for one slot.
      if (waiting_ != 0) room_.notify_one();
    }
  }

  InFlight Reading() const {
    InFlight now;
    const auto t = std::chrono::steady_clock::now();
    for (const Current &r : reading_) {
      if (!r.active) continue;
      const double waited = std::chrono::duration<double>(t - r.since).count();
      if (now.count++ == 0 || waited > now.waited) {
        now.oldest = r.location;
        now.waited = waited;
      }
    }
    return now;
  }

  // The end of an interrupted run: gives the documents being read the grace to finish,
  // takes the printer's turn for good, prints every document that finished (in order,
  // leaving out those still being read) and names those in *left.
  int Interrupt(std::unique_lock<std::mutex> &lock, std::vector<std::string> *left) {
    const auto until = std::chrono::steady_clock::now() + kGrace;
    changed_.wait_until(lock, until, [&] { return Reading().count == 0; });
    changed_.wait(lock, [&] { return !printing_; });
    printing_ = true;
    closed_ = true;
    std::vector<const Current *> active;
    for (const Current &r : reading_)
      if (r.active) active.push_back(&r);
    std::sort(active.begin(), active.end(),
              [](const Current *a, const Current *b) { return a->index < b->index; });
    for (const Current *r : active) left->push_back(r->location);
    for (; printed_ < taken_; ++printed_) {
      Slot &slot = slots_[printed_ % window_];
      if (!slot.ready) continue;  // still being read
      slot.ready = false;
      lock.unlock();
      printer_.Print(slot.prepared, o_.threads == 1);
      lock.lock();
    }
    return signal_;
  }

  const Options &o_;
  Locations &locations_;
  Printer &printer_;
  const Fetch fetch_;
  const std::function<void(Document &)> setUp_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable room_, changed_;
  // A finished document waiting to be printed, in the place of its index.
  struct Slot {
    bool ready = false;  // under mu_
    Printer::Prepared prepared;
  };
  std::vector<Slot> slots_;
  std::vector<Current> reading_;  // what each reader reads now
  size_t taken_ = 0, printed_ = 0, waiting_ = 0;
  int readers_ = 0;
  bool inputEnded_ = false, printing_ = false, closed_ = false;
  int signal_ = 0;
};

// ---- Version ---------------------------------------------------------------------------

struct FoundLibrary {
  std::string path;
};

int FindSslLibrary(struct dl_phdr_info *info, size_t, void *data) {
  const char *name = info->dlpi_name;
  if (name == nullptr) return 0;
  const std::string path = name;
  for (const char *file : {"/kssl_us.so", "/kssl_exp.so"}) {
    const size_t n = std::strlen(file);
    if (path.size() >= n && path.compare(path.size() - n, n, file) == 0) {
      static_cast<FoundLibrary *>(data)->path = path;
      return 1;
    }
  }
  return 0;
}

int PrintVersion(Host &host) {
  using GetMethodsFn = const KgwMethodsRecord *(*)();
  auto getMethods = reinterpret_cast<GetMethodsFn>(host.library().Symbol("KgwUrlGetMethods"));
  const KgwMethodsRecord *record = getMethods != nullptr ? getMethods() : nullptr;
  const char *agent = host.driver() != nullptr ? host.driver()->userAgent : nullptr;
  std::printf("driver: %s, %s (%s)\n", record != nullptr && record->name ? record->name : "?",
              agent != nullptr ? agent : "?", host.library().path().c_str());
  // The SSL library is loaded at the first session: one is made and released to load it.
  using NewFn = int (*)(void **);
  using FreeFn = void (*)(void *);
  using MessageFn = const char *(*)();
  auto sslNew = reinterpret_cast<NewFn>(host.library().Symbol("KSSLNew"));
  auto sslFree = reinterpret_cast<FreeFn>(host.library().Symbol("KSSLFree"));
  auto sslMessage = reinterpret_cast<MessageFn>(host.library().Symbol("KSSLGetMessage"));
  void *session = nullptr;
  const int rc = sslNew != nullptr ? sslNew(&session) : -2;
  if (rc != 0) {
    using MessagesFn = int (*)(char *, uint32_t);
    auto sslMessages = reinterpret_cast<MessagesFn>(host.library().Symbol("KSSLGetLoadMessages"));
    char all[KSSL_MAX_LOAD_MESSAGES];
    const char *why = sslMessages != nullptr && sslMessages(all, sizeof all) > 0 ? all
                      : sslMessage != nullptr                                   ? sslMessage()
                                                                                : nullptr;
    std::printf("SSL library: not loaded (%s)\n",
                why != nullptr ? why : ("code " + std::to_string(rc)).c_str());
    return kExitTls;
  }
  sslFree(session);
  FoundLibrary found;
  dl_iterate_phdr(&FindSslLibrary, &found);
  std::string tls = "?";
  if (!found.path.empty()) {
    if (void *handle = dlopen(found.path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      using DescribeFn = int (*)(void *, int, char *, uint16_t);
      auto describe = reinterpret_cast<DescribeFn>(dlsym(handle, "KSSL_describe"));
      char text[256];
      if (describe != nullptr && describe(nullptr, 0, text, sizeof text) >= 0) tls = text;
      dlclose(handle);
    }
  }
  std::printf("SSL library: %s (%s)\n", found.path.empty() ? "?" : found.path.c_str(),
              tls.c_str());
  return kExitOk;
}

}  // namespace

// The unit tests of the hints and the escapes build this file without its main.
#ifndef KGWHOST_NO_MAIN
int main(int argc, char **argv) {
  Options o;
  bool help = false;
  if (const int rc = ParseArgs(argc, argv, &o, &help); rc != 0) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.driver.empty()) o.driver = DefaultDriver();
  ApplySettings(&o);

  HostOptions hostOptions;
  hostOptions.entry = o.entry;
  hostOptions.keepReads = false;
  std::string error;
  std::unique_ptr<Host> host = Host::Load(o.driver, hostOptions, &error);
  if (!host) {
    std::fprintf(stderr, "kgwhost: %s\n", error.c_str());
    return kExitUsage;
  }
  if (o.version) return PrintVersion(*host);
  // The notes are always taken: they are what the hint of a failure is made from.  Without
  // -v only the phases that Diagnose reads are asked for; the transcript shows them all.
  // Diagnose reads them only for a document whose stream could not be opened; of the
  // others the listing reads only the proxy's fallback and a reply without a status line
  // (Prepare), so without -v the host keeps no other note of an opened stream.
  host->EnableNotes(o.verbose ? KGW_DIAG_ALL : HintTopics(o), !o.verbose,
                    {"proxy: ", "reply: no status line"});

  Locations locations(o);
  if (locations.InputUnreadable(o)) {
    std::fprintf(stderr, "kgwhost: cannot read %s: %s\n", o.inputFile.c_str(),
                 std::strerror(errno));
    return kExitLocalFile;
  }

  std::unique_ptr<Collection> collection;
  if (o.haveCollection) collection = std::make_unique<Collection>(o.appData, o.collectionPath);
  // The host's document object, with the fields given on the command line.  Every reader
  // thread has its own: the driver reads a document's fields a dozen times per stream, and
  // one object shared by the readers would make them queue for it.
  const auto setUp = [&o](Document &d) {
    d.SetLogReads(false);
    for (const auto &f : o.fields) d.Set(f.first, f.second);
    d.Freeze();
  };
  // The content output is opened before any document is read, so that one reader can
  // write each chunk to it as it arrives.
  int contentFd = -1;
  if (o.contentFile == "-") {
    contentFd = STDOUT_FILENO;
  } else if (!o.contentFile.empty()) {
    contentFd = open(o.contentFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (contentFd < 0) {
      std::fprintf(stderr, "kgwhost: cannot write %s: %s\n", o.contentFile.c_str(),
                   std::strerror(errno));
      return kExitLocalFile;
    }
  }
  std::unique_ptr<ContentOut> content;
  if (contentFd >= 0) content = std::make_unique<ContentOut>(contentFd);
  // The listing goes to standard output, or to standard error when the content takes
  // standard output; into a regular file it is written in blocks (see Listing).
  const int listingFd = contentFd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
  Listing listing(listingFd, listingFd == STDOUT_FILENO && !o.verbose && IsRegularFile(listingFd));

  // SIGINT and SIGTERM are blocked before the first thread is made, so that only the
  // signal thread takes them.
  Signals signals;
  host->SessionNew(collection.get());
  if (!o.silent)
    for (const Message &m : host->Messages())
      std::fprintf(stderr, "kgwhost: %s: %s\n", LevelName(m.level),
                   Escape(HideUserInfo(m.text)).c_str());

  Printer printer(o, &listing, content.get(), locations.KnownTotal());
  using MessageFn = const char *(*)();
  auto sslMessage = reinterpret_cast<MessageFn>(host->library().Symbol("KSSLGetMessage"));
  using MessagesFn = int (*)(char *, uint32_t);
  auto sslMessages = reinterpret_cast<MessagesFn>(host->library().Symbol("KSSLGetLoadMessages"));
  // One document, fetched on the calling thread.  The loader's text of a missing SSL
  // library is per thread, so it is asked for here, right after the failure.  One reader
  // writes each chunk out as it arrives and shows each -v note as the layers send it;
  // several keep each document's content until it is printed.
  const bool single = o.threads == 1;
  ContentOut *const contentOut = content.get();
  auto fetch = [&](const std::string &location, Document *doc, Outcome *into) {
    std::string kept;
    kgw::host::ContentSink sink;
    if (contentOut != nullptr) {
      if (single)
        sink = [contentOut](const char *bytes, size_t length) { contentOut->Write(bytes, length); };
      else
        sink = [&kept](const char *bytes, size_t length) { kept.append(bytes, length); };
    }
    Outcome &out = *into;
    out.sslMessage.clear();
    out.contentEnd = 0;
    if (single && o.verbose) {
      std::fprintf(stderr, "* %s\n", Escape(HideUserInfo(location)).c_str());
      // Live notes are also kept for the hint of a failure.
      std::vector<std::string> notes;
      const kgw::host::NoteSink both = [&](const std::string &text) {
        Printer::ShowNote(text);
        if (notes.size() < Host::kMaxNotes) notes.push_back(text);
      };
      kgw::host::ScopedNoteSink scoped(both);
      host->Fetch(location, collection.get(), doc, sink, &out.result);
      out.result.notes = std::move(notes);
    } else {
      host->Fetch(location, collection.get(), doc, sink, &out.result);
    }
    if (out.result.rc == KHC_ERR_NOSSL) {
      char all[KSSL_MAX_LOAD_MESSAGES];
      if (sslMessages != nullptr && sslMessages(all, sizeof all) > 0) {
        out.sslMessage = all;
      } else if (sslMessage != nullptr) {
        const char *why = sslMessage();
        if (why != nullptr) out.sslMessage = why;
      }
    }
    out.content = std::move(kept);
    if (single && contentOut != nullptr) out.contentEnd = contentOut->Written();
  };

  Run run(o, locations, printer, fetch, setUp, contentOut != nullptr);
  signals.Start([&run](int signal) { run.Signal(signal); });
  std::vector<std::string> left;
  const int signal = run.Go(&left);
  if (signal != 0) {
    // The readers still in a fetch are not waited for: the driver offers no way to stop
    // one, and what finished is written out.
    printer.Summary(signal, left);
    _exit(128 + signal);
  }
  host->SessionFree();
  printer.Summary(0, left);
  return printer.Status();
}
#endif  // KGWHOST_NO_MAIN
