// Kelvo for C++17: a header-only layer over the C interface of kelvo.h.
//
// It adds no exported symbol: every call below is one or more calls of the
// Kelvo_ functions, so it cannot change the library's ABI.
//
// Conventions
//
//  1. Ownership. kelvo::Builder (a build-mode database) and kelvo::Database
//     (a loaded one) own their DBHandle: they are move-only and close it when
//     destroyed. A moved-from object holds no database; using it throws.
//     kelvo::Record, kelvo::Group and the ranges are views: cheap to copy,
//     valid while the database they came from is open.
//  2. Errors. A call that the library refuses throws kelvo::Error (a
//     std::runtime_error) whose message names the call and its arguments:
//     `open("plant.kelvo") failed`. Checks the wrapper makes itself add the
//     reason: `get(0x00010001, 3) failed: the field has 8 bytes, not 4`.
//     Where a miss is a normal answer (finding a record, a group, a group
//     information entry; opening with try_open) the call returns
//     std::optional instead (a moved-from owner still throws).
//  3. Fields. A kelvo::Field is a field number, optionally with the type code
//     the caller expects; a plain number converts to one. get<T> and set<T>
//     take any trivially copyable T whose size equals the field's size;
//     without a code, set writes with the field's own code. A
//     kelvo::TypedField<T> fixes T once: get(f) and set(f, v) need no <T>.
//     Text goes in as std::string_view (it must fit with its terminating zero
//     and hold no zero byte) and comes out as std::string (the bytes up to the
//     first zero). bytes() and set_bytes() give and take the raw bytes. In a
//     loaded database a read of field 7 reports field 8's value as its type
//     code (kelvo.h): a code check on reading field 7 compares with that
//     value, and writing field 7 there needs its code given.
//  4. Groups. The C interface names groups only through their names: a
//     kelvo::Group is found by name, and Database::groups() lists the groups
//     that the group information table names. A group's records are its
//     handles in order, (record number << 16) | group number; the group number
//     is worked out from the records' names through the name index, so a group
//     none of whose records can be found there by name cannot list them.
//  5. Threads. As in kelvo.h: calls on one database must not run concurrently.
#ifndef KELVO_KELVO_HPP_
#define KELVO_KELVO_HPP_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo.h"

namespace kelvo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

// A name slot of the enumerations and of the group information table.
constexpr std::uint32_t kNameSlot = 33;

inline std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string Hex(std::uint32_t value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
  return out;
}

inline std::string Arg(std::string_view text) { return Quote(text); }
inline std::string Arg(const char* text) { return Quote(text); }
inline std::string Arg(const std::string& text) { return Quote(text); }
template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
std::string Arg(Int value) {
  return std::to_string(value);
}

// "name(arg, arg)": how every message names the call it reports.
template <typename... Args>
std::string Call(const char* name, const Args&... args) {
  std::string out = name;
  out += '(';
  bool first = true;
  ((out += (first ? "" : ", ") + Arg(args), first = false), ...);
  return out + ')';
}

[[noreturn]] inline void Fail(const std::string& call, const std::string& reason = "") {
  throw Error(call + " failed" + (reason.empty() ? "" : ": " + reason));
}

// The C interface takes zero-terminated strings: a zero byte inside a
// string_view would silently cut the name short.
inline bool HasZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The text of a name slot: up to its first zero, at most the slot.
inline std::string SlotText(const char* slot, std::size_t width) {
  const void* zero = std::memchr(slot, 0, width);
  return std::string(slot, zero ? static_cast<const char*>(zero) - slot : width);
}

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
    for (std::uint32_t i = 0;
         i < needed && size != 0 && static_cast<std::size_t>(i + 1) * size <= buffer.size(); ++i) {
      items.push_back(SlotText(buffer.data() + static_cast<std::size_t>(i) * size, size));
    }
    return items;
  }
  return std::nullopt;
}

}  // namespace detail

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
// converts to T before it is written.
template <typename T>
class TypedField {
 public:
  using value_type = T;

  constexpr explicit TypedField(std::uint32_t id) noexcept : field_(id) {}
  constexpr explicit TypedField(std::uint32_t id, std::uint32_t code) noexcept : field_(id, code) {}
  constexpr const Field& field() const noexcept { return field_; }

 private:
  Field field_;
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
  // not exist.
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
    if (!found) detail::Fail(Describe("info", f));
    return *found;
  }

  // The field as a T of exactly the field's size, or as text (std::string).
  template <typename T>
  T get(Field f) const {
    if constexpr (std::is_same_v<T, std::string>) {
      std::vector<unsigned char> raw = Read("get", f);
      return detail::SlotText(reinterpret_cast<const char*>(raw.data()), raw.size());
    } else {
      static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> &&
                        !std::is_pointer_v<T>,
                    "get<T>: T must be trivially copyable and default constructible "
                    "(or std::string)");
      unsigned char buffer[sizeof(T)] = {};
      std::uint32_t code = 0, size = sizeof(T);
      int read = Kelvo_ReadRecord(db_, handle_, f.id(), buffer, &code, &size);
      // A failed read that reported nothing leaves the capacity in `size`.
      if (!read && size == sizeof(T)) detail::Fail(Describe("get", f));
      if (size != sizeof(T) || !CodeMatches(f, code)) {
        detail::Fail(Describe("get", f), Mismatch(f, code, size, sizeof(T)));
      }
      T value;
      std::memcpy(&value, buffer, sizeof(T));
      return value;
    }
  }

  template <typename F, typename = detail::IfTyped<F>>
  typename F::value_type get(const F& f) const {
    return get<typename F::value_type>(f.field());
  }

  // The whole field, byte for byte.
  std::vector<unsigned char> bytes(Field f) const { return Read("bytes", f); }

  // Writes a T whose size is the field's size, with the field's own type code
  // unless `f` names one.
  template <typename T, typename = std::enable_if_t<std::is_trivially_copyable_v<T> &&
                                                    !std::is_pointer_v<T> && !std::is_array_v<T>>>
  void set(Field f, const T& value) const {
    std::optional<FieldInfo> target = Target(f);
    if (target && target->size != sizeof(T)) {
      detail::Fail(Describe("set", f), Mismatch(f, target->code, target->size, sizeof(T)));
    }
    if (!target || !Kelvo_WriteRecord(db_, handle_, f.id(), &value, target->code, sizeof(T))) {
      detail::Fail(Describe("set", f));
    }
  }

  // Writes text and its terminating zero; the rest of the field is as the
  // library leaves it (loaded: zero; build mode: as it was).
  void set(Field f, std::string_view text) const {
    if (detail::HasZero(text)) {
      detail::Fail(Describe("set", f, text), "the text holds a zero byte");
    }
    std::optional<FieldInfo> target = Target(f);
    if (target && text.size() >= target->size) {
      detail::Fail(Describe("set", f, text), "the text needs " + std::to_string(text.size() + 1) +
                                                 " bytes, the field has " +
                                                 std::to_string(target->size));
    }
    // Field 2 feeds the name index from a zero-terminated string.
    std::string owned(text);
    if (!target || !Kelvo_WriteRecord(db_, handle_, f.id(), owned.c_str(), target->code,
                                      static_cast<std::uint32_t>(owned.size() + 1))) {
      detail::Fail(Describe("set", f, text));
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

  // Writes `length` bytes at the start of the field (at most its size).
  void set_bytes(Field f, const void* data, std::size_t length) const {
    std::optional<FieldInfo> target = Target(f);
    if (!target) detail::Fail(Describe("set_bytes", f, length));
    if (length > target->size) {
      detail::Fail(Describe("set_bytes", f, length),
                   "the field has " + std::to_string(target->size) + " bytes");
    }
    // In build mode field 1 feeds the ID index from 4 bytes at the data and
    // field 2 the name index from a zero-terminated string there, whatever
    // the length: a zero-padded copy keeps both within what the caller gave.
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::vector<unsigned char> padded(bytes, bytes + length);
    padded.resize(padded.size() + 5, 0);
    if (!Kelvo_WriteRecord(db_, handle_, f.id(), padded.data(), target->code,
                           static_cast<std::uint32_t>(length))) {
      detail::Fail(Describe("set_bytes", f, length));
    }
  }
  void set_bytes(Field f, const std::vector<unsigned char>& data) const {
    set_bytes(f, data.data(), data.size());
  }

  // The conventional fields: 1 the ID, 2 the name, 6 the class.
  std::uint32_t id() const { return get<std::uint32_t>(1); }
  std::string name() const { return get<std::string>(2); }
  std::string record_class() const { return get<std::string>(6); }

 private:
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

  static bool CodeMatches(Field f, std::uint32_t code) noexcept {
    return !f.code() || *f.code() == code;
  }

  // Why a field that exists does not take a value of `wanted` bytes.
  static std::string Mismatch(Field f, std::uint32_t code, std::uint32_t size, std::size_t wanted) {
    if (size != wanted) {
      return "the field has " + std::to_string(size) + " bytes, not " + std::to_string(wanted);
    }
    return "the field's type code is " + std::to_string(code) + ", not " +
           std::to_string(f.code().value_or(code));
  }

  // The field a write goes to, with the code to write it with. The library
  // tests the code against the field's own, so an expected code is passed
  // through: a mismatch is refused there, not guessed here.
  std::optional<FieldInfo> Target(Field f) const noexcept {
    std::optional<FieldInfo> found = field(f);
    if (found && f.code()) found->code = *f.code();
    return found;
  }

  std::vector<unsigned char> Read(const char* name, Field f) const {
    std::optional<FieldInfo> found = field(f);
    if (!found) detail::Fail(Describe(name, f));
    if (!CodeMatches(f, found->code)) {
      detail::Fail(Describe(name, f), Mismatch(f, found->code, found->size, found->size));
    }
    std::vector<unsigned char> raw(found->size);
    std::uint32_t size = found->size;
    // A 0-byte field is read with any buffer; a vector's may be null.
    unsigned char none = 0;
    if (!Kelvo_ReadRecord(db_, handle_, f.id(), raw.empty() ? &none : raw.data(), nullptr, &size)) {
      detail::Fail(Describe(name, f));
    }
    return raw;
  }

  DBHandle db_ = nullptr;
  RecordHandle handle_ = 0;
};

// The records of one group in order: handles (r << 16) | g for r = 1 ... size.
class RecordRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Record;

    iterator() noexcept = default;
    iterator(DBHandle db, std::uint32_t group, std::uint32_t number) noexcept
        : db_(db), group_(group), number_(number) {}
    Record operator*() const noexcept { return Record(db_, (number_ << 16) | group_); }
    iterator& operator++() noexcept {
      ++number_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++number_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.number_ == b.number_ && a.group_ == b.group_ && a.db_ == b.db_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

   private:
    DBHandle db_ = nullptr;
    std::uint32_t group_ = 0;
    std::uint32_t number_ = 1;
  };

  RecordRange() noexcept = default;
  RecordRange(DBHandle db, std::uint32_t group, std::uint32_t count) noexcept
      : db_(db), group_(group), count_(count) {}

  iterator begin() const noexcept { return iterator(db_, group_, 1); }
  iterator end() const noexcept { return iterator(db_, group_, count_ + 1); }
  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Record i + 1 of the group; i below size().
  Record operator[](std::uint32_t i) const noexcept {
    return Record(db_, ((i + 1) << 16) | group_);
  }

 private:
  DBHandle db_ = nullptr;
  std::uint32_t group_ = 0;
  std::uint32_t count_ = 0;
};

// A group of a loaded database, found by its name.
class Group {
 public:
  Group(DBHandle db, std::string name, std::vector<std::string> recordNames,
        std::uint32_t number) noexcept
      : db_(db), name_(std::move(name)), names_(std::move(recordNames)), number_(number) {}

  const std::string& name() const noexcept { return name_; }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(names_.size()); }
  bool empty() const noexcept { return names_.empty(); }
  // The group's number (the low half of its handles); 0 when it has no
  // records or none of them could be found by name.
  std::uint32_t number() const noexcept { return number_; }
  // The records' names in record order, as the group held them when found.
  const std::vector<std::string>& record_names() const noexcept { return names_; }

  RecordRange records() const {
    if (!names_.empty() && number_ == 0) {
      detail::Fail(detail::Call("records", name_), "no record of the group is found by its name");
    }
    return RecordRange(db_, number_, size());
  }
  RecordRange::iterator begin() const { return records().begin(); }
  RecordRange::iterator end() const { return records().end(); }

 private:
  DBHandle db_;
  std::string name_;
  std::vector<std::string> names_;
  std::uint32_t number_;
};

// One entry of the group information table.
struct GroupInfo {
  std::int32_t id = 0;
  std::string name;
  std::string text;
  std::int32_t data = 0;
};

namespace detail {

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
    if (db != nullptr && !Kelvo_CloseDatabase(&db)) Fail("close()");
  }

  // A record by handle; nothing is checked until it is used.
  Record record(RecordHandle handle) const { return Record(Open("record"), handle); }

  // By name (ignoring ASCII case) or by ID; nullopt when there is none.
  std::optional<Record> find(std::string_view name) const {
    DBHandle db = Open("find");
    if (HasZero(name)) return std::nullopt;
    RecordHandle h = Kelvo_GetRecordHandle(db, std::string(name).c_str(), 0);
    return h ? std::optional<Record>(Record(db, h)) : std::nullopt;
  }
  std::optional<Record> find(std::uint32_t id) const {
    DBHandle db = Open("find");
    if (id == 0) return std::nullopt;  // 0 asks for nothing
    RecordHandle h = Kelvo_GetRecordHandle(db, nullptr, id);
    return h ? std::optional<Record>(Record(db, h)) : std::nullopt;
  }
  Record at(std::string_view name) const {
    std::optional<Record> found = find(name);
    if (!found) Fail(Call("at", name));
    return *found;
  }
  Record at(std::uint32_t id) const {
    std::optional<Record> found = find(id);
    if (!found) Fail(Call("at", id));
    return *found;
  }

  // Entries of the name index (a name written twice counts twice).
  std::uint32_t record_count() const { return Kelvo_GetRecordCount(Open("record_count")); }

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

  DBHandle Open(const char* call) const {
    if (db_ == nullptr) Fail(std::string(call) + "()", "no database (moved from or closed)");
    return db_;
  }

  DBHandle db_;
};

}  // namespace detail

// A database in build mode: define types, create records, save.
class Builder : public detail::Owner {
 public:
  explicit Builder(std::string_view name) : Owner(nullptr) {
    if (!detail::HasZero(name)) db_ = Kelvo_CreateDatabase(std::string(name).c_str());
    if (db_ == nullptr) detail::Fail(detail::Call("create", name));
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
      detail::Fail(detail::Call("create_field", type, id, code, size));
    }
    return *this;
  }

  Record create_record(std::string_view type, std::string_view group) {
    DBHandle db = Open("create_record");
    RecordHandle h = 0;
    if (!detail::HasZero(type) && !detail::HasZero(group)) {
      h = Kelvo_CreateRecord(db, std::string(type).c_str(), std::string(group).c_str());
    }
    if (h == 0) detail::Fail(detail::Call("create_record", type, group));
    return Record(db, h);
  }

  Builder& add_group_info(std::int32_t id, std::string_view name, std::string_view text,
                          std::int32_t data) {
    DBHandle db = Open("add_group_info");
    if (detail::HasZero(name) || detail::HasZero(text) ||
        !Kelvo_WriteGroupInfo(db, id, std::string(name).c_str(), std::string(text).c_str(), data)) {
      detail::Fail(detail::Call("add_group_info", id, name, text, data));
    }
    return *this;
  }

  // Throws also when the file was written but some record was not named
  // exactly once (kelvo.h, Kelvo_SaveDatabase).
  void save(std::string_view path) const {
    DBHandle db = Open("save");
    if (detail::HasZero(path) || !Kelvo_SaveDatabase(db, std::string(path).c_str())) {
      detail::Fail(detail::Call("save", path));
    }
  }

 private:
  Builder(DBHandle db, int) noexcept : Owner(db) {}
};

// A loaded database: the records of a saved file, shared with every process
// that opened the same file.
class Database : public detail::Owner {
 public:
  explicit Database(std::string_view path) : Owner(nullptr) {
    if (!detail::HasZero(path)) db_ = Kelvo_OpenDatabase(std::string(path).c_str());
    if (db_ == nullptr) detail::Fail(detail::Call("open", path));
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

  // The name of the record with this ID, nullopt when there is none.
  std::optional<std::string> name_of(std::uint32_t id) const {
    DBHandle db = Open("name_of");
    // The library reads a name field of up to 64 bytes; with its zero, 65.
    char name[65] = {};
    if (!Kelvo_GetRecordName(db, id, name, sizeof name)) return std::nullopt;
    return std::string(name);
  }

  // Field 1 of the record with this name; 0 also when there is none.
  std::uint32_t id_of(std::string_view name) const {
    DBHandle db = Open("id_of");
    return detail::HasZero(name) ? 0 : Kelvo_GetRecordID(db, std::string(name).c_str());
  }

  // Every record's name in group and record order, and the distinct classes.
  std::vector<std::string> record_names() const {
    DBHandle db = Open("record_names");
    return Listed("record_names()",
                  [db](char* b, std::uint32_t s, std::uint32_t* c, std::uint32_t* w) {
                    return Kelvo_EnumRecordName(db, b, s, c, w);
                  });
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
    DBHandle db = Open("group_info");
    std::vector<std::string> names =
        Listed("group_info()", [db](char* b, std::uint32_t s, std::uint32_t* c, std::uint32_t* w) {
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
        detail::Fail("group_info()", "the entry named " + detail::Quote(name) + " cannot be read");
      }
      seen.insert(entry->id);
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

  // The first entry with this ID or with this exact name.
  std::optional<GroupInfo> find_group_info(std::int32_t id) const {
    // A query name of 33 characters equals no stored name.
    return Lookup(Open("find_group_info"), id, std::string(detail::kNameSlot, '?'));
  }
  std::optional<GroupInfo> find_group_info(std::string_view name) const {
    for (GroupInfo& entry : group_info()) {
      if (entry.name == name) return std::move(entry);
    }
    return std::nullopt;
  }

  // The group named exactly `name`; nullopt when no group bears it.
  std::optional<Group> group(std::string_view name) const {
    DBHandle db = Open("group");
    if (detail::HasZero(name)) return std::nullopt;
    std::string owned(name);
    // A group that does not exist reports nothing; an empty one reports 0.
    std::uint32_t count = UINT32_MAX, width = 0;
    char probe[1];
    if (!Kelvo_EnumRecordNameOfGroup(db, owned.c_str(), probe, 0, &count, &width) &&
        count == UINT32_MAX) {
      return std::nullopt;
    }
    std::vector<char> slots(static_cast<std::size_t>(count) * detail::kNameSlot);
    if (count != 0 &&
        !Kelvo_EnumRecordNameOfGroup(db, owned.c_str(), slots.data(),
                                     static_cast<std::uint32_t>(slots.size()), &count, &width)) {
      detail::Fail(detail::Call("group", name));
    }
    std::uint32_t number = count ? Locate(db, slots, count) : 0;
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      names.push_back(detail::SlotText(&slots[static_cast<std::size_t>(i) * detail::kNameSlot],
                                       detail::kNameSlot));
    }
    return Group(db, std::move(owned), std::move(names), number);
  }

  // The groups that the group information table names, in table order
  // (entries whose group does not exist are left out).
  std::vector<Group> groups() const {
    std::vector<Group> found;
    for (const GroupInfo& entry : group_info()) {
      if (std::optional<Group> g = group(entry.name)) found.push_back(std::move(*g));
    }
    return found;
  }

 private:
  Database(DBHandle db, int) noexcept : Owner(db) {}

  template <typename Fn>
  static std::vector<std::string> Listed(const char* call, Fn enumerate) {
    std::optional<std::vector<std::string>> items = detail::Enumerate(enumerate);
    if (!items) detail::Fail(call);
    return std::move(*items);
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

  // The group number of a group whose records' name slots are `slots`: the
  // handle the name index gives for a name at its own record number names a
  // candidate, which must then hold the same names at every position (read as
  // the enumeration read them) and no record past the last.
  static std::uint32_t Locate(DBHandle db, const std::vector<char>& slots, std::uint32_t count) {
    auto slot = [&](std::uint32_t i) {
      return &slots[static_cast<std::size_t>(i) * detail::kNameSlot];
    };
    auto holds = [&](std::uint32_t group) {
      for (std::uint32_t i = 0; i < count; ++i) {
        char name[detail::kNameSlot] = {};
        std::uint32_t size = sizeof name;
        Kelvo_ReadRecord(db, ((i + 1) << 16) | group, 2, name, nullptr, &size);
        if (std::memcmp(name, slot(i), sizeof name) != 0) return false;
      }
      std::uint32_t size = UINT32_MAX;
      if (count < 0xffffu)
        Kelvo_ReadRecord(db, ((count + 1) << 16) | group, 2, nullptr, nullptr, &size);
      return size == UINT32_MAX;
    };
    std::set<std::uint32_t> tried;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = detail::SlotText(slot(i), detail::kNameSlot);
      if (name.empty()) continue;
      RecordHandle h = Kelvo_GetRecordHandle(db, name.c_str(), 0);
      std::uint32_t group = h & 0xffffu;
      if ((h >> 16) != i + 1 || group == 0 || !tried.insert(group).second) continue;
      if (holds(group)) return group;
    }
    return 0;
  }
};

// ---- Sharing --------------------------------------------------------------

// Whether the records of the file at `path` are loaded in some process now.
inline bool is_shared(std::string_view path) {
  return !detail::HasZero(path) && Kelvo_IsSharedDatabase(std::string(path).c_str()) != 0;
}

// The time stamp of this process's last successful save; nullopt before one.
inline std::optional<std::uint32_t> last_save_time() noexcept {
  std::uint32_t stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
  return stamp ? std::optional<std::uint32_t>(stamp) : std::nullopt;
}

// The time stamp stored in the file at `path`.
inline std::uint32_t save_time(std::string_view path) {
  std::uint32_t stamp =
      detail::HasZero(path) ? 0 : Kelvo_GetLastDBSaveTime(0, std::string(path).c_str());
  if (stamp == 0) detail::Fail(detail::Call("save_time", path));
  return stamp;
}

// Tells every process of this user that database `dbName`, saved at `stamp`,
// lies at `path`.
inline void advertise(std::string_view dbName, std::uint32_t stamp, std::string_view path) {
  if (detail::HasZero(dbName) || detail::HasZero(path) ||
      !Kelvo_CreateDBFileMappingInfo(std::string(dbName).c_str(), stamp,
                                     std::string(path).c_str())) {
    detail::Fail(detail::Call("advertise", dbName, stamp, path));
  }
}

// Copies the file advertised under `dbName` to `destPath`; false when there is
// no such advertisement, the file changed or its records are loaded nowhere.
inline bool try_copy_advertised(std::string_view dbName, std::string_view destPath) {
  return !detail::HasZero(dbName) && !detail::HasZero(destPath) &&
         Kelvo_CreateDBFileFromMapping(std::string(dbName).c_str(),
                                       std::string(destPath).c_str()) != 0;
}
inline void copy_advertised(std::string_view dbName, std::string_view destPath) {
  if (!try_copy_advertised(dbName, destPath)) {
    detail::Fail(detail::Call("copy_advertised", dbName, destPath));
  }
}

}  // namespace kelvo

#endif  // KELVO_KELVO_HPP_
