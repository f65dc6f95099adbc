// kgw_host: the host engine stand-in (see kgw_host.h).

#include "host/kgw_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kgw::host {

namespace {

// Walking a table of pairs that a loaded file hands us must end even when the file is
// broken; no real table comes near this many pairs.
constexpr int kMaxPairs = 64;
// A stream that never reaches its end marker is a driver fault, not a reason to hang.
constexpr long kMaxReads = 1000000;

// Turns a function pointer into the plain data word that the method tables and attribute lists
// carry. It takes only free or static member functions, because a pointer to a non-static member
// cannot be cast to an address.
template <typename Fn>
const void *AsWord(Fn fn) {
  return reinterpret_cast<const void *>(fn);
}

// Method tables of the host objects: only the entries the driver may call are set, so a
// call of any other entry fails loudly.
const void *const kCollectionMethods[14] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, AsWord(&Collection::GetInfo), nullptr};
// An entry is known by its position alone: slot 12 of the table above hands out an info block and
// slot 13 here takes it back. Adding or dropping one nullptr would move the function to a slot
// with another meaning.
const void *const kOwnerMethods[14] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr,
                                       AsWord(&Collection::FreeInfo)};
const void *const kDocumentMethods[10] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr,
                                          AsWord(&Document::Read)};

// The host that receives messages when the driver was given no "ERRARG".
std::atomic<Host *> gDefaultHost{nullptr};
// The message list of the stream that this thread is opening, if any.
thread_local std::vector<Message> *tCapture = nullptr;
// Where this thread's diagnostic notes go: a sink, else the list of the document that the
// thread is fetching.
thread_local const NoteSink *tNoteSink = nullptr;
thread_local std::vector<std::string> *tNotes = nullptr;
// Or, for a host that keeps notes only for a stream that could not be opened, the thread's
// reused buffer that holds them (each ended by a zero byte) until the outcome is known.
struct HeldNotes {
  std::string text;
  size_t count = 0;
};
thread_local HeldNotes *tHeld = nullptr;

using DiagHookFn = void (*)(void *, uint16_t, const char *);
using SetDiagHookFn = void (*)(DiagHookFn, void *);
using SetDiagTopicsFn = void (*)(uint32_t);

void ReceiveNote(void *, uint16_t, const char *text) {
  if (text == nullptr) return;
  if (tNoteSink != nullptr) {
    (*tNoteSink)(text);
  } else if (tHeld != nullptr) {
    if (tHeld->count < Host::kMaxNotes) {
      tHeld->text.append(text, std::strlen(text) + 1);
      ++tHeld->count;
    }
  } else if (tNotes != nullptr && tNotes->size() < Host::kMaxNotes) {
    tNotes->emplace_back(text);
  }
}

// s = text.  The records' strings are cleared before (NextRecord) and have the room of a
// record decoded before, so a plain append does, without assign's care for a text that
// may lie inside s.
void CopyText(std::string &s, const char *text) { s.append(text, std::strlen(text)); }

// Whether a field is "Size" (asked of every field of every document: the length first).
bool IsSize(const std::string &name) {
  return name.size() == 4 && std::memcmp(name.data(), "Size", 4) == 0;
}

bool AllZero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

// ---- Library ---------------------------------------------------------------------------

std::unique_ptr<Library> Library::Open(const std::string &path, Entry entry,
                                       std::string *error) {
  // The half-built library is already owned here, so each early return below runs the destructor,
  // which closes the handle if dlopen gave one. A failure returns null with the reason in *error,
  // which must not be null.
  std::unique_ptr<Library> lib(new Library());
  lib->path_ = path;
  // RTLD_NODELETE keeps the code mapped after dlclose, so that sanitizer reports made at
  // exit can still name the driver's functions.
  lib->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib->handle_ == nullptr) {
    // dlerror clears its state when called, so its result is kept: a second call for the same
    // failure could return null.
    const char *why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  lib->table_ = lib->TableVia(entry, error);
  if (lib->table_ == nullptr) return nullptr;
  if (lib->table_->tag == nullptr || std::strcmp(lib->table_->tag, "Kgw") != 0) {
    *error = "the attribute table does not begin with \"Kgw\"";
    return nullptr;
  }
  Methods &m = lib->methods_;
  // The walk ends at the null name or after kMaxPairs entries. Unknown names are skipped, and
  // where a name occurs twice the later value wins.
  for (int i = 0; i < kMaxPairs; ++i) {
    const KgwAttribute &a = lib->table_->attributes[i];
    if (a.name == nullptr) break;
    const std::string name = a.name;
    if (name == "DriverNew") m.driverNew = reinterpret_cast<DriverNewFn>(a.value);
    else if (name == "DriverFree") m.driverFree = reinterpret_cast<DriverFreeFn>(a.value);
    else if (name == "SessionNew") m.sessionNew = reinterpret_cast<SessionNewFn>(a.value);
    else if (name == "SessionFree") m.sessionFree = reinterpret_cast<SessionFreeFn>(a.value);
    else if (name == "StreamNew") m.streamNew = reinterpret_cast<StreamNewFn>(a.value);
    else if (name == "StreamRead") m.streamRead = reinterpret_cast<StreamReadFn>(a.value);
    else if (name == "StreamFree") m.streamFree = reinterpret_cast<StreamFreeFn>(a.value);
    else if (name == "Multithreading") {
      // The value is a number carried in a pointer-sized word, not an address. The separate flag
      // tells an attribute of value 0 from an absent one.
      m.hasMultithreading = true;
      m.multithreading = reinterpret_cast<intptr_t>(a.value);
    }
  }
  // Host and Stream call these seven without a null check, so a table lacking one is refused here.
  // Multithreading is optional.
  if (!m.driverNew || !m.driverFree || !m.sessionNew || !m.sessionFree || !m.streamNew ||
      !m.streamRead || !m.streamFree) {
    *error = "the attribute table lacks a method";
    return nullptr;
  }
  return lib;
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void *Library::Symbol(const char *name) const { return dlsym(handle_, name); }

// Finds the attribute table by one of two exports. KgwUrlGetMethods returns a record that must be
// named kgw_url and points to the table; DLL_Entry returns a list whose kgw_url entry is a
// function that fills in the table's address. The caller gets the library's own table, not a copy,
// and null always comes with a text in *error.
const KgwAttributeTable *Library::TableVia(Entry entry, std::string *error) const {
  if (entry == Entry::kGetMethods) {
    auto fn = reinterpret_cast<const KgwMethodsRecord *(*)()>(Symbol("KgwUrlGetMethods"));
    if (fn == nullptr) {
      *error = "no KgwUrlGetMethods";
      return nullptr;
    }
    const KgwMethodsRecord *rec = fn();
    if (rec == nullptr || rec->name == nullptr || std::strcmp(rec->name, "kgw_url") != 0) {
      *error = "KgwUrlGetMethods does not name kgw_url";
      return nullptr;
    }
    return rec->attributes;
  }
  auto fn = reinterpret_cast<const KgwAttribute *(*)()>(Symbol("DLL_Entry"));
  if (fn == nullptr) {
    *error = "no DLL_Entry";
    return nullptr;
  }
  const KgwAttribute *list = fn();
  // A null list skips the loop and ends in the same error as a list without the name.
  for (int i = 0; list != nullptr && i < kMaxPairs && list[i].name != nullptr; ++i) {
    if (std::strcmp(list[i].name, "kgw_url") != 0) continue;
    auto get = reinterpret_cast<KgwUrlFunc>(list[i].value);
    const KgwAttributeTable *table = nullptr;
    if (get == nullptr || get(&table) != 0 || table == nullptr) {
      *error = "kgw_url did not hand out the attribute table";
      return nullptr;
    }
    return table;
  }
  *error = "the export table does not name kgw_url";
  return nullptr;
}

// ---- Collection ------------------------------------------------------------------------

struct Collection::Block {
  KgwCollInfo info;  // first: the driver holds the block by this address
  Collection *self;
};

Collection::Collection(std::string appData, std::string path)
    : appData_(std::move(appData)), path_(std::move(path)) {
  // The driver is given the addresses of these shells, and each shell leads back to this object
  // through self. A collection must therefore stay where it was built for as long as the driver
  // may use it.
  shell_.methods = kCollectionMethods;
  shell_.self = this;
  owner_.methods = kOwnerMethods;
  owner_.self = this;
}

Collection::~Collection() = default;

// Called by the driver with the address of a Shell, not of the Collection. Calls and malformed
// requests are counted, but a malformed request is still answered, so a test sees both the fault
// and what follows. With a negative preset result, or with noInfo_ set, *info is left untouched.
int16_t Collection::GetInfo(void *ref, KgwCollInfoRequest *request, KgwCollInfo **info) {
  auto *shell = static_cast<Shell *>(ref);
  Collection *self = shell->self;
  self->infoCalls_++;
  if (request == nullptr || request->size != 28 || request->version != KGW_INTERFACE_VERSION ||
      !AllZero(request->reserved, sizeof request->reserved))
    self->badRequests_++;
  const int16_t rc = self->infoResult_.load();
  if (rc < 0) return rc;
  if (self->noInfo_.load() || info == nullptr) return rc;
  auto *block = new (std::nothrow) Block();
  if (block == nullptr) return -22;
  block->self = self;
  // The owner is how a holder of the block reaches FreeInfo, through slot 13 of its method table.
  // The texts set below are borrowed from the collection's strings, so the block is usable only
  // while the collection lives.
  block->info.owner = &self->owner_;
  block->info.appData = self->nullAppData_.load() ? nullptr : self->appData_.c_str();
  block->info.path = self->path_.c_str();
  self->liveBlocks_++;
  *info = &block->info;
  return rc;
}

// The cast back to Block works because info is its first member. The counters are reached through
// the block, so they must be updated before the delete. liveBlocks_ rises once per block handed
// out and falls once here, so it returns to 0 when all have come back; a null is accepted and not
// counted.
int16_t Collection::FreeInfo(KgwCollInfo *info) {
  if (info == nullptr) return 0;
  auto *block = reinterpret_cast<Block *>(info);
  block->self->releaseCalls_++;
  block->self->liveBlocks_--;
  delete block;
  return 0;
}

// ---- Document --------------------------------------------------------------------------

Document::Document() {
  for (auto &w : words_) w = nullptr;
  // The driver sees a document as an array of words. Word 0 is the method table, and word 1 leads
  // back to this object, which is where Read looks for it; the reader words announce a separate
  // reader with the same methods.
  words_[0] = const_cast<void **>(kDocumentMethods);
  words_[1] = this;
  words_[KGW_DOC_WORD_HAS_READER] = reinterpret_cast<void *>(1);
  words_[KGW_DOC_WORD_READER] = &reader_;
  reader_.methods = kDocumentMethods;
}

void Document::CheckNotFrozen() const {
  if (!frozen_.load(std::memory_order_relaxed)) return;
  std::fputs("kgw_host: a frozen document was changed\n", stderr);
  std::abort();
}

void Document::Set(const std::string &name, const std::string &value) {
  CheckNotFrozen();
  std::lock_guard<std::mutex> lock(mu_);
  fields_[name] = Value{0, value, false, 0};
}

void Document::Fail(const std::string &name, int16_t rc) {
  CheckNotFrozen();
  std::lock_guard<std::mutex> lock(mu_);
  fields_[name] = Value{rc, "", false, 0};
}

void Document::SetUnterminated(const std::string &name, char fill) {
  CheckNotFrozen();
  std::lock_guard<std::mutex> lock(mu_);
  fields_[name] = Value{0, "", true, fill};
}

void Document::SetLogReads(bool on) {
  CheckNotFrozen();
  std::lock_guard<std::mutex> lock(mu_);
  logReads_ = on;
  if (!on) reads_.clear();
}

void Document::Freeze() {
  // Taken once, so that every change made before is seen by the reads that follow, on
  // whichever thread they run (they begin with the acquiring load of the flag).
  std::lock_guard<std::mutex> lock(mu_);
  frozen_.store(true, std::memory_order_release);
}

// Only the flag word changes; the reader's address stays in its own word, so a driver that ignores
// the flag would still find it.
void Document::SetOwnReader(bool on) {
  words_[KGW_DOC_WORD_HAS_READER] = on ? reinterpret_cast<void *>(1) : nullptr;
}

std::vector<std::string> Document::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

int Document::ReadCount(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto &r : reads_) n += r == name;
  return n;
}

int16_t Document::Copy(const Value &v, char *buffer, int32_t size) {
  if (v.rc != 0) return v.rc;
  if (v.unterminated) {
    std::memset(buffer, v.fill, static_cast<size_t>(size));
    return 0;
  }
  const size_t n = std::min(v.text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, v.text.data(), n);
  buffer[n] = '\0';
  return 0;
}

int16_t Document::Read(void *document, const char *name, char *buffer, int32_t size) {
  if (name == nullptr || buffer == nullptr || size < 1) return -14;
  // The driver asks the callback even for a stream opened without a document object; this
  // host knows no field of such a stream.
  if (document == nullptr) return -1;
  auto *self = static_cast<Document *>(static_cast<void **>(document)[1]);
  if (size != KGW_FIELD_BUFFER && size != KGW_FILE_BUFFER) self->badSizes_++;
  // A frozen document's fields no longer change; only its log of reads would need the lock.
  if (self->frozen_.load(std::memory_order_acquire) && !self->logReads_) {
    const auto it = self->fields_.find(name);
    return it == self->fields_.end() ? -1 : Copy(it->second, buffer, size);
  }
  std::lock_guard<std::mutex> lock(self->mu_);
  if (self->logReads_) self->reads_.emplace_back(name);
  auto it = self->fields_.find(name);
  if (it == self->fields_.end()) return -1;  // a field this host does not know
  return Copy(it->second, buffer, size);
}

// ---- Results ---------------------------------------------------------------------------

const Field *DocumentResult::Find(const std::string &name) const {
  // Returns the first field of that name, or null. The pointer goes into the fields vector and
  // dies when that vector changes; Count shows whether the name occurs more than once.
  for (const auto &f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

int DocumentResult::Count(const std::string &name) const {
  int n = 0;
  for (const auto &f : fields) n += f.name == name;
  return n;
}

// Appends the pair with the null name that ends such a list. The names are borrowed, so their
// texts must outlive the use of the list.
std::vector<KgwAttribute> MakeList(
    const std::vector<std::pair<const char *, const void *>> &pairs) {
  std::vector<KgwAttribute> list;
  for (const auto &p : pairs) list.push_back(KgwAttribute{p.first, p.second});
  list.push_back(KgwAttribute{nullptr, nullptr});
  return list;
}

// ---- Host ------------------------------------------------------------------------------

std::unique_ptr<Host> Host::Load(const std::string &path, const HostOptions &options,
                                 std::string *error, int *driverNewRc) {
  std::unique_ptr<Host> host(new Host());
  host->library_ = Library::Open(path, options.entry, error);
  if (!host->library_) return nullptr;

  std::vector<std::pair<const char *, const void *>> pairs;
  if (options.errFunc) pairs.emplace_back("ERRFUNC", AsWord(&Host::ErrFunc));
  if (options.errArg) pairs.emplace_back("ERRARG", host.get());
  if (options.collGetInfo) pairs.emplace_back("CollGetInfo", AsWord(&Collection::GetInfo));
  if (options.collGetInfoFree)
    pairs.emplace_back("CollGetInfoFree", AsWord(&Collection::FreeInfo));
  if (options.docRead) pairs.emplace_back("KgwDocRead", AsWord(&Document::Read));
  // The pairs keep c_str() pointers into these strings. Without the reserve, a growing vector
  // would move them, and short texts stored inside the string object would leave earlier pointers
  // dangling. The host owns the names, so they outlast this call.
  host->names_.reserve(options.extra.size());
  for (const auto &e : options.extra) {
    host->names_.push_back(e.first);
    pairs.emplace_back(host->names_.back().c_str(), e.second);
  }
  std::vector<KgwAttribute> list = MakeList(pairs);

  // Set before DriverNew, so that messages sent during the call without an "ERRARG" already reach
  // this host. The host loaded last is the default one.
  gDefaultHost.store(host.get());
  KgwHttpDriver *driver = nullptr;
  const int rc = host->library_->methods().driverNew(&driver, nullptr, nullptr, list.data());
  if (driverNewRc != nullptr) *driverNewRc = rc;
  if (rc != 0 || driver == nullptr) {
    // The default is cleared only if it is still this host; another host loaded in the meantime
    // keeps its place. As driver_ is not set yet, the destructor will not free a driver that was
    // never accepted.
    Host *expected = host.get();
    gDefaultHost.compare_exchange_strong(expected, nullptr);
    *error = "DriverNew failed with " + std::to_string(rc);
    return nullptr;
  }
  host->driver_ = driver;
  host->keepReads_ = options.keepReads;
  return host;
}

// Keeps the address of the sink, not a copy, so the sink must outlive this object. The former sink
// is put back at the end, which lets scopes nest, provided they end in reverse order on the thread
// that began them.
ScopedNoteSink::ScopedNoteSink(const NoteSink &sink) : saved_(tNoteSink) { tNoteSink = &sink; }
ScopedNoteSink::~ScopedNoteSink() { tNoteSink = saved_; }

bool Host::EnableNotes(uint32_t topics, bool onlyWhenNotOpened,
                       std::vector<std::string> alsoWhenOpened) {
  auto set = reinterpret_cast<SetDiagHookFn>(library_->Symbol("KgwSetDiagHook"));
  if (set == nullptr) return false;
  if (auto choose = reinterpret_cast<SetDiagTopicsFn>(library_->Symbol("KgwSetDiagTopics")))
    choose(topics);
  set(&ReceiveNote, this);
  notes_ = true;
  notesWhenNotOpened_ = onlyWhenNotOpened;
  notesAlsoWhenOpened_ = std::move(alsoWhenOpened);
  return true;
}

Host::~Host() {
  if (notes_) {
    auto set = reinterpret_cast<SetDiagHookFn>(library_->Symbol("KgwSetDiagHook"));
    if (set != nullptr) set(nullptr, nullptr);
    if (auto choose = reinterpret_cast<SetDiagTopicsFn>(library_->Symbol("KgwSetDiagTopics")))
      choose(KGW_DIAG_ALL);
  }
  if (driver_ != nullptr) library_->methods().driverFree(driver_);
  Host *expected = this;
  gDefaultHost.compare_exchange_strong(expected, nullptr);
}

// The driver passes back the "ERRARG" value, which is the Host itself, or null if it was given
// none; then the default host receives the message. With neither, the message is dropped.
int16_t Host::ErrFunc(void *errArg, uint16_t level, const char *text) {
  Host *host = errArg != nullptr ? static_cast<Host *>(errArg) : gDefaultHost.load();
  if (host != nullptr) host->Receive(level, text != nullptr ? text : "(null)");
  return 0;
}

void Host::Receive(uint16_t level, const char *text) {
  Message m{level, text};
  // The capture list belongs to this thread and needs no lock, unlike messages_, which all threads
  // share. A message sent while a stream is being opened lands in both lists; one from another
  // thread only in messages_.
  if (tCapture != nullptr) tCapture->push_back(m);
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(std::move(m));
}

std::vector<Message> Host::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<Message> Host::Messages(uint16_t level) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const auto &m : messages_)
    if (m.level == level) out.push_back(m);
  return out;
}

void Host::ClearMessages() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

int Host::SessionNew(Collection *collection) {
  KgwSessionParams params{};
  params.collectionRef = collection != nullptr ? collection->Ref() : nullptr;
  return library_->methods().sessionNew(driver_, nullptr, &params);
}

int Host::SessionFree() { return library_->methods().sessionFree(driver_); }

KgwHttpStream *Host::OpenStream(const char *key, Collection *collection, Document *document,
                               int *rc, std::vector<Message> *messages) {
  KgwStreamParams params{};
  params.collectionRef = collection != nullptr ? collection->Ref() : nullptr;
  params.key = key;
  params.document = document != nullptr ? document->Object() : nullptr;
  // A value the driver must overwrite: a failing StreamNew has to leave null here.
  auto *stream = reinterpret_cast<KgwHttpStream *>(static_cast<uintptr_t>(1));
  std::vector<Message> *saved = tCapture;
  tCapture = messages;
  *rc = library_->methods().streamNew(driver_, nullptr, &stream, &params);
  tCapture = saved;
  if (*rc != 0) {
    if (stream != nullptr && messages != nullptr)
      messages->push_back(Message{0, "(host) StreamNew failed but did not clear out"});
    return nullptr;
  }
  if (stream == reinterpret_cast<KgwHttpStream *>(static_cast<uintptr_t>(1))) return nullptr;
  return stream;
}

std::unique_ptr<Stream> Host::Open(const char *key, Collection *collection,
                                   Document *document, int *rc,
                                   std::vector<Message> *messages) {
  KgwHttpStream *stream = OpenStream(key, collection, document, rc, messages);
  if (stream == nullptr) return nullptr;
  return std::unique_ptr<Stream>(new Stream(this, stream));
}

// Goes through the host for both the method and the driver, so a stream must be destroyed before
// its Host.
Stream::~Stream() { host_->library().methods().streamFree(host_->driver(), stream_); }

ReadBatch Stream::Read(std::vector<std::string> *problems, bool copyChunks) {
  KgwReadDesc *desc = nullptr;
  const int rc = host_->library().methods().streamRead(nullptr, stream_, &desc);
  // Updated only on success, so after a failed read LastDesc still gives the descriptor of the
  // last good one.
  if (rc == 0) desc_ = desc;
  return Host::Decode(rc, desc, &records_, problems, copyChunks);
}

ReadBatch Host::Decode(int rc, const KgwReadDesc *desc, KgwField **records,
                       std::vector<std::string> *problems, bool copyChunks) {
  ReadBatch batch;
  DecodeInto(rc, desc, records, problems, copyChunks, &batch);
  return batch;
}

namespace {

// A list refilled in place: each element taken is the next of the list, with the room an
// element decoded or kept there before left in its strings, and the list ends after the
// last one taken.  What an element held is the taker's to overwrite.  Its step and the two
// below are forced inline: every record of every read passes through them.
template <typename T>
class Refill {
 public:
  explicit Refill(std::vector<T> &list) : list_(list) {}
  ~Refill() { list_.resize(used_); }
  Refill(const Refill &) = delete;
  Refill &operator=(const Refill &) = delete;
  [[gnu::always_inline]] T &Next() {
    if (used_ == list_.size()) list_.emplace_back();
    return list_[used_++];
  }

 private:
  std::vector<T> &list_;
  size_t used_ = 0;
};

// The next record of a batch being decoded, as if new but with the room of the one before.
[[gnu::always_inline]] inline Record &NextRecord(Refill<Record> &list) {
  Record &r = list.Next();
  r.type = 0;
  r.name.clear();
  r.hasValue = false;
  r.value.clear();
  r.number = 0;
  r.chunkLength = 0;
  return r;
}

// A field kept from a record: a copy of its name and value, or (take) the record's own
// strings, moved: a string moved onto one with a block of its own gives that block back
// to the record, so that the room stays on both sides.
[[gnu::always_inline]] inline void Keep(Refill<Field> &list, Record &r, bool take) {
  Field &f = list.Next();
  if (take) {
    f.name = std::move(r.name);
    f.value = std::move(r.value);
  } else {
    f.name = r.name;
    f.value = r.value;
  }
}

}  // namespace

void Host::DecodeInto(int rc, const KgwReadDesc *desc, KgwField **records,
                      std::vector<std::string> *problems, bool copyChunks, ReadBatch *into) {
  ReadBatch &batch = *into;
  Refill<Record> list(batch.records);
  batch.rc = rc;
  batch.count = 0;
  if (rc != 0) return;
  auto fault = [problems](const std::string &what) {
    if (problems != nullptr) problems->push_back(what);
  };
  if (desc == nullptr) {
    fault("read returned 0 without a descriptor");
    return;
  }
  if (desc->size != sizeof(KgwReadDesc)) fault("descriptor size " + std::to_string(desc->size));
  if (desc->version != KGW_INTERFACE_VERSION)
    fault("descriptor version " + std::to_string(desc->version));
  if (desc->recordSize != sizeof(KgwField))
    fault("record size " + std::to_string(desc->recordSize));
  if (desc->reserved != 0) fault("descriptor reserved word not 0");
  batch.count = desc->count;
  if (desc->count < 0 || desc->count > KGW_MAX_RECORDS) {
    fault("record count " + std::to_string(desc->count));
    return;
  }
  if (desc->records == nullptr) {
    fault("descriptor without records");
    return;
  }
  if (*records != nullptr && *records != desc->records)
    fault("the record array moved between reads");
  *records = desc->records;
  batch.records.reserve(static_cast<size_t>(desc->count));
  for (int32_t i = 0; i < desc->count; ++i) {
    const KgwField &f = desc->records[i];
    // The record's number is put in front of a fault only when there is one, so that a
    // well-formed record costs no text.
    const auto at = [i](const char *what) { return "record " + std::to_string(i) + ": " + what; };
    Record &r = NextRecord(list);
    r.type = f.type;
    if (!AllZero(f.reserved0, sizeof f.reserved0) || f.reserved16 != 0 || f.reserved21 != 0 ||
        f.reserved32 != 0)
      fault(at("reserved bytes not 0"));
    switch (f.type) {
      case KGW_FIELD_TEXT:
        if (f.flags != KGW_FIELD_NAMED) fault(at("text record without flag 4"));
        if (f.chunkBytes != nullptr || f.chunkSize != 0) fault(at("text record with chunk"));
        if (f.u24.name == nullptr) {
          fault(at("text record without a name"));
          break;
        }
        CopyText(r.name, f.u24.name);
        r.number = f.u28.number;
        r.hasValue = f.value != nullptr;
        if (r.hasValue) CopyText(r.value, f.value);
        break;
      case KGW_FIELD_CHUNK:
        if (f.flags != 0) fault(at("chunk record with flags"));
        if (f.value != nullptr) fault(at("chunk record with a value"));
        if (f.chunkBytes != f.u28.bytes || f.chunkSize != f.u24.length)
          fault(at("chunk record's two copies differ"));
        r.chunkLength = f.chunkSize;
        if (f.chunkSize > KGW_CHUNK_SIZE) fault(at("chunk longer than 16384"));
        if (f.chunkSize > 0 && f.chunkBytes == nullptr) {
          fault(at("chunk without bytes"));
          break;
        }
        if (f.chunkSize > 0 && copyChunks)
          r.value.assign(static_cast<const char *>(f.chunkBytes), f.chunkSize);
        r.hasValue = true;
        break;
      case KGW_FIELD_END: {
        KgwField zero{};
        zero.type = KGW_FIELD_END;
        if (std::memcmp(&zero, &f, sizeof f) != 0) fault(at("end marker not zero"));
        break;
      }
      default:
        fault(at("unknown record type ") + std::to_string(f.type));
    }
  }
}

DocumentResult Host::Fetch(const std::string &key, Collection *collection,
                           Document *document) {
  DocumentResult out;
  FetchWith(key, collection, document, nullptr, out);
  return out;
}

DocumentResult Host::Fetch(const std::string &key, Collection *collection, Document *document,
                           const ContentSink &sink) {
  DocumentResult out;
  FetchWith(key, collection, document, &sink, out);
  return out;
}

void Host::Fetch(const std::string &key, Collection *collection, Document *document,
                 const ContentSink &sink, DocumentResult *out) {
  FetchWith(key, collection, document, &sink, *out);
}


void Host::FetchWith(const std::string &key, Collection *collection, Document *document,
                     const ContentSink *sink, DocumentResult &out) {
  // With a sink the chunks are neither copied out of the driver's block nor kept: a large
  // document then costs the host no more than the read in hand.
  const bool capture = sink == nullptr;
  // Everything of the document before goes, but the fields' and META pairs' places keep
  // their room until they are filled again.
  out.key.assign(key);
  out.rc = 0;
  out.opened = false;
  out.messages.clear();
  out.notes.clear();
  out.reads.clear();
  out.hasSize = false;
  out.size = 0;
  out.metaReads.clear();
  out.content.clear();
  out.chunks.clear();
  out.contentBytes = 0;
  out.chunkCount = 0;
  out.ended = false;
  out.problems.clear();
  Refill<Field> fields(out.fields), meta(out.meta);
  std::vector<std::string> *savedNotes = tNotes;
  HeldNotes *savedHeld = tHeld;
  thread_local HeldNotes held;
  const bool holding = notes_ && notesWhenNotOpened_;
  tNotes = notes_ && !holding ? &out.notes : nullptr;
  if (holding) {
    held.text.clear();  // the buffer keeps its room from one document to the next
    held.count = 0;
    tHeld = &held;
  }
  KgwHttpStream *const raw = OpenStream(key.c_str(), collection, document, &out.rc,
                                        &out.messages);
  tNotes = savedNotes;
  tHeld = savedHeld;
  if (holding) {
    if (raw == nullptr) out.notes.reserve(held.count);
    for (size_t at = 0; at < held.text.size();) {
      const char *note = held.text.c_str() + at;
      const size_t length = std::strlen(note);
      bool keep = raw == nullptr;
      for (size_t i = 0; !keep && i < notesAlsoWhenOpened_.size(); ++i)
        keep = std::strncmp(note, notesAlsoWhenOpened_[i].c_str(),
                            notesAlsoWhenOpened_[i].size()) == 0;
      if (keep) out.notes.emplace_back(note, length);
      at += length + 1;
    }
  }
  if (raw == nullptr) {
    if (out.rc == 0) out.problems.push_back("StreamNew returned 0 without a stream");
    return;
  }
  Stream stream(this, raw);
  out.opened = true;
  // Without kept reads the thread's batches serve every document, their records' room
  // too: one for the fields, one for the META pairs and one for the reads of one record
  // (a chunk, the end), so that none of them shrinks and grows again with every document.
  struct Reused {
    ReadBatch fields, meta, one;
  };
  thread_local Reused reused;
  enum { kFields, kMeta, kContent, kEnd } phase = kFields;
  for (long n = 0; n < kMaxReads && !out.ended; ++n) {
    KgwReadDesc *desc = nullptr;
    const int rc = library_->methods().streamRead(nullptr, stream.stream_, &desc);
    if (rc == 0) stream.desc_ = desc;
    ReadBatch fresh;
    ReadBatch *reuse = &reused.one;
    if (phase == kFields) reuse = &reused.fields;
    else if (rc == 0 && desc != nullptr && desc->count > 1) reuse = &reused.meta;
    ReadBatch &batch = keepReads_ ? fresh : *reuse;
    DecodeInto(rc, desc, &stream.records_, &out.problems, capture, &batch);
    if (batch.rc != 0) {
      out.problems.push_back("read failed with " + std::to_string(batch.rc));
      if (keepReads_) out.reads.push_back(std::move(batch));
      break;
    }
    bool allText = true;
    for (const auto &r : batch.records) allText = allText && r.type == KGW_FIELD_TEXT;
    if (phase == kFields) {
      if (!allText || batch.records.empty()) {
        out.problems.push_back("the first read does not hold only fields");
      } else {
        const Record &last = batch.records.back();
        if (!IsSize(last.name)) out.problems.push_back("\"Size\" is not the last field");
        for (size_t i = 0; i + 1 < batch.records.size(); ++i) {
          Record &r = batch.records[i];
          if (IsSize(r.name)) out.problems.push_back("\"Size\" before the last field");
          if (!r.hasValue) out.problems.push_back("field " + r.name + " without a value");
          if (r.number != 0) out.problems.push_back("field " + r.name + " with a number");
          Keep(fields, r, !keepReads_);
        }
        if (IsSize(last.name)) {
          if (last.hasValue) out.problems.push_back("\"Size\" with a value");
          out.hasSize = true;
          out.size = last.number;
        }
      }
      phase = kMeta;
    } else if (allText && phase == kMeta) {
      out.metaReads.push_back(batch.records.size());
      for (auto &r : batch.records) {
        if (!r.hasValue) out.problems.push_back("META pair " + r.name + " without a value");
        Keep(meta, r, !keepReads_);
      }
    } else if (batch.records.size() == 1 && batch.count == 1 &&
               batch.records[0].type == KGW_FIELD_CHUNK && phase != kEnd) {
      phase = kContent;
      const size_t length = batch.records[0].chunkLength;
      out.contentBytes += length;
      out.chunkCount++;
      if (capture) {
        out.chunks.push_back(length);
        out.content += batch.records[0].value;
      } else {
        // A chunk without bytes was already reported by Decode; like the full capture,
        // it adds nothing to the content.
        const void *bytes = stream.LastDesc()->records[0].chunkBytes;
        if (length > 0 && bytes != nullptr && *sink)
          (*sink)(static_cast<const char *>(bytes), length);
        continue;  // the chunk read is counted, not kept
      }
    } else if (batch.records.size() == 1 && batch.count == 1 &&
               batch.records[0].type == KGW_FIELD_END) {
      phase = kEnd;
      out.ended = true;
    } else {
      out.problems.push_back("read " + std::to_string(n) + " out of order");
    }
    if (keepReads_) out.reads.push_back(std::move(batch));
  }
  if (!out.ended) out.problems.push_back("no end marker");
}

}  // namespace kgw::host
