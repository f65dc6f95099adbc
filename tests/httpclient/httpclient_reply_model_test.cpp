// The reply head parser against a plain model of its rules: generated heads (the known
// names in any case, names that only look like them, every kind of line end, blanks) and
// every cut of each, parsed one after another by one client with and without clearing the
// reply between them, so that texts kept from an earlier head must stay as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

using namespace kgw::http;

// The text fields of a head, in the order of kFieldNames.
constexpr const char *kFieldNames[] = {"Content-Type:",  "Content-Encoding:", "Content-Language:",
                                       "Expires:",       "Last-Modified:",    "Location:",
                                       "WWW-Authenticate:"};
constexpr size_t kFields = sizeof kFieldNames / sizeof kFieldNames[0];
char *KHCClient::*const kFieldMembers[kFields] = {
    &KHCClient::contentType, &KHCClient::contentEncoding, &KHCClient::contentLanguage,
    &KHCClient::expires,     &KHCClient::lastModified,    &KHCClient::location,
    &KHCClient::wwwAuthenticate};

// What a head gives, by the rules as written: every name compared at the start of a line
// (after its blanks) without regard to case, counting only with a byte after it.
struct Model {
  bool statusLine = false;
  int16_t status = 0;
  std::string reason;
  std::optional<std::string> fields[kFields];
  uint32_t headerLength = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsEnd(char c) { return c == '\r' || c == '\n'; }

bool StartsNoCase(const std::string &s, size_t at, const char *name) {
  const size_t n = strlen(name);
  if (s.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(s[at + i])) != tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

size_t LineEnd(const std::string &s, size_t p) {
  while (p < s.size() && !IsEnd(s[p])) ++p;
  return p;
}

size_t PastLineEnd(const std::string &s, size_t p) {
  if (p < s.size()) {
    if (s[p] == '\r' && p + 1 < s.size() && s[p + 1] == '\n') ++p;
    ++p;
  }
  return p;
}

Model ModelOf(const std::string &s) {
  Model m;
  size_t p = 0;
  while (p < s.size() && IsBlank(s[p])) ++p;
  if (!(s.size() - p >= 6 && StartsNoCase(s, p, "HTTP/"))) return m;
  m.statusLine = true;
  p += 5;
  while (p < s.size() && !IsBlank(s[p]) && !IsEnd(s[p])) ++p;
  while (p < s.size() && IsBlank(s[p])) ++p;
  int digits = 0, number = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    if (digits < 3) number = number * 10 + (s[p] - '0');
    ++digits;
    ++p;
  }
  m.status = digits == 3 ? static_cast<int16_t>(number) : digits == 0 ? 0 : KHC_STATUS_INVALID;
  while (p < s.size() && IsBlank(s[p])) ++p;
  size_t e = LineEnd(s, p);
  m.reason = s.substr(p, e - p);
  p = e;
  bool joined = false;
  while (p < s.size()) {
    p = PastLineEnd(s, LineEnd(s, p));
    if (p >= s.size() || IsEnd(s[p])) break;
    while (p < s.size() && IsBlank(s[p])) ++p;
    for (size_t f = 0; f < kFields; ++f) {
      const size_t n = strlen(kFieldNames[f]);
      if (!(s.size() - p > n && StartsNoCase(s, p, kFieldNames[f]))) continue;
      size_t v = p + n;
      while (v < s.size() && IsBlank(s[v])) ++v;
      e = LineEnd(s, v);
      const std::string value = s.substr(v, e - v);
      if (f == kFields - 1 && joined) {
        *m.fields[f] += ", " + value;
      } else {
        m.fields[f] = value;
        if (f == kFields - 1) joined = true;
      }
      p = e;
      break;
    }
  }
  m.headerLength = static_cast<uint32_t>(PastLineEnd(s, p));
  return m;
}

// A generated head: a status line, then lines made of the known names (in random case),
// names one letter off, names without their colon or with a blank before it, the other
// known names (Content-Length, Connection, ...) and unknown ones; line ends of every kind.
std::string Generate(std::mt19937 *rng) {
  auto pick = [rng](size_t n) { return static_cast<size_t>((*rng)() % n); };
  static const char *const kEnds[] = {"\r\n", "\n", "\r", "\r\n"};
  static const char *const kOthers[] = {"Content-Length:", "Connection:", "Keep-Alive:",
                                        "Server:", "ETag:", "Date:", "Content-:", "Loc:"};
  static const char *const kValues[] = {"", " ", "text/html", "  a b  ", "\tx", "Basic realm=\"r\"",
                                        "12", "close"};
  std::string s = pick(4) == 0 ? " " : "";
  s += pick(8) == 0 ? "<html>" : "HTTP/1.1 ";
  s += std::to_string(100 + pick(450));
  s += pick(2) ? " OK" : "";
  s += kEnds[pick(4)];
  const size_t lines = pick(9);
  for (size_t i = 0; i < lines; ++i) {
    if (pick(3) == 0) s += std::string(pick(3), pick(2) ? ' ' : '\t');
    std::string name;
    switch (pick(5)) {
      case 0: name = kOthers[pick(sizeof kOthers / sizeof kOthers[0])]; break;
      case 1: {
        name = kFieldNames[pick(kFields)];
        name[pick(name.size() - 1)] ^= 0x01;  // one character off
        break;
      }
      case 2: {
        name = kFieldNames[pick(kFields)];
        name.insert(name.size() - 1, pick(2) ? " " : "");
        if (pick(3) == 0) name.pop_back();
        break;
      }
      default: name = kFieldNames[pick(kFields)]; break;
    }
    for (char &c : name)
      if (pick(2) && isalpha(static_cast<unsigned char>(c)))
        c = static_cast<char>(c ^ 0x20);
    s += name;
    s += kValues[pick(sizeof kValues / sizeof kValues[0])];
    s += kEnds[pick(4)];
  }
  s += kEnds[pick(4)];
  s += "BODY";
  return s;
}

void Compare(KHCClient *client, const std::string &cut, const Model &m, Model *kept) {
  uint32_t headerLength = 12345;
  (void)ParseReply(client, reinterpret_cast<const uint8_t *>(cut.data()),
                   static_cast<uint32_t>(cut.size()), &headerLength);
  if (!m.statusLine) {
    EXPECT_EQ(headerLength, 0u);
    EXPECT_STREQ(client->contentType, "text/html");
    kept->fields[0] = "text/html";
    return;
  }
  EXPECT_EQ(headerLength, m.headerLength);
  EXPECT_EQ(client->status, m.status);
  EXPECT_STREQ(client->reason, m.reason.c_str());
  kept->reason = m.reason;
  for (size_t f = 0; f < kFields; ++f) {
    if (m.fields[f].has_value()) kept->fields[f] = m.fields[f];
    const char *got = client->*kFieldMembers[f];
    SCOPED_TRACE(kFieldNames[f]);
    if (kept->fields[f].has_value()) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, kept->fields[f]->c_str());
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(KhcReplyModel, GeneratedHeadsAndEveryCutAgreeWithTheRules) {
  std::mt19937 rng(20270103);
  KHCClient *client = nullptr;
  ASSERT_EQ(KHCNew(&client), 0);
  for (int round = 0; round < 300; ++round) {
    const std::string head = Generate(&rng);
    // One client parses every cut in a row: with the reply cleared between them, and
    // without, where a text that a cut does not give must stay what an earlier one gave.
    const bool clearing = round % 2 == 0;
    ClearReply(client);
    Model kept;
    for (size_t n = 0; n <= head.size(); ++n) {
      const std::string cut = head.substr(0, n);
      SCOPED_TRACE(::testing::Message() << "head [" << head << "] cut at " << n);
      if (clearing) {
        ClearReply(client);
        kept = Model();
      }
      Compare(client, cut, ModelOf(cut), &kept);
      if (::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) break;
  }
  KHCFree(client);
}

// The line-end searches (the one chosen for the processor, the portable one and, on x86,
// the SSE2 one) against a byte loop: generated buffers of CR, LF and other bytes, every
// start and every end within them, so that the steps of sixteen bytes and of a word meet
// every place of a line end and every length short of a step.
TEST(KhcReplyModel, LineEndSearchesAgreeWithAByteLoop) {
  std::mt19937 rng(7);
  const uint8_t kinds[] = {'\r', '\n', 'a', ' ', 0x8D, 0x0A ^ 0x80, 0x00};
  std::vector<uint8_t> bytes(96);
  for (int round = 0; round < 400; ++round) {
    for (uint8_t &b : bytes)
      b = rng() % 8 == 0 ? kinds[rng() % 2] : kinds[2 + rng() % (sizeof kinds - 2)];
    const uint8_t *data = bytes.data();
    for (size_t from = 0; from < 40; ++from) {
      for (size_t to = from; to <= bytes.size(); ++to) {
        const uint8_t *p = data + from;
        const uint8_t *end = data + to;
        const uint8_t *want = p;
        while (want < end && *want != '\r' && *want != '\n') ++want;
        ASSERT_EQ(FindLineEndPortable(p, end), want) << from << " " << to;
        ASSERT_EQ(FindLineEnd(p, end), want) << from << " " << to;
#if defined(__x86_64__) || defined(__i386__)
        if (__builtin_cpu_supports("sse2")) {
          ASSERT_EQ(FindLineEndSse2(p, end), want) << from << " " << to;
        }
#endif
      }
    }
  }
}

}  // namespace
