// Fetch with a content sink against the full capture: the same document must give the same
// fields, checks and content either way, the sink receiving every chunk in order and the
// result keeping only counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/scripted_server.h"

namespace kgw::drvtest {
namespace {

// A document of several chunks whose bytes differ from chunk to chunk, so that a chunk lost,
// repeated or taken out of order shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 16384) % 26);
  return s;
}

TEST(HostFetch, SinkSeesWhatTheFullCaptureKeeps) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  TempTree tree;
  const struct {
    const char *what;
    size_t size;
  } cases[] = {{"empty", 0}, {"one chunk", 5}, {"chunks and a tail", 2 * 16384 + 1000},
               {"whole chunks", 4 * 16384}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Pattern(c.size);
    const std::string path = tree.Write("doc.txt", bytes);
    Document doc;
    const DocumentResult full = host->Fetch(path, nullptr, &doc);
    ASSERT_TRUE(full.opened) << full.rc;
    EXPECT_TRUE(full.problems.empty()) << full.problems.front();
    EXPECT_EQ(full.content, bytes);
    EXPECT_EQ(full.contentBytes, bytes.size());
    EXPECT_EQ(full.chunkCount, full.chunks.size());

    std::string seen;
    std::vector<size_t> lengths;
    const DocumentResult streamed =
        host->Fetch(path, nullptr, &doc, [&](const char *p, size_t n) {
          seen.append(p, n);
          lengths.push_back(n);
        });
    ASSERT_TRUE(streamed.opened) << streamed.rc;
    EXPECT_TRUE(streamed.problems.empty()) << streamed.problems.front();
    EXPECT_TRUE(streamed.ended);
    EXPECT_EQ(seen, bytes);
    EXPECT_TRUE(streamed.content.empty());
    EXPECT_TRUE(streamed.chunks.empty());
    EXPECT_EQ(streamed.contentBytes, bytes.size());
    EXPECT_EQ(streamed.chunkCount, full.chunks.size());
    // The sink is never called for an empty chunk; every other chunk arrives as it was read.
    std::vector<size_t> nonEmpty;
    for (size_t n : full.chunks)
      if (n > 0) nonEmpty.push_back(n);
    EXPECT_EQ(lengths, nonEmpty);
    // Only the chunk reads are left out of the kept reads.
    EXPECT_EQ(streamed.reads.size() + full.chunks.size(), full.reads.size());
    EXPECT_EQ(streamed.size, full.size);
    EXPECT_EQ(Names(streamed.fields), Names(full.fields));
    EXPECT_EQ(streamed.meta.size(), full.meta.size());

    // An empty sink drops the content and still counts it.
    const DocumentResult dropped = host->Fetch(path, nullptr, &doc, host::ContentSink());
    ASSERT_TRUE(dropped.opened) << dropped.rc;
    EXPECT_TRUE(dropped.problems.empty());
    EXPECT_EQ(dropped.contentBytes, bytes.size());
    EXPECT_EQ(dropped.chunkCount, full.chunks.size());
  }

  // A document that cannot be opened fails the same way in both modes.
  Document doc;
  const std::string missing = tree.path() + "/missing.txt";
  const DocumentResult full = host->Fetch(missing, nullptr, &doc);
  bool called = false;
  const DocumentResult streamed =
      host->Fetch(missing, nullptr, &doc, [&](const char *, size_t) { called = true; });
  EXPECT_FALSE(streamed.opened);
  EXPECT_EQ(streamed.rc, full.rc);
  EXPECT_NE(streamed.rc, 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(streamed.contentBytes, 0u);
}

}  // namespace
}  // namespace kgw::drvtest

namespace kgw::drvtest {
namespace {

// A program that only prints keeps each record once: without kept reads the fields and
// META pairs are still there, the read batches are not, and a document that logs no field
// requests keeps no log.
TEST(HostFetch, KeepsEachRecordOnceWhenAsked) {
  HostOptions options;
  options.keepReads = false;
  std::unique_ptr<Host> host = LoadHost(options);
  ASSERT_TRUE(host);
  TempTree tree;
  const std::string path = tree.Write(
      "page.html", "<html><head><meta name=\"author\" content=\"A. Writer\"></head></html>");
  Document doc;
  doc.Set("author", "");
  doc.SetLogReads(false);
  const DocumentResult r = host->Fetch(path, nullptr, &doc, host::ContentSink());
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_TRUE(r.problems.empty());
  EXPECT_TRUE(r.reads.empty());
  ASSERT_EQ(r.meta.size(), 1u);
  EXPECT_EQ(r.meta[0].value, "A. Writer");
  EXPECT_FALSE(r.fields.empty());
  EXPECT_TRUE(doc.Reads().empty());
}

// The library's diagnostic notes reach the document being fetched once the host installs
// the hook, and never before.
TEST(HostFetch, NotesArriveOnlyWithTheHook) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  Document doc;
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  DocumentResult r = host->Fetch(url, nullptr, &doc);
  EXPECT_FALSE(r.opened);
  EXPECT_TRUE(r.notes.empty());
  ASSERT_TRUE(host->EnableNotes());
  r = host->Fetch(url, nullptr, &doc);
  EXPECT_FALSE(r.opened);
  std::string all;
  for (const std::string &n : r.notes) all += n + "\n";
  EXPECT_NE(all.find("proxy: direct to 127.0.0.1:"), std::string::npos) << all;
  EXPECT_NE(all.find(" failed: Connection refused"), std::string::npos) << all;
  EXPECT_NE(all.find("failed: client code -1201"), std::string::npos) << all;
  // A sink of the thread takes the notes as they are sent instead.
  std::vector<std::string> live;
  {
    const host::NoteSink sink = [&](const std::string &text) { live.push_back(text); };
    host::ScopedNoteSink scoped(sink);
    r = host->Fetch(url, nullptr, &doc);
  }
  EXPECT_TRUE(r.notes.empty());
  EXPECT_GE(live.size(), 3u);
  // With phases chosen, only their notes are sent; the host going away chooses them all
  // again for the next one.
  ASSERT_TRUE(host->EnableNotes(KGW_DIAG_CONNECT | KGW_DIAG_FAILED));
  r = host->Fetch(url, nullptr, &doc);
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].rfind("connect: 127.0.0.1:", 0), 0u) << r.notes[0];
  EXPECT_EQ(r.notes[1].rfind("failed: client code -1201", 0), 0u) << r.notes[1];
  host.reset();
  host = LoadHost();
  ASSERT_TRUE(host && host->EnableNotes());
  r = host->Fetch(url, nullptr, &doc);
  EXPECT_GE(r.notes.size(), 3u);
}

// A host that reads the notes only to explain a stream that could not be opened keeps
// all of them for such a stream, and of an opened one only those it names.
TEST(HostFetch, NotesOfOpenedStreamsAreKeptOnlyWhenNamed) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->EnableNotes(KGW_DIAG_ALL, true, {"reply: "}));
  Document doc;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  DocumentResult r = host->Fetch(closed, nullptr, &doc);
  EXPECT_FALSE(r.opened);
  ASSERT_GE(r.notes.size(), 3u);
  EXPECT_EQ(r.notes.front().rfind("proxy: direct to 127.0.0.1:", 0), 0u) << r.notes.front();
  EXPECT_EQ(r.notes.back().rfind("failed: client code -1201", 0), 0u) << r.notes.back();
  for (int round = 0; round < 2; ++round) {
    test::ScriptedServer server(test::Script().Accept().ExpectHead().Send(
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\nbody").Close());
    r = host->Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/page.html",
                    nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].rfind("reply: HTTP/1.0 200 OK", 0), 0u) << r.notes[0];
  }
  // The notes held for the opened streams are not left over for the next one that fails.
  r = host->Fetch(closed, nullptr, &doc);
  EXPECT_EQ(r.notes.front().rfind("proxy: direct to 127.0.0.1:", 0), 0u) << r.notes.front();
}

}  // namespace
}  // namespace kgw::drvtest
