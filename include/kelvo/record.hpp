// kelvo::Record: reading and writing one record's fields, its type, its
// versions and whole snapshots of it (see kelvo.hpp).
#ifndef KELVO_RECORD_HPP_
#define KELVO_RECORD_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "field.hpp"
#include "history.hpp"
#include "kelvo.h"
#include "schema.hpp"
#include "snapshot.hpp"

namespace kelvo {

class Database;
template <typename T>
class Bound;

// What the change feed keeps of a record beside its fields (kelvo.h): the
// number of its writes finished since its record area was filled, and when
// the last one finished.
struct WriteInfo {
  std::uint64_t version = 0;
  // From the writer's coarse real-time clock (a few milliseconds): a hint
  // for people, since clocks are set and move backwards; versions order a
  // record's writes. nullopt before the first write.
  std::optional<TimePoint> time;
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
  // not exist (or the database is closed).
  std::optional<FieldInfo> field(Field f) const noexcept {
    // A read without a buffer reports size and type and then fails; the
    // sentinel tells a report from a miss (no field is 4 GiB wide).
    std::uint32_t code = 0, size = UINT32_MAX;
    const bool proxy = f.id() == detail::kTypeProxyField;
    Kelvo_ReadRecord(db_, handle_, f.id(), nullptr, proxy ? nullptr : &code, &size);
    if (size == UINT32_MAX) return std::nullopt;
    if (proxy) code = ProxyCode();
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
      static_assert(detail::kPlainValue<T>,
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
    RefuseKey(f, [&] { return Describe("set", f); });
    std::optional<FieldInfo> target = Target(f);
    if (!target) Missing(Describe("set", f));
    if (target->size != sizeof(T)) {
      detail::Fail(Reason::size_mismatch, Describe("set", f),
                   detail::SizeText(target->size, sizeof(T)));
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
    RefuseKey(f, [&] { return Describe("set", f, text); });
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
    RefuseKey(f, [&] { return Describe("set_bytes", f, length); });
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

  // Writes several fields as one write (Kelvo_WriteFields): every value is
  // checked as set() checks it, and any refused refuses them all, nothing
  // written; in loaded mode readers of a snapshot see all of them or none,
  // and the record's version steps once.
  //   pump.set_many({{kSpeed, 1480}, {4, std::uint16_t{2}}, {5, "manual"}});
  void set_many(std::initializer_list<FieldValue> values) const {
    set_many(values.begin(), values.size());
  }
  void set_many(const std::vector<FieldValue>& values) const {
    set_many(values.data(), values.size());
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
  // nullopt when the record has no field 6 (as field(6)); a record that does
  // not exist throws.
  std::optional<std::string> record_class() const {
    std::optional<std::string> text = Text(detail::kClassField, "record_class");
    if (!text && (!detail::Alive(db_) || Kelvo_GetRecordType(db_, handle_) == 0)) {
      Missing(Describe("record_class"));
    }
    return text;
  }

  // The record's type: its number, or the whole type with its fields.
  std::uint32_t type_number() const {
    const std::uint32_t number = Kelvo_GetRecordType(db_, handle_);
    if (number == 0) Missing(Describe("type_number"));
    return number;
  }
  RecordType type() const {
    const std::uint32_t number = Kelvo_GetRecordType(db_, handle_);
    std::optional<RecordType> found;
    if (number != 0) found = detail::ReadType(db_, number, [&] { return Describe("type"); });
    if (!found) Missing(Describe("type"));
    return std::move(*found);
  }

  // Loaded mode: the version and the last write's time, read together as of
  // one moment. A build-mode record keeps neither (refused).
  WriteInfo write_info() const { return Versions("write_info"); }
  std::uint64_t version() const { return Versions("version").version; }
  std::optional<TimePoint> write_time() const { return Versions("write_time").time; }

  // Loaded mode: the field bound for reads in line (bound.hpp), holding a
  // T as get<T> would read it; for the fields read over and over.
  template <typename T>
  Bound<T> bind(Field f) const;
  template <typename F, typename = detail::IfTyped<F>>
  Bound<typename F::value_type> bind(const F& f) const;

  // Loaded mode: the field's history (kelvo.h, "history rings"), oldest
  // first: the entries written from `from` to `to` (both included), of
  // those the newest `last` (0: all), or the last `n`. History::lost()
  // says when the ring no longer held all that was asked for. A field that
  // keeps no history on this record is not_found; `from` after `to` is
  // refused.
  History history(Field f, TimePoint from, TimePoint to = TimePoint::max(),
                  std::uint32_t last = 0) const {
    const std::uint64_t a = detail::NsOf(from), b = detail::NsOf(to);
    if (a > b) detail::Fail(Reason::refused, Describe("history", f), "from is after to");
    return ReadHistory(f, a, b, last, "history");
  }
  History history_last(Field f, std::uint32_t n) const {
    return ReadHistory(f, 0, UINT64_MAX, n, "history_last");
  }

  // All fields as one moment left them, with the version that moment shows:
  // fields read from it never mix two writes, as separate reads may. Both
  // modes (build mode: version 0).
  Snapshot snapshot() const {
    // Most bodies fit a first guess and take one call; a larger one reports
    // its size (a record's body never changes it) and takes a second.
    std::vector<unsigned char> body(kSnapshotGuess);
    std::uint64_t version = 0;
    std::uint32_t size = kSnapshotGuess;
    int copied = Kelvo_ReadRecordSnapshot(db_, handle_, body.data(), &size, &version);
    if (!copied && size > kSnapshotGuess) {
      body.resize(size);
      copied = Kelvo_ReadRecordSnapshot(db_, handle_, body.data(), &size, &version);
    }
    if (!copied) {
      if (!detail::Alive(db_) || Kelvo_GetRecordType(db_, handle_) == 0) {
        Missing(Describe("snapshot"));
      }
      ReadFailed(Describe("snapshot"));
    }
    body.resize(size);
    return Snapshot(db_, handle_, Kelvo_GetRecordType(db_, handle_), std::move(body), version);
  }

 private:
  friend class Database;  // lists names as Text() reads them

  // Calls are described only when they fail: reads and writes build no
  // string on their way through.
  template <typename... Extra>
  std::string Describe(const char* name, Field f, const Extra&... extra) const {
    return detail::DescribeField(name, handle_, f, extra...);
  }
  std::string Describe(const char* name) const { return detail::DescribeRecord(name, handle_); }

  static bool CodeMatches(Field f, std::uint32_t code) noexcept {
    return detail::CodeMatches(f, code);
  }
  static void CheckFits(const std::string& call, Field f, FieldInfo found, std::size_t wanted) {
    detail::CheckFits(call, f, found, wanted);
  }

  static constexpr std::uint32_t kSnapshotGuess = 256;

  // Field 7's own type code, which loaded reads report as field 8's value.
  std::uint32_t ProxyCode() const noexcept {
    return detail::OwnCode(db_, Kelvo_GetRecordType(db_, handle_), detail::kTypeProxyField)
        .value_or(0);
  }

  WriteInfo Versions(const char* call) const {
    std::uint64_t version = 0, time = 0;
    if (!Kelvo_GetRecordVersion(db_, handle_, &version, &time)) {
      if (!detail::Alive(db_) || Kelvo_GetRecordType(db_, handle_) == 0) Missing(Describe(call));
      if (!detail::Loaded(db_, group_number())) {
        detail::Fail(Reason::refused, Describe(call), "a build-mode record keeps no versions");
      }
      ReadFailed(Describe(call));
    }
    return WriteInfo{version, detail::WriteTimeOf(time)};
  }

  History ReadHistory(Field f, std::uint64_t from, std::uint64_t to, std::uint32_t last,
                      const char* call) const {
    // A code asked for is checked first, as typed reads check it.
    if (f.code()) {
      std::optional<FieldInfo> found = field(f);
      if (found && !CodeMatches(f, found->code)) {
        CheckFits(Describe(call, f), f, *found, found->size);
      }
    }
    History h;
    if (!detail::HistoryReader::Read(db_, handle_, f.id(), from, to, last, &h)) {
      std::optional<FieldInfo> found = field(f);
      if (!found) Missing(Describe(call, f));
      if (!CodeMatches(f, found->code)) CheckFits(Describe(call, f), f, *found, found->size);
      if (!detail::Loaded(db_, group_number())) {
        detail::Fail(Reason::refused, Describe(call, f), "a build-mode record keeps no history");
      }
      detail::Fail(Reason::not_found, Describe(call, f), "the field keeps no history here");
    }
    return h;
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

  // Why a write of a field that exists and fits was refused.
  [[noreturn]] void WriteFailed(const std::string& call, Field f) const {
    std::optional<FieldInfo> found = field(f);
    if (!found) Missing(call);
    if (!CodeMatches(f, found->code)) CheckFits(call, f, *found, found->size);
    if (!detail::Loaded(db_, group_number())) detail::Refused(call);
    detail::Fail(Reason::busy, call, "the record stayed held by another writer for a second");
  }

  // A field of exactly sizeof(T) bytes; `describe` names the call.
  template <typename T, typename Describer>
  T Get(Field f, Describer describe) const {
    unsigned char buffer[sizeof(T)] = {};
    std::uint32_t code = 0, size = sizeof(T);
    const bool proxy = f.id() == detail::kTypeProxyField;
    int read = Kelvo_ReadRecord(db_, handle_, f.id(), buffer, proxy ? nullptr : &code, &size);
    // A failed read that reported nothing leaves the capacity in `size`.
    if (!read && size == sizeof(T)) {
      if (!field(f)) Missing(describe());
      ReadFailed(describe());
    }
    if (proxy && f.code()) code = ProxyCode();
    if (size != sizeof(T) || !CodeMatches(f, code))
      CheckFits(describe(), f, {code, size}, sizeof(T));
    return detail::ValueAt<T>(buffer);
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

  // Loaded mode: fields 1 and 2 are the keys the file's indexes hold, and
  // those keep the saved ones; a new ID or name would find nothing.
  template <typename Describer>
  void RefuseKey(Field f, Describer describe) const {
    if (f.id() != detail::kIdField && f.id() != detail::kNameField) return;
    if (!detail::Loaded(db_, group_number())) return;
    detail::Fail(Reason::refused, describe(),
                 std::string(f.id() == detail::kIdField ? "field 1 is the record's ID"
                                                        : "field 2 is the record's name") +
                     ", a key of the file's index, which keeps the saved one: the record "
                     "would no longer be found by the new one (change it in a build and "
                     "save)");
  }

  void set_many(const FieldValue* values, std::size_t count) const {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
      fields += (i ? ", " : "") + detail::FieldText(values[i].field());
    }
    const std::string call = "set_many(" + detail::Hex(handle_) + ", {" + fields + "})";
    std::vector<KelvoFieldValue> writes;
    std::vector<std::string> padded;  // fields 1 and 2, as Write() pads them
    padded.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const FieldValue& v = values[i];
      const Field f = v.field();
      RefuseKey(f, [&] { return call; });
      for (std::size_t j = 0; j < i; ++j) {
        if (values[j].field().id() == f.id()) {
          detail::Fail(Reason::refused, call, "field " + std::to_string(f.id()) +
                                                  " is given twice");
        }
      }
      std::optional<FieldInfo> target = Target(f);
      if (!target) {
        if (!detail::Alive(db_)) Missing(call);
        detail::Fail(Reason::not_found, call, "no field " + std::to_string(f.id()));
      }
      std::size_t length = v.data().size();
      const std::string at = "field " + std::to_string(f.id()) + ": ";
      if (v.form() == FieldValue::Form::value && length != target->size) {
        detail::Fail(Reason::size_mismatch, call, at + detail::SizeText(target->size, length));
      }
      if (v.form() == FieldValue::Form::text) {
        if (detail::HasZero(v.data())) {
          detail::Fail(Reason::refused, call, at + "the text holds a zero byte");
        }
        if (length >= target->size) {
          detail::Fail(Reason::text_too_long, call,
                       at + "the text needs " + std::to_string(length + 1) +
                           " bytes, the field has " + std::to_string(target->size));
        }
        ++length;  // its zero, which the string holds beyond its size
      }
      if (v.form() == FieldValue::Form::bytes && length > target->size) {
        detail::Fail(Reason::size_mismatch, call,
                     at + "the field has " + std::to_string(target->size) + " bytes");
      }
      const char* data = v.data().c_str();
      if (f.id() == detail::kIdField || f.id() == detail::kNameField) {
        padded.push_back(v.data());
        padded.back().resize(v.data().size() + 5, '\0');
        data = padded.back().data();
      }
      writes.push_back(KelvoFieldValue{f.id(), target->code,
                                       static_cast<std::uint32_t>(length), data});
    }
    if (writes.empty()) detail::Fail(Reason::refused, call, "no fields");
    if (Kelvo_WriteFields(db_, handle_, writes.data(),
                          static_cast<std::uint32_t>(writes.size()))) {
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<FieldInfo> found = field(values[i].field());
      if (!found) Missing(call);
      if (!CodeMatches(values[i].field(), found->code)) {
        CheckFits(call, values[i].field(), *found, found->size);
      }
    }
    if (!detail::Loaded(db_, group_number())) detail::Refused(call);
    detail::Fail(Reason::busy, call, "the record stayed held by another writer for a second");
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
