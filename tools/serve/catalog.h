// What the server knows of the database it serves, learnt once per open
// through the public interface: the record types with their fields (kinds,
// names, units, bounds and history from the schema) and the groups, and
// which records the change feed found held. Records themselves are read
// when asked for, so it costs a byte per record.
#ifndef KELVO_TOOLS_SERVE_CATALOG_H_
#define KELVO_TOOLS_SERVE_CATALOG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_tool {
namespace serve {

namespace codec = kelvo::codec;

inline constexpr uint32_t kIdField = 1, kNameField = 2, kClassField = 6;

struct Field {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat reading;  // how its bytes read, the schema applied
  codec::FieldMeta meta;       // name, unit, description, bounds
  std::string label;           // the schema's name, else the number
  bool numeric = false;  // a measurement: not the ID, name or class, and a number's kind
  // The schema's "history": entries to keep (0: none asked for), in the
  // groups named (empty: every group).
  uint32_t historyDepth = 0;
  std::vector<std::string> historyGroups;

  bool HistoryIn(const std::string& group) const;
};

// A field as the library describes it (Kelvo_GetFieldInfo).
struct FieldInfo {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
};

struct Type {
  uint32_t number = 0;
  std::string name;
  std::vector<Field> fields;  // in id order
  uint32_t bodySize = 0;
  const codec::Types* schema = nullptr;  // outlives the type

  // The type's fields as `schema` describes them; throws codec::Error when
  // it gives a field a kind that cannot hold it.
  static Type Make(uint32_t number, std::string name, const std::vector<FieldInfo>& fields,
                   const codec::Types& schema);
  const Field* Find(uint32_t id) const;
  // By the schema's name or by number ("speed", "3").
  const Field* Named(std::string_view key) const;
  // The key a field goes under in JSON: its name when `names` and the
  // schema gives one, else its number.
  static std::string Key(const Field& field, bool names) {
    return names && !field.meta.name.empty() ? field.meta.name : std::to_string(field.id);
  }
};

struct Group {
  uint32_t number = 0;
  std::string name;
  uint32_t count = 0;
};

// One record as one moment left it.
struct RecordState {
  RecordHandle handle = 0;
  const Type* type = nullptr;
  std::vector<uint8_t> body;
  uint64_t version = 0, writeTimeNs = 0;
  bool read = false;  // false: held by a writer that does not go on

  // Whether the body holds `field` (an older record may lack later fields).
  bool Holds(const Field& field) const {
    return field.size != 0 && field.offset + field.size <= body.size();
  }
  std::string Name() const;  // field 2's text, or ""
  std::optional<uint32_t> Id() const;
  // "P-101", else "#101", else "@0x00010003".
  std::string Label() const;
};

// The records the change feed found held by a writer that does not go on,
// so that requests do not ask the library about them (each ask would wait
// its second). Set by the feed's thread, read by any.
class HeldRecords {
 public:
  HeldRecords() = default;
  explicit HeldRecords(const std::vector<uint32_t>& counts);  // records per group
  bool Is(RecordHandle h) const;
  void Set(RecordHandle h, bool held);
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::vector<uint64_t> firsts_;  // per group, its first record's index
  std::unique_ptr<std::atomic<uint8_t>[]> flags_;
  uint64_t size_ = 0;
  std::atomic<uint32_t> count_{0};
};

class Catalog {
 public:
  // `schema` must outlive the catalog; `schemaFile` names it in messages.
  // False with *error when the schema does not fit a field.
  static bool Build(DBHandle db, const codec::Types& schema, const std::string& schemaFile,
                    Catalog* out, std::string* error);

  const std::vector<Type>& types() const { return types_; }
  const std::vector<Group>& groups() const { return groups_; }
  uint64_t records() const { return records_; }
  uint32_t maxBody() const { return maxBody_; }

  const Group* GroupNamed(std::string_view name) const;
  const Group* GroupOf(RecordHandle h) const;
  const Type* TypeOf(DBHandle db, RecordHandle h) const;

  // The record a path names within `group`: its name (any case), #ID or
  // @HANDLE; 0 when none of the group's records is so named.
  RecordHandle Find(DBHandle db, const Group& group, const std::string& key) const;

  // A snapshot of the record with its version and write time; not read
  // (read false) when the feed found it held.
  RecordState Read(DBHandle db, RecordHandle h) const;
  // The labels (RecordState::Label) of many records, their names and IDs
  // read in one call each, so that held records cost a second in all; a
  // record that stays held is labelled by its handle.
  std::vector<std::string> Labels(DBHandle db, const std::vector<RecordHandle>& handles) const;

  HeldRecords& held() const { return *held_; }

 private:
  std::vector<Type> types_;
  std::vector<Group> groups_;
  uint64_t records_ = 0;
  uint32_t maxBody_ = 0;
  std::shared_ptr<HeldRecords> held_ = std::make_shared<HeldRecords>();
};

// Nanoseconds since 1970 as 2026-12-26T10:00:00.123456789Z.
std::string IsoTimeNs(uint64_t ns);
uint64_t NowNs();
// A field's value as JSON, as `kelvo get --json` reads it; a text that JSON
// would change goes as {"hex": ...}.
nlohmann::json ValueJson(const Field& field, const uint8_t* data);
// The text with every byte that is not part of UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// A handle as 0x00010001.
std::string HandleText(RecordHandle h);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_CATALOG_H_
