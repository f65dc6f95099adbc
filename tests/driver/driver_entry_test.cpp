// The driver's entry points, published tables, driver object and collection handle, seen
// from a host that loaded kgw_url.so.

#include <cstdio>
#include <cstring>

#include "driver_fixture.h"

namespace kgw::drvtest {
namespace {

using host::Entry;
using host::Library;

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. Each caller therefore checks the result with its own ASSERT_TRUE before using it.
std::unique_ptr<Library> OpenLibrary(Entry entry = Entry::kGetMethods) {
  std::string error;
  auto lib = Library::Open(DriverPath(), entry, &error);
  EXPECT_TRUE(lib != nullptr) << error;
  return lib;
}

// The cast trusts the caller's Fn, so it must match the exported function's real signature;
// nothing here can check it. A missing symbol is recorded as a failure but null is still returned,
// and calling through it would crash.
template <typename Fn>
Fn Sym(const Library &lib, const char *name) {
  void *p = lib.Symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<Fn>(p);
}

// Tables are compared by address rather than by content, so an entry point that handed out an
// equal copy would fail. The same addresses must also be what the library exports as data symbols.
TEST(DriverEntry, BothWaysReachTheSameTableAtEveryCall) {
  auto lib = OpenLibrary();
  ASSERT_TRUE(lib);
  auto getMethods = Sym<const KgwMethodsRecord *(*)()>(*lib, "KgwUrlGetMethods");
  auto dllEntry = Sym<const KgwAttribute *(*)()>(*lib, "DLL_Entry");
  auto kgwUrl = Sym<KgwUrlFunc>(*lib, "kgw_url");

  const KgwMethodsRecord *rec = getMethods();
  EXPECT_EQ(rec, getMethods());
  EXPECT_EQ(rec, lib->Symbol("gDrvrMethods"));
  EXPECT_STREQ(rec->name, "kgw_url");
  const KgwAttribute *exported = dllEntry();
  EXPECT_EQ(exported, dllEntry());
  EXPECT_EQ(exported, lib->Symbol("export"));
  EXPECT_STREQ(exported[0].name, "kgw_url");
  EXPECT_EQ(exported[0].value, reinterpret_cast<const void *>(kgwUrl));
  EXPECT_EQ(exported[1].name, nullptr);
  EXPECT_EQ(exported[1].value, nullptr);

  // Both out pointers start as null, so a call that returned 0 without writing its result could
  // not match the table found through the methods record.
  const KgwAttributeTable *viaUrl = nullptr;
  EXPECT_EQ(kgwUrl(&viaUrl), 0);
  const KgwAttributeTable *again = nullptr;
  EXPECT_EQ(kgwUrl(&again), 0);
  EXPECT_EQ(viaUrl, rec->attributes);
  EXPECT_EQ(again, viaUrl);
  EXPECT_EQ(viaUrl, lib->Symbol("KgwHttpAttributes"));
  std::string error;
  EXPECT_EQ(lib->TableVia(Entry::kDllEntry, &error), lib->TableVia(Entry::kGetMethods, &error));

  // The table: "Kgw", the eight pairs in their order, then a null name.
  const KgwAttributeTable *t = viaUrl;
  EXPECT_STREQ(t->tag, "Kgw");
  // A null symbol marks the one pair whose value is not a function. "Multithreading" carries the
  // number 1 in the pointer itself, so the loop compares it as an integer instead of looking up a
  // symbol.
  const struct {
    const char *name;
    const char *symbol;
  } pairs[] = {{"DriverNew", "KgwHttpDriverNew"},   {"DriverFree", "KgwHttpDriverFree"},
               {"Multithreading", nullptr},         {"SessionNew", "KgwHttpSessionNew"},
               {"SessionFree", "KgwHttpSessionFree"}, {"StreamNew", "KgwHttpStreamNew"},
               {"StreamRead", "KgwHttpStreamRead"}, {"StreamFree", "KgwHttpStreamFree"}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(t->attributes[i].name, pairs[i].name);
    if (pairs[i].symbol != nullptr)
      EXPECT_EQ(t->attributes[i].value, lib->Symbol(pairs[i].symbol)) << pairs[i].name;
    else
      EXPECT_EQ(reinterpret_cast<intptr_t>(t->attributes[i].value), 1);
  }
  EXPECT_EQ(t->end, nullptr);
}

// On the 32-bit target the host reads the tables, the records and the descriptor as
// 32-bit words at fixed offsets; this reads them back the same way.
TEST(DriverEntry, TargetLayoutsHoldToTheByte) {
#if !KGW_TARGET32
  GTEST_SKIP() << "the byte layout is the 32-bit target's; 64-bit hosts use the header";
#else
  auto host = LoadHost();
  ASSERT_TRUE(host);
  // Copies four bytes from any offset, so the checks depend on the raw layout and not on the
  // compiler's view of the structs. Using the struct members would hide a shifted field.
  auto word = [](const void *base, size_t offset) {
    uint32_t w;
    std::memcpy(&w, static_cast<const char *>(base) + offset, 4);
    return w;
  };
  auto addr = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  const void *table = host->library().Symbol("KgwHttpAttributes");
  // 4 bytes for the tag pointer, 8 pairs of 8 bytes and 4 bytes for the closing null make 72. The
  // closing null therefore sits at 4 + 64 = 68.
  EXPECT_EQ(sizeof(KgwAttributeTable), 72u);
  EXPECT_STREQ(reinterpret_cast<const char *>(word(table, 0)), "Kgw");
  // The pair with index 2 starts after the tag and two pairs, at 4 + 16 = 20; its value follows
  // its name at 24.
  EXPECT_STREQ(reinterpret_cast<const char *>(word(table, 4 + 2 * 8)), "Multithreading");
  EXPECT_EQ(word(table, 4 + 2 * 8 + 4), 1u);
  EXPECT_EQ(word(table, 68), 0u);
  const void *methods = host->library().Symbol("gDrvrMethods");
  EXPECT_EQ(word(methods, 4), addr(table));
  const void *exported = host->library().Symbol("export");
  EXPECT_EQ(word(exported, 4), addr(host->library().Symbol("kgw_url")));
  EXPECT_EQ(word(exported, 8), 0u);
  EXPECT_EQ(word(exported, 12), 0u);

  TempTree tree;
  const std::string path = tree.Write("a.txt", "abc");
  Document doc;
  int rc = 0;
  auto stream = host->Open(path.c_str(), nullptr, &doc, &rc, nullptr);
  ASSERT_TRUE(stream);
  // The order of reads matters: the first one delivers the field records, and only the next one
  // delivers the content. The descriptor checks below belong to the first.
  ASSERT_EQ(stream->Read(nullptr).rc, 0);  // fields
  const KgwReadDesc *desc = stream->LastDesc();
  const uint8_t *d = reinterpret_cast<const uint8_t *>(desc);
  // The 16-bit values are put together low byte first. For 609 the bytes are 97 and 2, as 97 + 2 *
  // 256 = 609.
  EXPECT_EQ(d[0] | d[1] << 8, 16);
  EXPECT_EQ(d[2] | d[3] << 8, 609);
  EXPECT_EQ(d[4] | d[5] << 8, 40);
  const void *records = reinterpret_cast<const void *>(word(desc, 12));
  const int32_t count = static_cast<int32_t>(word(desc, 8));
  ASSERT_GE(count, 1);
  // Records lie 40 bytes apart, so with a count of 3 the last one starts at byte 80. The count was
  // asserted to be at least 1, otherwise this would point before the array.
  const char *last = static_cast<const char *>(records) + 40 * (count - 1);
  EXPECT_EQ(static_cast<uint8_t>(last[20]), 4);
  EXPECT_EQ(static_cast<uint8_t>(last[22]) | static_cast<uint8_t>(last[23]) << 8, 340);
  EXPECT_STREQ(reinterpret_cast<const char *>(word(last, 24)), "Size");
  EXPECT_EQ(word(last, 28), 3u);
  EXPECT_EQ(word(last, 36), 0u);

  ASSERT_EQ(stream->Read(nullptr).rc, 0);  // the content
  // The address taken from the first descriptor is used again, which also holds the driver to
  // placing the content record where the first field record was.
  const char *chunk = static_cast<const char *>(records);
  EXPECT_EQ(static_cast<uint8_t>(chunk[22]) | static_cast<uint8_t>(chunk[23]) << 8, 258);
  // The content record names its bytes twice: the address is at 8 and 28, the length at 12 and 24.
  // For "abc" both lengths are 3.
  EXPECT_EQ(word(chunk, 8), word(chunk, 28));
  EXPECT_EQ(word(chunk, 12), 3u);
  EXPECT_EQ(word(chunk, 24), 3u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(word(chunk, 8)), "abc", 3), 0);
  for (size_t off : {0u, 4u, 16u, 32u, 36u}) EXPECT_EQ(word(chunk, off), 0u) << off;
#endif
}

// What DriverNew makes of the host's callback list.
struct Received {
  void *errArg = nullptr;
  std::string text;
};
// The callback is a plain function without state of its own, so what it receives goes into a
// global. The test resets it before each message to keep one case from satisfying the next.
Received gReceived;
// The unusual result -7 lets the test see that kgwHttpMessage passes on the callback's own return
// value. The text is copied, so it need not outlive the call.
int16_t RecordingErrFunc(void *errArg, uint16_t, const char *text) {
  gReceived = Received{errArg, text};
  return -7;
}

TEST(DriverEntry, CallbackListsAreReadByExactName) {
  auto lib = OpenLibrary();
  ASSERT_TRUE(lib);
  const auto &m = lib->methods();
  auto message = Sym<int (*)(KgwHttpDriver *, uint16_t, const char *)>(*lib, "kgwHttpMessage");
  const void *errFunc = reinterpret_cast<const void *>(&RecordingErrFunc);
  int first = 1, second = 2;

  // ERRFUNC is the one required name: without an exact match DriverNew gives -2. Unknown names are
  // skipped, and of two ERRARG pairs the later one counts, so the last case expects &second.
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, const void *>> pairs;
    int rc;
    void *errArg;
  } cases[] = {
      {"empty list", {}, -2, nullptr},
      {"no ERRFUNC", {{"ERRARG", &first}, {"KgwDocRead", errFunc}}, -2, nullptr},
      {"lower-case errfunc", {{"errfunc", errFunc}}, -2, nullptr},
      {"only ERRFUNC", {{"ERRFUNC", errFunc}}, 0, nullptr},
      {"unknown names, two ERRARG",
       {{"Unknown", &first}, {"ERRARG", &first}, {"ERRFUNC", errFunc}, {"ERRARG", &second}},
       0, &second},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<KgwAttribute> list = host::MakeList(c.pairs);
    // A non-null marker that is never dereferenced. Starting from null would not show whether a
    // failing DriverNew had left the out pointer alone or cleared it.
    auto *sentinel = reinterpret_cast<KgwHttpDriver *>(static_cast<uintptr_t>(0x10));
    KgwHttpDriver *driver = sentinel;
    ASSERT_EQ(m.driverNew(&driver, nullptr, nullptr, list.data()), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(driver, sentinel);  // out is not written
      continue;
    }
    ASSERT_NE(driver, nullptr);
    EXPECT_STREQ(driver->userAgent, "Korvane-Page-Fetch/2.4");
    gReceived = Received{};
    EXPECT_EQ(message(driver, 16, "hello"), -7);
    EXPECT_EQ(gReceived.errArg, c.errArg);
    EXPECT_EQ(gReceived.text, "hello");
    EXPECT_EQ(m.sessionFree(driver), 0);  // no credentials: still 0
    EXPECT_EQ(m.driverFree(driver), 0);
  }
}

// With only "ERRFUNC" the driver reads the collection and the document through the
// objects' own methods and reports through the callback (with a null errArg).
TEST(DriverEntry, OnlyErrfuncServesThroughObjectMethods) {
  HostOptions o;
  o.errArg = o.collGetInfo = o.collGetInfoFree = o.docRead = false;
  auto host = LoadHost(o);
  ASSERT_TRUE(host);
  TempTree tree;
  tree.Write("coll/docs/a.txt", "through methods");
  // The collection's path names a file, and relative keys are resolved against the folder holding
  // it: "docs/a.txt" is found as coll/docs/a.txt.
  Collection coll("HTTP_TIMEOUT=45", tree.path() + "/coll/coll.cfg");
  EXPECT_EQ(host->SessionNew(&coll), 0);
  EXPECT_EQ(Texts(host->Messages(16)), std::vector<std::string>{"Using timeout: 45 seconds"});

  Document doc;
  // The file's .txt extension would give "text/plain", so seeing this value in the result proves
  // that it came from the document's own method.
  doc.Set("Mime-Type", "text/x-from-method");
  DocumentResult r = host->Fetch("docs/a.txt", &coll, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "through methods");
  ASSERT_NE(r.Find("Mime-Type"), nullptr);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/x-from-method");
  EXPECT_GT(doc.ReadCount("Mime-Type"), 0);
  EXPECT_EQ(doc.BadSizes(), 0);
  EXPECT_GE(coll.InfoCalls(), 2);
  // Every information block the driver obtains must be given back exactly once, through the
  // collection's own method here, since the host's free callback is switched off.
  EXPECT_EQ(coll.ReleaseCalls(), coll.InfoCalls());
  EXPECT_EQ(coll.LiveBlocks(), 0);
  EXPECT_EQ(coll.BadRequests(), 0);

  // A document that does not offer its own method has no fields for the driver.
  doc.SetOwnReader(false);
  // The document still holds its Mime-Type value, but the driver can no longer reach it, so the
  // type falls back to the one for .txt.
  r = host->Fetch("docs/a.txt", &coll, &doc);
  ASSERT_TRUE(r.opened);
  ASSERT_NE(r.Find("Mime-Type"), nullptr);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/plain");  // from the file's extension

  r = host->Fetch("docs/missing.txt", &coll, &doc);
  EXPECT_EQ(r.rc, -26);
  EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"The file could not be found."});
  EXPECT_EQ(host->SessionFree(), 0);
}

TEST(DriverEntry, CollectionHandle) {
  auto host = LoadHost();
  ASSERT_TRUE(host);
  const Library &lib = host->library();
  auto collNew = Sym<int (*)(KgwHttpDriver *, TCollection **, void *)>(lib, "TCollectionNew");
  auto collFree = Sym<void (*)(KgwHttpDriver *, TCollection **)>(lib, "TCollectionFree");
  auto getPath = Sym<int (*)(KgwHttpDriver *, TCollection *, char *)>(lib, "TCollectionGetPath");
  auto getApp =
      Sym<int (*)(KgwHttpDriver *, TCollection *, const char **)>(lib, "TCollectionGetAppData");
  KgwHttpDriver *drv = host->driver();
  char buf[KGW_PATH_BUFFER];

  EXPECT_EQ(collNew(drv, nullptr, nullptr), -14);
  EXPECT_EQ(getPath(drv, nullptr, buf), -14);
  const char *app = "x";
  // Unlike TCollectionNew without an out pointer and TCollectionGetPath without a handle, which
  // give -14, a null handle here is a success with null text. The earlier "x" shows that the out
  // pointer really is written.
  EXPECT_EQ(getApp(drv, nullptr, &app), 0);
  EXPECT_EQ(app, nullptr);
  TCollection *none = nullptr;
  collFree(drv, &none);  // nothing to do
  collFree(drv, nullptr);

  // A null reference: an empty path and no host call.
  TCollection *h = nullptr;
  ASSERT_EQ(collNew(drv, &h, nullptr), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->valid, 1);
  // Filling the buffer with 'x' makes sure that the terminator found afterwards was written by the
  // call and was not there by chance.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(getPath(drv, h, buf), 0);
  EXPECT_STREQ(buf, "");
  collFree(drv, &h);
  // Freeing also clears the caller's pointer.
  EXPECT_EQ(h, nullptr);

  // Paths up to 261 characters fit the callers' buffer; a longer one gives -26 rather
  // than overrunning it.
  for (size_t length : {261u, 262u, 400u}) {
    SCOPED_TRACE(length);
    // The slash counts towards the length: for 261 it is followed by 260 letters.
    Collection coll("A=1", "/" + std::string(length - 1, 'p'));
    ASSERT_EQ(collNew(drv, &h, coll.Ref()), 0);
    std::memset(buf, 'x', sizeof buf);
    const int rc = getPath(drv, h, buf);
    if (length <= 261) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::strlen(buf), length);
    } else {
      EXPECT_EQ(rc, -26);
      EXPECT_STREQ(buf, "");
    }
    // Only the path is limited in length. The application data stays readable even after the path
    // was refused with -26, and it is checked before the handle is freed because the block goes
    // with it.
    EXPECT_EQ(getApp(drv, h, &app), 0);
    EXPECT_STREQ(app, "A=1");
    EXPECT_EQ(coll.InfoCalls(), 1);  // fetched once, kept until the handle goes
    collFree(drv, &h);
    EXPECT_EQ(coll.LiveBlocks(), 0);
  }

  // The host's failure is passed on; out is not written.
  Collection failing("A=1", "/p");
  failing.SetInfoResult(-33);
  // Creating the handle succeeds although the host's information call will fail; the error shows
  // only when a getter needs the data.
  ASSERT_EQ(collNew(drv, &h, failing.Ref()), 0);
  app = "untouched";
  EXPECT_EQ(getApp(drv, h, &app), -33);
  EXPECT_STREQ(app, "untouched");
  EXPECT_EQ(getPath(drv, h, buf), -33);
  collFree(drv, &h);

  // A stream whose collection cannot be read reports the host's code once.
  DocumentResult r = host->Fetch("relative/doc.txt", &failing, nullptr);
  EXPECT_EQ(r.rc, -33);
  EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"An unexpected error occurred (-33)."});
}

// A host callback for document fields that knows only "Title", and counts the calls it
// gets without a document object.
int gNullDocumentReads = 0;
// Every name but "Title" is answered with -1. A null document is counted but gets the same
// answers, so a stream without a document can still receive a title.
int16_t TitleOnly(void *document, const char *name, char *buffer, int32_t size) {
  if (document == nullptr) ++gNullDocumentReads;
  if (std::strcmp(name, "Title") != 0) return -1;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", "from the callback");
  return 0;
}
// DriverNew refuses a list without ERRFUNC, so the test needs one even though it ignores the
// messages.
int16_t Quiet(void *, uint16_t, const char *) { return 0; }

// With a host callback for document fields, the driver asks it even for a stream opened
// without a document object: the callback, not the driver, decides what that means.
TEST(DriverEntry, DocumentFieldCallbackIsAskedWithoutADocumentObject) {
  auto lib = OpenLibrary();
  ASSERT_TRUE(lib);
  auto driverNew = Sym<int (*)(KgwHttpDriver **, void *, void *, const KgwAttribute *)>(
      *lib, "KgwHttpDriverNew");
  auto driverFree = Sym<int (*)(KgwHttpDriver *)>(*lib, "KgwHttpDriverFree");
  auto streamNew = Sym<int (*)(KgwHttpDriver *, void *, KgwHttpStream **,
                               const KgwStreamParams *)>(*lib, "KgwHttpStreamNew");
  auto streamRead = Sym<int (*)(void *, KgwHttpStream *, KgwReadDesc **)>(*lib,
                                                                          "KgwHttpStreamRead");
  auto streamFree = Sym<int (*)(KgwHttpDriver *, KgwHttpStream *)>(*lib, "KgwHttpStreamFree");
  const KgwAttribute callbacks[] = {{"ERRFUNC", reinterpret_cast<const void *>(&Quiet)},
                                    {"KgwDocRead", reinterpret_cast<const void *>(&TitleOnly)},
                                    {nullptr, nullptr}};
  KgwHttpDriver *drv = nullptr;
  ASSERT_EQ(driverNew(&drv, nullptr, nullptr, callbacks), 0);
  TempTree tree;
  const std::string path = tree.Write("doc.txt", "text");
  KgwStreamParams params;
  // Zeroing the whole structure leaves every parameter that the test does not set null or 0 rather
  // than undefined.
  std::memset(&params, 0, sizeof params);
  params.key = path.c_str();
  params.document = nullptr;
  gNullDocumentReads = 0;
  KgwHttpStream *stream = nullptr;
  ASSERT_EQ(streamNew(drv, nullptr, &stream, &params), 0);
  // Checked before the first read: the driver must already have asked the callback while opening
  // the stream.
  EXPECT_GT(gNullDocumentReads, 0);
  KgwReadDesc *desc = nullptr;
  ASSERT_EQ(streamRead(nullptr, stream, &desc), 0);
  std::string title = "(none)";
  for (int32_t i = 0; i < desc->count; ++i) {
    const KgwField &f = desc->records[i];
    // The type is tested first because offset 24 does not hold a name in every record; in a
    // content record it holds a length, which strcmp must not follow.
    if (f.type == KGW_FIELD_TEXT && f.u24.name != nullptr &&
        std::strcmp(f.u24.name, "Title") == 0 && f.value != nullptr)
      title = f.value;
  }
  EXPECT_EQ(title, "from the callback");
  // The stream goes before the driver it was opened on.
  streamFree(drv, stream);
  driverFree(drv);
}

TEST(DriverEntry, SessionWithoutCollectionReadsTheEnvironment) {
  // A value left in the surrounding environment could add messages of its own, and the test
  // compares the complete list.
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "AUTHFILE", "HTTP_AUTHFILE"})
    unsetenv(name);
  setenv("HTTP_TIMEOUT", "12", 1);
  auto host = LoadHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->SessionNew(nullptr), 0);
  EXPECT_EQ(Texts(host->Messages(16)), std::vector<std::string>{"Using timeout: 12 seconds"});
  EXPECT_EQ(host->SessionFree(), 0);
  // Ending a session that has already ended is allowed and still gives 0.
  EXPECT_EQ(host->SessionFree(), 0);
}

}  // namespace
}  // namespace kgw::drvtest
