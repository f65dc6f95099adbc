// kgwhost run as a user runs it: the program, its options, its output and exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "tools/kgwhost_fixture.h"

namespace kgw::drvtest {
namespace {

using Outcome = kgw::test::Ran;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Kgwhost : public ::testing::Test {
 protected:
  // Runs kgwhost with the arguments (already quoted for the shell).
  Outcome Start(const std::string &args) {
    return kgw::test::RunKgwhostWords(tree_.path(), args);
  }
  static std::string Sample() { return std::string(KGW_SOURCE_DIR) + "/samples/sample.html"; }
  TempTree tree_;
};

TEST_F(Kgwhost, PrintsTheSamplesFieldsSnippetAndMetaPairs) {
  Outcome r = Start("--field description= --field keywords= --field author= --field url= " +
                Sample());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string size = std::to_string(Slurp(Sample()).size());
  for (const std::string &line :
       {"== " + Sample(), "DOC_FN: " + Sample(), std::string("Mime-Type: text/html"),
        std::string("Ext: html"),
        "Size: " + size, std::string("META author: Dana Whitcombe"),
        std::string("META keywords: otters, rivers, wildlife, field notes"),
        "Content: " + size + " bytes in 1 chunk"})
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("\nSnippet: Field Notes on River Otters .Four otters were seen"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("META url"), std::string::npos);  // never admitted
  EXPECT_LT(r.out.find("Size: "), r.out.find("META "));

  // Without the host fields no META pair is admitted; the table is found either way.
  r = Start("--entry dll --json " + Sample());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"location\":", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"meta\":[]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"content\":{\"bytes\":" + size + ",\"chunks\":1}"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line per document
}

TEST_F(Kgwhost, ContentCollectionThreadsAndFailures) {
  const std::string a = tree_.Write("coll/a.txt", "alpha");
  tree_.Write("coll/b.txt", "bravo");
  Outcome r = Start("--content - " + a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "alpha");  // the listing moved to standard error
  EXPECT_NE(r.err.find("Content: 5 bytes in 1 chunk"), std::string::npos) << r.err;

  // Relative locations against the collection; results in the order given, on 3 threads.
  r = Start("--threads 3 --collection " + tree_.path() + "/coll/coll.cfg" +
            " --appdata HTTP_TIMEOUT=5 b.txt missing.txt " + a + " b.txt");
  EXPECT_EQ(r.status, 3);  // one local document failed: the local-file class
  EXPECT_NE(r.err.find("note: Using timeout: 5 seconds"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.txt: error: The file could not be found."), std::string::npos)
      << r.err;
  const size_t b1 = r.out.find("== b.txt"), m = r.out.find("== missing.txt"),
               al = r.out.find("== " + a), b2 = r.out.rfind("== b.txt");
  EXPECT_TRUE(b1 < m && m < al && al < b2) << r.out;

  EXPECT_EQ(Start("--help").status, 0);
  EXPECT_EQ(Start("--bogus x").status, 2);
  EXPECT_EQ(Start("").status, 2);
  EXPECT_EQ(Start("--threads 0 x").status, 2);
  r = Start("--driver /no/such/kgw_url.so x");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot load"), std::string::npos);
}

// One reader writes each chunk out as it arrives, several keep each document until all are
// read: either way the content file holds every document whole, in the order given.
TEST_F(Kgwhost, ContentOfLargeDocumentsInOrder) {
  std::string big(3 * 16384 + 77, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + (i / 1000) % 26);
  const std::string a = tree_.Write("a.txt", big);
  const std::string b = tree_.Write("b.txt", "second");
  const std::string content = tree_.path() + "/content.out";
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    Outcome r = Start(std::string("--threads ") + threads + " --content " + content + " " + a +
                      " " + b + " " + a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(content), big + "second" + big);
    EXPECT_NE(r.out.find("Content: " + std::to_string(big.size()) + " bytes in 4 chunks\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content: 6 bytes in 1 chunk\n"), std::string::npos) << r.out;
  }
  // Without --content the listing counts the same bytes and chunks.
  Outcome r = Start("--json " + a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"content\":{\"bytes\":" + std::to_string(big.size()) + ",\"chunks\":4}"),
            std::string::npos) << r.out;
  // A content file that cannot be written is a local file error.
  EXPECT_EQ(Start("--content " + tree_.path() + "/no/such/dir/out " + b).status, 3);
}

// --help, the manual page and the README list the same exit statuses.
TEST_F(Kgwhost, HelpManualAndReadmeListTheSameExitStatuses) {
  const Outcome help = Start("--help");
  ASSERT_EQ(help.status, 0);
  const std::string man = Slurp(std::string(KGW_SOURCE_DIR) + "/man/kgwhost.1");
  const std::string readme = Slurp(std::string(KGW_SOURCE_DIR) + "/README.md");
  const size_t section = man.find(".SH EXIT STATUS");
  ASSERT_NE(section, std::string::npos);
  const std::string statuses = man.substr(section, man.find(".SH ", section + 1) - section);
  std::vector<std::string> listed;
  for (size_t at = statuses.find(".B "); at != std::string::npos; at = statuses.find(".B ", at + 1))
    listed.push_back(statuses.substr(at + 3, statuses.find('\n', at) - at - 3));
  EXPECT_EQ(listed, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "8", "130", "143"}));
  for (const std::string &n : listed) {
    SCOPED_TRACE(n);
    EXPECT_NE(help.out.find("\n  " + n + " "), std::string::npos) << help.out;
    EXPECT_NE(readme.find(" " + n + " "), std::string::npos);
  }
  // A cut connection is a network failure, a 407 answering CONNECT an authentication one.
  EXPECT_NE(help.out.find("cut\n    short"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("a proxy's 407 (also to CONNECT)"), std::string::npos) << help.out;
}

TEST_F(Kgwhost, NeverPrintsAPassword) {
  const std::string auth =
      tree_.Write("auth.txt", "127.0.0.1:1 realm user filesecret\n");
  Outcome r = Start("--appdata 'HTTP_PROXY=127.0.0.1:1:puser:proxysecret&AUTHFILE=" + auth +
                "' --json 'http://u:urlsecret@127.0.0.1:1/x' 'http://127.0.0.1:1/y'");
  EXPECT_EQ(r.status, 4);  // refused connections: the network class
  EXPECT_NE(r.err.find("Using proxy: 127.0.0.1:1:puser"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("http://u:***@127.0.0.1:1/x"), std::string::npos) << r.out;
  for (const char *secret : {"filesecret", "proxysecret", "urlsecret"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kgw::drvtest
