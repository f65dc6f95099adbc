// kgwhost: loads the driver as a host engine does and prints what it hands back for each
// document named on the command line or in an input file.
//
// Each document's result is printed as soon as it is done (in the order given, also with
// several threads), so that memory stays flat in the number of documents: a result is
// dropped once printed, and the readers never run more than a small window ahead of the
// printer.

#include <dlfcn.h>
#include <getopt.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kgw_host.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "kgw/kssl.h"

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
    "  HTTP_PROXY, HTTP_NOPROXY, HTTP_TIMEOUT, HTTP_MAXTIME, HTTP_REDIRECTS, AUTHFILE (or\n"
    "  HTTP_AUTHFILE), KORVANE_GWY_PROXY_FLAG (0 proxy first, 1 direct first, 2 direct only);\n"
    "  read by the SSL library: KSSL_CA_FILE, KSSL_VERIFY, KSSL_RESUME (0: no resumed\n"
    "  TLS sessions).\n"
    "\n"
    "Exit status:\n"
    "  0 every document was read      4 network failure (resolve, connect, time-out)\n"
    "  1 generic failure              5 TLS failure (certificate, handshake, tunnel)\n"
    "  2 usage error, driver missing  6 authentication failure\n"
    "  3 local file error             8 the server answered with an error\n"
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

bool IsSecretName(const std::string &name) {
  return strcasecmp(name.c_str(), "authorization") == 0 ||
         strcasecmp(name.c_str(), "proxy-authorization") == 0;
}

std::string Shown(const std::string &name, const std::string &value) {
  if (IsSecretName(name)) return "(hidden)";
  if (name == "URL") return HideUserInfo(value);
  return value;
}

bool NeedsEscape(unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7F; }

// Appends text to out with control characters written as escapes (one line per record).
// Runs of plain bytes go in whole: a listing is mostly plain text.
void AppendEscaped(std::string &out, const std::string &text) {
  const char *p = text.data(), *end = p + text.size();
  while (p < end) {
    const char *run = p;
    while (p < end && !NeedsEscape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
}

// What Shown gives, appended with escapes, without a copy of a value that needs no mask.
void AppendShown(std::string &out, const std::string &name, const std::string &value) {
  if (IsSecretName(name)) out += "(hidden)";
  else if (name == "URL" && value.find('@') != std::string::npos)
    AppendEscaped(out, HideUserInfo(value));
  else AppendEscaped(out, value);
}

// One line per record: control characters are written as escapes.
std::string Escape(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF or a sequence cut short).
size_t Utf8Length(const std::string &text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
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
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// A JSON string in UTF-8.  Well-formed UTF-8 passes as it is; any other byte is taken as
// the Latin-1 character of the same number and written as \u00XX, so that a page in
// Latin-1 keeps its characters and the output stays valid.
std::string Json(const std::string &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else if (c >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c);
        out += buf;
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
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
  kOptThreads, kOptJson, kOptNoProxy, kOptCaCert, kOptAuthFile, kOptNegotiate,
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
      case kOptAuthFile:
        o->settings.emplace_back("AUTHFILE", v);
        o->authFile = v;
        break;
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
  if (o->authFile.empty() && !o->haveAppData) {
    const char *env = std::getenv("AUTHFILE");
    if (env == nullptr) env = std::getenv("HTTP_AUTHFILE");
    if (env != nullptr) o->authFile = env;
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
  int exitClass = kExitGeneric;
};

// A finished document with what printing needs.
struct Outcome {
  DocumentResult result;
  std::string content;     // kept only for several readers with --content
  std::string sslMessage;  // KSSLGetMessage right after a -1300, on the reading thread
};

// The phases whose notes Diagnose reads.
constexpr uint32_t kHintTopics =
    KGW_DIAG_TLS | KGW_DIAG_CONNECT | KGW_DIAG_REPLY | KGW_DIAG_REDIRECT | KGW_DIAG_AUTH;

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

Failure Diagnose(const Outcome &o, const Options &opts) {
  const DocumentResult &r = o.result;
  Failure f;
  f.code = r.rc;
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
        f.hint = alert == "certificate_required"
                     ? "the server requires a client certificate (TLS alert certificate_required)"
                     : "the server ended the TLS session with the fatal alert " + alert;
      } else if (tlsFailed && tls->rfind("tls: verify failed: ", 0) == 0) {
        f.exitClass = kExitTls;
        const std::string why = Between(*tls, "verify failed: ", ";");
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
        f.hint = "the TLS handshake failed (" + Between(*tls, "handshake failed: ", " (") +
                 "): check that the server speaks TLS 1.2 or newer on this port";
      } else if (const std::string *connect = FindNote(r, "connect: ");
                 status == 0 && connect != nullptr &&
                 connect->find(" failed: ") != std::string::npos) {
        // Every way to the server failed at the connection itself (refused, unreachable).
        f.exitClass = kExitNetwork;
        f.hint = "the connection failed (" + connect->substr(9) +
                 "): check that the server or proxy is up on that port";
      } else if (CountNotes(r, "redirect: ") >= 10) {
        f.hint = "too many redirects: the server sends the client round in a loop";
      } else if (status >= 300 && status < 400) {
        f.exitClass = kExitServer;
        f.hint = "the server answered " + statusLine + ", a redirect that is not followed" +
                 (status == 301 || status == 302 ? "" : ": try -L");
      } else if (status == 407) {
        // The proxy, not the server, refused the request: its credentials are missing or
        // wrong.
        f.exitClass = kExitAuth;
        f.hint = "the proxy asks for credentials (" + statusLine +
                 "): give them with -x host:port:user:password, or check the ones given";
      } else if (status >= 400) {
        f.exitClass = kExitServer;
        f.hint = "the server answered " + statusLine;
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
        f.hint = "the Kerberos step failed (" +
                 Between(*kerberos, " failed: ", "; trying") +
                 "): check the ticket with klist (KRB5CCNAME, or a client keytab in "
                 "KRB5_CLIENT_KTNAME) and that the service HTTP/host is known to the realm";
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
    case KGW_ERR_OPEN_FAILED:
      f.exitClass = kExitLocalFile;
      f.hint = "the file exists but cannot be opened: check its permissions";
      break;
    case KHC_ERR_EOF:
      f.exitClass = kExitNetwork;
      f.hint = "the connection ended before the document was complete";
      break;
    case KHC_ERR_NOSTACK: f.exitClass = kExitNetwork; f.hint = "no usable network"; break;
    case KHC_ERR_TIMEOUT: {
      f.exitClass = kExitNetwork;
      const std::string *connect = FindNote(r, "connect: ");
      if (connect != nullptr && connect->find("timed out") != std::string::npos)
        f.hint = "the connection attempt got no answer: check the host and port, or raise -T";
      else
        f.hint = "the peer stopped answering: raise -T (--timeout) if it is only slow";
      break;
    }
    case KHC_ERR_HOSTNAME:
      f.exitClass = kExitNetwork;
      f.hint = "the host name could not be resolved: check its spelling, or go through a "
               "proxy with -x";
      break;
    case KHC_ERR_NETIO: {
      f.exitClass = kExitNetwork;
      const std::string *connect = FindNote(r, "connect: ");
      if (connect != nullptr && connect->find(" failed: ") != std::string::npos)
        f.hint = "the connection failed (" + connect->substr(9) +
                 "): check that the server or proxy is up on that port";
      else
        f.hint = "the connection failed while sending or receiving";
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
      f.exitClass = kExitTls;
      f.hint = "the proxy did not open a tunnel to the server: check that it allows CONNECT "
               "to this port and the credentials given with -x";
      break;
    default: f.hint = "run with -v to see each step"; break;
  }
  return f;
}

// A number appended in decimal, without the temporary string of std::to_string.
template <typename T>
void AppendNumber(std::string &out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The listing of one document, appended to out (one write per document).
void PrintText(std::string &out, const Outcome &o, const Failure *failure) {
  const DocumentResult &r = o.result;
  out += "== ";
  if (r.key.find('@') != std::string::npos) out += HideUserInfo(r.key);
  else out += r.key;
  out += '\n';
  if (failure != nullptr) {
    out += "failed: " + std::to_string(failure->code);
    if (!failure->message.empty()) out += " " + failure->message;
    out += "\nhint: " + failure->hint + "\n";
    return;
  }
  for (const auto &f : r.fields) {
    out += f.name;
    out += ": ";
    AppendShown(out, f.name, f.value);
    out += '\n';
  }
  out += "Size: ";
  AppendNumber(out, r.size);
  out += '\n';
  for (const auto &m : r.meta) {
    out += "META ";
    out += m.name;
    out += ": ";
    AppendShown(out, m.name, m.value);
    out += '\n';
  }
  out += "Content: ";
  AppendNumber(out, r.contentBytes);
  out += " bytes in ";
  AppendNumber(out, r.chunkCount);
  out += r.chunkCount == 1 ? " chunk\n" : " chunks\n";
  for (const auto &p : r.problems) out += "host: " + p + "\n";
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
        << ",\"hint\":" << Json(failure->hint) << ",\"exit\":" << failure->exitClass << "}";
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
// that a file of any length is never held whole.
class Locations {
 public:
  Locations(const Options &o) : args_(o.locations) {
    if (o.inputFile == "-") {
      in_ = &std::cin;
    } else if (!o.inputFile.empty()) {
      file_.open(o.inputFile);
      in_ = &file_;
    }
  }
  bool InputUnreadable(const Options &o) const {
    return !o.inputFile.empty() && o.inputFile != "-" && !file_.is_open();
  }
  // The number of locations when it is known in advance (0 otherwise).
  size_t KnownTotal() const { return in_ == nullptr ? args_.size() : 0; }
  bool Next(std::string *location) {
    if (next_ < args_.size()) {
      *location = args_[next_++];
      return true;
    }
    if (in_ == nullptr) return false;
    std::string line;
    while (std::getline(*in_, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) continue;  // blank lines name nothing
      const size_t end = line.find_last_not_of(" \t");
      *location = line.substr(start, end - start + 1);
      return true;
    }
    in_ = nullptr;
    return false;
  }

 private:
  const std::vector<std::string> &args_;
  size_t next_ = 0;
  std::ifstream file_;
  std::istream *in_ = nullptr;
};

// ---- Printing, progress and summary ---------------------------------------------------

class Printer {
 public:
  // The listing goes to `listing` (stdout, or stderr when the content takes stdout).  It is
  // flushed after each document unless it is a regular file and no -v transcript runs
  // beside it: a reader at a terminal or a pipe sees each document as it completes, and a
  // file is written in large blocks.  Whatever goes to standard error meanwhile first
  // flushes the listing, so that the two keep their order when they share a file.
  Printer(const Options &o, FILE *listing, std::ostream *content, size_t total)
      : o_(o), listing_(listing), content_(content), total_(total),
        progress_(!o.silent && !o.verbose && isatty(STDERR_FILENO) == 1),
        flushEach_(o.verbose || !IsRegularFile(listing)),
        start_(std::chrono::steady_clock::now()) {}

  static bool IsRegularFile(FILE *f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  }

  // What printing a document needs of it once it is read: its listing already written
  // out, its failure, and the few parts that go elsewhere.  Made on the thread that read
  // the document (Prepare), so that with several readers the document's many small blocks
  // are released by the thread that allocated them and the one that prints handles only
  // this; a free from another thread is what makes the allocator's arenas contend.
  struct Prepared {
    std::string text;
    std::string key;
    std::vector<Message> messages;
    std::vector<std::string> notes;  // kept for -v only
    std::string content;
    uint64_t contentBytes = 0;
    bool failed = false, problems = false;
    int code = 0, exitClass = 0;
  };

  // Makes the listing of a finished document; safe on any thread (it reads only the
  // options and the document).
  Prepared Prepare(Outcome &o) const {
    DocumentResult &r = o.result;
    Prepared p;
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
    p.key = std::move(r.key);
    p.messages = std::move(r.messages);
    if (o_.verbose) p.notes = std::move(r.notes);
    p.content = std::move(o.content);
    p.contentBytes = r.contentBytes;
    p.problems = !r.problems.empty();
    if (failure) {
      p.failed = true;
      p.code = failure->code;
      p.exitClass = failure->exitClass;
    }
    return p;
  }

  // Prints one finished document and forgets it.
  void Print(Outcome &o, bool notesShown) {
    Prepared p = Prepare(o);
    Print(p, notesShown);
  }

  void Print(Prepared &p, bool notesShown) {
    ClearProgress();
    if (o_.verbose && !notesShown) ShowNotes(p.key, p.notes);
    if (!o_.silent && !p.messages.empty()) {
      if (!flushEach_) std::fflush(listing_);
      const std::string key = HideUserInfo(p.key);
      for (const Message &m : p.messages)
        std::fprintf(stderr, "kgwhost: %s: %s: %s\n", key.c_str(), LevelName(m.level),
                     HideUserInfo(m.text).c_str());
    }
    std::fwrite(p.text.data(), 1, p.text.size(), listing_);
    if (flushEach_) std::fflush(listing_);
    if (content_ != nullptr && !p.content.empty()) {
      content_->write(p.content.data(), static_cast<std::streamsize>(p.content.size()));
      content_->flush();
    }
    ++done_;
    bytes_ += p.contentBytes;
    if (p.failed) {
      ++failed_;
      ++byCode_[p.code];
      Worst(p.exitClass);
    } else if (p.problems) {
      Worst(kExitGeneric);
    }
    DrawProgress();
  }

  // The -v transcript of one document.
  static void ShowNotes(const std::string &key, const std::vector<std::string> &notes) {
    std::fprintf(stderr, "* %s\n", HideUserInfo(key).c_str());
    for (const std::string &n : notes) ShowNote(n);
  }
  static void ShowNote(const std::string &note) {
    std::fprintf(stderr, "*   %s\n", Escape(HideUserInfo(note)).c_str());
  }

  void Summary() {
    std::fflush(listing_);
    ClearProgress();
    if (o_.silent) return;
    const double seconds = Elapsed();
    std::string codes;
    for (const auto &[code, count] : byCode_)
      codes += (codes.empty() ? "" : ", ") + std::to_string(code) + ": " + std::to_string(count);
    std::fprintf(stderr, "kgwhost: %zu document%s, %zu failed%s, %llu bytes, %.2f s\n", done_,
                 done_ == 1 ? "" : "s", failed_, codes.empty() ? "" : (" (" + codes + ")").c_str(),
                 static_cast<unsigned long long>(bytes_), seconds);
  }

  int Status() const { return status_; }

 private:
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // wget's rule: from 2 up the lowest class wins; 1 only when nothing else happened.
  void Worst(int exitClass) {
    if (status_ == kExitOk || status_ == kExitGeneric) status_ = exitClass;
    else if (exitClass != kExitGeneric) status_ = std::min(status_, exitClass);
  }
  void ClearProgress() {
    if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void DrawProgress() {
    if (!progress_ || total_ == 1) return;
    const double seconds = Elapsed();
    std::string total = total_ != 0 ? "/" + std::to_string(total_) : "";
    std::fprintf(stderr, "\r%zu%s done, %zu failed, %.1f documents/s", done_, total.c_str(),
                 failed_, seconds > 0 ? static_cast<double>(done_) / seconds : 0.0);
    std::fflush(stderr);
    drawn_ = true;
  }

  const Options &o_;
  FILE *const listing_;
  std::ostream *content_;
  const size_t total_;
  const bool progress_;
  const bool flushEach_;
  const std::chrono::steady_clock::time_point start_;
  bool drawn_ = false;
  size_t done_ = 0, failed_ = 0;
  uint64_t bytes_ = 0;
  std::map<int, size_t> byCode_;
  int status_ = kExitOk;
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
  host->EnableNotes(o.verbose ? KGW_DIAG_ALL : kHintTopics);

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
  };
  Document document;
  setUp(document);

  // The content output is opened before any document is read, so that one reader can
  // write each chunk to it as it arrives.
  std::unique_ptr<std::ofstream> contentFile;
  std::ostream *contentOut = nullptr;
  if (o.contentFile == "-") {
    contentOut = &std::cout;
  } else if (!o.contentFile.empty()) {
    contentFile = std::make_unique<std::ofstream>(o.contentFile, std::ios::binary);
    if (!*contentFile) {
      std::fprintf(stderr, "kgwhost: cannot write %s: %s\n", o.contentFile.c_str(),
                   std::strerror(errno));
      return kExitLocalFile;
    }
    contentOut = contentFile.get();
  }
  FILE *listing = contentOut == &std::cout ? stderr : stdout;
  // A listing into a file is written in large blocks (see Printer).
  if (listing == stdout && Printer::IsRegularFile(stdout))
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  host->SessionNew(collection.get());
  if (!o.silent)
    for (const Message &m : host->Messages())
      std::fprintf(stderr, "kgwhost: %s: %s\n", LevelName(m.level), HideUserInfo(m.text).c_str());

  Printer printer(o, listing, contentOut, locations.KnownTotal());
  using MessageFn = const char *(*)();
  auto sslMessage = reinterpret_cast<MessageFn>(host->library().Symbol("KSSLGetMessage"));
  using MessagesFn = int (*)(char *, uint32_t);
  auto sslMessages = reinterpret_cast<MessagesFn>(host->library().Symbol("KSSLGetLoadMessages"));
  // One document, fetched on the calling thread.  The loader's text of a missing SSL
  // library is per thread, so it is asked for here, right after the failure.
  auto fetch = [&](const std::string &location, const kgw::host::ContentSink &sink,
                   Document *doc) {
    Outcome out;
    out.result = host->Fetch(location, collection.get(), doc, sink);
    if (out.result.rc == KHC_ERR_NOSSL) {
      char all[KSSL_MAX_LOAD_MESSAGES];
      if (sslMessages != nullptr && sslMessages(all, sizeof all) > 0) {
        out.sslMessage = all;
      } else if (sslMessage != nullptr) {
        const char *why = sslMessage();
        if (why != nullptr) out.sslMessage = why;
      }
    }
    return out;
  };

  if (o.threads == 1) {
    // One reader: the content goes straight out chunk by chunk, and -v shows each note as
    // the layers send it.
    kgw::host::ContentSink sink;
    if (contentOut != nullptr)
      sink = [contentOut](const char *bytes, size_t length) {
        contentOut->write(bytes, static_cast<std::streamsize>(length));
      };
    const kgw::host::NoteSink live = [](const std::string &text) { Printer::ShowNote(text); };
    std::string location;
    while (locations.Next(&location)) {
      Outcome out;
      if (o.verbose) {
        std::fprintf(stderr, "* %s\n", HideUserInfo(location).c_str());
        // Live notes are also kept for the hint of a failure.
        std::vector<std::string> kept;
        const kgw::host::NoteSink both = [&](const std::string &text) {
          live(text);
          if (kept.size() < Host::kMaxNotes) kept.push_back(text);
        };
        kgw::host::ScopedNoteSink scoped(both);
        out = fetch(location, sink, &document);
        out.result.notes = std::move(kept);
      } else {
        out = fetch(location, sink, &document);
      }
      printer.Print(out, true);
    }
  } else {
    // Several readers and no printer thread: the reader that finishes the oldest document
    // not yet printed prints it, and every finished one after it, while the others read
    // on.  A finished document that must wait for an earlier one waits in a slot; the
    // readers take locations in order and never run more than `window` documents ahead of
    // the printing, so the slots stay few and memory flat in the number of documents.
    const size_t window = (contentOut != nullptr ? 2 : 32) * static_cast<size_t>(o.threads);
    std::mutex mu;
    std::condition_variable room;
    std::vector<std::optional<Printer::Prepared>> slots(window);
    size_t taken = 0, printed = 0, waiting = 0;
    bool inputEnded = false, printing = false;
    auto work = [&]() {
      Document mine;
      setUp(mine);
      std::string location;
      for (;;) {
        size_t index = 0;
        {
          std::unique_lock<std::mutex> lock(mu);
          if (!inputEnded && taken >= printed + window) {
            ++waiting;
            room.wait(lock, [&] { return inputEnded || taken < printed + window; });
            --waiting;
          }
          if (inputEnded || !locations.Next(&location)) {
            inputEnded = true;
            room.notify_all();
            return;
          }
          index = taken++;
        }
        std::string kept;
        kgw::host::ContentSink sink;
        if (contentOut != nullptr)
          sink = [&kept](const char *bytes, size_t length) { kept.append(bytes, length); };
        Outcome out = fetch(location, sink, &mine);
        out.content = std::move(kept);
        Printer::Prepared ready = printer.Prepare(out);
        std::unique_lock<std::mutex> lock(mu);
        slots[index % window] = std::move(ready);
        if (printing) continue;  // the reader that prints will come to it
        printing = true;
        while (slots[printed % window]) {
          Printer::Prepared next = std::move(*slots[printed % window]);
          slots[printed % window].reset();
          lock.unlock();
          printer.Print(next, false);
          lock.lock();
          ++printed;
          if (waiting != 0) room.notify_all();
        }
        printing = false;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) threads.emplace_back(work);
    for (auto &t : threads) t.join();
  }
  host->SessionFree();
  printer.Summary();
  if (contentOut != nullptr) contentOut->flush();
  return printer.Status();
}
