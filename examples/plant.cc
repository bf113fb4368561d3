// The author and consumer examples in C++, through kelvo/kelvo.hpp: builds a
// small plant database, saves it, opens it, finds records, reads and writes
// typed fields, walks the groups and lists the schema.
//
//   kelvo_plant FILE [DATABASE-NAME]
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "kelvo/kelvo.hpp"

namespace {

// Type codes are the application's own; Kelvo stores and compares them.
constexpr std::uint32_t kCodeId = 1, kCodeText = 2, kCodeInt32 = 3;
// A field with its expected code: reads and writes check both.
constexpr kelvo::TypedField<std::int32_t> kSpeed{3, kCodeInt32};

void Author(const std::string& path, const std::string& name) {
  kelvo::Builder db(name);
  for (const char* type : {"Pump", "Valve"}) {
    db.create_field(type, 1, kCodeId, 4)
        .create_field(type, 2, kCodeText, 24)
        .create_field(type, 3, kCodeInt32, 4)
        .create_field(type, 6, kCodeText, 16);
  }
  struct Row {
    const char *type, *group;
    std::uint32_t id;
    const char *name, *cls;
    std::int32_t value;
  };
  for (const Row& row : {Row{"Pump", "Intake", 101, "P-101", "centrifugal", 1450},
                         Row{"Pump", "Intake", 102, "P-102", "centrifugal", 0},
                         Row{"Valve", "Intake", 111, "V-111", "butterfly", 100},
                         Row{"Valve", "Outlet", 211, "V-211", "gate", 35}}) {
    kelvo::Record r = db.create_record(row.type, row.group);
    r.set(1, row.id);  // fields 1 and 2 feed the ID and name indexes
    r.set(2, row.name);
    r.set(6, row.cls);
    r.set(kSpeed, row.value);
  }
  db.add_group_info(10, "Intake", "River intake", 1).add_group_info(20, "Outlet", "To the town", 2);
  db.save(path);
  std::printf("saved %s to %s (time stamp %u)\n", name.c_str(), path.c_str(),
              static_cast<unsigned>(kelvo::last_save_time().value_or(0)));
}  // the database closes here

void Consume(const std::string& path) {
  kelvo::Database db(path);
  kelvo::Record pump = db.at("p-101");  // names ignore case
  std::printf("p-101 is record %u of group %u, ID %u, class %s\n", pump.number(),
              pump.group_number(), pump.id(), pump.record_class().value_or("none").c_str());
  if (std::optional<kelvo::Record> valve = db.find(211)) {
    std::printf("#211 is %s\n", valve->name().c_str());
  }
  if (!db.find("no-such-record")) std::printf("no-such-record: not found\n");

  // A loaded-mode write is seen at once by every process that opened the file.
  std::int32_t speed = pump.get(kSpeed);
  pump.set(kSpeed, speed + 30);
  std::printf("P-101 speed %d, now %d\n", speed, pump.get(kSpeed));

  try {
    pump.get<std::int16_t>(3);
  } catch (const kelvo::Error& e) {
    std::printf("refused: %s\n", e.what());
  }

  // Every group, with its group information entry where it has one.
  for (const kelvo::Group& group : db.groups()) {
    std::printf("group %s", group.name().c_str());
    if (const std::optional<kelvo::GroupInfo>& info = group.info()) {
      std::printf(" (id %d, \"%s\")", info->id, info->text.c_str());
    }
    std::printf(":");
    for (kelvo::Record r : group) std::printf(" %s", r.name().c_str());
    std::printf("\n");
  }
  // The schema, as the file holds it.
  for (const kelvo::RecordType& type : db.types()) {
    std::printf("type %u %s:", type.number, type.name.c_str());
    for (const kelvo::FieldLayout& f : type.fields) {
      std::printf(" %u (%u bytes at %u)", f.id, f.size, f.offset);
    }
    std::printf("\n");
  }
  std::printf("loaded somewhere: %s\n", kelvo::is_shared(path) ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [DATABASE-NAME]\n", argv[0]);
    return 2;
  }
  try {
    Author(argv[1], argc > 2 ? argv[2] : "Plant");
    Consume(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_plant: %s\n", e.what());
    return 1;
  }
  return 0;
}
