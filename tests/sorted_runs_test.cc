// Ranking and the merge searches against the standard library: a stable
// sort and upper_bound/lower_bound give the order and positions expected.
#include "index/sorted_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/name_key.h"

namespace kelvo {
namespace keys {
namespace {

// Names laid out as the pending entries hold them: back to back with their
// zeros, and a zeroed word after the last.
struct PackedNames {
  explicit PackedNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      offsets.push_back(chars.size());
      chars.insert(chars.end(), name.begin(), name.end());
      chars.push_back('\0');
    }
    chars.resize(chars.size() + kWordPad, '\0');
  }
  std::vector<char> chars;
  std::vector<uint64_t> offsets;
};

std::vector<uint32_t> ExpectedNameOrder(const std::vector<std::string>& names) {
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return CompareNameKey(names[x].c_str(), names[y].c_str(), names[y].size() + 1) < 0;
  });
  return order;
}

// Each case stresses one part of the radix sort: the insertion sort of
// small buckets, buckets past 24 keys, prefixes longer than one loaded
// word, keys that end inside a bucket, and equal keys in other letter case
// that must keep their order of addition.
TEST(SortedRunsTest, RankNamesIsAStableSortInKeyOrder) {
  struct Case {
    const char* what;
    std::size_t count;
    std::string prefix;  // shared by every name
    std::string alphabet;
    std::size_t maxExtra;
  };
  const Case cases[] = {
      {"one", 1, "", "ab", 3},
      {"few", 20, "", "aAbB_", 4},
      {"many short, few byte values", 3000, "", "aAbB", 3},
      {"long shared prefix", 500, "record_name_prefix_", "xXyY_z", 6},
      {"prefix of one word exactly", 400, "ABCDEFGH", "aA", 9},
      {"high bytes and punctuation", 2000, "", "aZ_[@\x80\xC1\xFF", 5},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string name = c.prefix;
      const std::size_t extra = rng() % (c.maxExtra + 1);
      for (std::size_t k = 0; k < extra; ++k) name += c.alphabet[rng() % c.alphabet.size()];
      names.push_back(name);
    }
    const PackedNames packed(names);
    const std::unique_ptr<uint32_t[]> order =
        RankNames(packed.chars.data(), packed.offsets.data(), names.size());
    const std::vector<uint32_t> expected = ExpectedNameOrder(names);
    EXPECT_EQ(std::vector<uint32_t>(order.get(), order.get() + names.size()), expected)
        << c.what;
  }
}

TEST(SortedRunsTest, RankIdsIsAStableSortInKeyOrder) {
  struct Case {
    const char* what;
    std::size_t count;
    uint32_t mask;  // bits an ID may have: digits that never vary are skipped
  };
  const Case cases[] = {
      {"below the radix sort", 40, 0xFFFFFFFF},
      {"random", 5000, 0xFFFFFFFF},
      {"one byte varies", 3000, 0x0000FF00},
      {"many equal", 2000, 0x80000003},
      {"all equal", 100, 0},
  };
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    std::vector<uint32_t> ids(c.count);
    for (uint32_t& id : ids) id = static_cast<uint32_t>(rng()) & c.mask;
    std::vector<uint64_t> expected(c.count);
    for (std::size_t i = 0; i < c.count; ++i) expected[i] = uint64_t(ids[i]) << 32 | i;
    std::sort(expected.begin(), expected.end());
    const std::unique_ptr<uint64_t[]> sorted = RankIds(ids.data(), ids.size());
    EXPECT_EQ(std::vector<uint64_t>(sorted.get(), sorted.get() + c.count), expected) << c.what;
  }
}

// Both gallops give upper_bound's answer for every range and key, with
// runs of equal values (where "above" must not stop early).
TEST(SortedRunsTest, GallopsFindTheFirstPositionAboveTheKey) {
  const std::vector<int> values = {1, 1, 2, 3, 3, 3, 3, 5, 8, 8, 9, 12, 12, 12, 12, 12, 12, 20};
  for (std::size_t lo = 0; lo <= values.size(); ++lo) {
    for (std::size_t hi = lo; hi <= values.size(); ++hi) {
      for (int key = 0; key <= 21; ++key) {
        const std::size_t expected =
            std::upper_bound(values.begin() + lo, values.begin() + hi, key) - values.begin();
        auto above = [&](std::size_t i) { return key < values[i]; };
        ASSERT_EQ(GallopForward(lo, hi, above), expected) << lo << " " << hi << " " << key;
        ASSERT_EQ(GallopBackward(lo, hi, above), expected) << lo << " " << hi << " " << key;
      }
    }
  }
}

TEST(SortedRunsTest, LowerBoundAgreesWithTheStandardOne) {
  std::mt19937 rng(13);
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<uint32_t> keys(n);
    for (uint32_t& k : keys) k = static_cast<uint32_t>(rng() % 40) * 2 + 1;
    if (n > 0) keys[rng() % n] = 0xFFFFFFFF;
    std::sort(keys.begin(), keys.end());
    for (uint32_t key : {0u, 1u, 2u, 40u, 79u, 80u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      const std::size_t expected = std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
      ASSERT_EQ(LowerBound(keys.data(), n, key), expected) << n << " " << key;
    }
    for (uint32_t k : keys) {
      const std::size_t expected = std::lower_bound(keys.begin(), keys.end(), k) - keys.begin();
      ASSERT_EQ(LowerBound(keys.data(), n, k), expected) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace keys
}  // namespace kelvo
