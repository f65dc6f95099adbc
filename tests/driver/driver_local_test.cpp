// Local documents: the key as a path, files the host names ("DOC_FN", "_Cache_Fn"), cache
// files removed after reading, relative paths completed against the collection, file:
// URLs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "support/file_times.h"

namespace kgw::drvtest {
namespace {

class DriverLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = LoadHost();
    ASSERT_TRUE(host_);
  }
  std::unique_ptr<Host> host_;
  TempTree tree_;
};

TEST_F(DriverLocal, ExistingPathKeyIsReadAndNamedInDocFn) {
  const std::string path = tree_.Write("a.txt", "key content");
  Document doc;
  DocumentResult r = host_->Fetch(path, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "key content");
  ASSERT_NE(r.Find("DOC_FN"), nullptr);
  EXPECT_EQ(r.Find("DOC_FN")->value, path);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/plain");
  EXPECT_TRUE(Exists(path));
}

TEST_F(DriverLocal, DocFnFromTheHostIsReadWithoutARecord) {
  const std::string named = tree_.Write("named.txt", "named content");
  const std::string key = tree_.Write("key.txt", "key content");
  Document doc;
  doc.Set("DOC_FN", named);
  DocumentResult r = host_->Fetch(key, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "named content");
  EXPECT_EQ(r.Find("DOC_FN"), nullptr);
  EXPECT_TRUE(Exists(named));

  // A "DOC_FN" naming nothing that exists is passed over: the key is read.
  doc.Set("DOC_FN", tree_.path() + "/gone.txt");
  r = host_->Fetch(key, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "key content");
}

TEST_F(DriverLocal, CacheFileRemovedOnlyWhenCacheDeleteIsANonZeroNumber) {
  const struct {
    const char *what;
    const char *flag;  // null: the host has no "_Cache_Delete"
    bool removed;
  } cases[] = {{"1", "1", true},     {"7", "7", true},          {"0", "0", false},
               {"empty", "", false}, {"absent", nullptr, false}, {"not a number", "yes", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cache = tree_.Write("cache.tmp", "cached bytes");
    Document doc;
    doc.Set("_Cache_Fn", cache);
    if (c.flag != nullptr) doc.Set("_Cache_Delete", c.flag);
    DocumentResult r = host_->Fetch("http://127.0.0.1:9/never-fetched", nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.content, "cached bytes");
    EXPECT_EQ(Exists(cache), !c.removed);
  }
}

// A key beginning with "http:" goes to the web even when a file of that name exists.
TEST_F(DriverLocal, HttpKeyIsNeverALocalPath) {
  ASSERT_EQ(chdir(tree_.path().c_str()), 0);
  tree_.Write("http:local", "must not be read");
  Document doc;
  DocumentResult r = host_->Fetch("http:local", nullptr, &doc);
  // The web fetch fails (the client takes "local" for a host name); the file is not read.
  EXPECT_FALSE(r.opened);
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(r.messages.size(), 1u);
}

TEST_F(DriverLocal, RelativePathsCompleteAgainstTheCollectionFolder) {
  tree_.Write("data/coll/docs/a.txt", "docs/a");
  tree_.Write("data/coll/a.txt", "coll/a");
  tree_.Write("data/a.txt", "data/a");
  tree_.Dir("data/coll/a");
  tree_.Write("data/coll/b", "b under coll");  // a/../b is joined under coll as written
  tree_.Write("data/b", "b beside coll");
  Collection coll("", tree_.path() + "/data/coll/coll.cfg");
  const struct {
    const char *key;
    const char *content;
  } cases[] = {
      {"docs/a.txt", "docs/a"}, {"./a.txt", "coll/a"}, {"../a.txt", "data/a"},
      {"a/../b", "b under coll"},
      {"./../a.txt", "data/a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    Document doc;
    DocumentResult r = host_->Fetch(c.key, &coll, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.content, c.content);
    ASSERT_NE(r.Find("DOC_FN"), nullptr);
    EXPECT_EQ(r.Find("DOC_FN")->value, c.key);  // the path as given, before completion
  }
  EXPECT_EQ(coll.LiveBlocks(), 0);
}

TEST_F(DriverLocal, EmptyOrRelativeCollectionPathStartsAtTheWorkingDirectory) {
  tree_.Write("w/rel.txt", "beside the working directory");
  tree_.Write("w/sub/coll/rel2.txt", "under coll");
  const std::string sub = tree_.Dir("w/sub");
  ASSERT_EQ(chdir(sub.c_str()), 0);
  Document doc;
  Collection empty("", "");
  DocumentResult r = host_->Fetch("rel.txt", &empty, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "beside the working directory");
  r = host_->Fetch("rel.txt", nullptr, &doc);  // no collection at all: the same
  ASSERT_TRUE(r.opened) << r.rc;

  Collection relative("", "coll/x");
  r = host_->Fetch("rel2.txt", &relative, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "under coll");
}

// The collection's folder and the relative path may add up to 259 characters (260 with the
// separator); one more fails with -26 although the file exists.
TEST_F(DriverLocal, CompletedPathPast259CharactersIsNotFound) {
  const size_t dirLength = 169;
  if (tree_.path().size() + 2 > dirLength) GTEST_SKIP() << "temporary folder path too long";
  const std::string dir = tree_.Dir(std::string(dirLength - tree_.path().size() - 1, 'x'));
  ASSERT_EQ(dir.size(), dirLength);
  const std::string fits(259 - dirLength, 'f');
  const std::string tooLong(260 - dirLength, 'f');
  tree_.Write(dir.substr(tree_.path().size() + 1) + "/" + fits, "at the limit");
  tree_.Write(dir.substr(tree_.path().size() + 1) + "/" + tooLong, "past the limit");
  Collection coll("", dir + "/coll.cfg");
  Document doc;
  DocumentResult r = host_->Fetch(fits, &coll, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "at the limit");
  for (const std::string &key : {tooLong, std::string(300, 'f')}) {
    r = host_->Fetch(key, &coll, &doc);
    EXPECT_EQ(r.rc, -26);
    EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"The file could not be found."});
  }
}

// A path longer than the 261 characters of the work buffer is refused, not cut to the name
// of another file.
TEST_F(DriverLocal, LongAbsolutePathIsNotCut) {
  const std::string dir = tree_.Dir(std::string(200, 'd'));
  ASSERT_LT(dir.size(), 250u);
  const std::string prefix = dir + "/" + std::string(261 - dir.size() - 1, 'f');
  tree_.Write(prefix.substr(tree_.path().size() + 1), "another file");
  Document doc;
  for (const std::string &key : {prefix + std::string(39, 'g'), "file://" + prefix + "gg"}) {
    SCOPED_TRACE(key.size());
    DocumentResult r = host_->Fetch(key, nullptr, &doc);
    EXPECT_EQ(r.rc, -26);
    EXPECT_NE(r.content, "another file");
  }
  EXPECT_TRUE(host_->Fetch(prefix, nullptr, &doc).opened);
}

TEST_F(DriverLocal, FileUrlIsReadFromItsPath) {
  const std::string path = tree_.Write("f.html", "<p>file url</p>");
  Document doc;
  DocumentResult r = host_->Fetch("file://" + path, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "<p>file url</p>");
  EXPECT_EQ(r.Find("URL")->value, "file://" + path);
  EXPECT_EQ(r.Find("DOC_FN")->value, path);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/html");
  EXPECT_EQ(r.Find("Snippet")->value, "file url");
}

// Files dated after January 2038 are documents like any other, on the 32-bit target too:
// the key path is found and read, a host's cache file is read from disk and removed.  The
// date itself does not fit the 32-bit time the fields are made from, so "Modified" is left
// out, as on the 64-bit build.
TEST_F(DriverLocal, FilesDatedAfter2038AreReadAndRemoved) {
  const std::string key = tree_.Write("late.txt", "late key content");
  ASSERT_TRUE(kgw::testing::SetFileTime64(key.c_str(), kgw::testing::kAfter2038));
  Document doc;
  DocumentResult r = host_->Fetch(key, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc << " " << (r.messages.empty() ? "" : r.messages[0].text);
  EXPECT_EQ(r.content, "late key content");
  ASSERT_NE(r.Find("DOC_FN"), nullptr);
  EXPECT_EQ(r.Find("DOC_FN")->value, key);
  EXPECT_EQ(r.Find("Modified"), nullptr);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/plain");
  // Dated back to now, so that the 32-bit build's own clean-up can see it.
  EXPECT_TRUE(kgw::testing::SetFileTime64(key.c_str(), time(nullptr)));

  const std::string cache = tree_.Write("late-cache.tmp", "late cached bytes");
  ASSERT_TRUE(kgw::testing::SetFileTime64(cache.c_str(), kgw::testing::kAfter2038));
  Document cached;
  cached.Set("_Cache_Fn", cache);
  cached.Set("_Cache_Delete", "1");
  r = host_->Fetch("http://127.0.0.1:9/never-fetched", nullptr, &cached);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "late cached bytes");
  EXPECT_FALSE(Exists(cache));
}

// Opens `fifo` for writing once `done` has stayed false for 5 seconds: a reader blocked
// in open() is then released, so that a test of a driver that blocks fails instead of
// hanging.
class FifoRescue {
 public:
  explicit FifoRescue(std::string fifo)
      : fifo_(std::move(fifo)), thread_([this] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!done_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (done_) return;
          const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  ~FifoRescue() {
    done_ = true;
    thread_.join();
  }

 private:
  std::string fifo_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A named pipe or a device given as a document, whichever way it is named, is refused at
// once with -145 (as a directory is), never waited on or read.
TEST_F(DriverLocal, PipesAndDevicesAreRefusedWithoutBlocking) {
  const std::string fifo = tree_.path() + "/coll/pipe";
  tree_.Dir("coll");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Collection coll("", tree_.path() + "/coll/coll.cfg");
  const struct {
    const char *what;
    std::string key;
    const char *cacheFn;  // the host's "_Cache_Fn", or null
    bool inCollection;
  } cases[] = {
      {"path", fifo, nullptr, false},
      {"file: URL", "file://" + fifo, nullptr, false},
      {"relative to the collection", "pipe", nullptr, true},
      {"cache file", "http://127.0.0.1:9/never-fetched", fifo.c_str(), false},
      {"character device /dev/zero", "/dev/zero", nullptr, false},
      {"character device /dev/null", "/dev/null", nullptr, false},
      {"directory", tree_.path(), nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Document doc;
    if (c.cacheFn != nullptr) {
      doc.Set("_Cache_Fn", c.cacheFn);
      doc.Set("_Cache_Delete", "0");
    }
    const auto start = std::chrono::steady_clock::now();
    DocumentResult r;
    {
      FifoRescue rescue(fifo);
      r = host_->Fetch(c.key, c.inCollection ? &coll : nullptr, &doc);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4)) << "the open waited for a writer";
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.rc, -145);
    EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"An unexpected error occurred (-145)."});
  }
  struct stat st;
  EXPECT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is never removed";
}

}  // namespace
}  // namespace kgw::drvtest
