// The small plant the history tests share: pumps and a valve in a group of
// mixed types, and pumps alone in a uniform group, saved once per test and
// opened in loaded mode; with the reads the tests make of a history.
#ifndef KELVO_TESTS_HISTORY_FIXTURE_H_
#define KELVO_TESTS_HISTORY_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace historytest {

using testsupport::OwnedDb;
using testsupport::TempDir;

const uint32_t kSpeed = 3;  // Pump: i32, type code 3
const uint32_t kSpeedCode = 3;
const uint32_t kLabel = 4;  // Pump: 13 bytes of text, type code 2
const uint32_t kLabelCode = 2;
const uint32_t kLabelSize = 13;
const uint32_t kWide = 5;   // Pump: 1000 bytes, type code 9
const uint32_t kValveOpen = 3;  // Valve: u8, type code 5

// Intake holds P-1, V-1, P-2, P-3 (group 1, mixed); Storage P-4, P-5.
inline RecordHandle Handle(uint32_t record, uint32_t group) { return (record << 16) | group; }
const RecordHandle kP1 = Handle(1, 1), kV1 = Handle(2, 1), kP2 = Handle(3, 1),
                   kP3 = Handle(4, 1), kP4 = Handle(1, 2), kP5 = Handle(2, 2);

// One read of a history, every array sized to the ring's depth.
struct Entries {
  int ok = 0;
  KelvoHistoryInfo info{};
  std::vector<uint64_t> times, versions;
  std::vector<int32_t> values;  // the speed field's
};

inline Entries ReadSpeeds(DBHandle db, RecordHandle h, uint64_t from = 0,
                          uint64_t to = UINT64_MAX, uint32_t last = 0, uint32_t capacity = 0) {
  Entries e;
  KelvoHistoryInfo probe;
  if (!Kelvo_ReadHistory(db, h, kSpeed, 0, UINT64_MAX, 0, nullptr, nullptr, nullptr, 0, &probe)) {
    return e;
  }
  const uint32_t n = capacity != 0 ? capacity : probe.depth;
  e.times.resize(n);
  e.versions.resize(n);
  e.values.resize(n);
  e.ok = Kelvo_ReadHistory(db, h, kSpeed, from, to, last, e.times.data(), e.versions.data(),
                           e.values.data(), n, &e.info);
  e.times.resize(e.info.count);
  e.versions.resize(e.info.count);
  e.values.resize(e.info.count);
  return e;
}

inline bool WriteSpeed(DBHandle db, RecordHandle h, int32_t v) {
  return Kelvo_WriteRecord(db, h, kSpeed, &v, kSpeedCode, 4) == 1;
}

class PlantFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "plant.kelvo";
    name_ = testsupport::UniqueDatabaseName("h");
    OwnedDb db(Kelvo_CreateDatabase(name_.c_str()));
    ASSERT_TRUE(db);
    for (const char* type : {"Pump", "Valve"}) {
      ASSERT_EQ(Kelvo_CreateField(db.get(), type, 1, 1, 4), 1u);
      ASSERT_EQ(Kelvo_CreateField(db.get(), type, 2, 2, 16), 2u);
    }
    ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", kSpeed, kSpeedCode, 4), kSpeed);
    ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", kLabel, kLabelCode, kLabelSize), kLabel);
    ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", kWide, 9, 1000), kWide);
    ASSERT_EQ(Kelvo_CreateField(db.get(), "Valve", kValveOpen, 5, 1), kValveOpen);
    const struct {
      const char *type, *group, *name;
    } records[] = {{"Pump", "Intake", "P-1"},  {"Valve", "Intake", "V-1"},
                   {"Pump", "Intake", "P-2"},  {"Pump", "Intake", "P-3"},
                   {"Pump", "Storage", "P-4"}, {"Pump", "Storage", "P-5"}};
    uint32_t id = 0;
    for (const auto& r : records) {
      RecordHandle h = Kelvo_CreateRecord(db.get(), r.type, r.group);
      ASSERT_NE(h, 0u);
      ++id;
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 1, &id, 1, 4), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, r.name, 2, uint32_t(std::strlen(r.name) + 1)),
                1);
    }
    ASSERT_EQ(Kelvo_GetRecordHandle(db.get(), "P-3", 0), kP3);
    ASSERT_EQ(Kelvo_GetRecordHandle(db.get(), "P-5", 0), kP5);
    ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path_.c_str()), 1);
  }

  DBHandle Open() const { return Kelvo_OpenDatabase(path_.c_str()); }

  TempDir dir_;
  std::string name_, path_;
};

}  // namespace historytest
}  // namespace kelvo

#endif  // KELVO_TESTS_HISTORY_FIXTURE_H_
