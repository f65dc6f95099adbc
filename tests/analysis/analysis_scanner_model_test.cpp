// The library's snippet and META scanners against the plain byte-at-a-time model of
// scanner_reference.h, over many generated pages: the fast scanners skip runs of ordinary
// bytes, and a run cut one byte short or long, a tag prefix tested on the wrong byte or a
// quote that ends a value early shows up here as a difference from the model.  Every page
// ends right before an inaccessible page, so a read past the content faults.  Each page
// goes through both of the scanners' paths (a word a step, and sixteen bytes a step with
// SSE2) wherever the processor runs them.

#include "kgw/internal/kpf_metas.h"
#include "kgw/kpf_http.h"

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/guarded_buffer.h"
#include "analysis/kpf_http_internal.h"
#include "analysis/scanner_reference.h"

namespace {

using kgw::analysis::ScanPath;
using kgwtest::GuardedBuffer;
using namespace std::string_literals;

// The paths this processor runs: the portable one always, the SSE2 one where it has SSE2
// (every x86-64 processor).
const std::vector<ScanPath> &Paths() {
  static const std::vector<ScanPath> paths = [] {
    std::vector<ScanPath> p{ScanPath::kPortable};
    if (kgw::analysis::BestScanPath() == ScanPath::kSse2) p.push_back(ScanPath::kSse2);
    return p;
  }();
  return paths;
}

const char *NameOf(ScanPath path) { return path == ScanPath::kSse2 ? "SSE2" : "portable"; }

struct Stream {
  KgwHttpStream s{};
  ~Stream() {
    std::free(s.snippet);
    FreeMetaData(s.metaList);
  }
};

// Pieces that pages are built from: markup the scanners look for (in both cases and cut
// short), the bytes that end runs, and plain words of several lengths.
const std::vector<std::string> &Pieces() {
  static const std::vector<std::string> pieces = {
      "<", ">", "/", "=", "\"", "'", " ", "  ", "\t", "\r\n", "\v\f", std::string(1, '\0'),
      "<p>", "</p>", "<b>", "</b>", "<br/>", "<a href=\"/x.html\">", "</a>", "<!-- c -->",
      "<title>", "</title>", "<TITLE>", "</TiTlE", "<titl", "title", "<script>", "</script>",
      "<SCRIPT type=\"a\">", "</scrip", "script", "<meta ", "<META ", "<Meta\t", "<meta",
      "name=", "NAME =", "Name= ", "content=", "CONTENT = ", "contents=", "nam", "conten",
      "\"Author\"", "'Keywords'", "Description", "\"a > b\"", "'it''s'", "\"\"", "''",
      "<meta name=\"A\" content=\"v\">", "<META CONTENT='c' NAME='n'>", "</head>", "</HEAD",
      "<head>", "</he", ".", "...", "x", "ab", "word", "driver", "collection",
      "supercalifragilisticexpialidocious", std::string(40, 'q'), std::string(300, 'r'),
      "\xc3\xa9t\xc3\xa9", "\xff\xfe", "\x01\x1f\x7f", "!", " !", "a=b", "<=", "\x21\x20",
  };
  return pieces;
}

std::string Page(std::mt19937 &rng, size_t pieces) {
  const auto &all = Pieces();
  std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
  std::string page;
  for (size_t i = 0; i < pieces; ++i) page += all[pick(rng)];
  return page;
}

// A filter that keeps the names of an odd length and writes down every name it is asked.
struct Asked {
  std::vector<std::string> names;
};
bool KeepOdd(void *arg, const char *name) noexcept {
  static_cast<Asked *>(arg)->names.emplace_back(name);
  return std::string(name).size() % 2 == 1;
}

// The filtered scan of page against the model: the filter is asked about every pair in
// list order, the list holds exactly the pairs it kept, and the bounds count every pair.
void CompareFiltered(ScanPath path, const std::string &page) {
  SCOPED_TRACE(NameOf(path));
  GuardedBuffer buf(page);
  Stream st;
  st.s.content = buf.data();
  st.s.size = static_cast<int32_t>(buf.size());
  Asked asked;
  const kgw::analysis::MetaFilter filter{&KeepOdd, &asked};
  bool cut = false, filtered = false;
  ASSERT_EQ(kgw::analysis::LookForMetasOn(path, &st.s, &cut, &filter, &filtered), 0);
  const kgwref::Metas model = kgwref::Find(page.data(), page.size());
  ASSERT_EQ(cut, model.cut);
  std::vector<std::pair<std::string, std::string>> got, want;
  for (const MetaData *m = st.s.metaList; m != nullptr; m = m->next)
    got.emplace(got.begin(), m->name, m->value);
  if (model.pairs.size() > 64) {
    // Too many to hold: every pair in the list, nobody asked, and the caller told so.
    EXPECT_FALSE(filtered);
    EXPECT_TRUE(asked.names.empty());
    ASSERT_EQ(got, model.pairs);
    return;
  }
  EXPECT_TRUE(filtered);
  std::vector<std::string> order;
  for (auto it = model.pairs.rbegin(); it != model.pairs.rend(); ++it) order.push_back(it->first);
  ASSERT_EQ(asked.names, order);
  for (const auto &pair : model.pairs)
    if (pair.first.size() % 2 == 1) want.push_back(pair);
  ASSERT_EQ(got, want) << "page: " << ::testing::PrintToString(page);
}

void CompareFiltered(const std::string &page) {
  for (const ScanPath path : Paths()) ASSERT_NO_FATAL_FAILURE(CompareFiltered(path, page));
}

void Compare(ScanPath path, const std::string &page) {
  SCOPED_TRACE(NameOf(path));
  GuardedBuffer buf(page);
  Stream st;
  st.s.content = buf.data();
  st.s.size = static_cast<int32_t>(buf.size());
  ASSERT_EQ(kgw::analysis::GetSnippetOn(path, &st.s), 0);
  ASSERT_NE(st.s.snippet, nullptr);
  ASSERT_EQ(std::string(st.s.snippet), kgwref::Snippet(page.data(), page.size()))
      << "page: " << ::testing::PrintToString(page);

  bool cut = false;
  ASSERT_EQ(kgw::analysis::LookForMetasOn(path, &st.s, &cut, nullptr, nullptr), 0);
  const kgwref::Metas model = kgwref::Find(page.data(), page.size());
  std::vector<std::pair<std::string, std::string>> got;
  for (const MetaData *m = st.s.metaList; m != nullptr; m = m->next) {
    EXPECT_EQ(m->excluded, 0);
    got.emplace(got.begin(), m->name, m->value);
  }
  ASSERT_EQ(got, model.pairs) << "page: " << ::testing::PrintToString(page);
  ASSERT_EQ(cut, model.cut);
  CompareFiltered(path, page);
}

void Compare(const std::string &page) {
  for (const ScanPath path : Paths()) ASSERT_NO_FATAL_FAILURE(Compare(path, page));
}

TEST(ScannerModel, GeneratedPagesGiveTheModelsSnippetAndPairs) {
  std::mt19937 rng(20270103);
  for (int i = 0; i < 6000; ++i) {
    const size_t pieces = 1 + static_cast<size_t>(i % 97);
    ASSERT_NO_FATAL_FAILURE(Compare(Page(rng, pieces)));
  }
}

// Each byte that may stop a step of a scan, at every position of the chunks of either
// path and next to the room's end: a stop taken one byte late or early, a blank copied
// where it ends a stretch of white space, or a flag of the word path that is one byte off
// the one looked for ("!" beside a blank, "=" beside "<") taken for a match.
TEST(ScannerModel, EveryStopByteAtEveryPositionOfAChunk) {
  const std::string stops[] = {" ",  "  ", " \n", "\n", "\t ", " <b>", "<b>", "</b> ", "<br>",
                               std::string(1, '\0'), " "s + '\0', "!", " !", "=", "<=",
                               "\x01", "\x1f ", ">", "\xa0", "<title>t</title>",
                               "<meta name=a content=b>", "<meta name='a\0' content=\"b\">"};
  for (const std::string &stop : stops) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string page = std::string(at, 'a') + stop + std::string(40 - at, 'b') + stop +
                               "c d";
      ASSERT_NO_FATAL_FAILURE(Compare(page)) << ::testing::PrintToString(page);
      // The same with the room running out around it.
      const std::string full = std::string(KPF_SNIPPET_TEXT_MAX - 20, 'x') + page;
      ASSERT_NO_FATAL_FAILURE(Compare(full)) << ::testing::PrintToString(page);
    }
  }
}

// Pages long enough that the snippet fills up, cut at every length around the point
// where it does: the last run copied and the closing dots depend on the exact byte.
TEST(ScannerModel, EveryCutOfAPageThatFillsTheSnippet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    const std::string page = Page(rng, 400);
    for (size_t n = 1; n <= page.size() && n <= 1600; ++n)
      ASSERT_NO_FATAL_FAILURE(Compare(page.substr(0, n)));
  }
}

// A head of META tags and nothing else, cut at every length: each attribute and value
// ends at the end of the content somewhere.
TEST(ScannerModel, EveryCutOfAHeadOfMetaTags) {
  const std::string head =
      "<html><head><title>T</title>\n<meta http-equiv=\"Content-Type\" content=\"text/html\">"
      "<META NAME=Author CONTENT='Records office'><meta name = \"K\" content = k1 >"
      "<meta content=\"v\" name=\"n\" extra><meta name=\"\" content=\"empty\">"
      "<meta name=\"z\" content=\"a\0b\"></head><meta name=\"after\" content=\"x\">"s;
  for (size_t n = 1; n <= head.size(); ++n) ASSERT_NO_FATAL_FAILURE(Compare(head.substr(0, n)));
}

// The exported scanners take the SSE2 path wherever the processor has SSE2: on x86-64
// always, on the 32-bit target as the processor says.
TEST(ScannerModel, TheExportedScannersTakeSse2WhereTheProcessorHasIt) {
#if defined(__x86_64__)
  EXPECT_EQ(kgw::analysis::BestScanPath(), ScanPath::kSse2);
#else
  __builtin_cpu_init();
  EXPECT_EQ(kgw::analysis::BestScanPath() == ScanPath::kSse2,
            __builtin_cpu_supports("sse2") != 0);
#endif
}

// Pages of 1 to 70 META tags: up to 64 pairs the filter decides and no refused pair is
// copied; past that every pair is in the list and the caller decides.
TEST(ScannerModel, FilteredScanAroundTheHeldPairs) {
  for (int pairs : {1, 2, 63, 64, 65, 70}) {
    std::string page = "<head>";
    for (int i = 0; i < pairs; ++i)
      page += "<meta name=\"" + std::string(1 + i % 3, 'n') + std::to_string(i) +
              "\" content=\"v" + std::to_string(i) + "\">";
    page += "</head>";
    ASSERT_NO_FATAL_FAILURE(CompareFiltered(page)) << pairs << " pairs";
  }
}

}  // namespace
