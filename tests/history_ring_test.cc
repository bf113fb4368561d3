// One history ring in private memory, appended with chosen times: reads by
// time and count before and after the wrap, what they say was lost, times
// that never fall, an append cut short, and heads another process damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/history_layout.h"
#include "core/history_ring.h"
#include "core/record_guard.h"

namespace kelvo {
namespace history {
namespace {

const uint64_t kMax = ~uint64_t(0);

class Ring {
 public:
  explicit Ring(uint32_t depth) : words_(RingBytes(depth, 4) / 8) {
    ref_.ring = reinterpret_cast<uint8_t*>(words_.data());
    ref_.depth = depth;
    ref_.fieldSize = 4;
    ref_.entryBytes = EntryBytes(4);
  }
  void Add(uint64_t time, int32_t value) {
    Append(ref_, &value, 4, time, ++version_);
  }
  void AddAll(const std::vector<uint64_t>& times) {
    for (uint64_t t : times) Add(t, int32_t(version_ + 1));
  }

  struct Got {
    bool ok = false;
    std::vector<uint64_t> times, versions;
    std::vector<int32_t> values;
    ReadResult result;
  };
  Got Read(uint64_t from = 0, uint64_t to = kMax, uint32_t last = 0, uint32_t capacity = 64) {
    Got g;
    g.times.resize(capacity);
    g.versions.resize(capacity);
    g.values.resize(capacity);
    ReadRequest q;
    q.from = from;
    q.to = to;
    q.last = last;
    q.capacity = capacity;
    q.times = g.times.data();
    q.versions = g.versions.data();
    q.values = reinterpret_cast<uint8_t*>(g.values.data());
    g.ok = history::Read(ref_, q, &g.result);
    g.times.resize(g.result.count);
    g.versions.resize(g.result.count);
    g.values.resize(g.result.count);
    return g;
  }

  RingHead* head() { return HeadOf(ref_.ring); }
  EntryHeader* entry(uint64_t k) { return reinterpret_cast<EntryHeader*>(EntryAt(ref_, k)); }
  const RingRef& ref() const { return ref_; }

 private:
  std::vector<uint64_t> words_;
  RingRef ref_;
  uint64_t version_ = 0;
};

struct Case {
  uint64_t from, to;
  uint32_t last, capacity;
  std::vector<int32_t> values;  // values are the entries' numbers, from 1
  uint32_t more;
  bool lost;
};

void Check(Ring& ring, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Ring::Got g = ring.Read(c.from, c.to, c.last, c.capacity);
    const std::string what = "[" + std::to_string(c.from) + ", " + std::to_string(c.to) +
                             "] last " + std::to_string(c.last) + " capacity " +
                             std::to_string(c.capacity);
    ASSERT_TRUE(g.ok) << what;
    EXPECT_EQ(g.values, c.values) << what;
    EXPECT_EQ(g.result.more, c.more) << what;
    EXPECT_EQ(g.result.lost, c.lost) << what;
    for (std::size_t i = 0; i < g.values.size(); ++i) {
      EXPECT_EQ(g.versions[i], uint64_t(g.values[i])) << what;
    }
  }
}

TEST(HistoryRingTest, ReadsByTimeAndCountBeforeTheWrap) {
  Ring ring(8);
  ring.AddAll({10, 10, 20, 30, 30, 30, 40});
  Check(ring, {
                  {0, kMax, 0, 64, {1, 2, 3, 4, 5, 6, 7}, 0, false},
                  {10, 10, 0, 64, {1, 2}, 0, false},
                  {11, 39, 0, 64, {3, 4, 5, 6}, 0, false},
                  {30, 30, 2, 64, {5, 6}, 0, false},
                  {31, 39, 0, 64, {}, 0, false},
                  {41, kMax, 0, 64, {}, 0, false},
                  {0, 9, 0, 64, {}, 0, false},
                  {0, kMax, 0, 3, {1, 2, 3}, 4, false},
                  {0, kMax, 5, 2, {3, 4}, 3, false},
                  {0, kMax, 100, 64, {1, 2, 3, 4, 5, 6, 7}, 0, false},
                  {0, kMax, 0, 0, {}, 7, false},
              });
}

// Seven entries in a ring of four: 1 to 3 are gone, the newest of them at
// time 30. A read says entries were lost when it asked for more than the
// ring still holds of what was written since its start.
TEST(HistoryRingTest, AfterTheWrapReadsSayWhatWasLost) {
  Ring ring(4);
  ring.AddAll({10, 20, 30, 30, 30, 40, 50});
  Check(ring, {
                  {0, kMax, 0, 64, {4, 5, 6, 7}, 0, true},
                  {31, kMax, 0, 64, {6, 7}, 0, false},
                  {30, kMax, 0, 64, {4, 5, 6, 7}, 0, true},
                  {30, 30, 0, 64, {4, 5}, 0, true},
                  {0, kMax, 2, 64, {6, 7}, 0, false},
                  {0, kMax, 4, 64, {4, 5, 6, 7}, 0, false},
                  {0, kMax, 5, 64, {4, 5, 6, 7}, 0, true},
                  {0, 25, 0, 64, {}, 0, true},
              });
}

TEST(HistoryRingTest, TimesNeverFallAlongARing) {
  Ring ring(4);
  ring.AddAll({100, 50, 100, 20, 300});
  Ring::Got g = ring.Read();
  EXPECT_EQ(g.times, (std::vector<uint64_t>{100, 100, 100, 300}));
  EXPECT_EQ(g.values, (std::vector<int32_t>{2, 3, 4, 5}));
}

// An append that stops half way (its writer killed) leaves an entry no
// read returns, and the next append at the same place writes over it.
struct Killed {};
void KillInAppend(int step) {
  if (step == 3) throw Killed();
}

TEST(HistoryRingTest, AnAppendCutShortIsNeverReadAndIsWrittenOver) {
  const struct {
    uint32_t before;       // entries appended whole first
    std::vector<int32_t> afterCut, afterNext;
    bool lostAfterCut;
  } cases[] = {
      // Room left: the cut entry was never in the ring.
      {2, {1, 2}, {1, 2, 3}, false},
      // A full ring: the cut entry had taken the oldest one's place.
      {4, {2, 3, 4}, {2, 3, 4, 5}, true},
  };
  for (const auto& c : cases) {
    Ring ring(4);
    for (uint32_t i = 1; i <= c.before; ++i) ring.Add(10 * i, int32_t(i));
    guard::test::SetWriteHook(KillInAppend);
    EXPECT_THROW(ring.Add(1000, 999), Killed);
    guard::test::SetWriteHook(nullptr);
    Ring::Got cut = ring.Read();
    EXPECT_EQ(cut.values, c.afterCut) << c.before;
    EXPECT_EQ(cut.result.lost, c.lostAfterCut) << c.before;
    ring.Add(2000, int32_t(c.before + 1));
    Ring::Got next = ring.Read();
    EXPECT_EQ(next.values, c.afterNext) << c.before;
    EXPECT_EQ(next.times.back(), 2000u);
  }
}

// What another process of the user may leave in a ring: reads stay within
// the ring and its caller's arrays, a head past any real sequence number is
// refused, and entries that are not what their stamps should say are not
// returned.
TEST(HistoryRingTest, DamagedRingsAreReadWithinBoundsOrRefused) {
  Ring ring(8);
  ring.AddAll({1, 2, 3});
  ring.head()->next = kMaxSequence + 1;
  EXPECT_FALSE(ring.Read().ok);
  ring.Add(4, 4);  // appends nothing past a damaged head
  EXPECT_EQ(ring.head()->next, kMaxSequence + 1);

  ring.head()->next = kMaxSequence;  // the last one a head may hold
  Ring::Got none = ring.Read(0, kMax, UINT32_MAX, 64);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.result.lost);

  // Garbage everywhere: each read returns at most what fits, never more
  // than the ring's depth.
  std::vector<uint8_t> garbage(RingBytes(8, 4));
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  std::memcpy(ring.head(), garbage.data(), garbage.size());
  ring.head()->next = 12;
  ring.entry(9)->stamp = Whole(9);  // one entry that says it is whole
  const struct {
    uint64_t from;
    uint32_t capacity, count;
  } reads[] = {{0, 0, 0}, {0, 1, 0}, {0, 64, 1}, {5, 64, 0}, {kMax - 1, 64, 0}};
  for (const auto& r : reads) {
    Ring::Got g = ring.Read(r.from, kMax, 0, r.capacity);
    ASSERT_TRUE(g.ok);
    EXPECT_LE(g.result.count + g.result.more, 8u);
    // By time, garbage times may place the one whole entry anywhere.
    if (r.from == 0) {
      EXPECT_EQ(g.result.count, r.count) << r.capacity;
    }
  }
  ring.Add(5, 5);
  EXPECT_EQ(ring.head()->next, 13u);
}

}  // namespace
}  // namespace history
}  // namespace kelvo
