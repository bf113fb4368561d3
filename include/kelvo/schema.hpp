// kelvo::RecordType and kelvo::FieldLayout: the record types of a database
// and the fields each defines (see kelvo.hpp).
#ifndef KELVO_SCHEMA_HPP_
#define KELVO_SCHEMA_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "kelvo.h"

namespace kelvo {

// One field as its type defines it: fields lie packed in id order.
struct FieldLayout {
  std::uint32_t id = 0;
  std::uint32_t code = 0;    // the field's own type code (also field 7's)
  std::uint32_t size = 0;    // in bytes
  std::uint32_t offset = 0;  // in the record body
};

inline bool operator==(const FieldLayout& a, const FieldLayout& b) noexcept {
  return a.id == b.id && a.code == b.code && a.size == b.size && a.offset == b.offset;
}
inline bool operator!=(const FieldLayout& a, const FieldLayout& b) noexcept { return !(a == b); }

// A record type: its number (1-based, in the order of first definition),
// its name and the fields it defines, in id order.
struct RecordType {
  std::uint32_t number = 0;
  std::string name;
  std::vector<FieldLayout> fields;

  // The field with this id; nullopt when the type does not define it.
  std::optional<FieldLayout> field(std::uint32_t id) const {
    for (const FieldLayout& f : fields) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
};

namespace detail {

// Type `number` of `db`, or nullopt when there is none; a type whose name
// cannot be read (a damaged file) is refused with the call that describe()
// gives named.
template <typename Describer>
std::optional<RecordType> ReadType(DBHandle db, std::uint32_t number, Describer describe) {
  if (number == 0 || number > Kelvo_GetTypeCount(db)) return std::nullopt;
  char name[kNameSlot];
  if (!Kelvo_GetTypeName(db, number, name, sizeof name)) {
    Fail(Reason::refused, describe(),
         "the name of type " + std::to_string(number) + " cannot be read");
  }
  RecordType type{number, name, {}};
  // Asking only up to the highest id the type has a slot for keeps this in
  // proportion to the type, not to the 65535 ids a field may have.
  const std::uint32_t limit = Kelvo_GetMaxFieldID(db, number);
  for (std::uint32_t id = 1; id != 0 && id <= limit; ++id) {
    FieldLayout f{id, 0, 0, 0};
    if (Kelvo_GetFieldInfo(db, number, id, &f.code, &f.size, &f.offset)) type.fields.push_back(f);
  }
  return type;
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_SCHEMA_HPP_
