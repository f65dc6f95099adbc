// fuzz_auth_file: the authentication file reader (ParseAuthFile) and its field splitter
// (GetNextArg).  The input is served as the file through an anonymous memory file, so
// nothing is written to disk.  Checks for ParseAuthFile: no more entries than the reader
// makes reads of at most 254 characters, each entry complete (host without ':' unless it is
// an IPv6 address, port not 0, texts that fit a line) and made of text from the file; FreeAuthList releases them.
// Checks for GetNextArg on the same bytes as one modifiable line: every field lies inside
// the line and is terminated there, the cursor only moves forward and stays inside, an
// unquoted field holds no white space, and the walk ends within the line's length.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "driver/driver_internal.h"
#include "fuzz_util.h"
#include "kgw/kgw_driver.h"

namespace {

// The number of reads fgets makes with a 255-byte buffer: a line of up to 254 characters
// (its line feed included) per read.
size_t Reads(const std::string &file) {
  size_t reads = 0;
  size_t i = 0;
  while (i < file.size()) {
    size_t take = 0;
    while (i < file.size() && take < 254) {
      ++take;
      if (file[i++] == '\n') break;
    }
    ++reads;
  }
  return reads;
}

bool FromFile(const std::string &file, const char *text) {
  return file.find(text) != std::string::npos;
}

void CheckAuthFile(const std::string &file) {
  int fd = memfd_create("kgw-auth", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  KgwHttpDriver driver;
  std::memset(&driver, 0, sizeof driver);
  ParseAuthFile(&driver, path);
  close(fd);

  size_t entries = 0;
  const size_t reads = Reads(file);
  for (const AuthEntry *e = driver.authList; e != nullptr; e = e->next) {
    ++entries;
    FUZZ_CHECK(entries <= reads);
    FUZZ_CHECK(e->host != nullptr && e->realm != nullptr && e->user != nullptr &&
               e->password != nullptr);
    in6_addr address;
    FUZZ_CHECK(std::strchr(e->host, ':') == nullptr || inet_pton(AF_INET6, e->host, &address) == 1);
    FUZZ_CHECK(e->port != 0);
    FUZZ_CHECK(std::strlen(e->host) <= 253 && std::strlen(e->realm) <= 253 &&
               std::strlen(e->user) <= 253 && std::strlen(e->password) <= 253);
    FUZZ_CHECK(FromFile(file, e->host) && FromFile(file, e->realm) && FromFile(file, e->user) &&
               FromFile(file, e->password));
  }
  kgw::drv::FreeAuthList(&driver);
  FUZZ_CHECK(driver.authList == nullptr);
}

void CheckNextArg(const std::string &text) {
  fuzz::Block line(fuzz::ExactString(text));
  const size_t len = std::strlen(line.p);
  char *const begin = line.p;
  char *const end = line.p + len;
  char *cursor = begin;
  size_t fields = 0;
  for (;;) {
    char *before = cursor;
    char *field = GetNextArg(&cursor);
    FUZZ_CHECK(cursor >= before && cursor <= end);
    // Null only at the end of the text (trailing white space may stay before the
    // cursor), or for a lone quotation mark that the end of the text closed.
    if (field == nullptr) break;
    FUZZ_CHECK(++fields <= len);
    FUZZ_CHECK(field >= begin && field <= end);
    FUZZ_CHECK(field + std::strlen(field) <= end);
    FUZZ_CHECK(cursor > before);
    bool quoted = field > begin && field[-1] == '"';
    if (!quoted) {
      for (const char *p = field; *p != '\0'; ++p) {
        FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(*p)));
      }
      FUZZ_CHECK(field[0] != '\0');
    }
  }
  char *stop = cursor;
  FUZZ_CHECK(GetNextArg(&cursor) == nullptr && cursor == stop);
  for (const char *p = stop; p < end; ++p) FUZZ_CHECK(std::isspace(static_cast<unsigned char>(*p)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string file(reinterpret_cast<const char *>(data), size);
  CheckAuthFile(file);
  CheckNextArg(file);
  return 0;
}
