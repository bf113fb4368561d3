// Live values shared between processes: every read returns one whole write,
// a writer killed in the middle of a write holds nobody up, and the copies
// in and out of the shared bytes touch exactly the field.
//
// The cross-process readers read a million times and on until they have
// seen the value change a thousand times, however long a busy machine
// keeps the writers from running; set KELVO_TORN_READS to read more (e.g.
// 50000000).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_guard.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// ---- The copies in and out of shared bytes -----------------------------

// Every offset in a word, every length up to a few words: only the field's
// bytes change, and they read back as written.
TEST(GuardCopyTest, TouchesExactlyTheFieldAtEveryAlignment) {
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 40; ++length) {
      alignas(8) uint8_t shared[64];
      std::memset(shared, 0xEE, sizeof shared);
      std::vector<uint8_t> data(length);
      for (std::size_t i = 0; i < length; ++i) data[i] = uint8_t(i + 1);
      guard::StoreBytes(shared + offset, data.data(), length);
      std::vector<uint8_t> back(length + 1, 0x77);
      guard::LoadBytes(back.data(), shared + offset, length);
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + length), data)
          << offset << "+" << length;
      EXPECT_EQ(back[length], 0x77) << "read past the length";
      guard::ZeroBytes(shared + offset + length / 2, length - length / 2);
      for (std::size_t i = 0; i < sizeof shared; ++i) {
        uint8_t want = 0xEE;
        if (i >= offset && i < offset + length) {
          want = i < offset + length / 2 ? uint8_t(i - offset + 1) : 0;
        }
        ASSERT_EQ(shared[i], want) << offset << "+" << length << " at " << i;
      }
    }
  }
}

// ---- A database of fields of many widths --------------------------------

const uint32_t kLiveType = 9;
const uint32_t kFirstWide = 4;
// Records of eight types, whose field 3 is 4 to 11 bytes wide, put each
// later field at every alignment in one record or another (cells begin on
// 8-byte boundaries), and at many places in a cache line.
const uint32_t kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 200, 255, 256};
const uint32_t kRecords = 16;
const uint8_t kFileByte = 0x11;

uint32_t FieldOfWidth(uint32_t width) {
  for (uint32_t i = 0; i < sizeof kWidths / sizeof kWidths[0]; ++i) {
    if (kWidths[i] == width) return kFirstWide + i;
  }
  return 0;
}

std::string Value(uint8_t byte, uint32_t length) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%u", byte, length);
  return text;
}

uint64_t TornReads() {
  const char* text = std::getenv("KELVO_TORN_READS");
  return text ? std::strtoull(text, nullptr, 0) : 1000000;
}
const uint64_t kChangesSeen = 1000;

class LiveValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "live.kelvo";
    OwnedDb db(Kelvo_CreateDatabase(UniqueDatabaseName("live-").c_str()));
    ASSERT_TRUE(db);
    for (uint32_t shift = 0; shift < 8; ++shift) {
      const std::string type = "Live" + std::to_string(shift);
      ASSERT_EQ(Kelvo_CreateField(db.get(), type.c_str(), 1, 1, 4), 1u);
      ASSERT_EQ(Kelvo_CreateField(db.get(), type.c_str(), 2, 2, 16), 2u);
      ASSERT_EQ(Kelvo_CreateField(db.get(), type.c_str(), 3, 3, 4 + shift), 3u);
      for (uint32_t width : kWidths) {
        uint32_t field = FieldOfWidth(width);
        ASSERT_EQ(Kelvo_CreateField(db.get(), type.c_str(), field, kLiveType, width), field);
      }
    }
    // Each type's records in a group of their own: groups of one type and
    // body, whose batch reads take the run's arithmetic.
    for (uint32_t k = 0; k < kRecords; ++k) {
      const std::string type = "Live" + std::to_string(k % 8);
      const std::string group = "G" + std::to_string(k % 8);
      RecordHandle h = Kelvo_CreateRecord(db.get(), type.c_str(), group.c_str());
      ASSERT_NE(h, 0u);
      handles_.push_back(h);
      uint32_t id = k + 1;
      std::string name = "r" + std::to_string(k);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 1, &id, 1, 4), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, name.c_str(), 2, uint32_t(name.size() + 1)), 1);
      for (uint32_t width : kWidths) {
        std::vector<uint8_t> bytes(width, kFileByte);
        ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, FieldOfWidth(width), bytes.data(), kLiveType,
                                    width),
                  1);
      }
    }
    ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path_.c_str()), 1);
    // Where each field lies within a cache line, the same in every process:
    // views start on a page.
    OwnedDb loaded(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(loaded);
    CRecordDatabase* d = loaded.object();
    const uint8_t* base = static_cast<const uint8_t*>(d->m_pRecordArea);
    for (uint32_t k = 0; k < kRecords; ++k) {
      for (uint32_t width : kWidths) {
        uint32_t field = FieldOfWidth(width);
        FieldPlace p;
        ASSERT_TRUE(d->m_area.Locate(handles_[k], field, &p));
        lineOffset_[k][field] = uint32_t((p.body + p.field.offset - base) % 64);
      }
    }
  }

  // A record whose field of `width` is 8-byte aligned (aligned), or
  // misaligned, crossing a cache line if any record's does.
  RecordHandle Placed(uint32_t width, bool aligned) const {
    uint32_t field = FieldOfWidth(width);
    int best = -1;
    for (uint32_t k = 0; k < kRecords; ++k) {
      uint32_t at = lineOffset_[k][field];
      if (aligned) {
        if (at % 8 == 0) return handles_[k];
      } else if (at % 8 != 0) {
        if (at + width > 64) return handles_[k];
        if (best < 0) best = int(k);
      }
    }
    return best < 0 ? 0 : handles_[best];
  }

  // A writer that has begun writing, or null.
  std::unique_ptr<Child> Writer(RecordHandle h, uint32_t field,
                                const std::vector<std::string>& values) {
    std::vector<std::string> args = {"write", path_, std::to_string(h), std::to_string(field),
                                     std::to_string(kLiveType)};
    args.insert(args.end(), values.begin(), values.end());
    std::unique_ptr<Child> child(new Child("torn_child", args));
    const std::string line = child->ReadLine();
    if (line == "writing") return child;
    ADD_FAILURE() << "the writer said " << line;
    return nullptr;
  }

  // A reader's counts (see tests/helpers/torn_child.cc). A read refused
  // only after the longest wait (late) tells of a writer kept off the
  // processor that long, which a busy machine does; one refused sooner
  // (early) is a fault.
  struct Reads {
    uint64_t count = 0, torn = 0, changes = 0, early = 0, late = 0;
    std::string first, firstTorn, line;
  };

  // Reads `count` times and on until `changes` changes of the value, for
  // as long as that takes while the `writers` run; `reader` is the child's
  // command: "read" (Kelvo_ReadRecord), "read-bound" or "read-batch".
  Reads Read(RecordHandle h, uint32_t field, uint64_t count, uint64_t changes,
             const std::vector<std::string>& values,
             const std::vector<const Child*>& writers = {}, const std::string& reader = "read") {
    std::vector<std::string> args = {reader, path_, std::to_string(h), std::to_string(field),
                                     std::to_string(count), std::to_string(changes)};
    args.insert(args.end(), values.begin(), values.end());
    Child child("torn_child", args);
    Reads r;
    while ((r.line = child.ReadLine(1000)) == "<timeout>") {
      for (const Child* w : writers) {
        if (!w->Running()) {
          ADD_FAILURE() << "a writer ended before the reader saw enough";
          return r;
        }
      }
    }
    std::istringstream in(r.line);
    std::string word;
    in >> word >> r.count >> r.torn >> r.changes >> r.early >> r.late >> r.first >> r.firstTorn;
    EXPECT_EQ(word, "reads") << r.line;
    EXPECT_TRUE(child.Finish());
    return r;
  }

  // Ends a writer: it must have had no write refused early.
  static void Stop(std::unique_ptr<Child>& writer) {
    writer->Send("stop\n");
    std::string line = writer->ReadLine();
    std::istringstream in(line);
    std::string word;
    uint64_t count = 0, early = 1, late = 0;
    in >> word >> count >> early >> late;
    EXPECT_EQ(word, "wrote") << line;
    EXPECT_EQ(early, 0u) << "writes refused early: " << line;
    EXPECT_TRUE(writer->Finish());
  }

  TempDir dir_;
  std::string path_;
  std::vector<RecordHandle> handles_;
  uint32_t lineOffset_[kRecords][64] = {};
};

struct TornCase {
  uint32_t width;
  bool aligned;
  bool shortWrites;    // one of the writes stores half the field: zero fill
  const char* reader;  // torn_child's command
};

std::vector<TornCase> TornCases() {
  std::vector<TornCase> cases;
  for (uint32_t width : kWidths) cases.push_back({width, false, false, "read"});
  for (uint32_t width : {4u, 8u, 16u, 64u, 256u}) cases.push_back({width, true, false, "read"});
  for (uint32_t width : {2u, 8u, 33u, 256u}) cases.push_back({width, false, true, "read"});
  for (uint32_t width : {8u, 64u}) cases.push_back({width, true, true, "read"});
  // Bound and batch reads at every width too: in line where the field lies
  // within one word, by the library's guarded copy where not.
  for (const char* reader : {"read-bound", "read-batch"}) {
    for (uint32_t width : kWidths) cases.push_back({width, false, false, reader});
    for (uint32_t width : {4u, 8u}) cases.push_back({width, true, false, reader});
    cases.push_back({8u, false, true, reader});
  }
  return cases;
}

class LiveTornReads : public LiveValues, public ::testing::WithParamInterface<TornCase> {};

TEST_P(LiveTornReads, ReaderInAnotherProcessSeesOnlyWholeWrites) {
  const TornCase& c = GetParam();
  const RecordHandle h = Placed(c.width, c.aligned);
  ASSERT_NE(h, 0u);
  const uint32_t field = FieldOfWidth(c.width);
  std::vector<std::string> values = {Value(0xA5, c.width),
                                     Value(0x5A, c.shortWrites ? c.width / 2 : c.width)};
  if (c.shortWrites) values.push_back(Value(0x00, 0));
  std::unique_ptr<Child> writer = Writer(h, field, values);
  ASSERT_TRUE(writer);
  values.push_back(Value(kFileByte, c.width));
  Reads r = Read(h, field, TornReads(), kChangesSeen, values, {writer.get()}, c.reader);
  Stop(writer);
  EXPECT_EQ(r.torn, 0u) << "first torn value " << r.firstTorn;
  EXPECT_EQ(r.early, 0u) << r.line;
}

INSTANTIATE_TEST_SUITE_P(Fields, LiveTornReads, ::testing::ValuesIn(TornCases()),
                         [](const ::testing::TestParamInfo<TornCase>& info) {
                           const TornCase& c = info.param;
                           const std::string reader = c.reader;
                           return std::string(reader == "read-bound"   ? "Bound"
                                              : reader == "read-batch" ? "Batch"
                                                                       : "") +
                                  "Width" + std::to_string(c.width) +
                                  (c.aligned ? "Aligned" : "Misaligned") +
                                  (c.shortWrites ? "ShortWrites" : "");
                         });

// Three writers of one field and one of another field of the same record.
TEST_F(LiveValues, SeveralWritersOnOneRecordAreSeenWholeOneAtATime) {
  const RecordHandle h = Placed(33, false);
  const uint32_t field = FieldOfWidth(33), other = FieldOfWidth(64);
  const std::vector<std::vector<std::string>> writes = {{Value(0xA5, 33), Value(0x5A, 33)},
                                                        {Value(0xC3, 33), Value(0x3C, 33)},
                                                        {Value(0x0F, 33), Value(0xF0, 16)}};
  std::vector<std::unique_ptr<Child>> writers;
  std::vector<std::string> allowed = {Value(kFileByte, 33)};
  for (const auto& w : writes) {
    writers.push_back(Writer(h, field, w));
    ASSERT_TRUE(writers.back());
    allowed.insert(allowed.end(), w.begin(), w.end());
  }
  writers.push_back(Writer(h, other, {Value(0x77, 64), Value(0x88, 64)}));
  ASSERT_TRUE(writers.back());
  Reads r = Read(h, field, TornReads(), kChangesSeen, allowed,
                 {writers[0].get(), writers[1].get(), writers[2].get()});
  Reads o = Read(h, other, TornReads() / 4, kChangesSeen,
                 {Value(kFileByte, 64), Value(0x77, 64), Value(0x88, 64)}, {writers[3].get()});
  for (auto& w : writers) Stop(w);
  EXPECT_EQ(r.torn, 0u) << "first torn value " << r.firstTorn;
  EXPECT_EQ(r.early, 0u) << r.line;
  EXPECT_EQ(o.torn, 0u) << "first torn value " << o.firstTorn;
  EXPECT_EQ(o.early, 0u) << o.line;
}

std::string HexBytes(uint8_t byte, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += Value(byte, 0).substr(0, 2);
  return s;
}

// A writer stopped inside a write holds its record only: other records go
// on at once, its own record is refused after the longest wait, and once
// the writer is killed everyone goes on, finding in the field what the
// header says a killed write leaves. A killed writer that its parent has
// not reaped yet (a zombie) holds nothing either: the next read takes the
// record over instead of giving 0 after the longest wait.
TEST_F(LiveValues, WriterKilledInsideAWriteHoldsNobodyUp) {
  struct Case {
    int step;
    uint32_t length;  // of the write of 0xA5 into the 64-byte field
    std::string left;  // the field after the kill, in hex
    bool reaped;       // before anyone touches the record again
  };
  const Case cases[] = {
      // After the zero fill of a short write, before its copy.
      {1, 16, HexBytes(kFileByte, 16) + HexBytes(0, 48), true},
      // Half way through the copy of a whole write.
      {2, 64, HexBytes(0xA5, 32) + HexBytes(kFileByte, 32), true},
      {2, 64, HexBytes(0xA5, 32) + HexBytes(kFileByte, 32), false},
  };
  const uint32_t field = FieldOfWidth(64);
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + (c.reaped ? "" : ", a zombie"));
    const RecordHandle h = handles_[3], neighbour = handles_[4];
    {
      OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
      ASSERT_TRUE(db);
      Child paused("torn_child", {"pause", path_, std::to_string(h), std::to_string(field),
                                  std::to_string(kLiveType), Value(0xA5, c.length),
                                  std::to_string(c.step)});
      ASSERT_EQ(paused.ReadLine(), "paused");

      std::vector<uint8_t> bytes(64), other(64, 0x42);
      uint32_t size = 64;
      EXPECT_EQ(Kelvo_ReadRecord(db.get(), neighbour, field, bytes.data(), nullptr, &size), 1);
      EXPECT_EQ(Kelvo_WriteRecord(db.get(), neighbour, field, other.data(), kLiveType, 64), 1);
      if (c.step == 1) {
        // A live writer is waited for at most the longest wait.
        size = 64;
        EXPECT_EQ(Kelvo_ReadRecord(db.get(), h, field, bytes.data(), nullptr, &size), 0);
        EXPECT_EQ(Kelvo_WriteRecord(db.get(), h, field, other.data(), kLiveType, 64), 0);
      }
      if (c.reaped) {
        paused.Kill();
      } else {
        paused.KillUnreaped();
      }

      // Another process reads the field, then this one writes it anew.
      Reads r = Read(h, field, 1, 0, {});
      EXPECT_EQ(r.early + r.late, 0u) << "the dead writer still holds the record: " << r.line;
      EXPECT_EQ(r.first, c.left);
      paused.Wait();
      const std::vector<uint8_t> fresh(64, 0x3C);
      EXPECT_EQ(Kelvo_WriteRecord(db.get(), h, field, fresh.data(), kLiveType, 64), 1);
      size = 64;
      EXPECT_EQ(Kelvo_ReadRecord(db.get(), h, field, bytes.data(), nullptr, &size), 1);
      EXPECT_EQ(bytes, fresh);
      std::unique_ptr<Child> writer = Writer(h, field, {Value(0xA5, 64), Value(0x5A, 64)});
      ASSERT_TRUE(writer);
      Reads after = Read(h, field, 100000, kChangesSeen,
                         {Value(0x3C, 64), Value(0xA5, 64), Value(0x5A, 64)}, {writer.get()});
      Stop(writer);
      EXPECT_EQ(after.torn, 0u) << after.firstTorn;
      EXPECT_EQ(after.early, 0u) << after.line;
    }
    // With every holder gone the next opener gets the file's values.
    ASSERT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
    OwnedDb again(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(again);
    std::vector<uint8_t> bytes(64);
    uint32_t size = 64;
    ASSERT_EQ(Kelvo_ReadRecord(again.get(), h, field, bytes.data(), nullptr, &size), 1);
    EXPECT_EQ(bytes, std::vector<uint8_t>(64, kFileByte));
  }
}

}  // namespace
}  // namespace kelvo
