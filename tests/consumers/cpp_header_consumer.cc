// Uses every part of kelvo/kelvo.hpp, so that the compiler instantiates
// each template of it, for the test that compiles this file with every
// warning a careful C++ project turns on (tests/consumers/CMakeLists.txt).
// It is compiled, never run.
#include <kelvo/kelvo.hpp>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#if __cplusplus >= 202002L
#include <ranges>
// Concepts and <ranges> exist only from C++20 on, so older standards skip these checks. Under
// C++20 a missing iterator operation, such as n + it or a difference type, stops the compilation
// here.
static_assert(std::random_access_iterator<kelvo::RecordRange::iterator>);
static_assert(std::ranges::random_access_range<kelvo::RecordRange>);
static_assert(std::ranges::sized_range<kelvo::RecordRange>);
#endif

namespace {

struct Pair {
  std::uint16_t low, high;
};

// The first number is the field's id. kClass gives nothing more, so Build creates field 6 with
// explicit numbers, while the other three constants are handed to create_field whole.
constexpr kelvo::TypedField<std::int32_t> kSpeed{3, 3};
constexpr kelvo::TypedField<double> kLevel{5, 9};
constexpr kelvo::TypedField<Pair> kPair{4, 4};
constexpr kelvo::TypedField<std::string> kClass{6};

// Saves the file that Consume then opens, and returns the number of fields over all record types,
// which main requires to be above zero.
std::size_t Build(const std::string& path) {
  kelvo::Builder db("Consumer");
  db.create_field("Pump", 1, 1, 4)
      .create_field("Pump", 2, 2, 16)
      .create_field("Pump", kSpeed)
      .create_field("Pump", kPair)
      .create_field("Pump", kLevel)
      .create_field("Pump", 6, 2, 12);
  kelvo::Record r = db.create_record("Pump", "G");
  r.set(1, std::uint32_t{7});
  r.set(2, "P-7");
  r.set(2, std::string("P-7"));
  r.set(2, std::string_view("P-7"));
  // An int, a long and an int32_t all go to the same int32_t field. Where long has 64 bits, the
  // second call exercises a narrowing conversion.
  r.set(kSpeed, 1450);
  r.set(kSpeed, 1450L);
  r.set(kSpeed, std::int32_t{1450});
  r.set(kLevel, 0.5f);
  // A braced list has no type to deduce from, so this compiles only if the value's type comes from
  // kPair alone.
  r.set(kPair, {1, 2});
  r.set(kClass, "centrifugal");
  r.set(kClass, std::string_view("c"));
  r.set({3, 3}, std::int32_t{1});
  r.set_bytes(3, "\x01\x02", 2);
  // Four bytes match the size of the int32_t read back through kSpeed. They replace the earlier
  // values of field 3: on a little-endian machine 1, 2, 3, 4 reads as 0x04030201, or 67305985.
  r.set_bytes(kSpeed, std::vector<unsigned char>{1, 2, 3, 4});
  db.add_group_info(1, "G", "text", 2);
  std::size_t fields = 0;
  for (const kelvo::RecordType& type : db.types()) fields += type.fields.size();
  db.save(path);
  return fields;
}

// Adds every result into one number, so that no call's value goes unused. A failed open returns 0,
// which main turns into exit code 1.
std::uint64_t Consume(const std::string& path) {
  std::optional<kelvo::Database> maybe = kelvo::Database::try_open(path);
  if (!maybe) return 0;
  // Through a const reference, the calls on db below compile only if they are const members.
  const kelvo::Database& db = *maybe;
  std::uint64_t sum = 0;
  // Build stored the name as "P-7", so this lookup depends on letter case being ignored.
  kelvo::Record r = db.at("p-7");
  sum += static_cast<std::uint64_t>(r.get<std::int32_t>(3) + r.get(kSpeed));
  sum += static_cast<std::uint64_t>(r.get(kLevel) > 0 ? 1 : 0) + r.get(kPair).low;
  sum += r.get<std::string>(2).size() + r.get(kClass).size() + r.bytes(kSpeed).size();
  sum += r.id() + r.name().size() + r.record_class().value_or("").size();
  sum += r.info(kSpeed).size + (r.field(9) ? 1u : 0u) + r.number() + r.group_number();
  // 7 is the id Build wrote to field 1. The unsigned literal picks the lookup by id, a string the
  // one by name.
  if (std::optional<kelvo::Record> byId = db.find(7u)) sum += byId->handle();
  if (db.find("nobody")) ++sum;
  sum += db.at(7u).handle() + db.record(r.handle()).handle() + db.record_count();
  sum += db.name_of(7).value_or("").size() + db.id_of("P-7").value_or(0);
  sum += db.record_names().size() + db.record_classes().size() + db.group_count();
  for (const kelvo::GroupInfo& info : db.group_info()) {
    sum += static_cast<std::uint64_t>(info.id) + info.name.size() + info.text.size();
  }
  if (std::optional<kelvo::GroupInfo> info = db.find_group_info(1)) sum += info->name.size();
  if (std::optional<kelvo::GroupInfo> info = db.find_group_info("G")) sum += info->text.size();
  for (const kelvo::RecordType& type : db.types()) {
    sum += type.number + type.name.size();
    for (const kelvo::FieldLayout& f : type.fields) sum += f.id + f.code + f.size + f.offset;
    if (type.field(3) && *type.field(3) != kelvo::FieldLayout{}) ++sum;
  }
  if (std::optional<kelvo::RecordType> type = db.type("Pump")) sum += type->number;
  if (std::optional<kelvo::RecordType> type = db.type(1)) sum += type->fields.size();

  // The set needs both a std::hash specialization and operator== for Record.
  std::unordered_set<kelvo::Record> seen;
  for (const kelvo::Group& group : db.groups()) {
    sum += group.number() + group.size() + group.name().size() + group.record_names().size();
    for (kelvo::Record record : group) seen.insert(record);
    kelvo::RecordRange records = group.records();
    kelvo::RecordRange::iterator first = records.begin(), last = records.end();
    // Both terms count the same records, once through the iterator traits and once by plain
    // subtraction, so a group of one record adds 2.
    sum += static_cast<std::uint64_t>(std::distance(first, last) + (last - first));
    // first[0] and last - 1 need at least one element to refer to.
    if (!records.empty()) {
      sum += first[0].handle() + (first + 0)->handle() + (last - 1)->handle() + records[0].handle();
      sum += std::make_reverse_iterator(last)->handle();
      // Every step forward is undone by one back, so the iterator ends at first again. In a group
      // of one record it touches the end position but is not dereferenced there.
      auto it = first;
      it += 1;
      it -= 1;
      ++it;
      --it;
      it++;
      it--;
      // Since it equals first again, all six comparisons hold and this adds 1.
      sum += (it == first && !(it != first) && it <= first && it >= first && !(it < first) &&
              !(it > first))
                 ? 1u
                 : 0u;
    }
  }
  if (std::optional<kelvo::Group> group = db.group("G")) sum += group->number();
  sum += seen.size() + std::hash<kelvo::Record>()(r);

  sum += kelvo::is_shared(path) ? 1u : 0u;
  sum += kelvo::last_save_time().value_or(0) + kelvo::save_time(path);
  const kelvo::TimePoint saved = kelvo::saved_at(path);
  sum += static_cast<std::uint64_t>(saved.time_since_epoch().count() > 0);
  sum += kelvo::last_saved_at() ? 1u : 0u;
  sum += kelvo::time_of(1) < saved ? 1u : 0u;
  kelvo::advertise("Consumer", kelvo::save_time(path), path);
  kelvo::advertise("Consumer", saved, path);
  sum += kelvo::try_copy_advertised("Consumer", path + ".copy") ? 1u : 0u;
  kelvo::copy_advertised("Consumer", path + ".copy");

  kelvo::ChangeScanner changes(db);
  sum += changes.group_count() + changes.record_count(1) + changes.scan().size();
  sum += changes.wait(std::chrono::microseconds(1500)).size() + changes.version(r);

  sum += r.type_number() + r.type().fields.size() + r.version();
  const kelvo::WriteInfo written = r.write_info();
  sum += written.version + (written.time ? 1u : 0u);
  if (std::optional<kelvo::TimePoint> when = r.write_time()) {
    sum += static_cast<std::uint64_t>(when->time_since_epoch().count() > 0);
  }
  const kelvo::Snapshot snap = r.snapshot();
  sum += snap.version() + snap.type_number() + snap.handle() + snap.body().size();
  sum += static_cast<std::uint64_t>(snap.get(kSpeed) + snap.get<std::int32_t>(3));
  sum += static_cast<std::uint64_t>(snap.get(kLevel) > 0 ? 1 : 0) + snap.get(kPair).high;
  sum += snap.get<std::string>(2).size() + snap.get(kClass).size() + snap.bytes(kSpeed).size();
  sum += snap.id() + snap.name().size() + snap.record_class().value_or("").size();
  sum += (snap.field(kSpeed) ? 1u : 0u) + (snap.layout(9) ? 1u : 0u);
  std::uint64_t moment = 0;
  // The same variable goes into both waits, so the second starts from whatever the first left in
  // it.
  sum += db.wait_for_write(moment, std::chrono::milliseconds(0)) ? 1u : 0u;
  // A floating-point duration does not convert implicitly to one that counts in integers, so the
  // header has to accept any duration type.
  sum += db.wait_for_write(moment, std::chrono::duration<double>(0.001)) ? 1u : 0u;
  if (std::optional<kelvo::Group> group = db.group("G")) {
    for (std::int32_t speed : group->column(kSpeed)) sum += static_cast<std::uint64_t>(speed);
    for (Pair p : group->column(kPair)) sum += p.low;
    // A bare field number carries no element type, so it is spelled out in these calls; kLevel and
    // kSpeed bring their own.
    sum += group->column<std::uint32_t>(1).size() + group->column_or(kLevel, -1.0).size();
    sum += group->column_or<std::uint16_t>(3, 0).size() + group->column_or(kSpeed, 0).size();
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    std::size_t fields = Build(argv[1]);
    std::uint64_t sum = Consume(argv[1]);
    {
      // One handle passes through three owners: moved takes it from db, release gives it up as a
      // raw handle, and adopted takes it over and closes it. Between release and adopt no object
      // owns it.
      kelvo::Database db(argv[1]);
      kelvo::Database moved(std::move(db));
      DBHandle raw = moved.release();
      kelvo::Database adopted = kelvo::Database::adopt(raw);
      adopted.close();
      kelvo::Builder built = kelvo::Builder::adopt(Kelvo_CreateDatabase("Adopted"));
      sum += built ? 1u : 0u;
    }
    return fields > 0 && sum > 0 ? 0 : 1;
  } catch (const kelvo::Error& e) {
    // Exit code 3 sets a busy database apart from other library errors, which give 1, as do empty
    // results; 2 means a wrong argument count.
    return e.reason() == kelvo::Reason::busy ? 3 : 1;
  }
}
