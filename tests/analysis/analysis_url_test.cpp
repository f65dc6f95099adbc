// URL helpers and string utilities, through the shared library.

#include "kgw/kpf_util_url.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UrlGetProtocol, RecognisesHttpAndFileOnly) {
  struct Case {
    const char *location;
    const char *protocol;  // null: not recognised
  } const cases[] = {
      {"http://h/a", "http"}, {"HTTP://h/a", "http"}, {"File:///a", "file"},
      {"file:a", "file"},     {"https://h/a", nullptr}, {"ftp://h/a", nullptr},
      {"/usr/a", nullptr},    {"http", nullptr},        {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    char out[URL_PROTOCOL_SIZE];
    // Filled with 'x' so that the empty string expected on a refusal must have been written by the
    // call.
    std::memset(out, 'x', sizeof out);
    char *got = UrlGetProtocol(c.location, out);
    if (c.protocol == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(out, "");
    } else {
      EXPECT_EQ(got, out);
      EXPECT_STREQ(out, c.protocol);
    }
  }
  // A null location leaves the output as it was, unlike an unrecognised one, which empties it.
  char out[URL_PROTOCOL_SIZE] = "keep";
  EXPECT_EQ(UrlGetProtocol(nullptr, out), nullptr);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(UrlGetProtocol("http:", nullptr), nullptr);
}

TEST(UrlGetFilePath, TableSizesAndInPlace) {
  struct Case {
    const char *location;
    const char *path;
  } const cases[] = {
      {"file:///usr/doc/a.html", "/usr/doc/a.html"},
      {"FILE://usr/doc/a.html", "/usr/doc/a.html"},
      {"file:/usr/doc/a.html", "/usr/doc/a.html"},
      {"file:doc/a.html", "doc/a.html"},
      {"/usr/doc/a.html", "/usr/doc/a.html"},
      {"file://host/dir/f", "/host/dir/f"},
      {"file:////x", "//x"},
      {"file:///a%20b?q#f", "/a%20b?q#f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    char out[262];
    EXPECT_EQ(UrlGetFilePath(c.location, out, sizeof out), out);
    EXPECT_STREQ(out, c.path);
    // In place, in a buffer of exactly the location's size.
    std::string inPlace = c.location;
    // Output and input overlap completely here. "/usr/doc/a.html" loses nothing, so its 15
    // characters and terminator need all 16 bytes.
    EXPECT_EQ(UrlGetFilePath(inPlace.data(), inPlace.data(),
                             static_cast<int32_t>(inPlace.size() + 1)),
              inPlace.data());
    EXPECT_STREQ(inPlace.c_str(), c.path);
  }

  char out[8];
  std::memset(out, 'x', sizeof out);
  // The size counts the terminator: 5 leaves room for the four characters of "/usr". A cut path
  // still counts as success, even when size 1 leaves only the terminator.
  EXPECT_EQ(UrlGetFilePath("/usr/doc", out, 5), out);
  EXPECT_STREQ(out, "/usr");
  EXPECT_EQ(out[5], 'x') << "nothing written past the size";
  EXPECT_EQ(UrlGetFilePath("/usr/doc", out, 1), out);
  EXPECT_STREQ(out, "");

  // A known text shows that a zero or negative size and a null location write nothing.
  std::strcpy(out, "keep");
  EXPECT_EQ(UrlGetFilePath("/usr/doc", out, 0), nullptr);
  EXPECT_EQ(UrlGetFilePath("/usr/doc", out, -3), nullptr);
  EXPECT_EQ(UrlGetFilePath(nullptr, out, 8), nullptr);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(UrlGetFilePath("/usr/doc", nullptr, 8), nullptr);
}

// A name that does not fit is refused, not cut, and needs two bytes more than its length. Only the
// last '#' starts a fragment, so "a#b#c" gives "a#b"; a query stays in the name.
TEST(UrlGetFileName, SizeLimitAndFragments) {
  struct Case {
    const char *location;
    uint32_t size;
    const char *name;  // null: result null, output empty
  } const cases[] = {
      {"http://h/dir/abcd", 6, "abcd"},   // 4 characters fit a size of 6
      {"http://h/dir/abcde", 6, nullptr}, // 5 do not
      {"http://h/dir/a#b#c", 256, "a#b"},
      {"http://h/dir/#top", 256, nullptr},
      {"http://h/dir/", 256, nullptr},
      {"C:\\docs\\report.doc", 256, "report.doc"},
      {"plain", 256, "plain"},
      {"/x/page.html?lang=en", 256, "page.html?lang=en"},
      {"/x/a", 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.location << " size " << c.size);
    char out[256];
    std::memset(out, 'x', sizeof out);
    char *got = UrlGetFileName(c.location, out, c.size);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(out, "");
    } else {
      EXPECT_EQ(got, out);
      EXPECT_STREQ(out, c.name);
    }
  }
  // Size 0 leaves the output untouched, whereas size 1 in the table above fails but still empties
  // it.
  char out[4] = "abc";
  EXPECT_EQ(UrlGetFileName("/a/b", out, 0), nullptr);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(UrlGetFileName(nullptr, out, 4), nullptr);
}

// The last dot splits name from extension, except a leading one, as in ".profile". The
// 254-character limit is applied before the fragment is dropped: 250 characters plus "#frag" make
// 255 and are refused.
TEST(UrlGetNameAndExt, TableAndLimits) {
  struct Case {
    std::string location;
    std::optional<std::string> name;  // nullopt: result null
    std::string ext;
  } const cases[] = {
      {"http://h/dir/page.html", "page", "html"},
      {"http://h/dir/page.shtml#top", "page", "shtm"},
      {"http://h/dir/index.html?lang=en", "index", "html"},
      {"http://h/dir/", std::nullopt, ""},
      {"http://h/.profile", ".profile", ""},
      {"\\docs\\report.doc", "report", "doc"},
      {"http://h/dir/README", "README", ""},
      {"http://h/a.b.c", "a.b", "c"},
      {"/x/" + std::string(254, 'n'), std::string(254, 'n'), ""},
      {"/x/" + std::string(255, 'n'), std::nullopt, ""},
      {"/x/" + std::string(250, 'n') + "#frag", std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    // Four characters and the terminator fit in ext, which is why "shtml" comes back as "shtm".
    char name[256], ext[5];
    std::memset(name, 'x', sizeof name);
    std::memset(ext, 'x', sizeof ext);
    char *got = UrlGetNameAndExt(c.location.c_str(), name, sizeof name, ext, sizeof ext);
    if (!c.name.has_value()) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(name, "");
    } else {
      EXPECT_EQ(got, name);
      EXPECT_EQ(std::string(name), *c.name);
    }
    // Checked on both outcomes: a refused location must empty the extension too.
    EXPECT_EQ(std::string(ext), c.ext);
  }
  // Small outputs cut silently.
  char name[4], ext[2];
  // The name's length limit does not follow the output size: "longname.txt" is accepted with four
  // bytes and cut to three characters.
  EXPECT_EQ(UrlGetNameAndExt("/d/longname.txt", name, sizeof name, ext, sizeof ext), name);
  EXPECT_STREQ(name, "lon");
  EXPECT_STREQ(ext, "t");
  // Without a usable name buffer the call fails, even though ext could take the extension.
  EXPECT_EQ(UrlGetNameAndExt("/d/a.txt", name, 0, ext, 2), nullptr);
  EXPECT_EQ(UrlGetNameAndExt("/d/a.txt", nullptr, 4, ext, 2), nullptr);
}

TEST(StrUtilities, NewDupFree) {
  char *s = StrNew(3);
  ASSERT_NE(s, nullptr);
  std::memcpy(s, "abc", 4);  // length + 1 bytes are usable
  EXPECT_EQ(StrFree(s), nullptr);

  char *d = StrDup("copy me");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "copy me");
  // StrFree returns null, so assigning its result clears the pointer in the same step.
  d = StrFree(d);
  EXPECT_EQ(d, nullptr);

  EXPECT_EQ(StrDup(nullptr), nullptr);
  EXPECT_EQ(StrFree(nullptr), nullptr);
  // A length whose block cannot exist fails cleanly instead of wrapping to a tiny block.
  if (sizeof(size_t) == 4) {
    // With a 32-bit size_t, adding the terminator's byte to UINT32_MAX would wrap to 0. A 64-bit
    // size_t can hold that sum, so the check is skipped there.
    EXPECT_EQ(StrNew(UINT32_MAX), nullptr);
  }
}

}  // namespace
