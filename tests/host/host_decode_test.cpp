// The host stand-in checks every descriptor and record the driver hands out; the driver's
// tests rely on those checks, so each kind of fault must be caught here.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "host/kgw_host.h"

namespace kgw::host {
namespace {

// Builds a batch that Host::Decode accepts, then damages it in one way after another and expects
// at least one reported problem for every damaged copy. The constructor leaves a descriptor
// announcing two records, a named text and a three-byte chunk, and points the descriptor at the
// array inside the same object. A Batch must therefore be changed in place, since a copied one
// would still refer to the records of its source. The test ends with two valid batches decoded in
// sequence, where the address remembered between the calls is what matters.
struct Batch {
  KgwField records[KGW_MAX_RECORDS];
  KgwReadDesc desc;
  Batch() {
    std::memset(records, 0, sizeof records);
    std::memset(&desc, 0, sizeof desc);
    desc.size = sizeof(KgwReadDesc);
    desc.version = KGW_INTERFACE_VERSION;
    desc.recordSize = sizeof(KgwField);
    desc.records = records;
    desc.count = 2;
    records[0].type = KGW_FIELD_TEXT;
    records[0].flags = KGW_FIELD_NAMED;
    records[0].u24.name = "Title";
    records[0].value = "T";
    // Static, because the record keeps pointers to these bytes after the constructor returns.
    static const char bytes[] = "abc";
    records[1].type = KGW_FIELD_CHUNK;
    records[1].chunkBytes = bytes;
    records[1].u28.bytes = bytes;
    records[1].chunkSize = 3;
    records[1].u24.length = 3;
  }
};

TEST(HostDecode, EveryLayoutFaultIsReported) {
  {
    Batch good;
    KgwField *seen = nullptr;
    std::vector<std::string> problems;
    ReadBatch b = Host::Decode(0, &good.desc, &seen, &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0].name, "Title");
    EXPECT_EQ(b.records[0].value, "T");
    EXPECT_EQ(b.records[1].value, "abc");
  }
  const struct {
    const char *what;
    std::function<void(Batch &)> fault;
  } cases[] = {
      {"descriptor size", [](Batch &b) { b.desc.size = 12; }},
      {"version", [](Batch &b) { b.desc.version = 608; }},
      {"record size", [](Batch &b) { b.desc.recordSize = 36; }},
      {"count above 60", [](Batch &b) { b.desc.count = 61; }},
      {"negative count", [](Batch &b) { b.desc.count = -1; }},
      {"no records", [](Batch &b) { b.desc.records = nullptr; }},
      {"text without flag", [](Batch &b) { b.records[0].flags = 0; }},
      {"text without name", [](Batch &b) { b.records[0].u24.name = nullptr; }},
      {"reserved byte", [](Batch &b) { b.records[0].reserved0[3] = 1; }},
      {"chunk copies differ", [](Batch &b) { b.records[1].chunkSize = 2; }},
      {"chunk with value", [](Batch &b) { b.records[1].value = "x"; }},
      {"chunk too long", [](Batch &b) {
         // Both lengths and both pointers change together, so the two copies still agree and this
         // case differs from "chunk copies differ".
         b.records[1].chunkSize = b.records[1].u24.length = KGW_CHUNK_SIZE + 1;
         b.records[1].chunkBytes = b.records[1].u28.bytes = nullptr;
       }},
      {"end marker with data", [](Batch &b) {
         // With a count of 1 the end marker is the sole record, and reserved32 is its one nonzero
         // field besides the type.
         b.desc.count = 1;
         b.records[0] = KgwField{};
         b.records[0].type = KGW_FIELD_END;
         b.records[0].reserved32 = 5;
       }},
      {"unknown type", [](Batch &b) { b.records[0].type = 7; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new batch, address and problem list for each case keep one fault from showing up in the
    // next.
    Batch b;
    c.fault(b);
    KgwField *seen = nullptr;
    std::vector<std::string> problems;
    Host::Decode(0, &b.desc, &seen, &problems);
    EXPECT_FALSE(problems.empty());
  }
  // The record array must stay where the first read put it.
  Batch first, second;
  KgwField *seen = nullptr;
  std::vector<std::string> problems;
  Host::Decode(0, &first.desc, &seen, &problems);
  EXPECT_TRUE(problems.empty());
  Host::Decode(0, &second.desc, &seen, &problems);
  // The list was empty after the first batch, so the one entry comes from the second, whose array
  // lies at another address.
  EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
}  // namespace kgw::host
