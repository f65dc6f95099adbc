// fuzz_snippet: getSnippet over arbitrary content, handed over exactly as the driver does
// (a block of exactly the content's size, not terminated).  Checks besides "no crash":
// the snippet fits its 400-byte block, holds no markup and no unfolded white space, takes
// its text from the content in document order, and equals a plain model of the folding
// rules whenever the content has no markup at all, and equals the plain byte-at-a-time
// model of the whole scanner (tests/analysis/scanner_reference.h) on every content.  Both
// of the scanner's paths (a word a step, and sixteen bytes a step with SSE2) give it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/kpf_http_internal.h"
#include "analysis/scanner_reference.h"
#include "fuzz_util.h"
#include "kgw/kgw_types.h"
#include "kgw/kpf_http.h"

namespace {

bool IsWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The snippet of content that has no "<": white space runs folded to one blank (none at
// the start), NUL bytes dropped, at most KPF_SNIPPET_TEXT_MAX characters, and "..." when
// content remains after the text was cut.
std::string PlainModel(const char *content, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n) {
    if (out.size() >= KPF_SNIPPET_TEXT_MAX) break;
    unsigned char c = static_cast<unsigned char>(content[i]);
    if (IsWhite(c)) {
      ++i;
      if (!out.empty() && out.back() != ' ') {
        out.push_back(' ');
        if (out.size() >= KPF_SNIPPET_TEXT_MAX) break;
      }
      while (i < n && IsWhite(static_cast<unsigned char>(content[i]))) ++i;
    } else if (c == '\0') {
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  if (i < n) out += "...";
  return out;
}

void CheckSnippet(const char *snippet, const char *content, size_t n) {
  FUZZ_CHECK(snippet != nullptr);
  // The block is KPF_SNIPPET_SIZE bytes; AddressSanitizer catches a read past it here.
  FUZZ_CHECK(fuzz::Terminated(snippet, KPF_SNIPPET_SIZE));
  size_t len = std::strlen(snippet);
  size_t text = len;
  if (len >= 3 && std::memcmp(snippet + len - 3, "...", 3) == 0) text = len - 3;
  FUZZ_CHECK(len <= KPF_SNIPPET_TEXT_MAX + 3);
  FUZZ_CHECK(text <= KPF_SNIPPET_TEXT_MAX);
  FUZZ_CHECK(len == 0 || snippet[0] != ' ');
  // Every text character other than the blanks and full stops that the scanner adds comes
  // from the content, in order: walk a cursor forward through the content.
  size_t cursor = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(snippet[i]);
    FUZZ_CHECK(c != '<');
    FUZZ_CHECK(c == ' ' || !IsWhite(c));
    if (c == ' ') FUZZ_CHECK(i == 0 || snippet[i - 1] != ' ');
    if (c == ' ' || c == '.') continue;
    const void *at = cursor < n ? std::memchr(content + cursor, c, n - cursor) : nullptr;
    FUZZ_CHECK(at != nullptr);
    cursor = static_cast<size_t>(static_cast<const char *>(at) - content) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::Block content(fuzz::ExactCopy(data, size));

  KgwHttpStream stream;
  std::memset(&stream, 0, sizeof stream);
  stream.content = content.p;
  stream.size = static_cast<int32_t>(size);

  FUZZ_CHECK(getSnippet(&stream) == KPF_HTTP_OK);
  if (size == 0) {
    FUZZ_CHECK(stream.snippet == nullptr);
    return 0;
  }
  CheckSnippet(stream.snippet, content.p, size);
  if (std::memchr(content.p, '<', size) == nullptr) {
    FUZZ_CHECK(PlainModel(content.p, size) == stream.snippet);
  }
  const std::string model = kgwref::Snippet(content.p, size);
  FUZZ_CHECK(model == stream.snippet);
  for (const auto path : {kgw::analysis::ScanPath::kPortable, kgw::analysis::ScanPath::kSse2}) {
    KgwHttpStream other;
    std::memset(&other, 0, sizeof other);
    other.content = content.p;
    other.size = static_cast<int32_t>(size);
    FUZZ_CHECK(kgw::analysis::GetSnippetOn(path, &other) == KPF_HTTP_OK);
    FUZZ_CHECK(other.snippet != nullptr && model == other.snippet);
    std::free(other.snippet);
  }

  // A second call replaces the first snippet (LeakSanitizer sees it if the old block is
  // kept) and, on the same content, gives the same text.
  std::string first(stream.snippet);
  FUZZ_CHECK(getSnippet(&stream) == KPF_HTTP_OK);
  FUZZ_CHECK(first == stream.snippet);
  std::free(stream.snippet);
  return 0;
}
