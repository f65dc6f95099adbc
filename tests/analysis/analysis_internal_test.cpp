// Internal operations of the analysis layer, through the static archive: the scanners'
// bounded helpers, the reader's status step, and (in builds with fault injection) every
// "no memory" path of the layer.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "analysis/guarded_buffer.h"
#include "analysis/scratch_dir.h"
#include "analysis/kpf_fsr_internal.h"
#include "analysis/kpf_http_internal.h"
#include "analysis/analysis_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/kpf_fsr.h"
#include "kgw/kpf_http.h"
#include "kgw/kpf_note.h"
#include "kgw/kpf_util_url.h"

namespace {

TEST(ScannerHelpers, LimitStrchr) {
  kgwtest::GuardedBuffer buf(std::string("ab<cd"));
  const char *s = buf.data();
  const char *end = s + buf.size();
  EXPECT_EQ(kgw::analysis::limit_strchr(s, '<', end), s + 2);
  EXPECT_EQ(kgw::analysis::limit_strchr(s, '<', s + 2), nullptr) << "the limit is not included";
  EXPECT_EQ(kgw::analysis::limit_strchr(s, 'd', end), s + 4);
  EXPECT_EQ(kgw::analysis::limit_strchr(s, '>', end), nullptr);
  EXPECT_EQ(kgw::analysis::limit_strchr(end, 'a', end), nullptr);
  EXPECT_EQ(kgw::analysis::limit_strchr(nullptr, 'a', end), nullptr);
}

TEST(ScannerHelpers, Strnnicmp) {
  kgwtest::GuardedBuffer buf(std::string("meta NAME"));
  const char *t = buf.data();
  const char *end = t + buf.size();
  struct Case {
    const char *text;
    const char *limit;
    const char *keyword;
    uint32_t n;
    int result;
  } const cases[] = {
      {t, end, "META ", 5, 0},
      {t, end, "MeTa", 4, 0},
      {t, end, "META\t", 5, '\t' - ' '},  // keyword minus text at the first difference
      {t, end, "meb", 3, 'B' - 'T'},
      {t + 5, end, "name", 4, 0},
      {t + 5, end, "names", 5, 1},         // the limit comes before n characters
      {t, t + 3, "meta", 4, 1},
      {t, end, "meta", 0, 0},
      {nullptr, end, "meta", 4, 1},
      {t, end, nullptr, 4, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.keyword ? c.keyword : "(null)") << " n=" << c.n);
    EXPECT_EQ(kgw::analysis::strnnicmp(c.text, c.limit, c.keyword, c.n), c.result);
  }
  EXPECT_EQ(kgw::analysis::strnnicmp(t, end, t, 4), 0) << "the same pointer";
  // A keyword shorter than n ends the comparison at its terminator: it is never read
  // past, even when it ends right before an inaccessible page.
  kgwtest::GuardedBuffer keyword(std::string("ab") + '\0');
  const char text[] = "ab\0zz";
  EXPECT_EQ(kgw::analysis::strnnicmp(text, text + 5, keyword.data(), 5), 0);
}

using TempDir = kgwtest::ScratchDirTest;

using FileInfo = TempDir;

TEST_F(FileInfo, FailureIsNotKeptAndIsRetried) {
  std::string path = dir_ + "/late.txt";
  FSR *r = nullptr;
  ASSERT_EQ(FSRNew(&r, path.c_str(), 0), 0);
  EXPECT_EQ(kgw::analysis::FSRGetFileInfo(r), FSR_ERR_NOT_FOUND);
  EXPECT_EQ(r->info, nullptr);
  Write("late.txt", "now here");
  EXPECT_EQ(kgw::analysis::FSRGetFileInfo(r), FSR_OK);
  ASSERT_NE(r->info, nullptr);
  const void *kept = r->info;
  EXPECT_EQ(kgw::analysis::FSRGetFileInfo(r), FSR_OK);
  EXPECT_EQ(r->info, kept) << "taken once and kept";
  FSRDelete(&r);

  EXPECT_EQ(kgw::analysis::FSRGetFileInfo(nullptr), FSR_ERR_INVALID_ARG);
  FSR empty{};
  EXPECT_EQ(kgw::analysis::FSRGetFileInfo(&empty), FSR_ERR_INVALID_ARG);
}

#if defined(KGW_FAULT_INJECTION)

// Fails the Nth allocation of the library from now on (0: the next one).
struct FailAt {
  explicit FailAt(int n) { kgw::mem::FailAfter(n); }
  ~FailAt() { kgw::mem::FailAfter(-1); }
};

TEST(NoMemory, SnippetAndMetas) {
  std::string doc = "<head><meta name=A content=1><meta name=B content=2>"
                    "<meta name=C content=3></head><p>text</p>";
  {
    FailAt f(0);
    KgwHttpStream s{};
    s.content = doc.data();
    s.size = static_cast<int32_t>(doc.size());
    EXPECT_EQ(getSnippet(&s), KPF_HTTP_ERR_NO_MEMORY);
    EXPECT_EQ(s.snippet, nullptr);
  }
  // Three allocations a pair (name, value, node): failing the k-th keeps the k / 3 pairs
  // found before, and releases what the failed pair had taken (LeakSanitizer checks).
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    KgwHttpStream s{};
    s.content = doc.data();
    s.size = static_cast<int32_t>(doc.size());
    int rc;
    {
      FailAt f(k);
      rc = lookForMETAs(&s);
    }
    EXPECT_EQ(rc, KPF_HTTP_ERR_NO_MEMORY);
    int count = 0;
    for (MetaData *m = s.metaList; m != nullptr; m = m->next) ++count;
    EXPECT_EQ(count, k / 3);
    if (k >= 3) {
      ASSERT_NE(s.metaList, nullptr);
      EXPECT_STREQ(s.metaList->name, k >= 6 ? "B" : "A");
    }
    FreeMetaData(s.metaList);
  }
}

TEST(NoMemory, UrlAndNoteHelpers) {
  char out[64] = "keep";
  {
    FailAt f(0);
    EXPECT_EQ(UrlGetFilePath("file:///a", out, sizeof out), nullptr);
  }
  EXPECT_STREQ(out, "keep");
  {
    FailAt f(0);
    EXPECT_EQ(StrDup("x"), nullptr);
  }
  {
    FailAt f(0);
    EXPECT_EQ(StrNew(4), nullptr);
  }
  {
    FailAt f(0);
    EXPECT_EQ(GetDominoUrl(nullptr, "ID", "s,d", out, sizeof out), 0);
  }
  EXPECT_STREQ(out, "keep");
}

using NoMemoryReader = TempDir;

TEST_F(NoMemoryReader, EveryAllocationOfTheReader) {
  std::string path = Write("a.html", "<p>x</p>");
  // FSRNew: the reader, then its path.
  for (int k = 0; k < 2; ++k) {
    FSR *r = reinterpret_cast<FSR *>(this);
    FailAt f(k);
    EXPECT_EQ(FSRNew(&r, path.c_str(), 0), FSR_ERR_NO_MEMORY);
    EXPECT_EQ(r, reinterpret_cast<FSR *>(this)) << "out untouched";
  }
  FSR *r = nullptr;
  ASSERT_EQ(FSRNew(&r, path.c_str(), 0), 0);
  char *content = nullptr;
  int32_t size = 0;
  {
    FailAt f(0);  // the status record
    EXPECT_EQ(FSRRead(r, &content, &size), FSR_ERR_NO_MEMORY);
  }
  EXPECT_EQ(r->info, nullptr);
  {
    FailAt f(1);  // the file handle, which the OS layer allocates
    EXPECT_EQ(FSRRead(r, &content, &size), FSR_ERR_NO_MEMORY);
  }
  EXPECT_EQ(r->file, nullptr);
  {
    FailAt f(1);  // the content block (the status record and the handle are kept)
    EXPECT_EQ(FSRRead(r, &content, &size), FSR_ERR_NO_MEMORY);
  }
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(size, 0);
  char *text = nullptr;
  {
    FailAt f(0);
    EXPECT_EQ(FSRReadMimeType(r, &text), FSR_ERR_NO_MEMORY);
  }
  {
    FailAt f(0);
    EXPECT_EQ(FSRReadModified(r, &text), FSR_ERR_NO_MEMORY);
  }
  {
    FailAt f(0);
    EXPECT_EQ(FSRReadCreated(r, &text), FSR_ERR_NO_MEMORY);
  }
  {
    FailAt f(0);
    EXPECT_EQ(FSRReadTitle(r, &text), FSR_ERR_NO_MEMORY);
  }
  {
    FailAt f(0);
    EXPECT_EQ(FSRReadExtension(r, &text), FSR_ERR_NO_MEMORY);
  }
  EXPECT_EQ(text, nullptr);
  // And once memory is back, the same reader still works.
  ASSERT_EQ(FSRRead(r, &content, &size), 0);
  EXPECT_EQ(std::string(content, size), "<p>x</p>");
  std::free(content);
  FSRDelete(&r);
}

#else

TEST(NoMemory, NeedsFaultInjection) {
  GTEST_SKIP() << "configure with -DKGW_FAULT_INJECTION=ON to run the no-memory paths";
}

#endif

}  // namespace
