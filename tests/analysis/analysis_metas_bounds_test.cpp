// The bounds of the META scan as the driver runs it, through the library's internal entry
// point, which also tells whether pairs were left out.  Every content ends right before an
// inaccessible page, as in the scanner tests.

#include "kgw/internal/kpf_metas.h"
#include "kgw/kpf_http.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "analysis/guarded_buffer.h"

namespace {

using kgwtest::GuardedBuffer;

// A stream that holds only what the scanner uses, released like the driver releases it.
struct Stream {
  KgwHttpStream s{};
  ~Stream() { FreeMetaData(s.metaList); }
  void Use(const GuardedBuffer &buf) {
    s.content = buf.data();
    s.size = static_cast<int32_t>(buf.size());
  }
};

// A document keeps at most KPF_META_PAIRS_MAX pairs and KPF_META_BYTES_MAX bytes of names
// and values, its first ones; only a pair actually left out makes the result a cut.
TEST(LookForMetas, BoundsKeepTheFirstPairsAndSayWhenSomeWereLeftOut) {
  const std::string tiny = "<meta name=k content=v>";
  const std::string bigValue(KPF_META_VALUE_MAX, 'v');  // 32767 + 1 ("b") per pair
  const std::string bigTag = "<meta name=b content=" + bigValue + ">";
  auto repeat = [](const std::string &tag, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += tag;
    return out;
  };
  // 32 such pairs hold exactly 1 MiB; a 33rd would pass it.
  static_assert(32 * (KPF_META_VALUE_MAX + 1) == KPF_META_BYTES_MAX);
  const struct {
    const char *what;
    std::string content;
    bool cut;
    size_t pairs;
    size_t bytes;
  } cases[] = {
      {"exactly the most pairs", repeat(tiny, KPF_META_PAIRS_MAX), false, KPF_META_PAIRS_MAX,
       2 * KPF_META_PAIRS_MAX},
      {"one pair more", repeat(tiny, KPF_META_PAIRS_MAX + 1), true,
       KPF_META_PAIRS_MAX, 2 * KPF_META_PAIRS_MAX},
      {"many more", repeat(tiny, 5 * KPF_META_PAIRS_MAX), true,
       KPF_META_PAIRS_MAX, 2 * KPF_META_PAIRS_MAX},
      {"more after the head is no cut", repeat(tiny, KPF_META_PAIRS_MAX) + "</head>" + tiny,
       false, KPF_META_PAIRS_MAX, 2 * KPF_META_PAIRS_MAX},
      {"exactly the most bytes", repeat(bigTag, 32), false, 32, KPF_META_BYTES_MAX},
      {"bytes past the bound", repeat(bigTag, 33) + tiny, true, 32,
       KPF_META_BYTES_MAX},
      // A value cut to its longest counts as cut, not as written.
      {"cut values count as kept",
       repeat("<meta name=b content=" + bigValue + "xyz>", 33), true, 32,
       KPF_META_BYTES_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GuardedBuffer buf(c.content);
    Stream st;
    st.Use(buf);
    bool cut = !c.cut;
    EXPECT_EQ(kgw::analysis::LookForMetas(&st.s, &cut), 0);
    EXPECT_EQ(cut, c.cut);
    size_t pairs = 0, bytes = 0;
    const MetaData *last = nullptr;
    for (const MetaData *m = st.s.metaList; m != nullptr; m = m->next) {
      ++pairs;
      bytes += std::strlen(m->name) + std::strlen(m->value);
      last = m;
    }
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(bytes, c.bytes);
    // The list runs backwards: its last node is the document's first pair.
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name, c.content.substr(11, 1).c_str());
  }
}

}  // namespace
