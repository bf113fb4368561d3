// kelvo::Bound<T> (kelvo/bound.hpp): a bound field read in line and written
// through the library, its refusals named as the other calls name them,
// and one used after its database was closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "support/cpp_error.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::TempDir;
using testsupport::ThrownBy;
using testsupport::UniqueDatabaseName;

constexpr TypedField<std::int32_t> kSpeed{3, 3};
constexpr TypedField<double> kLevel{5, 5};
constexpr TypedField<std::uint16_t> kFlags{6, 6};

// Intake: pumps P-1 and P-2 (ID, name, speed, level, flags at an odd place).
class CppBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "bound.kelvo";
    Builder db(UniqueDatabaseName("CppBound"));
    db.create_field("Pump", 1, 1, 4)
        .create_field("Pump", 2, 2, 11)
        .create_field("Pump", kSpeed)
        .create_field("Pump", kLevel)
        .create_field("Pump", kFlags);
    for (std::uint32_t id : {1u, 2u}) {
      Record r = db.create_record("Pump", "Intake");
      r.set(1, id);
      r.set(2, "P-" + std::to_string(id));
      r.set(kSpeed, static_cast<std::int32_t>(id * 100));
    }
    db.save(path_);
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(CppBoundTest, ABoundFieldReadsAndWritesWhatTheRecordDoes) {
  Database db(path_);
  Record pump = db.at("P-2");
  Bound<std::int32_t> speed = pump.bind(kSpeed);
  Bound<double> level = pump.bind<double>(5);
  Bound<std::uint16_t> flags = pump.bind(kFlags);
  EXPECT_EQ(speed.get(), 200);
  speed.set(1450);
  EXPECT_EQ(pump.get(kSpeed), 1450);
  pump.set(kLevel, 0.25);
  EXPECT_EQ(level.get(), 0.25);
  flags.set(0xBEEF);
  EXPECT_EQ(pump.get(kFlags), 0xBEEF);
  EXPECT_EQ(flags.try_get(), std::optional<std::uint16_t>(0xBEEF));
  // A copy reads the same field; another record's binding its own.
  const Bound<std::int32_t> copy = speed;
  EXPECT_EQ(copy.get(), 1450);
  EXPECT_EQ(db.at("P-1").bind(kSpeed).get(), 100);
  EXPECT_EQ(speed.record(), pump);
  EXPECT_EQ(speed.field(), 3u);
  EXPECT_EQ(pump.version(), 3u) << "writes through a binding are writes";
}

TEST_F(CppBoundTest, RefusalsNameTheCall) {
  Database db(path_);
  Builder builder(UniqueDatabaseName("CppUnbound"));
  builder.create_field("Pump", kSpeed);
  Record unsaved = builder.create_record("Pump", "Intake");
  struct Case {
    std::function<void()> call;
    std::string message;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {[&] { db.at("P-1").bind<std::int16_t>(3); },
       "bind(0x00010001, 3) failed: the field has 4 bytes, not 2", Reason::size_mismatch},
      {[&] { db.at("P-1").bind(TypedField<std::int32_t>{3, 9}); },
       "bind(0x00010001, {3, 9}) failed: the field's type code is 3, not 9",
       Reason::code_mismatch},
      {[&] { db.at("P-1").bind<std::int32_t>(7); }, "bind(0x00010001, 7) failed",
       Reason::not_found},
      {[&] { db.record(0x00090001).bind(kSpeed); }, "bind(0x00090001, {3, 3}) failed",
       Reason::not_found},
      {[&] { unsaved.bind(kSpeed); },
       "bind(0x00010001, {3, 3}) failed: a build-mode record binds no field", Reason::refused},
      {[&] { Bound<std::int32_t>().get(); }, "get(0x00000000, 0) failed: nothing bound",
       Reason::no_database},
  };
  for (const Case& c : cases) {
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.reason, c.reason) << c.message;
  }
}

// Used after its database was closed, a binding throws no_database and
// reads nothing of the record area, unmapped by then.
TEST_F(CppBoundTest, ABindingOfAClosedDatabaseIsRefused) {
  Bound<std::int32_t> speed;
  {
    Database db(path_);
    speed = db.at("P-1").bind(kSpeed);
    EXPECT_EQ(speed.get(), 100);
  }
  for (const std::function<void()>& call :
       std::vector<std::function<void()>>{[&] { speed.get(); }, [&] { speed.set(1); }}) {
    testsupport::Thrown thrown = ThrownBy(call);
    EXPECT_EQ(thrown.reason, Reason::no_database) << thrown.message;
  }
  EXPECT_EQ(speed.try_get(), std::nullopt);
  Database again(path_);
  EXPECT_EQ(speed.try_get(), std::nullopt) << "a new open is another database";
}

}  // namespace
}  // namespace kelvo
