// Derived fields: extension, parent, snippet and META pairs, and which META pairs the host
// receives.

#include "driver_fixture.h"

namespace kgw::drvtest {
namespace {

const char kHtml[] =
    "<html><head><title>T</title>\n"
    "<meta name=\"Author\" content=\"Ann\">\n"
    "<meta name=\"Keywords\" content=\"k1, k2\">\n"
    "<meta name=\"URL\" content=\"http://elsewhere/\">\n"
    "<meta name=\"Doc\" content=\"other\">\n"
    "<meta name=\"uRl\" content=\"http://elsewhere/2\">\n"
    "</head><body><h1>Head</h1><p>Para one.</p></body></html>\n";

class DriverFields : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = LoadHost();
    ASSERT_TRUE(host_);
    // No extension: neither a MIME type nor an extension comes from the file system, so
    // what the tests see is derived from the key, the URL and the host's fields.
    content_ = tree_.Write("content", kHtml);
  }
  // A document with the given key whose content the host supplies through "DOC_FN".
  DocumentResult FetchAs(const std::string &key, Document *doc) {
    doc->Set("DOC_FN", content_);
    return host_->Fetch(key, nullptr, doc);
  }
  std::unique_ptr<Host> host_;
  TempTree tree_;
  std::string content_;
};

TEST_F(DriverFields, ExtensionFromTheUrlsFileName) {
  const struct {
    const char *url;
    const char *ext;  // null: no "Ext" record
  } cases[] = {{"http://h/dir/report.html", "html"}, {"http://h/archive.tar.gz", "gz"},
               {"http://h/notes.markdown", "mark"},  {"http://h/README", ""},
               {"http://h/dir/", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    Document doc;
    DocumentResult r = FetchAs(c.url, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    if (c.ext == nullptr) {
      EXPECT_EQ(r.Find("Ext"), nullptr);
    } else {
      ASSERT_NE(r.Find("Ext"), nullptr);
      EXPECT_EQ(r.Find("Ext")->value, c.ext);
    }
  }
  Document host;
  host.Set("Ext", "pdf");
  EXPECT_EQ(FetchAs("http://h/report.html", &host).Find("Ext")->value, "pdf");
}

TEST_F(DriverFields, ParentIdFromTheKey) {
  const struct {
    const char *key;
    const char *parent;
  } cases[] = {{"a/b/c.html", "a/b"}, {"c.html", ""}, {"/c.html", "/"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    Document doc;
    DocumentResult r = FetchAs(c.key, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    ASSERT_NE(r.Find("_PARENTID"), nullptr);
    EXPECT_EQ(r.Find("_PARENTID")->value, c.parent);
  }
}

TEST_F(DriverFields, SnippetAndMetaOnlyForTextTypes) {
  const struct {
    const char *mime;
    bool snippet, meta;
  } cases[] = {{"TEXT/HTML; charset=utf-8", true, true},
               {"text/plain", true, false},
               {"application/pdf", false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mime);
    Document doc;
    doc.Set("Mime-Type", c.mime);
    doc.Set("Author", "");
    DocumentResult r = FetchAs("http://h/page", &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.Find("Snippet") != nullptr, c.snippet);
    if (c.snippet) {
      EXPECT_EQ(r.Find("Snippet")->value, "Head.Para one. ");  // the final line feed
    }
    EXPECT_EQ(r.meta.empty(), !c.meta);
  }
  // A snippet from the host is kept as it is.
  Document doc;
  doc.Set("Mime-Type", "text/html");
  doc.Set("Snippet", "from the host");
  EXPECT_EQ(FetchAs("http://h/page", &doc).Find("Snippet")->value, "from the host");
}

// The fields through which the host steers the driver (the document's file, the cache
// file and whether to remove it) are never filled from a page, whatever their case, even
// when the host's document knows them and left them empty.
TEST_F(DriverFields, MetaPairsNeverSetTheDriversControlFields) {
  const std::string page = tree_.Write(
      "control.html",
      "<html><head>\n"
      "<meta name=\"doc_fn\" content=\"/etc/passwd\">\n"
      "<meta name=\"_CACHE_FN\" content=\"/important/file\">\n"
      "<meta name=\"_cache_Delete\" content=\"1\">\n"
      "<meta name=\"DOC_FN\" content=\"/etc/shadow\">\n"
      "<meta name=\"Author\" content=\"Ann\">\n"
      "</head><body>x</body></html>\n");
  Document doc;
  for (const char *name : {"DOC_FN", "doc_fn", "_Cache_Fn", "_CACHE_FN", "_Cache_Delete",
                           "_cache_Delete", "Author"})
    doc.Set(name, "");
  DocumentResult r = host_->Fetch(page, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto &m : r.meta) got.emplace_back(m.name, m.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Author", "Ann"}}));
}

// A META pair reaches the host only as a field that the document knows and left empty, and
// never as its key or location.
TEST_F(DriverFields, MetaPairsFillOnlyKnownEmptyFields) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char *what;
    Pairs host;
    Pairs meta;
  } cases[] = {
      {"known and empty", {{"Author", ""}, {"URL", ""}, {"Doc", ""}, {"uRl", ""}},
       {{"Author", "Ann"}}},
      {"known with a value", {{"Author", "Bob"}, {"Keywords", ""}}, {{"Keywords", "k1, k2"}}},
      {"unknown to the host", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Document doc;
    doc.Set("Mime-Type", "text/html");
    for (const auto &f : c.host) doc.Set(f.first, f.second);
    DocumentResult r = FetchAs("http://h/page.html", &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    Pairs got;
    for (const auto &m : r.meta) got.emplace_back(m.name, m.value);
    EXPECT_EQ(got, c.meta);
  }
  Document failing;
  failing.Set("Mime-Type", "text/html");
  failing.Fail("Author", -5);
  EXPECT_TRUE(FetchAs("http://h/page.html", &failing).meta.empty());

  // Without a document-field service every pair is excluded.
  HostOptions o;
  o.docRead = false;
  auto bare = LoadHost(o);
  ASSERT_TRUE(bare);
  Document silent;
  silent.SetOwnReader(false);
  DocumentResult r = bare->Fetch(tree_.Write("p.html", kHtml), nullptr, &silent);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/html");
  EXPECT_TRUE(r.meta.empty());
}

// The host is asked about each META pair once, in list order (the document's last pair
// first), and receives the pairs it admits in that order, whether the page has a few pairs
// or more than the scan holds back for the decision.
TEST_F(DriverFields, MetaPairsAreAskedForInListOrder) {
  for (int pairs : {3, 70}) {
    SCOPED_TRACE(std::to_string(pairs) + " pairs");
    std::string html = "<html><head>";
    for (int i = 0; i < pairs; ++i)
      html += "<meta name=\"m" + std::to_string(i) + "\" content=\"v" + std::to_string(i) + "\">";
    html += "</head><body>x</body></html>";
    Document doc;
    for (int i = 0; i < pairs; i += 2) doc.Set("m" + std::to_string(i), "");
    DocumentResult r = host_->Fetch(tree_.Write("order.html", html), nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    std::vector<std::string> asked, wantAsked;
    for (const std::string &name : doc.Reads())
      if (name.size() > 1 && name[0] == 'm') asked.push_back(name);
    std::vector<std::pair<std::string, std::string>> got, want;
    for (const auto &m : r.meta) got.emplace_back(m.name, m.value);
    for (int i = pairs - 1; i >= 0; --i) {
      wantAsked.push_back("m" + std::to_string(i));
      if (i % 2 == 0) want.emplace_back("m" + std::to_string(i), "v" + std::to_string(i));
    }
    EXPECT_EQ(asked, wantAsked);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kgw::drvtest
