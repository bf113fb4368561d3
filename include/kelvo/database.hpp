// kelvo::Builder and kelvo::Database: the owners of a database handle in
// build mode and in loaded mode (see kelvo.hpp).
#ifndef KELVO_DATABASE_HPP_
#define KELVO_DATABASE_HPP_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "diagnose.hpp"
#include "error.hpp"
#include "groups.hpp"
#include "kelvo.h"
#include "record.hpp"
#include "schema.hpp"

namespace kelvo {

namespace detail {

// Runs one enumeration by the library's protocol: ask for the count and the
// slot width, allocate, ask again. `call` takes (buffer, size, &count, &width).
template <typename Fn>
std::optional<std::vector<std::string>> Enumerate(Fn call) {
  // Only another process's write of a class can change the answer between
  // the two calls (the slots widen); one more round covers it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t count = 0, width = 0;
    char probe[1];
    if (call(probe, 0, &count, &width)) return std::vector<std::string>();
    std::size_t bytes = static_cast<std::size_t>(count) * width;
    if (bytes == 0) return std::vector<std::string>();
    if (bytes > UINT32_MAX) return std::nullopt;
    std::vector<char> buffer(bytes);
    std::uint32_t needed = count, size = width;
    if (!call(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &needed, &size)) {
      continue;
    }
    std::vector<std::string> items;
    items.reserve(needed);
    for (std::size_t i = 0; i < needed && size != 0 && (i + 1) * size <= buffer.size(); ++i) {
      items.push_back(SlotText(buffer.data() + i * size, size));
    }
    return items;
  }
  return std::nullopt;
}

// Owns one DBHandle and serves the calls that both modes answer.
class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  DBHandle handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  // Gives up ownership: the caller closes the handle.
  DBHandle release() noexcept { return std::exchange(db_, nullptr); }

  // Closes now rather than at destruction.
  void close() {
    DBHandle db = std::exchange(db_, nullptr);
    if (db != nullptr && !Kelvo_CloseDatabase(&db)) Refused("close()");
  }

  // A record by handle; nothing is checked until it is used.
  Record record(RecordHandle handle) const { return Record(Open("record"), handle); }

  // By name (ignoring ASCII case) or by ID; nullopt when there is none.
  std::optional<Record> find(std::string_view name) const { return Find(Open("find"), name); }
  std::optional<Record> find(std::uint32_t id) const { return Find(Open("find"), id); }
  Record at(std::string_view name) const {
    std::optional<Record> found = Find(Open("at"), name);
    if (!found) Fail(Reason::not_found, Call("at", name));
    return *found;
  }
  Record at(std::uint32_t id) const {
    std::optional<Record> found = Find(Open("at"), id);
    if (!found) Fail(Reason::not_found, Call("at", id));
    return *found;
  }

  // Entries of the name index (a name written twice counts twice).
  std::uint32_t record_count() const { return Kelvo_GetRecordCount(Open("record_count")); }

  // The record types in number order, each with the fields it defines.
  std::vector<RecordType> types() const {
    DBHandle db = Open("types");
    std::vector<RecordType> all;
    for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(db); t != 0 && t <= n; ++t) {
      if (std::optional<RecordType> type = ReadType(db, t, [] { return "types()"; })) {
        all.push_back(std::move(*type));
      }
    }
    return all;
  }
  // One type by number or by its exact name; nullopt when there is none.
  std::optional<RecordType> type(std::uint32_t number) const {
    return ReadType(Open("type"), number, [&] { return Call("type", number); });
  }
  std::optional<RecordType> type(std::string_view name) const {
    DBHandle db = Open("type");
    char stored[kNameSlot];
    for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(db); t != 0 && t <= n; ++t) {
      if (Kelvo_GetTypeName(db, t, stored, sizeof stored) && name == stored) {
        return ReadType(db, t, [&] { return Call("type", name); });
      }
    }
    return std::nullopt;
  }

 protected:
  explicit Owner(DBHandle db) noexcept : db_(db) {}
  ~Owner() {
    if (db_ != nullptr) Kelvo_CloseDatabase(&db_);
  }
  Owner(Owner&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) {
      if (db_ != nullptr) Kelvo_CloseDatabase(&db_);
      db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
  }

  // The handle, for the member named `call`; a moved-from or closed owner throws.
  DBHandle Open(const char* call) const {
    if (db_ == nullptr) {
      Fail(Reason::no_database, std::string(call) + "()", "no database (moved from or closed)");
    }
    return db_;
  }

  static std::optional<Record> Find(DBHandle db, std::string_view name) {
    if (HasZero(name)) return std::nullopt;
    RecordHandle h = Kelvo_GetRecordHandle(db, std::string(name).c_str(), 0);
    return h ? std::optional<Record>(Record(db, h)) : std::nullopt;
  }
  static std::optional<Record> Find(DBHandle db, std::uint32_t id) {
    if (id == 0) return std::nullopt;  // 0 asks for nothing
    RecordHandle h = Kelvo_GetRecordHandle(db, nullptr, id);
    return h ? std::optional<Record>(Record(db, h)) : std::nullopt;
  }

  DBHandle db_;
};

}  // namespace detail

// A database in build mode: define types, create records, save.
class Builder : public detail::Owner {
 public:
  explicit Builder(std::string_view name) : Owner(nullptr) {
    if (!detail::HasZero(name)) db_ = Kelvo_CreateDatabase(std::string(name).c_str());
    if (db_ == nullptr) detail::Refused(detail::Call("create", name));
  }

  // Takes over a handle from Kelvo_CreateDatabase.
  static Builder adopt(DBHandle db) noexcept { return Builder(db, 0); }

  Builder& create_field(std::string_view type, std::uint32_t id, std::uint32_t code,
                        std::uint32_t size) {
    DBHandle db = Open("create_field");
    std::uint32_t made = detail::HasZero(type)
                             ? 0
                             : Kelvo_CreateField(db, std::string(type).c_str(), id, code, size);
    // Field 0 is refused with 0, which is also its number.
    if (made == 0 || made != id) {
      detail::Refused(detail::Call("create_field", type, id, code, size));
    }
    return *this;
  }
  // A field sized for the typed field's T, with the typed field's code.
  template <typename T>
  Builder& create_field(std::string_view type, const TypedField<T>& field) {
    static_assert(!std::is_same_v<T, std::string>,
                  "create_field(type, TypedField<std::string>): a text field needs its size, "
                  "create_field(type, id, code, size)");
    static_assert(sizeof(T) <= UINT32_MAX, "a field has at most 4 GiB - 1 bytes");
    if (!field.code()) {
      detail::Fail(Reason::refused, detail::Call("create_field", type, field.id()),
                   "the typed field names no type code");
    }
    return create_field(type, field.id(), *field.code(), static_cast<std::uint32_t>(sizeof(T)));
  }

  Record create_record(std::string_view type, std::string_view group) {
    DBHandle db = Open("create_record");
    RecordHandle h = 0;
    if (!detail::HasZero(type) && !detail::HasZero(group)) {
      h = Kelvo_CreateRecord(db, std::string(type).c_str(), std::string(group).c_str());
    }
    if (h == 0) detail::Refused(detail::Call("create_record", type, group));
    return Record(db, h);
  }

  Builder& add_group_info(std::int32_t id, std::string_view name, std::string_view text,
                          std::int32_t data) {
    DBHandle db = Open("add_group_info");
    if (detail::HasZero(name) || detail::HasZero(text) ||
        !Kelvo_WriteGroupInfo(db, id, std::string(name).c_str(), std::string(text).c_str(), data)) {
      detail::Refused(detail::Call("add_group_info", id, name, text, data));
    }
    return *this;
  }

  // Throws also when the file was written but some record was not named
  // exactly once (kelvo.h, Kelvo_SaveDatabase). The error's reason and
  // message say why, as far as a look at the path and the records tells.
  void save(std::string_view path) const {
    DBHandle db = Open("save");
    if (!detail::HasZero(path) && Kelvo_SaveDatabase(db, std::string(path).c_str())) return;
    const std::uint64_t records = RecordTotal(db), names = Kelvo_GetRecordCount(db);
    if (records != names) {
      detail::Fail(Reason::refused, detail::Call("save", path),
                   "every record must be named exactly once: " + std::to_string(records) +
                       " records, " + std::to_string(names) +
                       (names == 1 ? " name" : " names") +
                       " (the file was written, but is not counted a save)");
    }
    const detail::Diagnosis d = detail::DiagnoseSave(path);
    detail::Fail(d.reason, detail::Call("save", path), d.why);
  }

 private:
  Builder(DBHandle db, int) noexcept : Owner(db) {}

  // Records in all groups. A group's records are numbered from 1 without
  // a gap, so its count is the highest number that names a record.
  static std::uint64_t RecordTotal(DBHandle db) {
    std::uint64_t total = 0;
    char name[detail::kNameSlot];
    for (std::uint32_t g = 1; g <= 0xffffu && Kelvo_GetGroupNameOf(db, g, name, sizeof name); ++g) {
      std::uint32_t lo = 0, hi = 0xffffu;  // record lo exists, record hi + 1 does not
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo + 1) / 2;
        if (Kelvo_GetRecordType(db, (mid << 16) | g) != 0) lo = mid;
        else hi = mid - 1;
      }
      total += lo;
    }
    return total;
  }
};

// A loaded database: the records of a saved file, shared with every process
// that opened the same file.
class Database : public detail::Owner {
 public:
  // Throws when the library refuses the file, with the reason a look from
  // outside finds (diagnose.hpp): not_found, permission_denied, not_a_file,
  // not_a_database, damaged, busy (being saved), sections_unusable, or
  // refused when the file looks whole (its tables, or no room for its
  // records; kelvo check tells more).
  explicit Database(std::string_view path) : Owner(nullptr) {
    if (!detail::HasZero(path)) db_ = Kelvo_OpenDatabase(std::string(path).c_str());
    if (db_ == nullptr) {
      const detail::Diagnosis d = detail::DiagnoseOpen(path);
      detail::Fail(d.reason, detail::Call("open", path), d.why);
    }
  }

  // nullopt when the file cannot be opened (missing, being saved, damaged).
  static std::optional<Database> try_open(std::string_view path) {
    if (detail::HasZero(path)) return std::nullopt;
    DBHandle db = Kelvo_OpenDatabase(std::string(path).c_str());
    if (db == nullptr) return std::nullopt;
    return Database(db, 0);
  }

  // Takes over a handle from Kelvo_OpenDatabase.
  static Database adopt(DBHandle db) noexcept { return Database(db, 0); }

  // The name of the record with this ID (read whole), nullopt when there is none.
  std::optional<std::string> name_of(std::uint32_t id) const {
    DBHandle db = Open("name_of");
    // The library reads a name field of up to 64 bytes; with its zero, 65.
    char name[65] = {};
    if (Kelvo_GetRecordName(db, id, name, sizeof name)) return std::string(name);
    // A wider name field is read through the record the ID finds.
    RecordHandle h = id ? Kelvo_GetRecordHandle(db, nullptr, id) : 0;
    if (h == 0) return std::nullopt;
    return Record(db, h).Text(detail::kNameField, "name");
  }

  // Field 1 of the record with this name; nullopt when there is no such
  // record or it has no 4-byte field 1.
  std::optional<std::uint32_t> id_of(std::string_view name) const {
    std::optional<Record> found = Find(Open("id_of"), name);
    if (!found) return std::nullopt;
    std::optional<FieldInfo> field = found->field(detail::kIdField);
    if (!field || field->size != 4) return std::nullopt;
    return found->id();
  }

  // Every record's name in group and record order, and the distinct classes.
  std::vector<std::string> record_names() const {
    DBHandle db = Open("record_names");
    std::vector<std::string> names = Listed(
        "record_names()", [db](char* b, std::uint32_t s, std::uint32_t* c, std::uint32_t* w) {
          return Kelvo_EnumRecordName(db, b, s, c, w);
        });
    FillWideNames(db, &names);
    return names;
  }
  std::vector<std::string> record_classes() const {
    DBHandle db = Open("record_classes");
    return Listed("record_classes()",
                  [db](char* b, std::uint32_t s, std::uint32_t* c, std::uint32_t* w) {
                    return Kelvo_EnumRecordClass(db, s ? b : nullptr, s, c, w);
                  });
  }

  // The number of group information entries.
  std::uint32_t group_count() const { return Kelvo_GetGroupCount(Open("group_count")); }

  // The group information table, in table order.
  std::vector<GroupInfo> group_info() const {
    return GroupInfoOf(Open("group_info"), "group_info()");
  }

  // The first entry with this ID or with this exact name.
  std::optional<GroupInfo> find_group_info(std::int32_t id) const {
    // A query name of 33 characters equals no stored name.
    return Lookup(Open("find_group_info"), id, std::string(detail::kNameSlot, '?'));
  }
  std::optional<GroupInfo> find_group_info(std::string_view name) const {
    for (GroupInfo& entry : GroupInfoOf(Open("find_group_info"), "find_group_info()")) {
      if (entry.name == name) return std::move(entry);
    }
    return std::nullopt;
  }

  // The group named exactly `name` (the first, should two bear it), with
  // its group information entry; nullopt when no group bears the name.
  std::optional<Group> group(std::string_view name) const {
    DBHandle db = Open("group");
    if (detail::HasZero(name)) return std::nullopt;
    const std::uint32_t number = Kelvo_GetGroupNumber(db, std::string(name).c_str());
    if (number == 0) return std::nullopt;
    std::optional<GroupInfo> info;
    for (GroupInfo& entry : GroupInfoOf(db, "group()")) {
      if (entry.name == name) {
        info = std::move(entry);
        break;
      }
    }
    return GroupAt(db, number, std::string(name), std::move(info));
  }

  // Every group of the file, each once, with its group information entry
  // where the table has one: first the groups the table names, in its
  // order, then the others by number (as the Python module's groups()).
  // Before 0.2.0 (KELVO_VERSION 200) this listed only the groups the table
  // names, and none for a file without one; group_info() lists the table.
  std::vector<Group> groups() const {
    DBHandle db = Open("groups");
    std::vector<GroupInfo> entries = GroupInfoOf(db, "groups()");
    std::vector<std::string> names;  // of groups 1 to n
    char name[detail::kNameSlot];
    while (names.size() < 0xffffu &&
           Kelvo_GetGroupNameOf(db, static_cast<std::uint32_t>(names.size() + 1), name,
                                sizeof name)) {
      names.emplace_back(name);
    }
    std::vector<bool> listed(names.size() + 1, false);
    std::vector<std::optional<GroupInfo>> infos(names.size() + 1);
    std::vector<std::uint32_t> order;
    for (GroupInfo& entry : entries) {
      const std::uint32_t g = Kelvo_GetGroupNumber(db, entry.name.c_str());
      if (g == 0 || g > names.size() || listed[g]) continue;
      listed[g] = true;
      order.push_back(g);
      infos[g] = std::move(entry);
    }
    for (std::uint32_t g = 1; g <= names.size(); ++g) {
      if (!listed[g]) order.push_back(g);
    }
    std::vector<Group> found;
    found.reserve(order.size());
    for (std::uint32_t g : order) found.push_back(GroupAt(db, g, names[g - 1], std::move(infos[g])));
    return found;
  }

  // Turns on the history of field `field` of record type `type` (its exact
  // name) with rings of `depth` entries, for every group's records or for
  // those of `group` (kelvo.h, Kelvo_EnableHistory). Nothing to do when it
  // is on so already, in this process or another. A history of the field
  // already on with another depth (histories are neither resized nor
  // turned off while their record area lives), or on one group when every
  // group is asked, is refused and says so; so is anything the library
  // refuses (no such type, field or group, a depth past
  // KELVO_HISTORY_MAX_DEPTH, no memory for the rings).
  void enable_history(std::string_view type, Field field, std::uint32_t depth) const {
    EnableHistory("enable_history", type, field, depth, nullptr);
  }
  void enable_history(std::string_view type, Field field, std::uint32_t depth,
                      std::string_view group) const {
    const std::string name(group);
    EnableHistory("enable_history", type, field, depth, &name);
  }
  // The depth of the history that covers the field's records (of `group`,
  // or of some group), nullopt when none does.
  std::optional<std::uint32_t> history_depth(std::string_view type, Field field) const {
    return HistoryDepth(type, field, nullptr);
  }
  std::optional<std::uint32_t> history_depth(std::string_view type, Field field,
                                             std::string_view group) const {
    const std::string name(group);
    return HistoryDepth(type, field, &name);
  }

  // Sleeps until a record is written by any process that shares the record
  // area, this one included. `seen` is a moment: 0, or what an earlier call
  // stored there. True at once, with the current moment stored in `seen`,
  // when `seen` is 0 or a record was written since that moment (the write
  // may still be in progress; a read waits for it); otherwise true when a
  // write wakes it, false when `timeout` passes first (`seen` unchanged).
  // Timeouts are whole milliseconds, rounded up. A write by a writer that
  // stopped inside it may wake no one (kelvo.h, "Change scans"): a
  // ChangeScanner keeps that rule. A database without groups, which no
  // write can reach, is refused.
  template <class Rep, class Period>
  bool wait_for_write(std::uint64_t& seen, std::chrono::duration<Rep, Period> timeout) const {
    DBHandle db = Open("wait_for_write");
    const std::uint64_t before = seen;
    if (Kelvo_WaitForWrite(db, &seen, detail::TimeoutMs(timeout))) return true;
    // Only a refusal answers 0 to the moment 0.
    if (before == 0) {
      detail::Fail(Reason::refused, "wait_for_write()", "the database has no groups to write to");
    }
    return false;
  }

 private:
  Database(DBHandle db, int) noexcept : Owner(db) {}

  std::optional<std::uint32_t> HistoryDepth(std::string_view type, Field field,
                                            const std::string* group) const {
    DBHandle db = Open("history_depth");
    if (detail::HasZero(type) || (group != nullptr && detail::HasZero(*group))) return std::nullopt;
    const std::uint32_t depth = Kelvo_EnableHistory(db, std::string(type).c_str(), 0,
                                                    group ? group->c_str() : nullptr, field.id(), 0);
    return depth ? std::optional<std::uint32_t>(depth) : std::nullopt;
  }

  void EnableHistory(const char* call, std::string_view type, Field field, std::uint32_t depth,
                     const std::string* group) const {
    DBHandle db = Open(call);
    const std::string what =
        group ? detail::Call(call, type, field.id(), depth, *group) : detail::Call(call, type, field.id(), depth);
    if (detail::HasZero(type) || (group != nullptr && detail::HasZero(*group))) {
      detail::Fail(Reason::refused, what, "a name holds a zero byte");
    }
    const std::string typeName(type);
    const std::uint32_t on = Kelvo_EnableHistory(db, typeName.c_str(), 0,
                                                 group ? group->c_str() : nullptr, field.id(), depth);
    if (on == depth && depth != 0) return;
    if (on != 0) {
      detail::Fail(Reason::refused, what,
                   "a history of the field is on with depth " + std::to_string(on) +
                       " already; histories are neither resized nor turned off while the "
                       "record area lives");
    }
    if (std::optional<std::uint32_t> other = HistoryDepth(type, field, group)) {
      detail::Fail(Reason::refused, what,
                   "the field keeps a history of depth " + std::to_string(*other) +
                       " in a group of its own: turn it on group by group");
    }
    detail::Refused(what);
  }

  template <typename Fn>
  static std::vector<std::string> Listed(const char* call, Fn enumerate) {
    std::optional<std::vector<std::string>> items = detail::Enumerate(enumerate);
    if (!items) detail::Refused(call);
    return std::move(*items);
  }

  // Group `number`, named `name`. The count comes from the first group of
  // that name, which is this one unless two bear it: a later one counts
  // its records by their handles.
  static Group GroupAt(DBHandle db, std::uint32_t number, std::string name,
                       std::optional<GroupInfo> info) {
    std::uint32_t count = 0;
    if (Kelvo_GetGroupNumber(db, name.c_str()) == number) {
      count = Kelvo_GetRecordCountOfGroup(db, name.c_str());
    } else {
      while (count < 0xffffu && Kelvo_GetRecordType(db, ((count + 1) << 16) | number) != 0) {
        ++count;
      }
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t r = 1; r <= count; ++r) {
      Record record(db, (r << 16) | number);
      names.push_back(record.Text(detail::kNameField, "name").value_or(""));
    }
    return Group(db, std::move(name), std::move(names), number, std::move(info));
  }

  // The enumeration's slots are 33 bytes wide and leave a wider name field's
  // slot empty: such names are read whole from their records, found group by
  // group. A group that its number and name do not lead back to (a damaged
  // file) ends the search, and the slots after it stay as they are.
  static void FillWideNames(DBHandle db, std::vector<std::string>* names) {
    std::size_t next = 0;
    auto empty = [](const std::string& n) { return n.empty(); };
    if (std::none_of(names->begin(), names->end(), empty)) return;
    char group[detail::kNameSlot];
    for (std::uint32_t g = 1; g <= 0xffffu && next < names->size(); ++g) {
      if (!Kelvo_GetGroupNameOf(db, g, group, sizeof group) ||
          Kelvo_GetGroupNumber(db, group) != g) {
        return;
      }
      std::uint32_t count = Kelvo_GetRecordCountOfGroup(db, group);
      for (std::uint32_t r = 1; r <= count && next < names->size(); ++r, ++next) {
        if ((*names)[next].empty()) {
          Record record(db, (r << 16) | g);
          (*names)[next] = record.Text(detail::kNameField, "name").value_or("");
        }
      }
    }
  }

  static std::vector<GroupInfo> GroupInfoOf(DBHandle db, const char* call) {
    std::vector<std::string> names =
        Listed(call, [db](char* b, std::uint32_t s, std::uint32_t* c, std::uint32_t* w) {
          return Kelvo_EnumGroupName(db, b, s, c, w);
        });
    std::vector<GroupInfo> entries;
    std::set<std::int32_t> seen;
    for (const std::string& name : names) {
      // A lookup matches by ID or by name, whichever entry comes first: an ID
      // that no earlier entry has leaves the name to find this entry.
      std::int32_t query = INT32_MIN;
      for (std::int32_t id : seen) {
        if (id != query) break;
        ++query;
      }
      std::optional<GroupInfo> entry = Lookup(db, query, name);
      if (!entry || entry->name != name) {
        detail::Fail(Reason::refused, call,
                     "the entry named " + detail::Quote(name) + " cannot be read");
      }
      seen.insert(entry->id);
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

  static std::optional<GroupInfo> Lookup(DBHandle db, std::int32_t id, const std::string& name) {
    // The name buffer is also the query; it must hold 33 bytes either way.
    std::vector<char> nameBuf(std::max<std::size_t>(name.size() + 1, detail::kNameSlot));
    std::memcpy(nameBuf.data(), name.c_str(), name.size() + 1);
    char text[detail::kNameSlot] = {};
    std::int32_t data = 0;
    if (!Kelvo_ReadGroupInfo(db, &id, nameBuf.data(), detail::kNameSlot, text, detail::kNameSlot,
                             &data)) {
      return std::nullopt;
    }
    return GroupInfo{id, detail::SlotText(nameBuf.data(), detail::kNameSlot),
                     detail::SlotText(text, sizeof text), data};
  }
};

}  // namespace kelvo

#endif  // KELVO_DATABASE_HPP_
