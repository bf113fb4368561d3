#include "index/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame/streams.h"
#include "index/index_record.h"

namespace kelvo {
namespace {

const std::string kNameTag = "<CMapNameToHandle designed by QMR>";
const std::string kIdTag = "<CMapIDToHandle designed by QMR>";

// A byte string from a literal that may hold zero bytes.
template <std::size_t N>
std::string B(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::string U32(uint32_t v) {
  char b[4];
  StoreU32(b, v);
  return std::string(b, 4);
}

std::string Record(const std::string& tag, uint32_t count, uint32_t keySize,
                   const std::string& body) {
  std::string r(64, '\0');
  r.replace(0, tag.size(), tag);
  return r + U32(count) + U32(keySize) + body;
}

template <class Index>
int Store(Index& index, std::string* pBytes) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  const int result = index.Serialize(ar);
  pBytes->assign(reinterpret_cast<const char*>(file.data()), file.GetLength());
  return result;
}

template <class Index>
std::string Stored(Index& index) {
  std::string bytes;
  EXPECT_EQ(Store(index, &bytes), 1);
  return bytes;
}

template <class Index>
int Load(Index& index, const std::string& bytes, uint64_t* pPosition) {
  CMemFile file;
  file.Write(bytes.data(), bytes.size());
  file.Seek(0);
  CArchive ar(&file, CArchive::load);
  const int result = index.Serialize(ar);
  *pPosition = file.GetPosition();
  return result;
}

unsigned Fold(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + 32 : u;
}

bool FoldedLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return Fold(x) < Fold(y); });
}

bool FoldedEqual(const std::string& a, const std::string& b) {
  return !FoldedLess(a, b) && !FoldedLess(b, a);
}

TEST(KeyIndexTest, EmptyIndexFindsNothingAndStoresNothing) {
  CMapNameToHandle names;
  CMapIDToHandle ids;
  RecordHandle h = 0xDEADBEEF;
  EXPECT_EQ(names.Lookup("anything", &h), 0);
  EXPECT_EQ(h, 0u);
  h = 0xDEADBEEF;
  EXPECT_EQ(ids.Lookup(0, &h), 0);
  EXPECT_EQ(h, 0u);

  std::string bytes;
  EXPECT_EQ(Store(names, &bytes), 0);
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(Store(ids, &bytes), 0);
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(names.Reset(), 0);
  EXPECT_EQ(ids.Reset(), 0);
}

TEST(KeyIndexTest, NameLookupIgnoresLetterCase) {
  CMapNameToHandle names;
  ASSERT_EQ(names.Add("Pump", 0x00020001), 1);
  ASSERT_EQ(names.Add("Valve", 0x00010001), 1);
  struct Case {
    const char* key;
    RecordHandle expected;  // 0: not found
  } cases[] = {
      {"PUMP", 0x00020001}, {"pump", 0x00020001}, {"pUmP", 0x00020001},
      {"VALVE", 0x00010001}, {"Pum", 0},        {"Pumps", 0},
      {"", 0},              {"Pump ", 0},
  };
  for (const Case& c : cases) {
    RecordHandle h = 0xDEADBEEF;
    EXPECT_EQ(names.Lookup(c.key, &h), c.expected != 0) << c.key;
    EXPECT_EQ(h, c.expected) << c.key;
  }
}

TEST(KeyIndexTest, NameRecordIsStoredByteForByte) {
  CMapNameToHandle names;
  names.Add("abcd", 0x11223344);
  names.Add("a", 0x00050007);
  EXPECT_EQ(names.GetKeySize(), 5u);
  const std::string expected =
      Record(kNameTag, 2, 5, B("a\0\0\0\0abcd\0")) + U32(0x00050007) +
      U32(0x11223344);
  ASSERT_EQ(expected.size(), 90u);
  EXPECT_EQ(Stored(names), expected);
  // Storing sorted the index and left it sorted.
  ASSERT_NE(names.SortedKeys(), nullptr);
  EXPECT_EQ(std::memcmp(names.SortedKeys(), "a\0\0\0\0abcd\0", 10), 0);
}

TEST(KeyIndexTest, NameKeysSortFoldedAndUnsigned) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"_x", "Ax"},     // '_' lies between 'Z' and 'a'
      {"_", "Z"},       // 'Z' folds to 'z', above '_'
      {"[", "a"},       {"`", "A"},
      {"a", "B"},       // folding, not raw bytes ('B' < 'a')
      {"ab", "abc"},    // a prefix first
      {"abc", "ABD"},   {"z", "\x80"},  // bytes compare unsigned
      {"", "a"},
  };
  for (const Case& c : cases) {
    CMapNameToHandle names;
    names.Add(c.higher, 2);
    names.Add(c.lower, 1);
    const std::string bytes = Stored(names);
    const uint32_t width = names.GetKeySize();
    ASSERT_EQ(bytes.size(), 72 + 2 * (width + 4u)) << c.lower;
    EXPECT_STREQ(bytes.c_str() + 72, c.lower);
    EXPECT_STREQ(bytes.c_str() + 72 + width, c.higher);
    EXPECT_EQ(bytes.substr(72 + 2 * width), U32(1) + U32(2)) << c.lower;
  }
}

TEST(KeyIndexTest, CompareNameKeyReadsNoFurtherThanTheSlot) {
  const char slot[3] = {'a', 'b', 'c'};  // no zero byte
  EXPECT_EQ(CompareNameKey("ABC", slot, 3), 0);
  EXPECT_GT(CompareNameKey("abcd", slot, 3), 0);
  EXPECT_LT(CompareNameKey("ab", slot, 3), 0);
  EXPECT_LT(CompareNameKey("_", "a", 2), 0);
}

TEST(KeyIndexTest, IdRecordIsStoredByteForByteInUnsignedOrder) {
  CMapIDToHandle ids;
  ids.Add(0xFFFFFFFF, 1);
  ids.Add(1, 2);
  ids.Add(0x80000000, 3);
  ids.Add(0, 4);
  ids.Add(0x7FFFFFFF, 5);
  EXPECT_EQ(ids.GetKeySize(), 4u);
  const std::string expected =
      Record(kIdTag, 5, 4,
             U32(0) + U32(1) + U32(0x7FFFFFFF) + U32(0x80000000) +
                 U32(0xFFFFFFFF) + U32(4) + U32(2) + U32(5) + U32(3) + U32(1));
  EXPECT_EQ(Stored(ids), expected);

  RecordHandle h = 0;
  EXPECT_EQ(ids.Lookup(0, &h), 1);
  EXPECT_EQ(h, 4u);
  EXPECT_EQ(ids.Lookup(0xFFFFFFFF, &h), 1);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(ids.Lookup(2, &h), 0);
  EXPECT_EQ(h, 0u);
}

TEST(KeyIndexTest, AddAfterLookupMergesAndWidensSlots) {
  CMapNameToHandle names;
  names.Add("m", 1);
  names.Add("c", 2);
  names.Add("x", 3);
  RecordHandle h = 0;
  ASSERT_EQ(names.Lookup("C", &h), 1);
  ASSERT_NE(names.SortedKeys(), nullptr);

  names.Add("aaaaaaaa", 4);  // wider than every slot so far
  names.Add("P", 5);
  EXPECT_EQ(names.SortedKeys(), nullptr);
  EXPECT_EQ(names.GetCount(), 5u);
  EXPECT_EQ(names.GetKeySize(), 9u);

  const std::pair<const char*, RecordHandle> all[] = {
      {"m", 1}, {"c", 2}, {"x", 3}, {"AAAAAAAA", 4}, {"p", 5}};
  for (const auto& e : all) {
    EXPECT_EQ(names.Lookup(e.first, &h), 1) << e.first;
    EXPECT_EQ(h, e.second) << e.first;
  }
  std::string keys;
  for (const char* k : {"aaaaaaaa", "c", "m", "P", "x"}) {
    std::string slot(9, '\0');
    slot.replace(0, std::strlen(k), k);
    keys += slot;
  }
  EXPECT_EQ(Stored(names), Record(kNameTag, 5, 9, keys) + U32(4) + U32(2) +
                               U32(1) + U32(5) + U32(3));

  CMapIDToHandle ids;
  ids.Add(50, 1);
  ids.Add(10, 2);
  ASSERT_EQ(ids.Lookup(10, &h), 1);
  ids.Add(30, 3);
  ids.Add(5, 4);
  EXPECT_EQ(ids.SortedKeys(), nullptr);
  for (uint32_t key : {5u, 10u, 30u, 50u}) EXPECT_EQ(ids.Lookup(key, &h), 1);
  EXPECT_EQ(Stored(ids), Record(kIdTag, 4, 4,
                                U32(5) + U32(10) + U32(30) + U32(50) + U32(4) +
                                    U32(2) + U32(3) + U32(1)));
}

TEST(KeyIndexTest, DuplicatesAreKeptInOrderOfAddition) {
  CMapNameToHandle names;
  names.Add("Pump", 1);
  names.Add("PUMP", 2);
  RecordHandle h = 0;
  ASSERT_EQ(names.Lookup("pump", &h), 1);
  EXPECT_EQ(h, 1u);
  names.Add("pump", 3);  // merged after the equal keys already sorted
  EXPECT_EQ(names.GetCount(), 3u);
  EXPECT_EQ(names.Lookup("PuMp", &h), 1);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(Stored(names), Record(kNameTag, 3, 5, B("Pump\0PUMP\0pump\0")) +
                               U32(1) + U32(2) + U32(3));

  CMapIDToHandle ids;
  ids.Add(7, 1);
  ids.Add(7, 2);
  EXPECT_EQ(ids.GetCount(), 2u);
  EXPECT_EQ(ids.Lookup(7, &h), 1);
  EXPECT_EQ(h, 1u);
}

typedef std::vector<std::pair<std::string, RecordHandle>> NameEntries;

// A name index record of these entries as they stand, in zero-filled slots
// of `width` bytes.
std::string NameRecord(const NameEntries& entries, std::size_t width) {
  std::string keys, handles;
  for (const auto& e : entries) {
    std::string slot(width, '\0');
    slot.replace(0, e.first.size(), e.first);
    keys += slot;
    handles += U32(e.second);
  }
  return Record(kNameTag, uint32_t(entries.size()), uint32_t(width), keys + handles);
}

// The record a store must write for these entries in order of addition: a
// stable sort in key order, each slot zero-filled to the widest key.
std::string SortedNameRecord(const NameEntries& added) {
  NameEntries sorted = added;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) {
                     return FoldedLess(a.first, b.first);
                   });
  std::size_t width = 0;
  for (const auto& e : sorted) width = std::max(width, e.first.size() + 1);
  return NameRecord(sorted, width);
}

// Interleaved adds, lookups, stores and a reload, checked against a plain
// stable sort of everything added: the merge must give the same bytes.
TEST(KeyIndexTest, MergedNameIndexMatchesAFullSort) {
  std::mt19937 rng(12345);
  const char alphabet[] = "aAbB_[z";
  NameEntries added;
  auto names = std::make_unique<CMapNameToHandle>();

  for (int step = 1; step <= 3000; ++step) {
    // A long run of adds first, so that one merge sorts a large tail.
    const unsigned action = step <= 300 ? 0 : rng() % 10;
    if (action < 6) {
      // Longer keys only later, so that merges have to widen the slots.
      const std::size_t length = rng() % (step < 1500 ? 4 : 12);
      std::string key;
      for (std::size_t i = 0; i < length; ++i) key += alphabet[rng() % 7];
      ASSERT_EQ(names->Add(key.c_str(), RecordHandle(step)), 1);
      added.emplace_back(key, RecordHandle(step));
    } else if (action < 9) {
      std::string key = added[rng() % added.size()].first;
      for (char& c : key) {
        if (c >= 'a' && c <= 'z' && rng() % 2) c = char(c - 32);
      }
      RecordHandle first = 0;
      for (const auto& e : added) {
        if (FoldedEqual(e.first, key)) {
          first = e.second;
          break;
        }
      }
      RecordHandle h = 0;
      ASSERT_EQ(names->Lookup(key.c_str(), &h), 1) << key;
      ASSERT_EQ(h, first) << key;
    } else {
      RecordHandle h = 0xDEADBEEF;
      ASSERT_EQ(names->Lookup("a~", &h), 0);
      ASSERT_EQ(h, 0u);
    }
    if (step % 500 == 0) {
      ASSERT_EQ(Stored(*names), SortedNameRecord(added)) << step;
    }
    if (step == 2000) {
      // Go on with an index that lives in the buffers it was loaded into.
      auto loaded = std::make_unique<CMapNameToHandle>();
      uint64_t position = 0;
      ASSERT_EQ(Load(*loaded, Stored(*names), &position), 1);
      names = std::move(loaded);
    }
  }
  EXPECT_EQ(names->GetCount(), added.size());
}

TEST(KeyIndexTest, MergedIdIndexMatchesAFullSort) {
  std::mt19937 rng(777);
  const uint32_t values[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                             0xFFFFFFFF};
  std::vector<std::pair<uint32_t, RecordHandle>> added;
  auto ids = std::make_unique<CMapIDToHandle>();
  for (int step = 1; step <= 2000; ++step) {
    if (step <= 300 || rng() % 3 != 0) {
      const uint32_t key = rng() % 2 ? values[rng() % 8] : rng();
      ASSERT_EQ(ids->Add(key, RecordHandle(step)), 1);
      added.emplace_back(key, RecordHandle(step));
    } else {
      const uint32_t key = added[rng() % added.size()].first;
      RecordHandle first = 0;
      for (const auto& e : added) {
        if (e.first == key) {
          first = e.second;
          break;
        }
      }
      RecordHandle h = 0;
      ASSERT_EQ(ids->Lookup(key, &h), 1);
      ASSERT_EQ(h, first);
    }
    if (step == 1000) {
      auto loaded = std::make_unique<CMapIDToHandle>();
      uint64_t position = 0;
      ASSERT_EQ(Load(*loaded, Stored(*ids), &position), 1);
      ids = std::move(loaded);
    }
  }
  auto sorted = added;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string keys, handles;
  for (const auto& e : sorted) {
    keys += U32(e.first);
    handles += U32(e.second);
  }
  EXPECT_EQ(Stored(*ids),
            Record(kIdTag, uint32_t(sorted.size()), 4, keys + handles));
}

// The handle of the first entry added with a key equal to `key`, or 0.
RecordHandle FirstAdded(const NameEntries& added, const std::string& key) {
  for (const auto& e : added) {
    if (FoldedEqual(e.first, key)) return e.second;
  }
  return 0;
}

std::string FlipCase(std::string key, std::mt19937& rng) {
  for (char& c : key) {
    if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 2) c ^= 0x20;
  }
  return key;
}

// Adds and lookups in turn: each lookup makes the entries added before it
// searchable without sorting them, in a table that grows as they come.
// Every third add repeats an earlier key in other letter cases, so the
// table must keep the first entry of a key, before and after a store has
// merged everything into the buffers.
TEST(KeyIndexTest, AddsAndLookupsInTurnFindTheFirstEntry) {
  std::mt19937 rng(4242);
  CMapNameToHandle names;
  NameEntries added;
  for (int step = 1; step <= 3000; ++step) {
    std::string key = step % 3 == 0
                          ? FlipCase(added[rng() % added.size()].first, rng)
                          : "Key_" + std::to_string(rng() % 100000) + "_" +
                                std::to_string(step);
    ASSERT_EQ(names.Add(key.c_str(), RecordHandle(step)), 1);
    added.emplace_back(key, RecordHandle(step));
    for (const std::string& wanted :
         {FlipCase(key, rng), added[rng() % added.size()].first}) {
      RecordHandle h = 0;
      ASSERT_EQ(names.Lookup(wanted.c_str(), &h), 1) << step << " " << wanted;
      ASSERT_EQ(h, FirstAdded(added, wanted)) << step << " " << wanted;
    }
    RecordHandle h = 0xDEADBEEF;
    ASSERT_EQ(names.Lookup((key + "~").c_str(), &h), 0) << step;
    ASSERT_EQ(h, 0u);
    if (step == 1500) {
      ASSERT_EQ(Stored(names), SortedNameRecord(added));
    }
  }
  EXPECT_EQ(Stored(names), SortedNameRecord(added));
  for (const auto& e : added) {
    RecordHandle h = 0;
    ASSERT_EQ(names.Lookup(e.first.c_str(), &h), 1) << e.first;
    ASSERT_EQ(h, FirstAdded(added, e.first)) << e.first;
  }

  CMapIDToHandle ids;
  std::vector<std::pair<uint32_t, RecordHandle>> idsAdded;
  for (int step = 1; step <= 3000; ++step) {
    const uint32_t key =
        step % 3 == 0 ? idsAdded[rng() % idsAdded.size()].first : rng();
    ASSERT_EQ(ids.Add(key, RecordHandle(step)), 1);
    idsAdded.emplace_back(key, RecordHandle(step));
    const uint32_t wanted = idsAdded[rng() % idsAdded.size()].first;
    RecordHandle first = 0;
    for (const auto& e : idsAdded) {
      if (e.first == wanted) {
        first = e.second;
        break;
      }
    }
    RecordHandle h = 0;
    ASSERT_EQ(ids.Lookup(wanted, &h), 1) << step;
    ASSERT_EQ(h, first) << step;
    if (step == 1500) Stored(ids);
  }
}

// Keys that radix sorting and word-at-a-time comparison could get wrong:
// long shared prefixes, keys that are prefixes of others, bytes of 0x80 and
// above, the characters between 'Z' and 'a', letter case only. Each family
// is added in random order with repeats; the store must be the stable sort
// and every key must find its first entry.
TEST(KeyIndexTest, UnusualKeysSortAndFindLikeAStableSort) {
  struct Family {
    const char* what;
    std::string (*make)(std::mt19937&);
  } families[] = {
      {"long shared prefix",
       [](std::mt19937& r) {
         std::string k = "Station/Pump/Section_0042/Valve/";
         for (unsigned i = r() % 7; i > 0; --i) k += "aB_9"[r() % 4];
         return k;
       }},
      {"prefixes of each other",
       [](std::mt19937& r) { return std::string(r() % 40, "aA"[r() % 2]); }},
      {"high bytes and punctuation",
       [](std::mt19937& r) {
         const char bytes[] = "\x80\xff_[`{AaZz";
         std::string k;
         for (unsigned i = 1 + r() % 20; i > 0; --i) k += bytes[r() % 10];
         return k;
       }},
      {"letter case only",
       [](std::mt19937& r) {
         std::string k = "PumpValve";
         for (char& c : k) {
           if (r() % 2) c ^= 0x20;
         }
         return k.substr(0, 1 + r() % 9);
       }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.what);
    std::mt19937 rng(99);
    CMapNameToHandle names;
    NameEntries added;
    for (RecordHandle h = 1; h <= 400; ++h) {
      const std::string key = f.make(rng);
      ASSERT_EQ(names.Add(key.c_str(), h), 1);
      added.emplace_back(key, h);
    }
    EXPECT_EQ(Stored(names), SortedNameRecord(added));
    for (int round = 0; round < 2; ++round) {
      for (const auto& e : added) {
        RecordHandle h = 0;
        ASSERT_EQ(names.Lookup(FlipCase(e.first, rng).c_str(), &h), 1);
        ASSERT_EQ(h, FirstAdded(added, e.first)) << e.first;
      }
    }
  }
}

// An index searched many times answers from a hash table over the buffers
// it was loaded into: it must find the first of equal keys, ignore whatever
// follows a slot's zero, and miss keys that only come near a stored one.
TEST(KeyIndexTest, RepeatedLookupsOnLoadedBuffersFindTheFirstOfEqualKeys) {
  std::mt19937 rng(7);
  NameEntries entries;
  for (RecordHandle h = 1; entries.size() < 700; ++h) {
    std::string key;
    // Lengths around the word boundaries of 8 and 16 bytes.
    for (unsigned i = rng() % 20; i > 0; --i) key += "abAB_z9\x80"[rng() % 8];
    entries.emplace_back(key, h);
    if (rng() % 3 == 0) entries.emplace_back(FlipCase(key, rng), h + 10000);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) {
                     return FoldedLess(a.first, b.first);
                   });
  const uint32_t width = 24;
  std::string keys, handles;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string slot(width, i % 2 ? '\0' : '#');
    slot.replace(0, entries[i].first.size() + 1, entries[i].first + '\0');
    keys += slot;
    handles += U32(entries[i].second);
  }
  const std::string record =
      Record(kNameTag, uint32_t(entries.size()), width, keys + handles);
  CMapNameToHandle names;
  uint64_t position = 0;
  ASSERT_EQ(Load(names, record, &position), 1);

  for (int round = 0; round < 3; ++round) {
    for (const auto& e : entries) {
      RecordHandle h = 0;
      ASSERT_EQ(names.Lookup(FlipCase(e.first, rng).c_str(), &h), 1) << e.first;
      ASSERT_EQ(h, FirstAdded(entries, e.first)) << round << " " << e.first;
      for (const std::string& near :
           {e.first + "#", e.first + "a", e.first.substr(e.first.empty() ? 0 : 1)}) {
        h = 0xDEADBEEF;
        EXPECT_EQ(names.Lookup(near.c_str(), &h), FirstAdded(entries, near) != 0);
        EXPECT_EQ(h, FirstAdded(entries, near)) << round << " " << near;
      }
    }
  }
  EXPECT_EQ(Stored(names), record);
}

// The bisection lookups always made: the first slot whose key is not
// below, taken only when equal.
RecordHandle Bisect(const NameEntries& slots, const std::string& key) {
  std::size_t lo = 0, hi = slots.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (CompareNameKey(key.c_str(), slots[mid].first.c_str(),
                       slots[mid].first.size() + 1) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < slots.size() && FoldedEqual(slots[lo].first, key)
             ? slots[lo].second
             : 0;
}

// Merges new entries into the slots the way lookups always did: the new
// ones in stable key order, from the back, each after the last slot not
// above it.
void MergeFromTheBack(NameEntries* slots, NameEntries added) {
  std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) {
    return FoldedLess(a.first, b.first);
  });
  NameEntries out(slots->size() + added.size());
  std::size_t i = slots->size(), j = added.size();
  while (j > 0) {
    if (i > 0 && FoldedLess(added[j - 1].first, (*slots)[i - 1].first)) {
      out[i + j - 1] = (*slots)[i - 1];
      --i;
    } else {
      out[i + j - 1] = added[j - 1];
      --j;
    }
  }
  std::copy(slots->begin(), slots->begin() + i, out.begin());
  slots->swap(out);
}

// A record whose keys are out of order (a damaged or foreign file) must go
// on giving the answers it always gave, however often it is searched: no
// table or quicker search may be built on the belief that it is sorted, and
// entries added to it are merged at every lookup as before.
TEST(KeyIndexTest, OutOfOrderRecordsAreSearchedAndMergedAsBefore) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    NameEntries slots;
    for (RecordHandle h = 1; h <= 300; ++h) {
      slots.emplace_back(std::string(1 + rng() % 3, "abcdxyz"[rng() % 7]) +
                             std::to_string(rng() % 50),
                         h);
    }
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
      return FoldedLess(a.first, b.first);
    });
    for (int swaps = 0; swaps < 1 + trial * 5; ++swaps) {
      std::swap(slots[rng() % slots.size()], slots[rng() % slots.size()]);
    }
    CMapNameToHandle names;
    uint64_t position = 0;
    ASSERT_EQ(Load(names, NameRecord(slots, 8), &position), 1);
    for (int round = 0; round < 3; ++round) {
      for (const auto& e : slots) {
        RecordHandle h = 0xDEADBEEF;
        const RecordHandle want = Bisect(slots, e.first);
        EXPECT_EQ(names.Lookup(e.first.c_str(), &h), want != 0) << e.first;
        EXPECT_EQ(h, want) << e.first;
      }
    }
    for (RecordHandle h = 1000; h < 1040; ++h) {
      NameEntries batch;
      for (unsigned k = rng() % 3; k > 0; --k) {
        batch.emplace_back(slots[rng() % slots.size()].first, h * 10 + k);
        names.Add(batch.back().first.c_str(), batch.back().second);
      }
      MergeFromTheBack(&slots, batch);
      const std::string wanted = slots[rng() % slots.size()].first;
      RecordHandle got = 0xDEADBEEF;
      const RecordHandle want = Bisect(slots, wanted);
      EXPECT_EQ(names.Lookup(wanted.c_str(), &got), want != 0) << wanted;
      EXPECT_EQ(got, want) << wanted;
    }
    EXPECT_EQ(Stored(names), NameRecord(slots, 8));
  }

  // IDs the same way, with the bisection of std::lower_bound.
  std::vector<uint32_t> idKeys;
  for (uint32_t i = 0; i < 300; ++i) idKeys.push_back(rng() % 1000);
  std::sort(idKeys.begin(), idKeys.end());
  for (int swaps = 0; swaps < 6; ++swaps) {
    std::swap(idKeys[rng() % 300], idKeys[rng() % 300]);
  }
  std::string body, handles;
  for (uint32_t i = 0; i < 300; ++i) {
    body += U32(idKeys[i]);
    handles += U32(i + 1);
  }
  CMapIDToHandle ids;
  uint64_t position = 0;
  ASSERT_EQ(Load(ids, Record(kIdTag, 300, 4, body + handles), &position), 1);
  for (int round = 0; round < 3; ++round) {
    for (uint32_t key = 0; key < 1000; key += 7) {
      const auto at = std::lower_bound(idKeys.begin(), idKeys.end(), key);
      const bool hit = at != idKeys.end() && *at == key;
      RecordHandle h = 0xDEADBEEF;
      EXPECT_EQ(ids.Lookup(key, &h), hit ? 1 : 0) << key;
      EXPECT_EQ(h, hit ? RecordHandle(at - idKeys.begin() + 1) : 0u) << key;
    }
  }
}

// A load checks its keys piece by piece as it reads them: a slot counts as
// ended by any zero byte, not only a last one, and keys out of order where
// two pieces meet make the ID index searched as disordered.
TEST(KeyIndexTest, LoadChecksKeysAcrossItsPieces) {
  CMapNameToHandle names;
  uint64_t position = 0;
  ASSERT_EQ(Load(names, Record(kNameTag, 2, 4, B("ab\0xcd\0y") + U32(1) + U32(2)), &position), 1);
  RecordHandle h = 0;
  EXPECT_EQ(names.Lookup("cd", &h), 1);
  EXPECT_EQ(h, 2u);

  // A whole piece in order, then a few keys that fall among its own: out
  // of order only where the pieces meet, and so searched with the
  // bisection of std::lower_bound, whose probes find other entries here
  // than those of the bisection for keys in order.
  const uint32_t piece = uint32_t(keys::kReadPiece / 4);
  std::vector<uint32_t> idKeys;
  for (uint32_t i = 0; i < piece; ++i) idKeys.push_back(4 * i);
  for (uint32_t i = 0; i < 8; ++i) idKeys.push_back(4 * i * (piece / 8) + 1);
  std::string body, handles;
  for (uint32_t i = 0; i < idKeys.size(); ++i) {
    body += U32(idKeys[i]);
    handles += U32(i + 1);
  }
  CMapIDToHandle ids;
  ASSERT_EQ(Load(ids, Record(kIdTag, uint32_t(idKeys.size()), 4, body + handles), &position), 1);
  uint32_t wrong = 0;
  for (uint32_t key = 0; key < 4 * piece; ++key) {
    const auto at = std::lower_bound(idKeys.begin(), idKeys.end(), key);
    const bool hit = at != idKeys.end() && *at == key;
    h = 0xDEADBEEF;
    wrong += ids.Lookup(key, &h) != (hit ? 1 : 0) ||
             h != (hit ? RecordHandle(at - idKeys.begin() + 1) : 0u);
  }
  EXPECT_EQ(wrong, 0u) << "lookups that another bisection gave";
}

// Lookups sort nothing, but afterwards the buffers hold every entry for
// whoever asks for them, and the index counts as sorted.
TEST(KeyIndexTest, BuffersAskedForAfterLookupsHoldEveryEntry) {
  CMapNameToHandle names;
  CMapIDToHandle ids;
  const std::pair<const char*, uint32_t> entries[] = {
      {"m", 30}, {"C", 10}, {"x", 50}, {"b", 5}, {"Mm", 40}};
  RecordHandle h = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    names.Add(entries[i].first, RecordHandle(i + 1));
    ids.Add(entries[i].second, RecordHandle(i + 1));
    if (i == 2) {
      ASSERT_EQ(names.Lookup("c", &h), 1);
      ASSERT_EQ(ids.Lookup(10, &h), 1);
    }
  }
  EXPECT_EQ(names.SortedKeys(), nullptr);
  EXPECT_EQ(ids.SortedKeys(), nullptr);
  ASSERT_EQ(names.Lookup("B", &h), 1);
  ASSERT_EQ(ids.Lookup(5, &h), 1);

  ASSERT_NE(names.SortedKeys(), nullptr);
  EXPECT_EQ(std::string(names.SortedKeys(), 15), B("b\0\0C\0\0m\0\0Mm\0x\0\0"));
  ASSERT_NE(names.SortedHandles(), nullptr);
  EXPECT_EQ(std::vector<uint32_t>(names.SortedHandles(), names.SortedHandles() + 5),
            (std::vector<uint32_t>{4, 2, 1, 5, 3}));
  ASSERT_NE(ids.SortedKeys(), nullptr);
  EXPECT_EQ(std::vector<uint32_t>(ids.SortedKeys(), ids.SortedKeys() + 5),
            (std::vector<uint32_t>{5, 10, 30, 40, 50}));
  EXPECT_EQ(std::vector<uint32_t>(ids.SortedHandles(), ids.SortedHandles() + 5),
            (std::vector<uint32_t>{4, 2, 1, 5, 3}));

  names.Add("z", 6);
  ASSERT_EQ(names.Lookup("Z", &h), 1);
  EXPECT_EQ(names.Reset(), 1);
  EXPECT_EQ(names.GetCount(), 0u);
  EXPECT_EQ(names.Lookup("z", &h), 0);
}

// Keys longer than any the lookup folds on its stack, waiting, merged and
// loaded; a longer query finds nothing, however it starts.
TEST(KeyIndexTest, LongKeysAreFoundWhereverTheyWait) {
  const std::string longKey = std::string(300, 'q') + "End";
  CMapNameToHandle names;
  names.Add("short", 1);
  names.Add(longKey.c_str(), 2);
  std::string upper = longKey;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, RecordHandle> cases[] = {
      {upper, 2},
      {longKey.substr(0, 302), 0},
      {longKey + "s", 0},
      {std::string(1000, 'q'), 0},
  };
  auto check = [&](CMapNameToHandle& index, const char* where) {
    for (const auto& c : cases) {
      RecordHandle h = 0xDEADBEEF;
      EXPECT_EQ(index.Lookup(c.first.c_str(), &h), c.second != 0)
          << where << " " << c.first.size();
      EXPECT_EQ(h, c.second) << where << " " << c.first.size();
    }
  };
  check(names, "waiting");
  const std::string record = Stored(names);
  check(names, "merged");
  CMapNameToHandle loaded;
  uint64_t position = 0;
  ASSERT_EQ(Load(loaded, record, &position), 1);
  check(loaded, "loaded");
}

// The save writes the name record and then the ID record into one file, each
// at the file's current position; the open reads them back the same way.
TEST(KeyIndexTest, StoreThenLoadRoundTrips) {
  CMapNameToHandle names;
  CMapIDToHandle ids;
  names.Add("Pump", 0x00010001);
  names.Add("a", 0x00020001);
  names.Add("_x", 0x00010002);
  ids.Add(0xFFFFFFFF, 0x00010001);
  ids.Add(0, 0x00020001);

  CMemFile file;
  file.Write("prefix", 6);
  CArchive store(&file, CArchive::store);
  ASSERT_EQ(names.Serialize(store), 1);
  const uint64_t nameEnd = file.GetPosition();
  EXPECT_EQ(nameEnd, 6 + 72 + 3 * (5 + 4u));
  ASSERT_EQ(ids.Serialize(store), 1);
  EXPECT_EQ(file.GetPosition(), nameEnd + 72 + 2 * 8);

  file.Seek(6);
  CArchive load(&file, CArchive::load);
  CMapNameToHandle names2;
  CMapIDToHandle ids2;
  ASSERT_EQ(names2.Serialize(load), 1);
  EXPECT_EQ(file.GetPosition(), nameEnd);
  ASSERT_EQ(ids2.Serialize(load), 1);
  EXPECT_EQ(file.GetPosition(), file.GetLength());

  EXPECT_EQ(names2.GetCount(), 3u);
  EXPECT_EQ(names2.GetKeySize(), 5u);
  ASSERT_NE(names2.SortedKeys(), nullptr);  // searched as loaded
  EXPECT_EQ(Stored(names2), Stored(names));
  EXPECT_EQ(Stored(ids2), Stored(ids));
  RecordHandle h = 0;
  for (const char* key : {"PUMP", "A", "_X"}) {
    RecordHandle want = 0;
    names.Lookup(key, &want);
    EXPECT_EQ(names2.Lookup(key, &h), 1) << key;
    EXPECT_EQ(h, want) << key;
  }
  EXPECT_EQ(ids2.Lookup(0xFFFFFFFF, &h), 1);
  EXPECT_EQ(h, 0x00010001u);
  EXPECT_EQ(ids2.Lookup(0, &h), 1);
  EXPECT_EQ(h, 0x00020001u);
}

TEST(KeyIndexTest, LoadIgnoresTagFieldBytesAfterTheZero) {
  std::string record = Record(kNameTag, 1, 2, B("x\0") + U32(9));
  record[kNameTag.size() + 5] = 'Q';
  CMapNameToHandle names;
  uint64_t position = 0;
  ASSERT_EQ(Load(names, record, &position), 1);
  RecordHandle h = 0;
  EXPECT_EQ(names.Lookup("X", &h), 1);
  EXPECT_EQ(h, 9u);
}

TEST(KeyIndexTest, LoadReplacesEntriesStillWaitingUnsorted) {
  CMapNameToHandle names;
  names.Add("pending", 1);
  uint64_t position = 0;
  ASSERT_EQ(Load(names, Record(kNameTag, 1, 2, B("x\0") + U32(9)), &position),
            1);
  EXPECT_EQ(names.GetCount(), 1u);
  RecordHandle h = 0;
  EXPECT_EQ(names.Lookup("pending", &h), 0);
  EXPECT_EQ(names.Lookup("x", &h), 1);
}

enum class Target { kName, kId };

struct BadRecord {
  const char* what;
  Target target;
  std::string bytes;
  uint64_t position;  // where the failed load leaves the file
};

// A name record of `count` 8-byte slots ("n0", "n1", ...) whose slot
// `open` has no zero byte.
std::string NameRecordWithOpenSlot(uint32_t count, uint32_t open) {
  std::string keys, handles;
  for (uint32_t i = 0; i < count; ++i) {
    std::string slot = "n" + std::to_string(i);
    slot.resize(8, i == open ? 'x' : '\0');
    keys += slot;
    handles += U32(i + 1);
  }
  return Record(kNameTag, count, 8, keys + handles);
}

std::vector<BadRecord> BadRecords() {
  const std::string nameBody = B("ab\0cd\0") + U32(1) + U32(2);
  const std::string idBody = U32(1) + U32(2) + U32(1) + U32(2);
  // Slots beyond the first piece a load reads.
  const uint32_t manySlots = uint32_t(2 * keys::kReadPiece / 8);
  return {
      {"ID record into the name index", Target::kName,
       Record(kIdTag, 2, 4, idBody), 64},
      {"name record into the ID index", Target::kId,
       Record(kNameTag, 2, 3, nameBody), 64},
      {"tag cut short", Target::kName,
       Record(kNameTag.substr(0, 33), 2, 3, nameBody), 64},
      {"tag running on", Target::kName,
       Record(kNameTag + "!", 2, 3, nameBody), 64},
      {"empty file", Target::kName, "", 0},
      {"file ends in the tag", Target::kId, kIdTag, kIdTag.size()},
      {"file ends in the header", Target::kName,
       Record(kNameTag, 2, 3, "").substr(0, 70), 70},
      {"name count 0", Target::kName, Record(kNameTag, 0, 3, nameBody), 72},
      {"name key size 0", Target::kName, Record(kNameTag, 2, 0, nameBody), 72},
      {"ID count 0", Target::kId, Record(kIdTag, 0, 4, idBody), 72},
      {"ID key size 0", Target::kId, Record(kIdTag, 2, 0, idBody), 72},
      {"ID key size 3", Target::kId, Record(kIdTag, 2, 3, idBody), 72},
      {"ID key size 8", Target::kId, Record(kIdTag, 1, 8, idBody), 72},
      {"name keys beyond the file", Target::kName,
       Record(kNameTag, 1000, 3, nameBody), 72},
      {"name handles missing", Target::kName,
       Record(kNameTag, 2, 3, B("ab\0cd\0")), 72},
      {"name handles one byte short", Target::kName,
       Record(kNameTag, 2, 3, nameBody.substr(0, nameBody.size() - 1)), 72},
      {"ID handles one byte short", Target::kId,
       Record(kIdTag, 2, 4, idBody.substr(0, idBody.size() - 1)), 72},
      {"name count times key size overflows", Target::kName,
       Record(kNameTag, 0xFFFFFFFF, 0xFFFFFFFF, nameBody), 72},
      {"name count huge, key size 1", Target::kName,
       Record(kNameTag, 0xFFFFFFFF, 1, nameBody), 72},
      {"ID count times 4 beyond the file", Target::kId,
       Record(kIdTag, 0x40000001, 4, idBody), 72},
      // The header is sound, so the whole record is skipped.
      {"name slot without a zero byte", Target::kName,
       Record(kNameTag, 2, 3, B("ab\0cde") + U32(1) + U32(2)), 72 + 2 * (3 + 4)},
      {"name slot without a zero byte, file going on", Target::kName,
       Record(kNameTag, 2, 3, B("abcde\0") + U32(1) + U32(2)) + Record(kIdTag, 1, 4, U32(7) + U32(1)),
       72 + 2 * (3 + 4)},
      {"name slot without a zero byte in a later piece", Target::kName,
       NameRecordWithOpenSlot(manySlots, manySlots - 3), 72 + uint64_t(manySlots) * (8 + 4)},
  };
}

// A failed load changes nothing in an index that already holds entries.
TEST(KeyIndexTest, LoadRejectsBadRecordsAndLeavesTheIndexAsItWas) {
  for (const BadRecord& c : BadRecords()) {
    SCOPED_TRACE(c.what);
    uint64_t position = 0;
    RecordHandle h = 0;
    if (c.target == Target::kName) {
      CMapNameToHandle names;
      names.Add("keep", 9);
      const std::string before = Stored(names);
      EXPECT_EQ(Load(names, c.bytes, &position), 0);
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(names.GetCount(), 1u);
      EXPECT_EQ(names.Lookup("keep", &h), 1);
      EXPECT_EQ(h, 9u);
      EXPECT_EQ(Stored(names), before);
    } else {
      CMapIDToHandle ids;
      ids.Add(42, 9);
      const std::string before = Stored(ids);
      EXPECT_EQ(Load(ids, c.bytes, &position), 0);
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(ids.GetCount(), 1u);
      EXPECT_EQ(ids.Lookup(42, &h), 1);
      EXPECT_EQ(h, 9u);
      EXPECT_EQ(Stored(ids), before);
    }
  }
}

// A file that holds fewer bytes than its length says, as when it is cut
// short behind the reader's back.
class ShrunkFile final : public CStream {
 public:
  ShrunkFile(const std::string& bytes, uint64_t claimedLength)
      : claimed_(claimedLength) {
    mem_.Write(bytes.data(), bytes.size());
    mem_.Seek(0);
  }
  uint64_t Read(void* buf, uint64_t n) override { return mem_.Read(buf, n); }
  bool Write(const void*, uint64_t) override { return false; }
  bool Seek(uint64_t pos) override { return mem_.Seek(pos); }
  uint64_t GetPosition() const override { return mem_.GetPosition(); }
  uint64_t GetLength() const override { return claimed_; }

 private:
  CMemFile mem_;
  uint64_t claimed_;
};

TEST(KeyIndexTest, LoadFromAStreamThatEndsEarlyChangesNothing) {
  const std::string full = Record(kNameTag, 2, 3, B("ab\0cd\0") + U32(1) + U32(2));
  for (std::size_t cut : {std::size_t(72), std::size_t(75), full.size() - 1}) {
    SCOPED_TRACE(cut);
    ShrunkFile file(full.substr(0, cut), full.size());
    CArchive ar(&file, CArchive::load);
    CMapNameToHandle names;
    names.Add("keep", 9);
    RecordHandle h = 0;
    ASSERT_EQ(names.Lookup("keep", &h), 1);
    EXPECT_EQ(names.Serialize(ar), 0);
    EXPECT_EQ(file.GetPosition(), cut);
    EXPECT_EQ(names.GetCount(), 1u);
    EXPECT_EQ(names.Lookup("keep", &h), 1);
    EXPECT_EQ(h, 9u);
  }
}

// A file that takes only the first `limit` bytes written to it.
class FullFile final : public CStream {
 public:
  explicit FullFile(uint64_t limit) : limit_(limit) {}
  uint64_t Read(void* buf, uint64_t n) override { return mem_.Read(buf, n); }
  bool Write(const void* buf, uint64_t n) override {
    if (mem_.GetPosition() + n > limit_) return false;
    return mem_.Write(buf, n);
  }
  bool Seek(uint64_t pos) override { return mem_.Seek(pos); }
  uint64_t GetPosition() const override { return mem_.GetPosition(); }
  uint64_t GetLength() const override { return mem_.GetLength(); }

 private:
  CMemFile mem_;
  uint64_t limit_;
};

TEST(KeyIndexTest, StoreFailsWhenTheFileTakesFewerBytes) {
  CMapNameToHandle names;
  names.Add("abcd", 1);
  names.Add("a", 2);
  CMapIDToHandle ids;
  ids.Add(5, 1);
  ids.Add(6, 2);
  // Name record: 72 header + 10 keys + 8 handles; ID record: 72 + 8 + 8.
  struct Case {
    bool names;
    uint64_t limit;
    int expected;
  } cases[] = {
      {true, 0, 0},   {true, 71, 0},  {true, 81, 0},
      {true, 89, 0},  {true, 90, 1},  {false, 72, 0},
      {false, 87, 0}, {false, 88, 1},
  };
  for (const Case& c : cases) {
    FullFile file(c.limit);
    CArchive ar(&file, CArchive::store);
    EXPECT_EQ(c.names ? names.Serialize(ar) : ids.Serialize(ar), c.expected)
        << c.names << " " << c.limit;
  }
}

TEST(KeyIndexTest, ArchiveWithoutFileFailsBothWays) {
  CMapNameToHandle names;
  CMapIDToHandle ids;
  names.Add("a", 1);
  ids.Add(1, 1);
  for (CArchive::Mode mode : {CArchive::store, CArchive::load}) {
    CArchive ar(nullptr, mode);
    EXPECT_EQ(names.Serialize(ar), 0);
    EXPECT_EQ(ids.Serialize(ar), 0);
  }
  RecordHandle h = 0;
  EXPECT_EQ(names.Lookup("a", &h), 1);
  EXPECT_EQ(ids.Lookup(1, &h), 1);
}

TEST(KeyIndexTest, ResetDiscardsOnlyASortedIndex) {
  CMapNameToHandle names;
  names.Add("a", 1);
  EXPECT_EQ(names.Reset(), 0);  // still waiting unsorted
  EXPECT_EQ(names.GetCount(), 1u);
  RecordHandle h = 0;
  ASSERT_EQ(names.Lookup("a", &h), 1);
  EXPECT_EQ(names.Reset(), 1);
  EXPECT_EQ(names.GetCount(), 0u);
  EXPECT_EQ(names.GetKeySize(), 0u);
  EXPECT_EQ(names.Lookup("a", &h), 0);
  std::string bytes;
  EXPECT_EQ(Store(names, &bytes), 0);
  EXPECT_TRUE(bytes.empty());

  CMapIDToHandle ids;
  ids.Add(1, 1);
  EXPECT_EQ(ids.Reset(), 0);
  ASSERT_EQ(ids.Lookup(1, &h), 1);
  EXPECT_EQ(ids.Reset(), 1);
  EXPECT_EQ(ids.GetCount(), 0u);
  EXPECT_EQ(ids.Lookup(1, &h), 0);
}

TEST(KeyIndexTest, NullArgumentsAreRefused) {
  CMapNameToHandle names;
  EXPECT_EQ(names.Add(nullptr, 1), 0);
  EXPECT_EQ(names.GetCount(), 0u);
  names.Add("a", 1);
  RecordHandle h = 0xDEADBEEF;
  EXPECT_EQ(names.Lookup(nullptr, &h), 0);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(names.Lookup("A", nullptr), 1);
  CMapIDToHandle ids;
  ids.Add(1, 1);
  EXPECT_EQ(ids.Lookup(1, nullptr), 1);
}

}  // namespace
}  // namespace kelvo
