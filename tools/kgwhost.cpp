// kgwhost: loads the driver as a host engine does and prints what it hands back for each
// document named on the command line.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kgw_host.h"

namespace {

using kgw::host::Collection;
using kgw::host::Document;
using kgw::host::DocumentResult;
using kgw::host::Host;
using kgw::host::HostOptions;
using kgw::host::Message;

constexpr int kMaxThreads = 256;

const char kUsage[] =
    "usage: kgwhost [options] LOCATION...\n"
    "\n"
    "Loads the document-source driver, opens one session and one stream per LOCATION (an\n"
    "http: or https: URL, a file: URL or a path) and prints the records of each document:\n"
    "its fields, its META pairs, \"Size\", and the content as a count of bytes and chunks.\n"
    "The driver's notes and messages go to standard error.  The exit status is 1 when a\n"
    "document failed, 2 for a usage error or a driver that cannot be loaded.\n"
    "\n"
    "options:\n"
    "  --driver PATH        the driver file (default: kgw_url.so beside this program, or\n"
    "                       in ../lib/ or the installed library folder)\n"
    "  --entry methods|dll  find the driver's table through KgwUrlGetMethods (default) or\n"
    "                       through DLL_Entry and kgw_url\n"
    "  --appdata TEXT       the collection's application data, NAME=VALUE&... (keys\n"
    "                       HTTP_TIMEOUT, HTTP_PROXY, HTTP_NOPROXY, AUTHFILE)\n"
    "  --collection PATH    the collection's path; relative locations that name no\n"
    "                       existing file are completed against its folder\n"
    "  --field NAME=VALUE   a field the host holds for every document (repeatable); an\n"
    "                       empty VALUE declares a known, empty field, which a META pair of\n"
    "                       that name may fill\n"
    "  --content FILE       write the documents' content to FILE ('-': standard output;\n"
    "                       the listing then goes to standard error)\n"
    "  --threads N          open and read N streams at once (default 1)\n"
    "  --json               one JSON object per document, one a line\n"
    "  --help               this text\n";

struct Options {
  std::string driver;
  kgw::host::Entry entry = kgw::host::Entry::kGetMethods;
  bool haveCollection = false;
  std::string appData;
  std::string collectionPath;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string contentFile;
  int threads = 1;
  bool json = false;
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

// A URL's user information may hold a password: only the user is shown.
std::string HideUserInfo(const std::string &url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

bool IsSecretName(const std::string &name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "authorization" || lower == "proxy-authorization";
}

std::string Shown(const std::string &name, const std::string &value) {
  if (IsSecretName(name)) return "(hidden)";
  if (name == "URL") return HideUserInfo(value);
  return value;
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

std::string Json(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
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

// 0: go on; otherwise the exit status (the help text ends the program with 0).
int ParseArgs(int argc, char **argv, Options *o, bool *help) {
  auto value = [&](int *i, const char *opt) -> const char * {
    if (*i + 1 >= argc) {
      std::fprintf(stderr, "kgwhost: %s needs a value\n", opt);
      return nullptr;
    }
    return argv[++*i];
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = nullptr;
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      o->locations.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "--help" || a == "-h") {
      *help = true;
      return 0;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--driver") {
      if (!(v = value(&i, "--driver"))) return 2;
      o->driver = v;
    } else if (a == "--entry") {
      if (!(v = value(&i, "--entry"))) return 2;
      if (std::strcmp(v, "methods") == 0) o->entry = kgw::host::Entry::kGetMethods;
      else if (std::strcmp(v, "dll") == 0) o->entry = kgw::host::Entry::kDllEntry;
      else {
        std::fprintf(stderr, "kgwhost: --entry takes methods or dll\n");
        return 2;
      }
    } else if (a == "--appdata") {
      if (!(v = value(&i, "--appdata"))) return 2;
      o->appData = v;
      o->haveCollection = true;
    } else if (a == "--collection") {
      if (!(v = value(&i, "--collection"))) return 2;
      o->collectionPath = v;
      o->haveCollection = true;
    } else if (a == "--field") {
      if (!(v = value(&i, "--field"))) return 2;
      const char *eq = std::strchr(v, '=');
      if (eq == nullptr || eq == v) {
        std::fprintf(stderr, "kgwhost: --field takes NAME=VALUE\n");
        return 2;
      }
      o->fields.emplace_back(std::string(v, eq), std::string(eq + 1));
    } else if (a == "--content") {
      if (!(v = value(&i, "--content"))) return 2;
      o->contentFile = v;
    } else if (a == "--threads") {
      if (!(v = value(&i, "--threads"))) return 2;
      if (!ParseInt(v, &o->threads) || o->threads < 1 || o->threads > kMaxThreads) {
        std::fprintf(stderr, "kgwhost: --threads takes 1 to %d\n", kMaxThreads);
        return 2;
      }
    } else {
      std::fprintf(stderr, "kgwhost: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (o->locations.empty()) {
    std::fprintf(stderr, "kgwhost: no LOCATION given (see --help)\n");
    return 2;
  }
  return 0;
}

const char *LevelName(uint16_t level) {
  return level == KGW_MSG_INFO ? "note" : level == KGW_MSG_ERROR ? "error" : "message";
}

void PrintText(std::ostream &out, const DocumentResult &r) {
  out << "== " << HideUserInfo(r.key) << "\n";
  if (!r.opened) {
    out << "failed: " << r.rc << "\n";
    return;
  }
  for (const auto &f : r.fields) out << f.name << ": " << Escape(Shown(f.name, f.value)) << "\n";
  out << "Size: " << r.size << "\n";
  for (const auto &m : r.meta)
    out << "META " << m.name << ": " << Escape(Shown(m.name, m.value)) << "\n";
  out << "Content: " << r.contentBytes << " bytes in " << r.chunkCount
      << (r.chunkCount == 1 ? " chunk" : " chunks") << "\n";
  for (const auto &p : r.problems) out << "host: " << p << "\n";
}

void PrintJson(std::ostream &out, const DocumentResult &r) {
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
  out << ",\"messages\":[";
  for (size_t i = 0; i < r.messages.size(); ++i)
    out << (i ? "," : "") << "{\"level\":" << r.messages[i].level
        << ",\"text\":" << Json(r.messages[i].text) << "}";
  out << "],\"problems\":[";
  for (size_t i = 0; i < r.problems.size(); ++i) out << (i ? "," : "") << Json(r.problems[i]);
  out << "]}\n";
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  bool help = false;
  if (const int rc = ParseArgs(argc, argv, &o, &help); rc != 0) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.driver.empty()) o.driver = DefaultDriver();

  HostOptions hostOptions;
  hostOptions.entry = o.entry;
  std::string error;
  std::unique_ptr<Host> host = Host::Load(o.driver, hostOptions, &error);
  if (!host) {
    std::fprintf(stderr, "kgwhost: %s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<Collection> collection;
  if (o.haveCollection) collection = std::make_unique<Collection>(o.appData, o.collectionPath);
  Document document;
  for (const auto &f : o.fields) document.Set(f.first, f.second);

  host->SessionNew(collection.get());
  for (const Message &m : host->Messages())
    std::fprintf(stderr, "kgwhost: %s: %s\n", LevelName(m.level), m.text.c_str());

  // The content output is opened before any document is read, so that one reader can
  // write each chunk to it as it arrives.
  std::unique_ptr<std::ofstream> contentFile;
  std::ostream *contentOut = nullptr;
  if (o.contentFile == "-") {
    contentOut = &std::cout;
  } else if (!o.contentFile.empty()) {
    contentFile = std::make_unique<std::ofstream>(o.contentFile, std::ios::binary);
    if (!*contentFile) {
      host->SessionFree();
      std::fprintf(stderr, "kgwhost: cannot write %s\n", o.contentFile.c_str());
      return 2;
    }
    contentOut = contentFile.get();
  }
  std::ostream &listing = contentOut == &std::cout ? std::cerr : std::cout;

  // The content is never held whole: without --content only its bytes and chunks are
  // counted; with it, a single reader writes the chunks straight out, and several readers
  // (whose documents must still come out in the order given) each keep one copy of their
  // document until all are read.
  const int workers = std::min<int>(o.threads, static_cast<int>(o.locations.size()));
  const bool direct = contentOut != nullptr && workers == 1;
  std::vector<DocumentResult> results(o.locations.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < o.locations.size(); i = next++) {
      kgw::host::ContentSink sink;
      std::string kept;
      if (direct) {
        sink = [contentOut](const char *bytes, size_t length) {
          contentOut->write(bytes, static_cast<std::streamsize>(length));
        };
      } else if (contentOut != nullptr) {
        sink = [&kept](const char *bytes, size_t length) { kept.append(bytes, length); };
      }
      results[i] = host->Fetch(o.locations[i], collection.get(), &document, sink);
      results[i].content = std::move(kept);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (auto &t : threads) t.join();
  host->SessionFree();

  int status = 0;
  for (const DocumentResult &r : results) {
    for (const Message &m : r.messages)
      std::fprintf(stderr, "kgwhost: %s: %s: %s\n", HideUserInfo(r.key).c_str(),
                   LevelName(m.level), m.text.c_str());
    if (o.json) PrintJson(listing, r);
    else PrintText(listing, r);
    if (contentOut != nullptr) contentOut->write(r.content.data(),
                                                 static_cast<std::streamsize>(r.content.size()));
    if (!r.opened || !r.problems.empty()) status = 1;
  }
  listing.flush();
  if (contentOut != nullptr) contentOut->flush();
  return status;
}
