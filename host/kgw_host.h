// kgw_host.h: a host engine in miniature, for the driver's tests and for kgwhost.
//
// It does what a real host does with kgw_url.so and nothing more: it loads the driver file
// with dlopen, finds the attribute table (through KgwUrlGetMethods, or through DLL_Entry
// and the kgw_url function it names), builds the callback list, and passes collection
// references and document objects that have the layout the driver relies on, so that the
// driver can be served either through the callbacks or, when a callback is left out,
// through the objects' own methods.  Streams are read to their end marker and turned into
// plain C++ values; every record is checked against the record layout on the way.
//
// Threads: a Host may open, read and free streams on several threads at once.  Messages
// that the driver sends while a thread opens a stream are attributed to that stream.
#ifndef KGW_HOST_KGW_HOST_H
#define KGW_HOST_KGW_HOST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kgw/kgw_diag.h"
#include "kgw/kgw_driver.h"

namespace kgw::host {

struct Message {
  uint16_t level = 0;
  std::string text;
};

// How the host obtains the attribute table.
enum class Entry { kGetMethods, kDllEntry };

// The loaded driver file and the methods its attribute table names.
class Library {
 public:
  using DriverNewFn = int (*)(KgwHttpDriver **, void *, void *, const KgwAttribute *);
  using DriverFreeFn = int (*)(KgwHttpDriver *);
  using SessionNewFn = int (*)(KgwHttpDriver *, void *, const KgwSessionParams *);
  using SessionFreeFn = int (*)(KgwHttpDriver *);
  using StreamNewFn = int (*)(KgwHttpDriver *, void *, KgwHttpStream **,
                              const KgwStreamParams *);
  using StreamReadFn = int (*)(void *, KgwHttpStream *, KgwReadDesc **);
  using StreamFreeFn = int (*)(KgwHttpDriver *, KgwHttpStream *);

  struct Methods {
    DriverNewFn driverNew = nullptr;
    DriverFreeFn driverFree = nullptr;
    SessionNewFn sessionNew = nullptr;
    SessionFreeFn sessionFree = nullptr;
    StreamNewFn streamNew = nullptr;
    StreamReadFn streamRead = nullptr;
    StreamFreeFn streamFree = nullptr;
    bool hasMultithreading = false;
    intptr_t multithreading = 0;
  };

  // Loads the file; null and *error set when it cannot be loaded or has no table.
  static std::unique_ptr<Library> Open(const std::string &path, Entry entry,
                                       std::string *error);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  void *Symbol(const char *name) const;
  const KgwAttributeTable *Table() const { return table_; }
  const Methods &methods() const { return methods_; }
  const std::string &path() const { return path_; }

  // The table reached one way or the other; null and *error when that way fails.
  const KgwAttributeTable *TableVia(Entry entry, std::string *error) const;

 private:
  Library() = default;
  void *handle_ = nullptr;
  std::string path_;
  const KgwAttributeTable *table_ = nullptr;
  Methods methods_;
};

// A collection reference: word 0 points to a method table whose entry 12 hands out
// information blocks; each block's word at offset 4 points to an owner whose method 13
// releases it.
class Collection {
 public:
  Collection(std::string appData, std::string path);
  ~Collection();
  Collection(const Collection &) = delete;
  Collection &operator=(const Collection &) = delete;

  void *Ref() { return &shell_; }
  void SetInfoResult(int16_t rc) { infoResult_ = rc; }  // what the info request returns
  void SetNoInfo(bool noInfo) { noInfo_ = noInfo; }     // 0 but no block
  void SetNullAppData(bool null) { nullAppData_ = null; }

  int InfoCalls() const { return infoCalls_.load(); }
  int ReleaseCalls() const { return releaseCalls_.load(); }
  int LiveBlocks() const { return liveBlocks_.load(); }
  // Requests that were not 28 bytes of size 28, version 609 and zeros.
  int BadRequests() const { return badRequests_.load(); }

  // Entry points of the host side, shared by the callbacks and the object methods.
  static int16_t GetInfo(void *ref, KgwCollInfoRequest *request, KgwCollInfo **info);
  static int16_t FreeInfo(KgwCollInfo *info);

 private:
  struct Shell {
    const void *const *methods;  // word 0
    Collection *self;            // word 1, not read by the driver
  };
  struct Block;

  Shell shell_;
  Shell owner_;
  std::string appData_;
  std::string path_;
  std::atomic<int16_t> infoResult_{0};
  std::atomic<bool> noInfo_{false};
  std::atomic<bool> nullAppData_{false};
  std::atomic<int> infoCalls_{0};
  std::atomic<int> releaseCalls_{0};
  std::atomic<int> liveBlocks_{0};
  std::atomic<int> badRequests_{0};
};

// A document object: its word at offset 16 says whether it reads fields itself; its word
// at offset 72 points to the field object whose method 9 reads one field.  Word 0 points
// to the same method table, for callers that use the document's own method 9.
class Document {
 public:
  static constexpr int kWords = 20;
  Document();
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;

  // A field the host knows (an empty value: known, left empty).
  void Set(const std::string &name, const std::string &value);
  // A field whose read fails with rc (non-zero).
  void Fail(const std::string &name, int16_t rc);
  // The host writes the value over the whole buffer without a terminating NUL.
  void SetUnterminated(const std::string &name, char fill);
  // Clears the word at offset 16: the document offers no read method of its own.
  void SetOwnReader(bool on);
  // Whether the names asked for are kept for Reads() (on by default); a long-running
  // program turns it off so that the log does not grow with every document.
  void SetLogReads(bool on);
  // The fields and the log setting are final: from now on a read takes no lock (the driver
  // reads a document's fields a dozen times per stream).  Every later change of the fields
  // or of the log setting ends the program.
  void Freeze();

  void *Object() { return words_; }
  std::vector<std::string> Reads() const;  // names asked for, in order
  int ReadCount(const std::string &name) const;
  int BadSizes() const { return badSizes_.load(); }  // reads with a size other than 256/261

  static int16_t Read(void *document, const char *name, char *buffer, int32_t size);

 private:
  struct FieldObject {
    const void *const *methods;
  };
  struct Value {
    int16_t rc = 0;
    std::string text;
    bool unterminated = false;
    char fill = 0;
  };

  void *words_[kWords];
  FieldObject reader_;
  mutable std::mutex mu_;
  // Transparent comparison: the driver's names are looked up without a copy.
  std::map<std::string, Value, std::less<>> fields_;
  std::vector<std::string> reads_;
  bool logReads_ = true;
  std::atomic<bool> frozen_{false};
  std::atomic<int> badSizes_{0};

  void CheckNotFrozen() const;
  static int16_t Copy(const Value &v, char *buffer, int32_t size);
};

// One record as the host sees it.
struct Record {
  uint16_t type = 0;
  std::string name;
  bool hasValue = false;
  std::string value;
  int32_t number = 0;
  size_t chunkLength = 0;
};

struct ReadBatch {
  int rc = 0;
  int32_t count = 0;
  std::vector<Record> records;
};

struct Field {
  std::string name;
  std::string value;
};

// Everything a stream handed out, read to its end marker.
struct DocumentResult {
  std::string key;
  int rc = 0;                     // StreamNew's result
  bool opened = false;            // StreamNew handed out a stream
  std::vector<Message> messages;  // sent while the stream was opened
  std::vector<std::string> notes; // the layers' diagnostic notes (Host::EnableNotes)
  std::vector<ReadBatch> reads;   // every read, in order (unless HostOptions::keepReads is off)
  std::vector<Field> fields;      // the first read's named fields, "Size" excluded
  bool hasSize = false;
  int32_t size = 0;               // "Size"'s number
  std::vector<Field> meta;        // the META reads' pairs, in order
  std::vector<size_t> metaReads;  // records per META read
  std::string content;            // the whole content (full capture only)
  std::vector<size_t> chunks;     // length of each chunk (full capture only)
  uint64_t contentBytes = 0;      // bytes of content seen, in either mode
  size_t chunkCount = 0;          // chunk reads seen, in either mode
  bool ended = false;             // the end marker was seen
  std::vector<std::string> problems;  // records or descriptors that broke the layout

  const Field *Find(const std::string &name) const;
  int Count(const std::string &name) const;
};

// Receives a document's content while Fetch reads it: each call hands one chunk (never
// empty), in order.  The bytes belong to the driver and stay valid only during the call.
using ContentSink = std::function<void(const char *bytes, size_t length)>;

struct HostOptions {
  Entry entry = Entry::kGetMethods;
  bool errFunc = true;
  bool errArg = true;
  bool collGetInfo = true;
  bool collGetInfoFree = true;
  bool docRead = true;
  // Pairs added after the standard ones (names the driver must ignore or misspellings).
  std::vector<std::pair<std::string, const void *>> extra;
  // Keep every read batch in DocumentResult::reads.  A program that only prints the
  // fields and META pairs turns it off, so that a record is held once.
  bool keepReads = true;
};

// Receives the diagnostic notes of the current thread while it is set (ScopedNoteSink),
// instead of the document's notes list.
using NoteSink = std::function<void(const std::string &text)>;

// While it lives, the notes sent on this thread go to the sink, as they are sent.
class ScopedNoteSink {
 public:
  explicit ScopedNoteSink(const NoteSink &sink);
  ~ScopedNoteSink();
  ScopedNoteSink(const ScopedNoteSink &) = delete;
  ScopedNoteSink &operator=(const ScopedNoteSink &) = delete;

 private:
  const NoteSink *saved_;
};

class Host;

// An open stream; freed through the driver when destroyed.
class Stream {
 public:
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // One read; the raw descriptor stays available through LastDesc() until the next read.
  // Without copyChunks the chunk records keep their length but not their bytes (which the
  // caller can still reach through LastDesc()).
  ReadBatch Read(std::vector<std::string> *problems, bool copyChunks = true);
  KgwReadDesc *LastDesc() const { return desc_; }
  KgwHttpStream *Raw() const { return stream_; }

 private:
  friend class Host;
  Stream(Host *host, KgwHttpStream *stream) : host_(host), stream_(stream) {}
  Host *host_;
  KgwHttpStream *stream_;
  KgwReadDesc *desc_ = nullptr;
  KgwField *records_ = nullptr;
};

class Host {
 public:
  // Loads the driver and calls DriverNew; null and *error on failure (*driverNewRc, when
  // given, receives DriverNew's result).
  static std::unique_ptr<Host> Load(const std::string &path, const HostOptions &options,
                                    std::string *error, int *driverNewRc = nullptr);
  ~Host();  // DriverFree
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  Library &library() { return *library_; }
  KgwHttpDriver *driver() { return driver_; }

  int SessionNew(Collection *collection);
  int SessionFree();

  // Opens a stream; the messages sent meanwhile go to *messages.  Null on failure.
  std::unique_ptr<Stream> Open(const char *key, Collection *collection, Document *document,
                               int *rc, std::vector<Message> *messages);
  // Opens, reads to the end marker and frees one document, keeping everything: every read
  // in `reads`, the content in `content` and each chunk's length in `chunks`.
  DocumentResult Fetch(const std::string &key, Collection *collection, Document *document);
  // The same reads and checks, but the content goes to `sink` as it arrives (an empty sink
  // drops it) and is not kept: `content`, `chunks` and the chunk reads in `reads` stay
  // empty, `contentBytes` and `chunkCount` count what went by.  For documents too large to
  // hold twice, as kgwhost reads them.
  DocumentResult Fetch(const std::string &key, Collection *collection, Document *document,
                       const ContentSink &sink);
  // The same as the one before, into *out: what *out held is replaced, but its room (the
  // strings and lists of the document before) is used again, so that a program that reads
  // document after document on one thread, each into the same result, does not allocate
  // the fields of every one anew.
  void Fetch(const std::string &key, Collection *collection, Document *document,
             const ContentSink &sink, DocumentResult *out);

  // Installs this host as the receiver of the library's diagnostic notes (KgwSetDiagHook);
  // from then on every Fetch keeps the notes sent while its document was fetched (at most
  // kMaxNotes).  `topics` (KGW_DIAG_ bits of kgw/kgw_diag.h) chooses the phases whose
  // notes the library sends at all (KgwSetDiagTopics; a library without it sends every
  // phase).  False when the driver has no such hook.  The hook is removed again, and every
  // phase chosen again, when the host goes away.  With `onlyWhenNotOpened` a Fetch keeps
  // its notes only when the stream could not be opened (a host that reads them to explain
  // such a failure), and of an opened stream only those that begin with one of
  // `alsoWhenOpened`; until that is known they wait in a buffer of the thread that is
  // reused from one document to the next, so that the notes nobody reads cost no
  // allocation.
  bool EnableNotes(uint32_t topics = KGW_DIAG_ALL, bool onlyWhenNotOpened = false,
                   std::vector<std::string> alsoWhenOpened = {});
  static constexpr size_t kMaxNotes = 1000;

  // Every message received so far, in order, and those of level `level`.
  std::vector<Message> Messages() const;
  std::vector<Message> Messages(uint16_t level) const;
  void ClearMessages();

  // The callbacks given to DriverNew (for building lists by hand).
  static int16_t ErrFunc(void *errArg, uint16_t level, const char *text);

  // Decodes one descriptor; layout faults go to *problems.  Without copyChunks a chunk
  // record's value stays empty (its length and checks are the same).
  static ReadBatch Decode(int rc, const KgwReadDesc *desc, KgwField **records,
                          std::vector<std::string> *problems, bool copyChunks = true);
  // The same, into *batch, whose records' room is reused.
  static void DecodeInto(int rc, const KgwReadDesc *desc, KgwField **records,
                         std::vector<std::string> *problems, bool copyChunks,
                         ReadBatch *batch);

 private:
  friend class Stream;
  Host() = default;
  // Fetch's body: a null sink means full capture.
  void FetchWith(const std::string &key, Collection *collection, Document *document,
                 const ContentSink *sink, DocumentResult &out);
  // StreamNew: the stream, or null (*rc and *messages as for Open).
  KgwHttpStream *OpenStream(const char *key, Collection *collection, Document *document,
                            int *rc, std::vector<Message> *messages);
  void Receive(uint16_t level, const char *text);

  std::unique_ptr<Library> library_;
  KgwHttpDriver *driver_ = nullptr;
  std::vector<std::string> names_;  // storage of the callback list's names
  bool keepReads_ = true;
  bool notes_ = false;
  bool notesWhenNotOpened_ = false;
  std::vector<std::string> notesAlsoWhenOpened_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

// Builds a callback list from pairs (names may be null only for the terminator).
std::vector<KgwAttribute> MakeList(const std::vector<std::pair<const char *, const void *>> &);

}  // namespace kgw::host

#endif  // KGW_HOST_KGW_HOST_H
