// The host's document object as the driver reads it: a frozen document answers every read
// as before, without its lock, also to several threads at once, and refuses to change.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/kgw_host.h"

namespace kgw::host {
namespace {

struct Answer {
  int16_t rc;
  std::string text;
};

// What one read gives: its result and the buffer's bytes (as far as it is written).
Answer ReadField(Document &doc, const char *name, int32_t size) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
  const int16_t rc = Document::Read(doc.Object(), name, buffer.data(), size);
  return {rc, std::string(buffer.data(), buffer.size())};
}

void Fill(Document &doc) {
  doc.Set("Title", "A title");
  doc.Set("Empty", "");
  doc.Set("Long", std::string(300, 'L'));
  doc.Fail("Broken", -5);
  doc.SetUnterminated("Raw", 'r');
}

TEST(HostDocument, AFrozenDocumentAnswersAsBefore) {
  Document open, frozen;
  Fill(open);
  Fill(frozen);
  open.SetLogReads(false);
  frozen.SetLogReads(false);
  frozen.Freeze();
  for (const char *name : {"Title", "Empty", "Long", "Broken", "Raw", "Unknown", "title"}) {
    for (const int32_t size : {KGW_FIELD_BUFFER, KGW_FILE_BUFFER, 4, 1}) {
      SCOPED_TRACE(std::string(name) + " in " + std::to_string(size));
      const Answer want = ReadField(open, name, size), got = ReadField(frozen, name, size);
      EXPECT_EQ(got.rc, want.rc);
      EXPECT_EQ(got.text, want.text);
    }
  }
  EXPECT_EQ(ReadField(frozen, "Title", KGW_FIELD_BUFFER).text.substr(0, 8),
            std::string("A title\0", 8));
  EXPECT_EQ(ReadField(frozen, "Broken", KGW_FIELD_BUFFER).rc, -5);
  EXPECT_EQ(ReadField(frozen, "Unknown", KGW_FIELD_BUFFER).rc, -1);
  EXPECT_EQ(frozen.BadSizes(), open.BadSizes());
  EXPECT_GT(frozen.BadSizes(), 0);
}

// A document that logs its reads still logs them once frozen.
TEST(HostDocument, AFrozenDocumentKeepsItsLog) {
  Document doc;
  doc.Set("Title", "T");
  doc.Freeze();
  ReadField(doc, "Title", KGW_FIELD_BUFFER);
  ReadField(doc, "Missing", KGW_FIELD_BUFFER);
  EXPECT_EQ(doc.Reads(), (std::vector<std::string>{"Title", "Missing"}));
}

TEST(HostDocument, AFrozenDocumentRefusesChanges) {
  const auto frozen = [] {
    auto *doc = new Document();
    doc->Freeze();
    return doc;
  };
  EXPECT_DEATH(frozen()->Set("Title", "T"), "frozen document");
  EXPECT_DEATH(frozen()->Fail("Title", -5), "frozen document");
  EXPECT_DEATH(frozen()->SetUnterminated("Title", 'x'), "frozen document");
  EXPECT_DEATH(frozen()->SetLogReads(false), "frozen document");
}

// Readers on several threads share one frozen document (the thread sanitizer watches).
TEST(HostDocumentThreads, FrozenReadsFromSeveralThreads) {
  Document doc;
  Fill(doc);
  doc.SetLogReads(false);
  std::vector<int> wrong(4, 0);
  std::thread setter;  // the document is frozen on another thread than the readers'
  setter = std::thread([&doc] { doc.Freeze(); });
  setter.join();
  std::vector<std::thread> readers;
  for (size_t t = 0; t < wrong.size(); ++t)
    readers.emplace_back([&doc, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        char buffer[KGW_FIELD_BUFFER];
        if (Document::Read(doc.Object(), "Title", buffer, sizeof buffer) != 0 ||
            std::strcmp(buffer, "A title") != 0 ||
            Document::Read(doc.Object(), "Broken", buffer, sizeof buffer) != -5)
          ++wrong[t];
      }
    });
  for (auto &r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace kgw::host
