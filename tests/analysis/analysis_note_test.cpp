// Notes documents, Domino addresses and BASE elements, through the shared library.

#include "kgw/kpf_note.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "analysis/guarded_buffer.h"

namespace {

// A host document object as the host lays it out: its first word points to a table of
// methods, of which entry 9 reads a field.
struct FakeDoc {
  void *const *table;
  int result;
  std::string value;  // written into the caller's buffer, cut to its size, unterminated
  std::string askedName;
  int askedSize = 0;
};

int ReadField(void *document, const char *name, char *buf, int size) {
  auto *doc = static_cast<FakeDoc *>(document);
  doc->askedName = name;
  doc->askedSize = size;
  size_t n = doc->value.size() < static_cast<size_t>(size) ? doc->value.size() + 1
                                                           : static_cast<size_t>(size);
  std::memcpy(buf, doc->value.c_str(), n);
  return doc->result;
}

void *kMethods[16] = {};

FakeDoc MakeDoc(int result, std::string value) {
  kMethods[KGW_DOC_FIELD_METHOD] = reinterpret_cast<void *>(&ReadField);
  return FakeDoc{kMethods, result, std::move(value), {}, 0};
}

TEST(IsNotesDocument, ReadsTheTypeFieldThroughMethodNine) {
  struct Case {
    int result;
    std::string type;
    uint8_t notes;
  } const cases[] = {
      {0, "Notes Document", 1},
      {0, "a Notes thing", 1},
      {0, "notes", 0},
      {0, "", 0},
      {5, "Notes Document", 0},
      {0x10000, "Notes Document", 1},          // only the low 16 bits of the result count
      {0, std::string(251, 'x') + "Notes", 0}, // the host filled the whole buffer
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    FakeDoc doc = MakeDoc(c.result, c.type);
    EXPECT_EQ(IsNotesDocument(nullptr, &doc), c.notes);
    EXPECT_EQ(doc.askedName, "_TYPE");
    EXPECT_EQ(doc.askedSize, KGW_DOC_FIELD_SIZE);
  }
  EXPECT_EQ(IsNotesDocument(nullptr, nullptr), 0);
  void *const noMethods[16] = {};
  FakeDoc bare{noMethods, 0, "Notes", {}, 0};
  EXPECT_EQ(IsNotesDocument(nullptr, &bare), 0);
}

const char kId[] = "00112233AABBCCDD:0123456789ABCDEF:FEDCBA9876543210";

TEST(GetDominoUrl, WorkedExampleAndShortIdentifiers) {
  struct Case {
    const char *id;
    const char *serverDb;
    const char *url;
  } const cases[] = {
      {kId, "srv,sales",
       "http://srv/AABBCCDD00112233/$defaultView/89ABCDEF0123456776543210FEDCBA98"},
      {"ABCDEFGH", "srv,sales", "http://srv/sales/$defaultView/ABCDEFGH"},
      {"ABCD", nullptr, "http:////$defaultView/ABCD"},
      {"ABCD", "srv", "http://srv//$defaultView/ABCD"},
      {"ABCD", ",,srv,,db,extra", "http://srv/db/$defaultView/ABCD"},
      {"", "s,d", "http://s/d/$defaultView/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    char url[256];
    ASSERT_EQ(GetDominoUrl(nullptr, c.id, c.serverDb, url, sizeof url), 1);
    EXPECT_STREQ(url, c.url);
  }
}

TEST(GetDominoUrl, FitRuleWritesNothingWhenTooSmall) {
  // srv + sales + ABCDEFGH = 16 characters: a size of 43 is refused, 44 accepted.
  char url[64];
  std::memset(url, 'x', sizeof url);
  EXPECT_EQ(GetDominoUrl(nullptr, "ABCDEFGH", "srv,sales", url, 16 + 27), 0);
  EXPECT_EQ(url[0], 'x');
  EXPECT_EQ(GetDominoUrl(nullptr, "ABCDEFGH", "srv,sales", url, 16 + 28), 1);
  EXPECT_STREQ(url, "http://srv/sales/$defaultView/ABCDEFGH");
  EXPECT_EQ(GetDominoUrl(nullptr, "ABCDEFGH", "srv,sales", url, 0), 0);
  EXPECT_EQ(GetDominoUrl(nullptr, nullptr, "srv,sales", url, 64), 0);
  EXPECT_EQ(GetDominoUrl(nullptr, "ABCDEFGH", "srv,sales", nullptr, 64), 0);
}

TEST(GetDominoUrl, MalformedLongIdentifierIsRefused) {
  const std::string good = kId;
  const std::string bad[] = {
      "ABCDEFGHI",
      "00112233AABBCCDD",
      "00112233AABBCCDD:0123456789ABCDEF",
      good.substr(0, 49),
      good + "0",
      good + ":",
      std::string(50, 'A'),
      "00112233AABBCCD:D0123456789ABCDEF:FEDCBA9876543210",
      "00112233AABBCCDD:0123456789ABCDE::FEDCBA9876543210",
      "0011:233AABBCCDD:0123456789ABCDEF:FEDCBA9876543210",
  };
  for (const auto &id : bad) {
    SCOPED_TRACE(id);
    // The identifier ends right before an inaccessible page.
    kgwtest::GuardedBuffer buf(id + '\0');
    char url[256];
    std::memset(url, 'x', sizeof url);
    EXPECT_EQ(GetDominoUrl(nullptr, buf.data(), "srv,db", url, sizeof url), 0);
    EXPECT_EQ(url[0], 'x');
  }
}

TEST(GetDominoUrl, LeavesTheCallersTokenizerAlone) {
  // A caller in the middle of its own tokenizing is not disturbed.
  char text[] = "one two three";
  char *first = std::strtok(text, " ");
  ASSERT_STREQ(first, "one");
  char url[256];
  ASSERT_EQ(GetDominoUrl(nullptr, "ID", "a,b", url, sizeof url), 1);
  EXPECT_STREQ(std::strtok(nullptr, " "), "two");
  EXPECT_STREQ(std::strtok(nullptr, " "), "three");
}

TEST(GetBaseURL, BaseAloneAndInsideTheElement) {
  struct Case {
    std::string url;
    std::string base;
  } const cases[] = {
      {"http://host.example/dir/page.html", "http://host.example"},
      {"http://host.example", "http://host.example"},
      {"https://host:8443/a", "https://host:8443"},
      {"HTTPS://Host/a/b", "HTTPS://Host"},
      {"a/b/c", "a/b/c"},                // shorter than seven characters: no further "/"
      {"ab/cdefgh/ij", "ab/cdefgh"},     // no scheme: the first seven are passed over
      {"file:///x/y", "file://"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(std::string(GetBaseURL(0, c.url.c_str())), c.base);
    EXPECT_EQ(std::string(GetBaseURL(1, c.url.c_str())), "<BASE HREF=\"" + c.base + "\">\n");
  }
  EXPECT_STREQ(GetBaseURL(0, nullptr), "");
}

TEST(GetBaseURL, ResultAlwaysFitsItsBuffer) {
  const std::string host = "http://" + std::string(700, 'h');
  std::string plain = GetBaseURL(0, (host + "/p").c_str());
  EXPECT_EQ(plain, host.substr(0, 511));

  // With the element a base of 496 characters fits whole; a longer one is shortened so
  // that the element stays complete.
  const std::string base496 = "http://" + std::string(489, 'h');
  EXPECT_EQ(std::string(GetBaseURL(1, (base496 + "/p").c_str())),
            "<BASE HREF=\"" + base496 + "\">\n");
  std::string wrapped = GetBaseURL(1, (host + "/p").c_str());
  EXPECT_EQ(wrapped.size(), 511u);
  EXPECT_EQ(wrapped, "<BASE HREF=\"" + host.substr(0, 496) + "\">\n");
}

}  // namespace
