// Streams as the host reads them: the first read's fields, the META reads, the content
// chunks and the end marker.

#include <cstring>

#include "driver_fixture.h"

namespace kgw::drvtest {
namespace {

class DriverStream : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = LoadHost();
    ASSERT_TRUE(host_);
  }
  std::unique_ptr<Host> host_;
  TempTree tree_;
};

TEST_F(DriverStream, ContentComesInChunksOf16384) {
  const struct {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {{0, {0}},
               {1, {1}},
               {16384, {16384}},
               {16385, {16384, 1}},
               {40000, {16384, 16384, 7232}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string path = tree_.Write("doc" + std::to_string(c.size) + ".bin", bytes);
    Document doc;
    DocumentResult r = host_->Fetch(path, nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.chunks, c.chunks);
    EXPECT_EQ(r.content, bytes);
    EXPECT_TRUE(r.hasSize);  // the decoder checks that "Size" is the first read's last record
    EXPECT_EQ(r.size, static_cast<int32_t>(c.size));
    // The fields, the chunks, the end marker: no META read for a document without pairs.
    EXPECT_EQ(r.reads.size(), 1 + c.chunks.size() + 1);
  }
}

TEST_F(DriverStream, DatesComeAsPairsAndAbsentFieldsGiveNoRecord) {
  const std::string path = tree_.Write("page", "x");  // no extension: no MIME type
  const struct {
    std::vector<std::pair<std::string, std::string>> host;
    std::vector<std::string> names;
    std::string modified, created;
  } cases[] = {
      {{{"_Modified", "M1"}, {"Modified", "M2"}, {"_Created", "C1"}},
       {"DOC_FN", "Modified", "_Modified", "Created", "_Created", "Ext", "_PARENTID"},
       "M1", "C1"},
      {{{"Modified", "M2"}, {"Created", "C2"}, {"Mime-Type", "app/x"}, {"Title", "T"}},
       {"DOC_FN", "Mime-Type", "Modified", "_Modified", "Created", "_Created", "Title", "Ext",
        "_PARENTID"},
       "M2", "C2"},
  };
  for (const auto &c : cases) {
    Document doc;
    for (const auto &f : c.host) doc.Set(f.first, f.second);
    DocumentResult r = host_->Fetch(path, nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(Names(r.fields), c.names);
    EXPECT_EQ(r.Find("Modified")->value, c.modified);
    EXPECT_EQ(r.Find("_Modified")->value, c.modified);
    EXPECT_EQ(r.Find("Created")->value, c.created);
    EXPECT_EQ(r.Find("_Created")->value, c.created);
    EXPECT_EQ(r.Find("Ext")->value, "");  // a file name without a dot: an empty extension
  }
}

// Only http: and file: locations get a "URL" record; the document is read in every case
// (here from the file that the host names).
TEST_F(DriverStream, UrlRecordOnlyForHttpAndFileSchemes) {
  const std::string file = tree_.Write("body.txt", "body");
  const struct {
    std::string key;
    bool urlRecord;
  } cases[] = {{"http://127.0.0.1:9/a.txt", true},  {"HtTp://127.0.0.1:9/a.txt", true},
               {"file://" + file, true},            {"FILE:" + file, true},
               {"https://127.0.0.1:9/a.txt", false}, {file, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    Document doc;
    doc.Set("DOC_FN", file);
    DocumentResult r = host_->Fetch(c.key, nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.content, "body");
    EXPECT_EQ(r.Count("URL"), c.urlRecord ? 1 : 0);
    if (c.urlRecord) {
      EXPECT_EQ(r.fields.front().name, "URL");
      EXPECT_EQ(r.fields.front().value, c.key);
    }
  }
}

// Built by appending: GCC 12 at -O3 gives a false -Wrestrict for some chains of operator+.
std::string MetaTags(int count, const char *prefix) {
  std::string tags;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    tags.append("<meta name=\"").append(prefix).append(n);
    tags.append("\" content=\"v").append(n).append("\">\n");
  }
  return tags;
}

std::string Page(const std::string &tags) {
  std::string page = "<html><head><title>t</title>\n";
  page.append(tags).append("</head><body>text</body></html>\n");
  return page;
}

TEST_F(DriverStream, MetaPairsComeSixtyAtATime) {
  const std::string path = tree_.Write("metas.html", Page(MetaTags(130, "m")));
  Document doc;
  for (int i = 0; i < 130; ++i) doc.Set("m" + std::to_string(i), "");
  DocumentResult r = host_->Fetch(path, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(r.metaReads, (std::vector<size_t>{60, 60, 10}));
  ASSERT_EQ(r.meta.size(), 130u);
  // The list holds the pairs in the reverse of their document order.
  EXPECT_EQ(r.meta.front().name, "m129");
  EXPECT_EQ(r.meta.front().value, "v129");
  EXPECT_EQ(r.meta.back().name, "m0");

  // Every pair excluded (the host has none of these fields): no META read at all.
  Document none;
  r = host_->Fetch(path, nullptr, &none);
  ASSERT_TRUE(r.opened);
  EXPECT_TRUE(r.metaReads.empty());
  EXPECT_EQ(r.reads.size(), 3u);  // fields, content, end

  // 60 admitted pairs, then only excluded ones: the second META read holds nothing.
  const std::string mixed =
      tree_.Write("mixed.html", Page(MetaTags(5, "x") + MetaTags(60, "m")));
  r = host_->Fetch(mixed, nullptr, &doc);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.metaReads, (std::vector<size_t>{60, 0}));
}

TEST_F(DriverStream, ReadsAfterTheEndRepeatTheEndMarker) {
  const std::string path = tree_.Write("a.txt", "abc");
  Document doc;
  int rc = -1;
  auto stream = host_->Open(path.c_str(), nullptr, &doc, &rc, nullptr);
  ASSERT_TRUE(stream) << rc;
  std::vector<std::string> problems;
  EXPECT_EQ(stream->Read(&problems).records.back().name, "Size");
  EXPECT_EQ(stream->Read(&problems).records.at(0).type, KGW_FIELD_CHUNK);
  for (int i = 0; i < 3; ++i) {
    host::ReadBatch b = stream->Read(&problems);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(b.records.at(0).type, KGW_FIELD_END);
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
  // A stream in no valid state is refused and the descriptor is not handed out.
  stream->Raw()->readState = 4;
  EXPECT_EQ(stream->Read(&problems).rc, -2);
}

TEST_F(DriverStream, MissingArgumentsAreReportedOnce) {
  const auto &m = host_->library().methods();
  KgwStreamParams noKey{};
  for (const KgwStreamParams *params : {static_cast<const KgwStreamParams *>(nullptr),
                                        static_cast<const KgwStreamParams *>(&noKey)}) {
    host_->ClearMessages();
    auto *stream = reinterpret_cast<KgwHttpStream *>(static_cast<uintptr_t>(1));
    EXPECT_EQ(m.streamNew(host_->driver(), nullptr, &stream, params), -14);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(Texts(host_->Messages(2)), std::vector<std::string>{"Invalid arguments."});
  }
  KgwReadDesc *desc = nullptr;
  EXPECT_EQ(m.streamRead(nullptr, nullptr, &desc), -14);
  EXPECT_EQ(m.streamFree(host_->driver(), nullptr), 0);
}

TEST_F(DriverStream, FailedOpenGivesOneMessageAndNoStream) {
  Document doc;
  DocumentResult r = host_->Fetch(tree_.path() + "/no/such/file.txt", nullptr, &doc);
  EXPECT_EQ(r.rc, -26);
  EXPECT_FALSE(r.opened);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();  // out was set to null
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].level, 2);
  EXPECT_EQ(r.messages[0].text, "The file could not be found.");
}

// The host's text is outside input: a host that fills the whole buffer without a NUL must
// not make the driver read past it.
TEST_F(DriverStream, UnterminatedHostValuesAreCutInsideTheBuffer) {
  const std::string path = tree_.Write("a.txt", "abc");
  Document doc;
  doc.SetUnterminated("Title", 'T');
  doc.SetUnterminated("_Cache_Fn", 'c');
  DocumentResult r = host_->Fetch(path, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  ASSERT_NE(r.Find("Title"), nullptr);
  EXPECT_EQ(r.Find("Title")->value, std::string(255, 'T'));
  EXPECT_EQ(r.content, "abc");
}

}  // namespace
}  // namespace kgw::drvtest
