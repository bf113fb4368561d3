#include "kelvo/containers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/map_walk.h"
#include "support/temp_dir.h"

namespace {

void* Key(intptr_t k) { return reinterpret_cast<void*>(k); }
intptr_t Int(void* p) { return reinterpret_cast<intptr_t>(p); }

// Every association of the map, by walking it from the start; fails the test
// when a key comes up twice or the walk does not end.
std::map<intptr_t, intptr_t> Walk(const CMapPtrToPtr& map) {
  std::map<intptr_t, intptr_t> seen;
  for (const auto& [key, value] : kelvo::testsupport::Associations(map)) {
    EXPECT_TRUE(seen.emplace(Int(key), Int(value)).second) << "key " << Int(key) << " twice";
  }
  return seen;
}

// Keys that share buckets under the default 17 and sit at both ends of the
// key range, including the widened negative group ids the library uses.
const std::vector<intptr_t> kKeys = {0, 1, 17, 34, 51, 2, 19, -1, -17, INTPTR_MAX, 1000};

// A value distinct from its key, for any key.
intptr_t ValueOf(intptr_t k) { return k ^ 0x5A5; }

TEST(CMapPtrToPtr, EmptyMapFindsNothingAndWalksNothing) {
  CMapPtrToPtr map;
  void* value = Key(99);
  EXPECT_FALSE(map.Lookup(Key(0), value));
  EXPECT_EQ(Int(value), 99);
  EXPECT_FALSE(map.RemoveKey(Key(0)));
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  EXPECT_EQ(map.GetHashTableSize(), CMapPtrToPtr::kDefaultHashTableSize);
}

TEST(CMapPtrToPtr, SetLookupReplaceAndWalkEveryKeyOnce) {
  CMapPtrToPtr map;
  std::map<intptr_t, intptr_t> expected;
  for (intptr_t k : kKeys) {
    map.SetAt(Key(k), Key(ValueOf(k)));
    expected[k] = ValueOf(k);
  }
  ASSERT_EQ(map.GetCount(), kKeys.size());

  // Replacing through either setter keeps one association per key.
  map.SetAt(Key(17), Key(555));
  map[Key(-1)] = Key(777);
  expected[17] = 555;
  expected[-1] = 777;
  EXPECT_EQ(map.GetCount(), kKeys.size());

  for (const auto& kv : expected) {
    void* value = nullptr;
    ASSERT_TRUE(map.Lookup(Key(kv.first), value)) << kv.first;
    EXPECT_EQ(Int(value), kv.second) << kv.first;
  }
  void* value = nullptr;
  EXPECT_FALSE(map.Lookup(Key(68), value));  // in a used bucket, never added
  EXPECT_EQ(Walk(map), expected);
}

TEST(CMapPtrToPtr, OperatorIndexAddsANullValue) {
  CMapPtrToPtr map;
  void*& slot = map[Key(5)];
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(map.GetCount(), 1u);
  slot = Key(6);
  void* value = nullptr;
  ASSERT_TRUE(map.Lookup(Key(5), value));
  EXPECT_EQ(Int(value), 6);
}

TEST(CMapPtrToPtr, RemoveKeyAnywhereInABucketChainLeavesTheRestReachable) {
  // 0, 17, 34 and 51 share one bucket; remove the head, a middle link and
  // the tail of that chain in turn.
  for (intptr_t removed : {0, 17, 34, 51, 2, -1}) {
    CMapPtrToPtr map;
    std::map<intptr_t, intptr_t> expected;
    for (intptr_t k : kKeys) {
      map.SetAt(Key(k), Key(ValueOf(k)));
      expected[k] = ValueOf(k);
    }
    ASSERT_TRUE(map.RemoveKey(Key(removed))) << removed;
    EXPECT_FALSE(map.RemoveKey(Key(removed))) << removed;
    expected.erase(removed);
    EXPECT_EQ(map.GetCount(), expected.size());
    void* value = nullptr;
    EXPECT_FALSE(map.Lookup(Key(removed), value)) << removed;
    EXPECT_EQ(Walk(map), expected) << "after removing " << removed;
  }
}

TEST(CMapPtrToPtr, WalkOfManyCollidingKeysVisitsEachOnce) {
  CMapPtrToPtr map;
  std::map<intptr_t, intptr_t> expected;
  for (intptr_t i = 0; i < 2000; ++i) {
    intptr_t k = (i % 7) * 17 * 1000 + i;  // uneven chains
    map[Key(k)] = Key(i);
    expected[k] = i;
  }
  EXPECT_EQ(map.GetCount(), expected.size());
  EXPECT_EQ(Walk(map), expected);
}

TEST(CMapPtrToPtr, RemoveAllKeepsTheHashTableSize) {
  CMapPtrToPtr map;
  map.InitHashTable(50);
  for (intptr_t k : kKeys) map.SetAt(Key(k), Key(k));
  map.RemoveAll();
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  EXPECT_EQ(map.GetHashTableSize(), 50u);
  void* value = nullptr;
  EXPECT_FALSE(map.Lookup(Key(17), value));

  map.SetAt(Key(17), Key(1));
  EXPECT_EQ(map.GetHashTableSize(), 50u);
  EXPECT_EQ(Walk(map), (std::map<intptr_t, intptr_t>{{17, 1}}));
}

TEST(CMapPtrToPtr, InitHashTable) {
  struct Case {
    const char* what;
    uint32_t buckets;
    bool allocNow;
    bool fillFirst;
    uint32_t expectedSize;
  } cases[] = {
      {"empty map, allocated now", 31, true, false, 31},
      {"empty map, allocated on first insert", 31, false, false, 31},
      // A walk under way must not be reordered under the caller.
      {"map with entries keeps its table", 31, true, true, 17},
      // Zero buckets would leave no bucket for any key.
      {"zero buckets are refused", 0, true, false, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMapPtrToPtr map;
    std::map<intptr_t, intptr_t> expected;
    if (c.fillFirst) {
      for (intptr_t k : kKeys) {
        map.SetAt(Key(k), Key(k));
        expected[k] = k;
      }
    }
    map.InitHashTable(c.buckets, c.allocNow);
    EXPECT_EQ(map.GetHashTableSize(), c.expectedSize);
    for (intptr_t k : {3, 34, 65, -31}) {
      map[Key(k)] = Key(k * 2);
      expected[k] = k * 2;
    }
    for (const auto& kv : expected) {
      void* value = nullptr;
      ASSERT_TRUE(map.Lookup(Key(kv.first), value)) << kv.first;
      EXPECT_EQ(Int(value), kv.second);
    }
    EXPECT_EQ(Walk(map), expected);
  }
}

TEST(CDWordArray, SetSizeGrowsWithZerosAndShrinks) {
  CDWordArray a;
  EXPECT_TRUE(a.IsEmpty());
  a.SetSize(3);
  ASSERT_EQ(a.GetSize(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a.GetAt(i), 0u);

  a.SetAt(0, 7);
  a.SetAt(2, 9);
  a.SetSize(5);
  EXPECT_EQ(a.GetAt(0), 7u);
  EXPECT_EQ(a.GetAt(2), 9u);
  EXPECT_EQ(a.GetAt(4), 0u);

  a.SetSize(1);
  ASSERT_EQ(a.GetSize(), 1u);
  EXPECT_EQ(a[0], 7u);
  // Grown again, the dropped elements come back as zeros, not old values.
  a.SetSize(3);
  EXPECT_EQ(a.GetAt(2), 0u);

  a.SetSize(0);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetData(), nullptr);  // storage released
}

// The storage grows by the step SetSize was last given (-1 keeps it), so
// within one step the elements stay where they are.
TEST(CDWordArray, StorageGrowsByTheGivenStep) {
  CDWordArray a;
  a.SetSize(1, 1000);
  const uint32_t* data = a.GetData();
  for (uint32_t i = 1; i < 1000; ++i) a.Add(i);
  EXPECT_EQ(a.GetData(), data);
  EXPECT_EQ(a.GetSize(), 1000u);
  a.SetSize(1001, -1);
  data = a.GetData();
  for (uint32_t i = 1001; i < 2000; ++i) a.SetAtGrow(i, i);
  EXPECT_EQ(a.GetData(), data);
  for (uint32_t i = 1; i < 2000; ++i) ASSERT_EQ(a.GetAt(i), i == 1000 ? 0 : i) << i;
  // Step 0: the array chooses, and still keeps every value.
  a.SetSize(2000, 0);
  for (uint32_t i = 2000; i < 100000; ++i) a.Add(i);
  EXPECT_EQ(a.GetAt(99999), 99999u);
  EXPECT_THROW(a.GetAt(100000), std::out_of_range);
}

TEST(CDWordArray, SetAtGrowExtendsWithZeros) {
  CDWordArray a;
  a.Add(1);
  a.SetAtGrow(4, 0xFFFFFFFFu);
  ASSERT_EQ(a.GetSize(), 5u);
  EXPECT_EQ(a.GetAt(0), 1u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(a.GetAt(i), 0u) << i;
  EXPECT_EQ(a.GetAt(4), 0xFFFFFFFFu);

  a.SetAtGrow(2, 5);  // inside: no growth
  EXPECT_EQ(a.GetSize(), 5u);
  EXPECT_EQ(a.GetData()[2], 5u);

  a.RemoveAll();
  EXPECT_EQ(a.GetSize(), 0u);
}

// The container interface from programs built otherwise than the library
// (tests/consumers): debug modes that change libstdc++'s own containers,
// clang, and clang with libc++. Each fills maps and arrays through the
// library, grows and frees them on its own side and hands them back.
TEST(ContainerConsumerTest, CallersBuiltInOtherWaysShareTheContainers) {
  const char* const variants[] = {"debug", "assertions", "clang", "libcxx"};
  for (const char* variant : variants) {
    SCOPED_TRACE(variant);
    const std::string program = std::string("container_consumer_") + variant;
    if (!std::filesystem::exists(std::string(KELVO_HELPER_DIR) + "/" + program)) {
      std::printf("skipped %s: not built here (no clang++ or libc++, or a sanitizer build)\n",
                  program.c_str());
      continue;
    }
    kelvo::testsupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    kelvo::testsupport::Child child(program, {dir.path()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.ReadLine(), "ok");
    EXPECT_TRUE(child.Finish());
  }
}

}  // namespace
