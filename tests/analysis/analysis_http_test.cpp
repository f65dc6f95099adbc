// The snippet and META scanners, through the shared library.  Every content is placed so
// that it ends right before an inaccessible page: a scanner that looks one byte too far
// crashes the test.

#include "kgw/kpf_http.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/guarded_buffer.h"

namespace {

using kgwtest::GuardedBuffer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A stream that holds only what the scanners use, released like the driver releases it.
struct Stream {
  KgwHttpStream s{};
  ~Stream() {
    std::free(s.snippet);
    FreeMetaData(s.metaList);
  }
  void Use(const GuardedBuffer &buf) {
    s.content = buf.data();
    s.size = static_cast<int32_t>(buf.size());
  }
};

std::optional<std::string> SnippetOf(const std::string &content) {
  GuardedBuffer buf(content);
  Stream st;
  st.Use(buf);
  EXPECT_EQ(getSnippet(&st.s), 0);
  if (st.s.snippet == nullptr) return std::nullopt;
  return std::string(st.s.snippet);
}

// The pairs in list order (the reverse of document order).
Pairs MetasOf(const std::string &content) {
  GuardedBuffer buf(content);
  Stream st;
  st.Use(buf);
  EXPECT_EQ(lookForMETAs(&st.s), 0);
  Pairs out;
  for (MetaData *m = st.s.metaList; m != nullptr; m = m->next) {
    EXPECT_EQ(m->excluded, 0);
    out.emplace_back(m->name, m->value);
  }
  return out;
}

struct SnippetCase {
  const char *what;
  std::string content;
  std::string snippet;
};

TEST(Snippet, ExampleTableAndEdgeCases) {
  const std::string letters500(500, 'q');
  const std::string letters395(395, 'q');
  const SnippetCase cases[] = {
      {"white space folds", "Hello   world", "Hello world"},
      {"title skipped, block marks",
       "<html><head><title>T</title></head><body><h1>Head</h1><p>Para one.</p></body></html>",
       "Head.Para one."},
      {"space then mark", "<h1>Head</h1>\n<p>Text</p>", "Head .Text"},
      {"no mark after a full stop", "<p>a</p><p>b.</p><p>c</p>", "a.b.c"},
      {"inline tags mark too", "<b>x</b> and <i>y</i>", "x and .y"},
      {"500 letters", letters500, letters395 + "..."},
      {"one letter", "a", "a"},
      {"only white space", " \t\r\n\v\f ", ""},
      {"exactly full: no dots", letters395, letters395},
      {"one more: dots", letters395 + "z", letters395 + "..."},
      {"title in the body, any case", "<p>a</p><TiTlE>hidden</tItLe><p>b</p>", "a.b"},
      {"unterminated title hides the rest", "text<title>and the rest", "text"},
      {"script skipped", "x<script>if (a<b) c='</p>';</script>y", "xy"},
      {"plain text angle brackets", "a < b and c > d", "a d"},
      {"NUL dropped, high bytes kept", std::string("a\0b\xe9\xff", 5), "ab\xe9\xff"},
      {"unterminated tag uses the content up", "abc<p class=x", "abc"},
      {"lone < at the end", "abc<", "abc"},
      {"title name cut by the end", "abc<tit", "abc"},
      {"closing title name cut by the end", "abc<title>x</tit", "abc"},
      {"closing script at the very end", "abc<script>x</script", "abc"},
      {"full stop mark at the limit", "<b>" + std::string(394, 'q') + "</b><p>more",
       std::string(394, 'q') + "...."},
      {"space at the limit", std::string(394, 'q') + " x", std::string(394, 'q') + " ..."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto got = SnippetOf(c.content);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.snippet);
    EXPECT_LE(got->size(), static_cast<size_t>(KPF_SNIPPET_TEXT_MAX + 3));
  }
}

TEST(Snippet, EmptyContentMakesNoSnippet) {
  Stream st;
  EXPECT_EQ(getSnippet(&st.s), 0);
  EXPECT_EQ(st.s.snippet, nullptr);
  EXPECT_EQ(getSnippet(nullptr), 0);
}

struct MetaCase {
  const char *tag;
  Pairs pairs;
};

TEST(Metas, ExampleTableInBothQuoteStyles) {
  const MetaCase cases[] = {
      {"<META NAME='keywords' CONTENT='a, b'>", {{"keywords", "a, b"}}},
      {"<meta content='x y' name=Author>", {{"Author", "x y"}}},
      {"<META NAME=description CONTENT=short text>", {{"description", "short"}}},
      {"<META HTTP-EQUIV='Content-Type' CONTENT='text/html'>", {}},
      {"<META NAME='robots' CONTENT=''>", {}},
      {"<META NAME='a>b' CONTENT='c'>", {}},
      {"<META\tNAME='a' CONTENT='b'>", {}},
      {"<META\nNAME='a' CONTENT='b'>", {}},
      {"<META NAME = 'spaced' CONTENT\t=\t'ok'>", {{"spaced", "ok"}}},
      {"<META NAME='first' NAME='second' CONTENT='v'>", {{"second", "v"}}},
      {"<META NAME 'no-equals' CONTENT='v'>", {}},
  };
  for (const auto &c : cases) {
    for (char quote : {'\'', '"'}) {
      std::string tag = c.tag;
      for (char &ch : tag) {
        if (ch == '\'') ch = quote;
      }
      SCOPED_TRACE(tag);
      EXPECT_EQ(MetasOf("<html><head>" + tag + "</head><body></body></html>"), c.pairs);
      // The same tag as the very last bytes of the content.
      EXPECT_EQ(MetasOf(tag), c.pairs);
    }
  }
}

TEST(Metas, ListOrderAndTheEndOfTheHead) {
  EXPECT_EQ(MetasOf("<head><meta name=A content=1><meta name=B content=2>"
                    "<meta name=C content=3></head>"),
            (Pairs{{"C", "3"}, {"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(MetasOf("<head><meta name=A content=1></HeAd><meta name=B content=2>"),
            (Pairs{{"A", "1"}}));
  EXPECT_EQ(MetasOf("<body><p>x</p><meta name=B content=2></body>"), (Pairs{{"B", "2"}}));
  // The same name twice gives two nodes: nothing is merged.
  EXPECT_EQ(MetasOf("<meta name=A content=1><meta name=A content=2>"),
            (Pairs{{"A", "2"}, {"A", "1"}}));
  EXPECT_EQ(MetasOf("no tags at all"), Pairs{});
}

TEST(Metas, LongNamesAndValuesAreCut) {
  std::string name(300, 'n');
  std::string value(40000, 'v');
  Pairs got = MetasOf("<meta name=" + name + " content='" + value + "'>");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, name.substr(0, KPF_META_NAME_MAX));
  EXPECT_EQ(got[0].second, value.substr(0, KPF_META_VALUE_MAX));
}

// A zero byte ends a name or value (the pair is kept as zero-terminated strings): one
// that begins with a zero is empty, and its pair must not reach the host with an empty
// name or value.  The pair after it is found as before.
TEST(Metas, AZeroByteEndsANameOrValue) {
  using namespace std::string_literals;
  const std::pair<std::string, Pairs> cases[] = {
      {"<meta name=a content=\0b>"s, {}},
      {"<meta name=\0a content=b>"s, {}},
      {"<meta name='\0' content='b'>"s, {}},
      {"<meta name=a content='\0\0\0'>"s, {}},
      {"<meta name=ab\0cd content=x\0y>"s, {{"ab", "x"}}},
  };
  for (const auto &[tag, pairs] : cases) {
    SCOPED_TRACE(testing::PrintToString(tag));
    EXPECT_EQ(MetasOf(tag), pairs);
    Pairs withNext{{"n", "v"}};
    withNext.insert(withNext.end(), pairs.begin(), pairs.end());
    EXPECT_EQ(MetasOf("<head>" + tag + "<meta name=n content=v></head>"), withNext);
  }
}

TEST(Metas, FreeMetaDataOfNullDoesNothing) { FreeMetaData(nullptr); }

// Every prefix of documents full of half-written markup, each ending right before a guard
// page and, separately, in a heap block of exactly its size (which AddressSanitizer
// watches): neither scanner may look at or past the end, whatever is cut off where.
TEST(Scanners, NeverReadPastTheContent) {
  const std::string docs[] = {
      "<html><head><title>T</title><META NAME='k' CONTENT='v'><meta name=\"a\" "
      "content=\"b\"></head><body><h1>H</h1><p>P.</p><script>x</script></body></html>",
      "<META NAME='unterminated CONTENT='also><META NAME= CONTENT=><meta name=x content=y",
      "<title></title><TITLE>x</TITL<script></scrip</script<<<>>><p/><",
      "<meta name   =   'x'   content   =   'y'   ><meta name=\"q\" content=\"r",
      std::string("<p>\0a\0</p>\xff<meta\0name=a content=b>", 32),
  };
  for (const auto &doc : docs) {
    for (size_t n = 0; n <= doc.size(); ++n) {
      std::string part = doc.substr(0, n);
      SCOPED_TRACE(testing::Message() << "prefix of " << n << " bytes");
      {
        GuardedBuffer buf(part);
        Stream st;
        st.Use(buf);
        EXPECT_EQ(getSnippet(&st.s), 0);
        EXPECT_EQ(lookForMETAs(&st.s), 0);
      }
      if (n > 0) {
        char *exact = static_cast<char *>(std::malloc(n));
        ASSERT_NE(exact, nullptr);
        std::memcpy(exact, part.data(), n);
        Stream st;
        st.s.content = exact;
        st.s.size = static_cast<int32_t>(n);
        EXPECT_EQ(getSnippet(&st.s), 0);
        EXPECT_EQ(lookForMETAs(&st.s), 0);
        std::free(exact);
      }
    }
  }
}

// The bounds leave pairs out, but the exported result stays 0: a caller that takes any
// other value for a failure must not see a long page as one.
TEST(Metas, APageCutAtTheBoundsIsNoFailure) {
  std::string page;
  for (size_t i = 0; i < KPF_META_PAIRS_MAX + 5; ++i) page += "<meta name=k content=v>";
  GuardedBuffer buf(page);
  Stream st;
  st.Use(buf);
  EXPECT_EQ(lookForMETAs(&st.s), 0);
  size_t pairs = 0;
  for (const MetaData *m = st.s.metaList; m != nullptr; m = m->next) ++pairs;
  EXPECT_EQ(pairs, static_cast<size_t>(KPF_META_PAIRS_MAX));
}

}  // namespace
