// kelvo::Field, kelvo::TypedField and kelvo::Record: reading and writing
// one record's fields (see kelvo.hpp).
#ifndef KELVO_RECORD_HPP_
#define KELVO_RECORD_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "kelvo.h"

namespace kelvo {

// A field number and, optionally, the type code the caller expects it to have.
class Field {
 public:
  // Implicit: wherever a field is asked for, a plain number names it.
  constexpr Field(std::uint32_t id) noexcept : id_(id) {}
  constexpr Field(std::uint32_t id, std::uint32_t code) noexcept
      : id_(id), code_(code), hasCode_(true) {}

  constexpr std::uint32_t id() const noexcept { return id_; }
  constexpr std::optional<std::uint32_t> code() const noexcept {
    return hasCode_ ? std::optional<std::uint32_t>(code_) : std::nullopt;
  }

 private:
  std::uint32_t id_;
  std::uint32_t code_ = 0;
  bool hasCode_ = false;
};

// A field that holds a T: get and set need no type argument, and a value
// converts to T before it is written. It is a Field wherever one is taken.
template <typename T>
class TypedField : public Field {
 public:
  using value_type = T;

  constexpr explicit TypedField(std::uint32_t id) noexcept : Field(id) {}
  constexpr explicit TypedField(std::uint32_t id, std::uint32_t code) noexcept : Field(id, code) {}
  constexpr const Field& field() const noexcept { return *this; }
};

namespace detail {
template <typename F>
struct IsTypedField : std::false_type {};
template <typename T>
struct IsTypedField<TypedField<T>> : std::true_type {};
// Typed access is chosen by the field's own type, never by an explicit
// get<T>, so `get<int>({3, 7})` stays unambiguous.
template <typename F>
using IfTyped = std::enable_if_t<IsTypedField<F>::value>;
}  // namespace detail

// What a record's type says of one field.
struct FieldInfo {
  std::uint32_t code;
  std::uint32_t size;
};

class Database;

// One record of an open database: the database and the record's handle.
class Record {
 public:
  Record() noexcept = default;
  Record(DBHandle db, RecordHandle handle) noexcept : db_(db), handle_(handle) {}

  DBHandle database() const noexcept { return db_; }
  RecordHandle handle() const noexcept { return handle_; }
  std::uint32_t group_number() const noexcept { return handle_ & 0xffffu; }
  std::uint32_t number() const noexcept { return handle_ >> 16; }

  friend bool operator==(const Record& a, const Record& b) noexcept {
    return a.db_ == b.db_ && a.handle_ == b.handle_;
  }
  friend bool operator!=(const Record& a, const Record& b) noexcept { return !(a == b); }

  // The field's type code and size; nullopt when the record or the field does
  // not exist (or the database is closed).
  std::optional<FieldInfo> field(Field f) const noexcept {
    // A read without a buffer reports size and type and then fails; the
    // sentinel tells a report from a miss (no field is 4 GiB wide).
    std::uint32_t code = 0, size = UINT32_MAX;
    Kelvo_ReadRecord(db_, handle_, f.id(), nullptr, &code, &size);
    if (size == UINT32_MAX) return std::nullopt;
    return FieldInfo{code, size};
  }

  FieldInfo info(Field f) const {
    std::optional<FieldInfo> found = field(f);
    if (!found) Missing(Describe("info", f));
    return *found;
  }

  // The field as a T of exactly the field's size, or as text (std::string).
  template <typename T>
  T get(Field f) const {
    if constexpr (std::is_same_v<T, std::string>) {
      std::vector<unsigned char> raw = Read(f, [&] { return Describe("get", f); });
      return detail::SlotText(reinterpret_cast<const char*>(raw.data()), raw.size());
    } else {
      static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> &&
                        !std::is_pointer_v<T>,
                    "get<T>: T must be trivially copyable and default constructible "
                    "(or std::string)");
      return Get<T>(f, [&] { return Describe("get", f); });
    }
  }

  template <typename F, typename = detail::IfTyped<F>>
  typename F::value_type get(const F& f) const {
    return get<typename F::value_type>(f.field());
  }

  // The whole field, byte for byte.
  std::vector<unsigned char> bytes(Field f) const {
    return Read(f, [&] { return Describe("bytes", f); });
  }

  // Writes a T whose size is the field's size, with the field's own type code
  // unless `f` names one.
  template <typename T, typename = std::enable_if_t<std::is_trivially_copyable_v<T> &&
                                                    !std::is_pointer_v<T> && !std::is_array_v<T>>>
  void set(Field f, const T& value) const {
    std::optional<FieldInfo> target = Target(f);
    if (!target) Missing(Describe("set", f));
    if (target->size != sizeof(T)) {
      detail::Fail(Reason::size_mismatch, Describe("set", f), SizeText(target->size, sizeof(T)));
    }
    if (!Write(f, target->code, &value, sizeof(T))) {
      WriteFailed(Describe("set", f), f);
    }
  }

  // Writes text and its terminating zero; the rest of the field is as the
  // library leaves it (loaded: zero; build mode: as it was).
  void set(Field f, std::string_view text) const {
    if (detail::HasZero(text)) {
      detail::Fail(Reason::refused, Describe("set", f, text), "the text holds a zero byte");
    }
    std::optional<FieldInfo> target = Target(f);
    if (!target) Missing(Describe("set", f, text));
    if (text.size() >= target->size) {
      detail::Fail(Reason::text_too_long, Describe("set", f, text),
                   "the text needs " + std::to_string(text.size() + 1) + " bytes, the field has " +
                       std::to_string(target->size));
    }
    std::string owned(text);
    if (!Write(f, target->code, owned.c_str(), owned.size() + 1)) {
      WriteFailed(Describe("set", f, text), f);
    }
  }
  void set(Field f, const char* text) const { set(f, std::string_view(text)); }
  void set(Field f, const std::string& text) const { set(f, std::string_view(text)); }
  // The value's type is taken from the field, not deduced from the value.
  template <typename F, typename = detail::IfTyped<F>>
  void set(const F& f, const typename F::value_type& value) const {
    using T = typename F::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      set(f.field(), std::string_view(value));
    } else {
      set<T>(f.field(), value);
    }
  }
  // A value of another type converts to the field's T first (as by
  // static_cast, where it converts implicitly; text through string_view).
  template <typename F, typename V, typename = detail::IfTyped<F>,
            typename = std::enable_if_t<!std::is_same_v<V, typename F::value_type>>>
  void set(const F& f, const V& value) const {
    using T = typename F::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      static_assert(std::is_convertible_v<const V&, std::string_view>,
                    "set(TypedField<std::string>, value): the value must be text");
      set(f.field(), static_cast<std::string_view>(value));
    } else {
      static_assert(std::is_convertible_v<const V&, T>,
                    "set(TypedField<T>, value): the value must convert to T");
      set<T>(f.field(), static_cast<T>(value));
    }
  }

  // Writes `length` bytes at the start of the field (at most its size).
  void set_bytes(Field f, const void* data, std::size_t length) const {
    std::optional<FieldInfo> target = Target(f);
    if (!target) Missing(Describe("set_bytes", f, length));
    if (length > target->size) {
      detail::Fail(Reason::size_mismatch, Describe("set_bytes", f, length),
                   "the field has " + std::to_string(target->size) + " bytes");
    }
    if (!Write(f, target->code, data, length)) {
      WriteFailed(Describe("set_bytes", f, length), f);
    }
  }
  void set_bytes(Field f, const std::vector<unsigned char>& data) const {
    set_bytes(f, data.data(), data.size());
  }

  // The conventional fields: 1 the ID, 2 the name, 6 the class. A name or
  // class is read whole, whatever the field's width.
  std::uint32_t id() const {
    return Get<std::uint32_t>(detail::kIdField, [&] { return Describe("id"); });
  }
  std::string name() const {
    std::optional<std::string> text = Text(detail::kNameField, "name");
    if (!text) Missing(Describe("name"));
    return std::move(*text);
  }
  // nullopt when the record has no field 6 (as field(6)).
  std::optional<std::string> record_class() const {
    std::optional<std::string> text = Text(detail::kClassField, "record_class");
    if (!text && !detail::Alive(db_)) Missing(Describe("record_class"));
    return text;
  }

 private:
  friend class Database;  // lists names as Text() reads them

  // Calls are described only when they fail: reads and writes build no
  // string on their way through.
  // "name(0x00010001, 3)", or with an expected code "name(0x00010001, {3, 7})".
  template <typename... Extra>
  std::string Describe(const char* name, Field f, const Extra&... extra) const {
    std::string field = std::to_string(f.id());
    if (f.code()) field = "{" + field + ", " + std::to_string(*f.code()) + "}";
    std::string call = std::string(name) + "(" + detail::Hex(handle_) + ", " + field;
    ((call += ", " + detail::Arg(extra)), ...);
    return call + ")";
  }
  std::string Describe(const char* name) const {
    return std::string(name) + "(" + detail::Hex(handle_) + ")";
  }

  static bool CodeMatches(Field f, std::uint32_t code) noexcept {
    return !f.code() || *f.code() == code;
  }

  static std::string SizeText(std::uint32_t size, std::size_t wanted) {
    return "the field has " + std::to_string(size) + " bytes, not " + std::to_string(wanted);
  }

  // Throws for a field that exists but is not what the caller asked for.
  void CheckFits(const std::string& call, Field f, FieldInfo found, std::size_t wanted) const {
    if (found.size != wanted) {
      detail::Fail(Reason::size_mismatch, call, SizeText(found.size, wanted));
    }
    if (CodeMatches(f, found.code)) return;
    if (f.id() == detail::kTypeProxyField && detail::Loaded(db_, group_number())) {
      detail::Fail(Reason::code_mismatch, call,
                   "a loaded read of field 7 reports field 8's value (" +
                       std::to_string(found.code) +
                       ") in place of its type code, so field 7 is read there without one");
    }
    detail::Fail(Reason::code_mismatch, call,
                 "the field's type code is " + std::to_string(found.code) + ", not " +
                     std::to_string(*f.code()));
  }

  // For a field that cannot be found: a closed database says so.
  [[noreturn]] void Missing(const std::string& call) const {
    if (!detail::Alive(db_)) detail::Fail(Reason::no_database, call, "no database (closed)");
    detail::Fail(Reason::not_found, call);
  }

  // For a read of a field that exists and fits, refused all the same.
  [[noreturn]] void ReadFailed(const std::string& call) const {
    if (!detail::Loaded(db_, group_number())) detail::Refused(call);
    detail::Fail(Reason::busy, call, "the record stayed held by another writer for a second");
  }

  // Why a write of a field that exists and fits was refused. Loaded reads of
  // field 7 report field 8's value where its code would be, so its code is
  // only known to the library.
  [[noreturn]] void WriteFailed(const std::string& call, Field f) const {
    std::optional<FieldInfo> found = field(f);
    if (!found) Missing(call);
    const bool loaded = detail::Loaded(db_, group_number());
    const bool proxy = loaded && f.id() == detail::kTypeProxyField;
    if (!proxy && !CodeMatches(f, found->code)) CheckFits(call, f, *found, found->size);
    if (proxy && !f.code()) {
      detail::Fail(Reason::code_mismatch, call,
                   "a loaded read of field 7 reports field 8's value in place of its type "
                   "code, so a write of field 7 there must give the code");
    }
    if (!loaded) detail::Refused(call);
    if (proxy) {
      // A record that can be read is not held: the code was refused.
      std::vector<unsigned char> probe(found->size + 1u);
      std::uint32_t size = found->size;
      if (Kelvo_ReadRecord(db_, handle_, f.id(), probe.data(), nullptr, &size)) {
        detail::Fail(Reason::code_mismatch, call, "the type code given is not field 7's");
      }
    }
    detail::Fail(Reason::busy, call, "the record stayed held by another writer for a second");
  }

  // A field of exactly sizeof(T) bytes; `describe` names the call.
  template <typename T, typename Describer>
  T Get(Field f, Describer describe) const {
    unsigned char buffer[sizeof(T)] = {};
    std::uint32_t code = 0, size = sizeof(T);
    int read = Kelvo_ReadRecord(db_, handle_, f.id(), buffer, &code, &size);
    // A failed read that reported nothing leaves the capacity in `size`.
    if (!read && size == sizeof(T)) {
      if (!field(f)) Missing(describe());
      ReadFailed(describe());
    }
    if (size != sizeof(T) || !CodeMatches(f, code)) {
      CheckFits(describe(), f, {code, size}, sizeof(T));
    }
    T value;
    std::memcpy(&value, buffer, sizeof(T));
    return value;
  }

  // The field up to its first zero byte, read whole in one call when it is
  // small; nullopt when the record has no such field. `call` names the
  // member that asks.
  std::optional<std::string> Text(std::uint32_t id, const char* call) const {
    char small[64];
    std::uint32_t size = sizeof small;
    if (Kelvo_ReadRecord(db_, handle_, id, small, nullptr, &size)) {
      return detail::SlotText(small, size);
    }
    if (size == sizeof small && !field(id)) return std::nullopt;
    std::vector<unsigned char> raw = Read(id, [&] { return Describe(call); });
    return detail::SlotText(reinterpret_cast<const char*>(raw.data()), raw.size());
  }

  // In build mode field 1 feeds the ID index from 4 bytes at the data and
  // field 2 the name index from a zero-terminated string there, whatever the
  // length: their writes go through a zero-padded copy, which keeps both
  // within what the caller gave.
  bool Write(Field f, std::uint32_t code, const void* data, std::size_t length) const {
    if (f.id() != detail::kIdField && f.id() != detail::kNameField) {
      return Kelvo_WriteRecord(db_, handle_, f.id(), data, code,
                               static_cast<std::uint32_t>(length)) != 0;
    }
    const auto* start = static_cast<const unsigned char*>(data);
    std::vector<unsigned char> padded(start, start + length);
    padded.resize(padded.size() + 5, 0);
    return Kelvo_WriteRecord(db_, handle_, f.id(), padded.data(), code,
                             static_cast<std::uint32_t>(length)) != 0;
  }

  // The field a write goes to, with the code to write it with. The library
  // tests the code against the field's own, so an expected code is passed
  // through: a mismatch is refused there and only explained here.
  std::optional<FieldInfo> Target(Field f) const noexcept {
    std::optional<FieldInfo> found = field(f);
    if (found && f.code()) found->code = *f.code();
    return found;
  }

  template <typename Describer>
  std::vector<unsigned char> Read(Field f, Describer describe) const {
    std::optional<FieldInfo> found = field(f);
    if (!found) Missing(describe());
    if (!CodeMatches(f, found->code)) CheckFits(describe(), f, *found, found->size);
    std::vector<unsigned char> raw(found->size);
    std::uint32_t size = found->size;
    // A 0-byte field is read with any buffer; a vector's may be null.
    unsigned char none = 0;
    if (!Kelvo_ReadRecord(db_, handle_, f.id(), raw.empty() ? &none : raw.data(), nullptr, &size)) {
      ReadFailed(describe());
    }
    return raw;
  }

  DBHandle db_ = nullptr;
  RecordHandle handle_ = 0;
};

}  // namespace kelvo

namespace std {
// Records hash as what they compare by: the database and the handle.
template <>
struct hash<kelvo::Record> {
  std::size_t operator()(const kelvo::Record& r) const noexcept {
    std::size_t seed = std::hash<DBHandle>()(r.database());
    seed ^= std::hash<RecordHandle>()(r.handle()) +
            static_cast<std::size_t>(0x9e3779b97f4a7c15ull) + (seed << 6) + (seed >> 2);
    return seed;
  }
};
}  // namespace std

#endif  // KELVO_RECORD_HPP_
