// Bound fields (kelvo.h): Kelvo_BindField and the in-line read over a
// binding, against Kelvo_ReadRecord: the same bytes at every width and
// place, the same refusals, writes of other handles seen, a record held by
// a writer waited for through the call, and a binding whose database was
// closed refused without a look at the unmapped area.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "frame/module.h"
#include "kelvo/kelvo.h"

namespace kelvo {
namespace coretest {
namespace {

// Type Wide: field k (1 to 9) of kWidths[k - 1] bytes, packed, so that the
// fields of at most 8 bytes lie at several places in their words, some
// across two; field 2 holds the record's name. Type Odd: fields 1 to 3.
// Group Uniform: four Wide records; group Mixed: a Wide, an Odd, a Wide.
const uint32_t kWidths[] = {1, 2, 3, 4, 8, 5, 7, 16, 0};
const uint32_t kFields = sizeof kWidths / sizeof kWidths[0];
const RecordHandle kUniform2 = 0x00020001, kMixedWide = 0x00030002, kMixedOdd = 0x00020002;

std::string Pattern(RecordHandle h, uint32_t field, uint32_t width) {
  std::string bytes(width, '\0');
  for (uint32_t i = 0; i < width; ++i) bytes[i] = char(h * 7 + field * 31 + i * 3 + 1);
  return bytes;
}

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("bound.kdb");
    OwnedDb build(Kelvo_CreateDatabase(UniqueName("bound").c_str()));
    for (uint32_t k = 1; k <= kFields; ++k) {
      ASSERT_EQ(Kelvo_CreateField(build.get(), "Wide", k, 100 + k, kWidths[k - 1]), k);
    }
    const uint32_t odd[] = {4, 2, 2};
    for (uint32_t k = 1; k <= 3; ++k) {
      ASSERT_EQ(Kelvo_CreateField(build.get(), "Odd", k, 100 + k, odd[k - 1]), k);
    }
    const char* layout[][2] = {{"Wide", "Uniform"}, {"Wide", "Uniform"}, {"Wide", "Uniform"},
                               {"Wide", "Uniform"}, {"Wide", "Mixed"},   {"Odd", "Mixed"},
                               {"Wide", "Mixed"}};
    for (const auto& r : layout) {
      const RecordHandle h = Kelvo_CreateRecord(build.get(), r[0], r[1]);
      ASSERT_NE(h, 0u);
      const char name[2] = {char('a' + handles_.size()), 0};
      handles_.push_back(h);
      ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 2, name, 102, 2), 1);
      const bool wide = std::string(r[0]) == "Wide";
      for (uint32_t k = 1; k <= (wide ? kFields : 3); ++k) {
        if (k == 2) continue;
        const uint32_t width = wide ? kWidths[k - 1] : odd[k - 1];
        const std::string bytes = Pattern(h, k, width);
        ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, k, bytes.data(), 100 + k, width), 1);
      }
    }
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path_.c_str()), 1);
    db_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(db_);
  }

  static std::string BoundBytes(const KelvoBinding& b) {
    std::string bytes(b.size + 1, '\x5a');
    if (!Kelvo_ReadBound(&b, bytes.data())) return kRefused;
    EXPECT_EQ(bytes.back(), '\x5a') << "read past the field";
    bytes.pop_back();
    return bytes;
  }

  TempDir dir_;
  std::string path_;
  std::vector<RecordHandle> handles_;
  OwnedDb db_;
};

TEST_F(BindingTest, BoundReadsGiveWhatReadRecordGives) {
  for (RecordHandle h : handles_) {
    for (uint32_t k = 0; k <= kFields + 1; ++k) {
      SCOPED_TRACE(testing::Message() << std::hex << h << " field " << std::dec << k);
      KelvoBinding b;
      const std::string read = ReadField(db_.get(), h, k);
      const int bound = Kelvo_BindField(db_.get(), h, k, &b);
      ASSERT_EQ(bound, read == kRefused ? 0 : 1);
      if (!bound) continue;
      EXPECT_EQ(b.size, read.size());
      EXPECT_EQ(b.record, h);
      EXPECT_EQ(b.field, k);
      EXPECT_EQ(Hex(BoundBytes(b)), Hex(read));
      // Fields within one word are read in line; the rest by call.
      uint64_t value = 0;
      const bool inWord = b.size != 0 && b.size <= 8 && b.word != nullptr;
      EXPECT_EQ(Kelvo_ReadBoundInLine(&b, &value) == 1, inWord);
      if (inWord) {
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(&value), b.size)), Hex(read));
      }
    }
  }
}

TEST_F(BindingTest, RefusalsBindNothing) {
  OwnedDb build(Kelvo_CreateDatabase(UniqueName("unbound").c_str()));
  ASSERT_EQ(Kelvo_CreateField(build.get(), "Wide", 4, 104, 4), 4u);
  ASSERT_NE(Kelvo_CreateRecord(build.get(), "Wide", "G"), 0u);
  struct Case {
    const char* name;
    DBHandle db;
    RecordHandle handle;
    uint32_t field;
  };
  const Case cases[] = {
      {"NullDatabase", nullptr, kUniform2, 4},
      {"BuildMode", build.get(), 0x00010001, 4},
      {"HandleZero", db_.get(), 0, 4},
      {"GroupBeyond", db_.get(), 0x00010003, 4},
      {"RecordBeyond", db_.get(), 0x00050001, 4},
      {"FieldZero", db_.get(), kUniform2, 0},
      {"FieldBeyondType", db_.get(), kUniform2, kFields + 1},
      {"FieldTheTypeLacks", db_.get(), kMixedOdd, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvoBinding b;
    std::memset(&b, 0x77, sizeof b);
    EXPECT_EQ(Kelvo_BindField(c.db, c.handle, c.field, &b), 0);
    const KelvoBinding cleared{};
    EXPECT_EQ(std::memcmp(&b, &cleared, sizeof b), 0);
  }
  EXPECT_EQ(Kelvo_BindField(db_.get(), kUniform2, 4, nullptr), 0);
}

// Another handle of the same file writes; the binding sees each write.
TEST_F(BindingTest, WritesOfOtherHandlesShowThroughTheBinding) {
  OwnedDb other(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(other);
  for (RecordHandle h : {kUniform2, kMixedWide}) {
    for (uint32_t k : {1u, 3u, 5u, 8u}) {
      KelvoBinding b;
      ASSERT_EQ(Kelvo_BindField(db_.get(), h, k, &b), 1);
      const std::string fresh(b.size, char(0xC0 + k));
      ASSERT_EQ(Kelvo_WriteRecord(other.get(), h, k, fresh.data(), 100 + k, b.size), 1);
      EXPECT_EQ(Hex(BoundBytes(b)), Hex(fresh));
    }
  }
}

// A writer holds the record: the in-line read does not go on, and the call
// it falls back to waits for the writer, here one that is released after a
// while, then (POSIX: a child reaped at once) one that died holding it.
TEST_F(BindingTest, HeldRecordsAreWaitedForByTheCall) {
  KelvoBinding b;
  ASSERT_EQ(Kelvo_BindField(db_.get(), kUniform2, 1, &b), 1);
  ASSERT_NE(b.word, nullptr) << "a field read in line";
  // The record's sequence word, at the start of its cell.
  uint64_t* seq = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(b.word) - b.seqBack);
  const uint64_t free = *seq;
  uint64_t value = 0;
  *seq = free | platform::CurrentProcessId();
  EXPECT_EQ(Kelvo_ReadBoundInLine(&b, &value), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_store_n(seq, free, __ATOMIC_RELEASE);
  });
  EXPECT_EQ(Hex(BoundBytes(b)), Hex(Pattern(kUniform2, 1, 1)));
  release.join();

#ifndef _WIN32
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  *seq = free | uint32_t(child);
  EXPECT_EQ(Hex(BoundBytes(b)), Hex(Pattern(kUniform2, 1, 1)));
  EXPECT_EQ(*seq, ((free >> 32) + 1) << 32) << "released as a finished write";
#endif
}

// Once its database is closed a binding is refused without a look at the
// record area, unmapped with the last handle; a copy of it too, and so it
// stays after the file is opened again.
TEST_F(BindingTest, StaleBindingsAreRefusedWithoutTouchingTheArea) {
  KelvoBinding small, wide;
  ASSERT_EQ(Kelvo_BindField(db_.get(), kUniform2, 5, &small), 1);
  ASSERT_EQ(Kelvo_BindField(db_.get(), kMixedWide, 8, &wide), 1);
  const KelvoBinding copy = small;
  const std::size_t sections = Module().SectionCount();
  db_.Reset();
  ASSERT_EQ(Module().SectionCount(), sections - 1) << "the area is unmapped";
  uint64_t value = 0;
  char buffer[16];
  for (const KelvoBinding* b : {&small, &wide, const_cast<KelvoBinding*>(&copy)}) {
    EXPECT_EQ(Kelvo_ReadBoundInLine(b, &value), 0);
    EXPECT_EQ(Kelvo_ReadBound(b, buffer), 0);
  }
  db_.Reset(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db_);
  EXPECT_EQ(Kelvo_ReadBound(&small, buffer), 0) << "a new open is another database";
  KelvoBinding again;
  ASSERT_EQ(Kelvo_BindField(db_.get(), kUniform2, 5, &again), 1);
  EXPECT_EQ(Hex(BoundBytes(again)), Hex(Pattern(kUniform2, 5, 8)));
}

}  // namespace
}  // namespace coretest
}  // namespace kelvo
