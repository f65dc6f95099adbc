// Paths and MIME types of the OS layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kgw/kos_path.h"
#include "os_test_util.h"

namespace {

using kos_test::ScratchDir;

// Output buffers are prefilled with this byte, so a test sees how far an operation wrote.
constexpr char kFill = 'Z';

// Eight bytes longer than KOS_PATH_BUF, so a write past a full-size output lands in bytes the
// tests can inspect instead of outside the object. The fill holds no zero, so reading b as a
// string relies on the operation under test having ended it.
struct Buf {
  char b[KOS_PATH_BUF + 8];
  Buf() { memset(b, kFill, sizeof b); }
  // True when nothing was written at or past index n.
  bool UntouchedFrom(size_t n) const {
    // The spare bytes past KOS_PATH_BUF are checked as well. A written byte equal to kFill cannot
    // be told from an untouched one, so expected outputs must not contain 'Z'.
    for (size_t i = n; i < sizeof b; ++i)
      if (b[i] != kFill) return false;
    return true;
  }
};

// The name is the last non-empty component: "/a//b//" loses its trailing separators and gives "b".
// A backslash is an ordinary character, so "\\x\\y" is one whole name.
TEST(KosPath, GetNameTable) {
  struct Case {
    const char *path;
    const char *name;  // null: null result, empty output
  } cases[] = {{"/a/b/", "b"}, {"/a/b", "b"}, {"abc", "abc"}, {"/", nullptr},
               {"", nullptr},  {"a//", "a"},  {"/a//b//", "b"}, {"\\x\\y", "\\x\\y"}};
  for (const Case &c : cases) {
    Buf out;
    char *r = KosPathGetName(c.path, out.b);
    if (c.name) {
      EXPECT_EQ(r, out.b) << c.path;
      EXPECT_STREQ(out.b, c.name) << c.path;
    } else {
      // A path without any component still sets the output to the empty string; only the null path
      // below leaves it alone.
      EXPECT_EQ(r, nullptr) << c.path;
      EXPECT_STREQ(out.b, "") << c.path;
    }
  }
  Buf out;
  EXPECT_EQ(KosPathGetName(nullptr, out.b), nullptr);
  EXPECT_TRUE(out.UntouchedFrom(0));
}

// The parent drops trailing separators, then the last component and one separator before it, so
// "/a//b" keeps a separator and gives "/a/". With a single component the result is null, yet the
// output is still written: "/a" leaves "/" and "a" leaves "". Callers must therefore not take null
// to mean an unchanged output.
TEST(KosPath, GetParentTable) {
  struct Case {
    const char *path;
    const char *output;
    bool result;
  } cases[] = {{"/a/b/", "/a", true}, {"a/b", "a", true}, {"/a//b", "/a/", true},
               {"/a", "/", false},    {"a", "", false},   {"/", "", false},
               {"", "", false},       {"//", "", false},  {"a/", "", false}};
  for (const Case &c : cases) {
    Buf out;
    char *r = KosPathGetParent(c.path, out.b);
    EXPECT_EQ(r, c.result ? out.b : nullptr) << c.path;
    EXPECT_STREQ(out.b, c.output) << c.path;
    // The output of the path's length plus 1 always suffices.
    EXPECT_TRUE(out.UntouchedFrom(strlen(c.path) + 1)) << c.path;
    // The same in place.
    char inPlace[32];
    // Source and destination are the same buffer here, so the operation may not overwrite
    // characters it has yet to read.
    snprintf(inPlace, sizeof inPlace, "%s", c.path);
    EXPECT_EQ(KosPathGetParent(inPlace, inPlace), c.result ? inPlace : nullptr) << c.path;
    EXPECT_STREQ(inPlace, c.output) << c.path;
  }
  // The temporary Buf lives until the end of the full expression, so its pointer stays valid
  // throughout the call.
  EXPECT_EQ(KosPathGetParent(nullptr, Buf().b), nullptr);
}

TEST(KosPath, GetParentOfALongPathNeedsNoWorkingCopy) {
  // Keys (URLs) may be longer than a file path; the parent is cut out of the caller's own
  // output, which is as long as the key.
  std::string key = "http://host/" + std::string(600, 'd') + "/leaf";
  // Exactly the key's 617 characters plus the zero, far more than KOS_PATH_MAX, so any fixed-size
  // working copy would cut the result or overflow.
  std::string out(key.size() + 1, kFill);
  ASSERT_EQ(KosPathGetParent(key.c_str(), out.data()), out.data());
  // out keeps its full size, so the comparison goes through c_str() to stop at the zero the call
  // wrote.
  EXPECT_EQ(std::string(out.c_str()), "http://host/" + std::string(600, 'd'));
}

// Exactly one separator is put between the parts, and at most one leading separator of the child
// is absorbed: "/a" with "//b" gives "/a//b". An empty directory gets no separator, so "" with
// "/b" gives "b", while an empty child still adds one, as in "a/".
TEST(KosPath, AddChildTable) {
  struct Case {
    const char *dir, *child, *result;
  } cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
               {"", "b", "b"},      {"", "/b", "b"},      {"/a", "//b", "/a//b"},
               {"/", "b", "/b"},    {"a", "", "a/"}};
  for (const Case &c : cases) {
    Buf dir;
    snprintf(dir.b, KOS_PATH_BUF, "%s", c.dir);
    EXPECT_EQ(KosPathAddChild(dir.b, c.child), dir.b) << c.dir << " + " << c.child;
    EXPECT_STREQ(dir.b, c.result) << c.dir << " + " << c.child;
  }
  // This buffer holds only fill bytes and no zero, so the null child has to be refused before the
  // directory's length is measured.
  Buf dir;
  EXPECT_EQ(KosPathAddChild(nullptr, "b"), nullptr);
  EXPECT_EQ(KosPathAddChild(dir.b, nullptr), nullptr);
}

TEST(KosPath, AddChildPastTheLimitChangesNothing) {
  Buf dir;
  std::string base(250, 'd');
  snprintf(dir.b, KOS_PATH_BUF, "/%s", base.c_str());  // 251 characters
  std::string fits(8, 'c');                             // 251 + 1 + 8 = 260
  ASSERT_EQ(KosPathAddChild(dir.b, fits.c_str()), dir.b);
  EXPECT_EQ(strlen(dir.b), static_cast<size_t>(KOS_PATH_MAX));
  // The successful call appended to the buffer, so the 251-character base is written afresh for
  // the failing case.
  snprintf(dir.b, KOS_PATH_BUF, "/%s", base.c_str());
  std::string tooLong(9, 'c');
  // 251 + 1 + 9 = 261, one over the limit. The length must be checked before the separator is
  // added, or the refused call would leave a trailing "/" behind.
  EXPECT_EQ(KosPathAddChild(dir.b, tooLong.c_str()), nullptr);
  EXPECT_EQ(std::string(dir.b), "/" + base);
  EXPECT_TRUE(dir.UntouchedFrom(KOS_PATH_BUF));
}

// The extension is what follows the last dot of the last component, so the dot in "/d.x/file" does
// not count and a trailing separator leaves nothing to search. "name." has no extension, but
// stripping still removes its dot. A leading dot counts like any other, so ".profile" strips to
// the empty string.
TEST(KosPath, ExtensionAndStripTable) {
  struct Case {
    const char *path;
    const char *ext;  // null: no extension
    const char *stripped;
  } cases[] = {{"/d/a.tar.gz", "gz", "/d/a.tar"},   {".profile", "profile", ""},
               {"/d.x/file", nullptr, "/d.x/file"}, {"dir/a.txt/", nullptr, "dir/a.txt/"},
               {"name.", nullptr, "name"},          {"plain", nullptr, "plain"},
               {"", nullptr, ""},                   {"/d/.x", "x", "/d/"}};
  for (const Case &c : cases) {
    Buf ext;
    char *r = KosPathGetExtension(c.path, ext.b);
    EXPECT_EQ(r, c.ext ? ext.b : nullptr) << c.path;
    EXPECT_STREQ(ext.b, c.ext ? c.ext : "") << c.path;
    char path[64];
    snprintf(path, sizeof path, "%s", c.path);
    // Stripping works in place and returns its argument even when there was nothing to cut; null
    // comes back only for a null path.
    EXPECT_EQ(KosPathStripExtension(path), path) << c.path;
    EXPECT_STREQ(path, c.stripped) << c.path;
  }
  EXPECT_EQ(KosPathGetExtension(nullptr, Buf().b), nullptr);
  EXPECT_EQ(KosPathStripExtension(nullptr), nullptr);
}

TEST(KosPath, ExtensionLongerThanANameIsNone) {
  std::string path = "/d/a." + std::string(KOS_NAME_MAX + 1, 'e');
  Buf ext;
  EXPECT_EQ(KosPathGetExtension(path.c_str(), ext.b), nullptr);
  EXPECT_STREQ(ext.b, "");
  // One character fewer makes the extension exactly KOS_NAME_MAX long, the longest that is
  // accepted.
  path.pop_back();
  EXPECT_EQ(KosPathGetExtension(path.c_str(), ext.b), ext.b);
  EXPECT_EQ(strlen(ext.b), static_cast<size_t>(KOS_NAME_MAX));
}

TEST(KosPath, IsAbsoluteAndIsEqualTable) {
  EXPECT_TRUE(KosPathIsAbsolute("/x"));
  EXPECT_FALSE(KosPathIsAbsolute("x/"));
  EXPECT_FALSE(KosPathIsAbsolute(""));
  EXPECT_FALSE(KosPathIsAbsolute(nullptr));
  // Equality goes by components and is case-sensitive. Runs of separators and trailing ones do not
  // matter, but a leading one does: "/a/b" differs from "a/b". "/" equals "" because neither has a
  // component.
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"/a/b", "/a/b", true},   {"/a/b", "/a/c", false}, {"/a/b", "/b", false},
               {"/", "", true},          {"/a/b", "/a/b/", true}, {"/a/b", "/a//b", true},
               {"/a/b", "a/b", false},   {"/a/b", "/x/a/b", false}, {"/A", "/a", false},
               {"a", "a", true},         {"a//", "a", true},      {"//a", "/a", true}};
  for (const Case &c : cases) {
    EXPECT_EQ(KosPathIsEqual(c.a, c.b), c.equal ? 1 : 0) << c.a << " vs " << c.b;
    // The swapped call checks symmetry, which matters where one path runs out of components before
    // the other.
    EXPECT_EQ(KosPathIsEqual(c.b, c.a), c.equal ? 1 : 0) << c.b << " vs " << c.a;
  }
  EXPECT_FALSE(KosPathIsEqual(nullptr, "/a"));
  EXPECT_FALSE(KosPathIsEqual("/a", nullptr));
}

TEST(KosPath, FileSystemQueries) {
  ScratchDir dir;
  std::string file = dir.Write("f.txt", "12345");
  std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // "Is a file" is wider than "is a regular file", as the /dev/null row shows. Directories report
  // size 0, and so do missing paths, so a size of 0 alone does not tell whether anything exists.
  // The last row is one character longer than KOS_PATH_MAX and must simply count as missing.
  struct Case {
    std::string path;
    bool exists, isFile, isDir;
    uint32_t size;
  } cases[] = {
      {file, true, true, false, 5},
      {file + "/", true, true, false, 5},  // trailing separators carry no meaning
      {sub, true, false, true, 0},
      {sub + "//", true, false, true, 0},
      {"/tmp/", true, false, true, 0},
      {"/", false, false, false, 0},       // cleaning makes it the empty path
      {dir.File("missing"), false, false, false, 0},
      {"/dev/null", true, true, false, 0},
      {"/" + std::string(KOS_PATH_MAX, 'x'), false, false, false, 0},
  };
  // The answers are compared with 1 and 0 themselves, not just tested for truth.
  for (const Case &c : cases) {
    EXPECT_EQ(KosPathExists(c.path.c_str()), c.exists ? 1 : 0) << c.path;
    EXPECT_EQ(KosPathIsFile(c.path.c_str()), c.isFile ? 1 : 0) << c.path;
    EXPECT_EQ(KosPathIsDir(c.path.c_str()), c.isDir ? 1 : 0) << c.path;
    EXPECT_EQ(KosPathGetSize(c.path.c_str()), c.size) << c.path;
  }
  EXPECT_FALSE(KosPathExists(nullptr));
  EXPECT_FALSE(KosPathIsFile(nullptr));
  EXPECT_FALSE(KosPathIsDir(nullptr));
  EXPECT_EQ(KosPathGetSize(nullptr), 0u);
}

// The result is unsigned 32-bit: every size up to 4 GiB - 1 is told as it is (sparse files,
// so nothing is written); only a size that does not fit is 0.
TEST(KosPath, SizeUpTo4GiBIsToldAndBeyondIsZero) {
  ScratchDir dir;
  std::string big = dir.Write("big", "");
  // 0x80000000 is the first size a signed 32-bit value could not hold. The 5 GiB row tells a real
  // range check from plain truncation: its low 32 bits are 0x40000000, whereas 4 GiB would give 0
  // either way.
  const struct {
    off_t size;
    uint32_t expected;
  } cases[] = {
      {INT32_MAX, static_cast<uint32_t>(INT32_MAX)},
      {static_cast<off_t>(INT32_MAX) + 1, 0x80000000u},
      {static_cast<off_t>(3) << 30, 0xC0000000u},
      {static_cast<off_t>(UINT32_MAX), UINT32_MAX},
      {static_cast<off_t>(UINT32_MAX) + 1, 0u},
      {static_cast<off_t>(5) << 30, 0u},
  };
  for (const auto &c : cases) {
    // Each row resizes the same file, so the file system must support sparse files of 5 GiB.
    ASSERT_EQ(truncate(big.c_str(), c.size), 0);
    EXPECT_EQ(KosPathGetSize(big.c_str()), c.expected) << c.size;
  }
}

TEST(KosPath, Dates) {
  ScratchDir dir;
  std::string file = dir.Write("f", "x");
  // The first entry is the access time and the second the modification time. They differ so that
  // reading the wrong one shows.
  struct timespec times[2] = {{1000000, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  int32_t t = -5;
  KosPathGetModDate(file.c_str(), &t);
  EXPECT_EQ(t, 1234567890);
  KosPathGetCreationDate(file.c_str(), &t);
  // The "creation" date is the inode's change time, which utimensat cannot set, so the expected
  // value is read back with stat.
  EXPECT_EQ(t, static_cast<int32_t>(st.st_ctime));
  // -5 marks an output that was not written. A missing file must replace it with 0, while a null
  // path further down must leave it.
  t = -5;
  KosPathGetModDate(dir.File("missing").c_str(), &t);
  EXPECT_EQ(t, 0);
  t = -5;
  KosPathGetCreationDate(dir.File("missing").c_str(), &t);
  EXPECT_EQ(t, 0);
  t = -5;
  KosPathGetModDate(nullptr, &t);
  KosPathGetCreationDate(nullptr, &t);
  EXPECT_EQ(t, -5);
  // There is nothing to compare; the call only has to tolerate a null output.
  KosPathGetModDate(file.c_str(), nullptr);
}

TEST(KosPath, DeleteReportsOnlyANullPath) {
  ScratchDir dir;
  std::string file = dir.Write("f", "x");
  // The trailing separator has to be removed before the file is deleted, since the system refuses
  // "f/" when f is a regular file.
  EXPECT_EQ(KosPathDelete((file + "/").c_str()), KOS_OK);
  EXPECT_FALSE(KosPathExists(file.c_str()));
  EXPECT_EQ(KosPathDelete(file.c_str()), KOS_OK);  // already gone
  // OK does not mean that something was removed: a directory and a name already gone give it too,
  // so callers who care must check for themselves.
  EXPECT_EQ(KosPathDelete(dir.path().c_str()), KOS_OK);
  EXPECT_TRUE(KosPathIsDir(dir.path().c_str()));  // a directory is not removed
  EXPECT_EQ(KosPathDelete(nullptr), KOS_ERR_INVALID);
}

// Only the last extension counts, compared without regard to case: "READ.ME.TXT" is looked up as
// "txt". An extension missing from the map, such as "jpeg", gives null.
TEST(KosPath, MimeTypeTable) {
  struct Case {
    const char *path;
    const char *mime;  // null: no type, output untouched
  } cases[] = {{"/x/READ.ME.TXT", "text/plain"},
               {"/x/a.Ps", "application/postscript"},
               {"/x/a.jpeg", nullptr},
               {"/x/README", nullptr},
               {"a.HTML", "text/html"},
               {"a.Htm", "text/html"},
               {"a.text", "text/plain"},
               {"a.doc", "application/msword"},
               {"a.xls", "application/excel"},
               {"a.ppt", "application/power-point"},
               {"a.bin", "application/octet-stream"},
               {"a.txt/", nullptr}};
  for (const Case &c : cases) {
    Buf out;
    // Nine bytes are the eight letters and their zero, so the buffer is a valid string even when
    // the call writes nothing.
    memcpy(out.b, "previous", 9);
    char *r = KosPathGetMimeType(c.path, out.b);
    EXPECT_EQ(r, c.mime ? out.b : nullptr) << c.path;
    EXPECT_STREQ(out.b, c.mime ? c.mime : "previous") << c.path;
  }
  EXPECT_EQ(KosPathGetMimeType(nullptr, Buf().b), nullptr);
}

// The map ends with a row whose two pointers are null. Rows are compared by position, so adding or
// moving one means changing this table as well.
TEST(KosPath, MimeMapRowsInOrder) {
  const char *expect[][2] = {{"txt", "text/plain"},
                             {"text", "text/plain"},
                             {"htm", "text/html"},
                             {"html", "text/html"},
                             {"pdf", "application/pdf"},
                             {"rtf", "application/rtf"},
                             {"exe", "application/octet-stream"},
                             {"bin", "application/octet-stream"},
                             {"ai", "application/postscript"},
                             {"eps", "application/postscript"},
                             {"ps", "application/postscript"},
                             {"doc", "application/msword"},
                             {"xls", "application/excel"},
                             {"ppt", "application/power-point"}};
  size_t i = 0;
  // The bound of 20 ends the loop even if the closing row were lost, and the assertion below stops
  // it before expect is read past its end.
  for (; kMimeMapArr[i].ext && i < 20; ++i) {
    ASSERT_LT(i, std::size(expect));
    EXPECT_STREQ(kMimeMapArr[i].ext, expect[i][0]);
    EXPECT_STREQ(kMimeMapArr[i].mime, expect[i][1]);
  }
  EXPECT_EQ(i, std::size(expect));
  EXPECT_EQ(kMimeMapArr[i].mime, nullptr);
}

TEST(KosPath, GetUniqueNameShapes) {
  ScratchDir dir;
  // A name is the prefix, five lower-case letters and the extension. A null extension adds no dot,
  // an empty one adds just the dot, and a dot the caller already supplied is not doubled.
  struct Case {
    const char *prefix, *ext;
    std::string pattern;  // of the name within the directory
  } cases[] = {{"kp", "txt", "kp[a-z]{5}\\.txt"},
               {"kp", ".txt", "kp[a-z]{5}\\.txt"},
               {nullptr, nullptr, "[a-z]{5}"},
               {"", "", "[a-z]{5}\\."},
               {nullptr, "gz", "[a-z]{5}\\.gz"}};
  for (const Case &c : cases) {
    // A base with or without a trailing separator must give the same single separator.
    for (const std::string &base : {dir.path(), dir.path() + "/"}) {
      Buf out;
      ASSERT_EQ(KosPathGetUnique(base.c_str(), c.prefix, c.ext, out.b), out.b);
      EXPECT_TRUE(std::regex_match(out.b, std::regex(dir.path() + "/" + c.pattern))) << out.b;
      // Only a name is returned and no file is created, so another process could still take it
      // before the caller does.
      EXPECT_FALSE(KosPathExists(out.b));
    }
  }
  EXPECT_EQ(KosPathGetUnique(nullptr, "p", "x", Buf().b), nullptr);
  EXPECT_EQ(KosPathGetUnique(dir.path().c_str(), "p", "x", nullptr), nullptr);
  // A name past 255 characters is refused rather than written.
  std::string longPrefix(KOS_NAME_MAX - 5, 'p');
  Buf out;
  // The prefix is 250 characters, and five letters make 255, which just fits. In the next call
  // ".x" brings it to 257.
  EXPECT_EQ(KosPathGetUnique("/tmp", longPrefix.c_str(), nullptr, out.b), out.b);
  EXPECT_EQ(KosPathGetUnique("/tmp", longPrefix.c_str(), "x", out.b), nullptr);
}

TEST(KosPath, GetUniqueDrawsAgainWhenTheNameExists) {
  ScratchDir dir;
  Buf first;
  // The letters are drawn from rand(), so seeding twice with 42 replays the same sequence. With
  // another random source the test could pass without ever meeting a taken name.
  srand(42);
  ASSERT_EQ(KosPathGetUnique(dir.path().c_str(), "u", nullptr, first.b), first.b);
  int fd = open(first.b, O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  srand(42);  // the same letters come first again, and are now taken
  Buf second;
  ASSERT_EQ(KosPathGetUnique(dir.path().c_str(), "u", nullptr, second.b), second.b);
  EXPECT_STRNE(first.b, second.b);
  EXPECT_FALSE(KosPathExists(second.b));
}

// Each base component past the common start becomes "../", followed by the rest of the target:
// from "/a/b/c" to "/a/x" only "a" is shared, giving "../../x". With nothing shared, the target is
// returned whole. Components match without regard to case here, unlike in KosPathIsEqual, so
// "/A/b" and "/a/c" share their first.
TEST(KosPath, MakeRelativeTable) {
  struct Case {
    const char *base, *target;
    const char *result;  // null: null result
    const char *output;
  } cases[] = {{"/a/b/c", "/a/x", "../../x", "../../x"},
               {"/a/b", "/a", "../", "../"},
               {"/a/b", "/a/b/c", "c", "c"},
               {"/A/b", "/a/c", "../c", "../c"},
               {"/p", "/q/r", "/q/r", "/q/r"},
               {"/", "/q", "/q", "/q"},
               {"/a/b", "/a/b", nullptr, ""},
               {"/a/b/", "/a/b/c/d", "c/d", "c/d"},
               {"/a", "/a//x", "/x", "/x"}};
  for (const Case &c : cases) {
    Buf out;
    char *r = KosPathMakeRelative(c.base, c.target, out.b);
    EXPECT_EQ(r, c.result ? out.b : nullptr) << c.base << " -> " << c.target;
    EXPECT_STREQ(out.b, c.output) << c.base << " -> " << c.target;
  }
  // If either path is not absolute, the call fails before touching the output, whereas equal paths
  // give null with an empty output.
  const char *relative[][2] = {{"a/b", "/a"}, {"/a", "a"}, {"", "/a"}, {"/a", ""}};
  for (const auto &rel : relative) {
    Buf out;
    EXPECT_EQ(KosPathMakeRelative(rel[0], rel[1], out.b), nullptr) << rel[0] << " " << rel[1];
    EXPECT_TRUE(out.UntouchedFrom(0));
  }
  EXPECT_EQ(KosPathMakeRelative(nullptr, "/a", Buf().b), nullptr);
  EXPECT_EQ(KosPathMakeRelative("/a", nullptr, Buf().b), nullptr);
  EXPECT_EQ(KosPathMakeRelative("/a", "/a", nullptr), nullptr);
}

TEST(KosPath, MakeRelativeNeverPassesThePathLimit) {
  // 100 components of the base past the common one need 300 characters of "../".
  std::string base = "/c";
  // The base is only 202 characters, so both inputs are within the limit and just the result is
  // too long.
  for (int i = 0; i < 100; ++i) base += "/d";
  Buf out;
  EXPECT_EQ(KosPathMakeRelative(base.c_str(), "/c/x", out.b), nullptr);
  // A result that does not fit is emptied, so no partial run of "../" can be mistaken for a path.
  EXPECT_STREQ(out.b, "");
  EXPECT_TRUE(out.UntouchedFrom(KOS_PATH_BUF));
}

// Neither directory call changes the disk: KosPathMkDir succeeds only if the directory already
// exists, and KosPathRmDir only if it is already gone. Free space for the nonexistent "/nowhere"
// is the largest signed 32-bit value, not an error.
TEST(KosPath, FreeSpaceMkDirRmDir) {
  ScratchDir dir;
  EXPECT_EQ(KosPathGetFreeSpace(nullptr), 0);
  EXPECT_EQ(KosPathGetFreeSpace("/nowhere"), 2147483647);
  std::string missing = dir.File("missing");
  EXPECT_EQ(KosPathMkDir(dir.path().c_str()), KOS_OK);
  EXPECT_EQ(KosPathMkDir(missing.c_str()), KOS_PATH_ERR_STATE);
  EXPECT_FALSE(KosPathExists(missing.c_str()));  // nothing was created
  EXPECT_EQ(KosPathRmDir(dir.path().c_str(), 0), KOS_PATH_ERR_STATE);
  EXPECT_TRUE(KosPathIsDir(dir.path().c_str()));  // nothing was removed
  EXPECT_EQ(KosPathRmDir(missing.c_str(), 1), KOS_OK);
  // The cast gives both list elements the type const char *; a bare nullptr beside a string
  // literal would not let the list's type be deduced.
  for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(KosPathMkDir(bad), KOS_ERR_INVALID);
    EXPECT_EQ(KosPathRmDir(bad, 0), KOS_ERR_INVALID);
  }
}

}  // namespace
