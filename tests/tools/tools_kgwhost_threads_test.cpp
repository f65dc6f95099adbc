// kgwhost with many readers: each reader reads into its own result and prepares the listing
// in the slot where it waits to be printed, whose room the next document in that slot uses
// again.  Whatever the threads do, the output is what one reader gives, byte for byte, in
// the order given (labelled for the thread sanitizer, which fails the run on a race).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "tools/kgwhost_fixture.h"

namespace kgw::drvtest {
namespace {

using kgw::test::Ran;

// The listing and standard error without the summary's last words (its time differs).
std::string WithoutTime(const std::string &err) {
  const size_t at = err.rfind(" bytes, ");
  return at == std::string::npos ? err : err.substr(0, at);
}

TEST(KgwhostThreads, ManyReadersPrintWhatOneReaderPrints) {
  TempTree tree;
  // More documents than the readers' slots (32 for each of 8 readers), of sizes that differ
  // from one to the next, with failures between them whose hints and messages must not
  // stay behind in a slot for the next document, and with fields and META pairs that differ.
  std::vector<std::string> list;
  std::string content;
  for (int i = 0; i < 600; ++i) {
    if (i % 37 == 5) {
      list.push_back(tree.path() + "/missing/" + std::to_string(i) + ".html");
      continue;
    }
    std::string page = "<html><head><title>Page " + std::to_string(i) + "</title>";
    for (int m = 0; m < i % 4; ++m)
      page += "<meta name=\"author\" content=\"Writer " + std::to_string(i * 10 + m) + "\">";
    page += "</head><body>" + std::string(static_cast<size_t>(i * 97 % 40000), 'a' + i % 26) +
            "</body></html>";
    list.push_back(tree.Write("d/" + std::to_string(i) + (i % 3 ? ".html" : ".txt"), page));
    content += page;
  }
  std::string lines;
  for (const std::string &l : list) lines += l + "\n";
  const std::string input = tree.Write("list.txt", lines);

  const auto run = [&](const std::string &threads, const std::string &more) {
    return kgw::test::RunKgwhostWords(
        tree.path(), "--field author= --threads " + threads + " -i " + input + more);
  };
  const Ran one = run("1", "");
  ASSERT_EQ(one.status, 3) << one.err;  // the missing files: the local-file class
  ASSERT_NE(one.out.find("META author: Writer 5992"), std::string::npos) << one.out;
  for (const std::string threads : {"8", "3"}) {
    SCOPED_TRACE(threads + " readers");
    const Ran many = run(threads, "");
    EXPECT_EQ(many.status, one.status) << many.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(WithoutTime(many.err), WithoutTime(one.err));
    // With the content kept for each document until it is printed (a smaller window).
    const std::string file = tree.path() + "/content." + threads;
    const Ran kept = run(threads, " -o " + file);
    EXPECT_EQ(kept.status, one.status) << kept.err;
    EXPECT_EQ(kept.out, one.out);
    EXPECT_TRUE(kgw::test::ReadFile(file) == content);
  }
  // And as JSON, whose text is made apart from the listing's.
  const Ran json1 = run("1", " --json"), json8 = run("8", " --json");
  EXPECT_EQ(json8.status, json1.status);
  EXPECT_EQ(json8.out, json1.out);
}

}  // namespace
}  // namespace kgw::drvtest
