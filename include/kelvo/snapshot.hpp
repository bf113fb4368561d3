// kelvo::Snapshot: a copy of one record's body as one moment left all of
// its fields, with the version it shows (see kelvo.hpp and
// Record::snapshot()).
#ifndef KELVO_SNAPSHOT_HPP_
#define KELVO_SNAPSHOT_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "field.hpp"
#include "kelvo.h"
#include "schema.hpp"

namespace kelvo {

// The bytes are the snapshot's own: they never change, whatever is written
// after. Fields are found in them as the record's type lays them out; that
// layout is asked of the database, which must still be open (a closed one
// throws Reason::no_database, as a Record does). Reads follow a Record's
// rules (size and code checks, text up to its first zero), but for field 7,
// whose own type code is reported and checked here.
class Snapshot {
 public:
  Snapshot() noexcept = default;

  RecordHandle handle() const noexcept { return handle_; }
  // The number of the record's writes finished when the copy was taken
  // (kelvo.h); 0 in build mode, where records keep no versions.
  std::uint64_t version() const noexcept { return version_; }
  // The record's type number (Database::type(number) describes it).
  std::uint32_t type_number() const noexcept { return type_; }
  // The body, laid out as the type was when the record was created.
  const std::vector<unsigned char>& body() const noexcept { return body_; }

  // A field the body holds, as the type defines it; nullopt when the type
  // has no such field, the body is too short for it (the field was defined
  // or grown after the record was made) or the database is closed.
  std::optional<FieldLayout> layout(Field f) const noexcept {
    FieldLayout found{f.id(), 0, 0, 0};
    if (!Kelvo_GetFieldInfo(db_, type_, f.id(), &found.code, &found.size, &found.offset)) {
      return std::nullopt;
    }
    if (std::uint64_t{found.offset} + found.size > body_.size()) return std::nullopt;
    return found;
  }
  std::optional<FieldInfo> field(Field f) const noexcept {
    std::optional<FieldLayout> found = layout(f);
    if (!found) return std::nullopt;
    return FieldInfo{found->code, found->size};
  }

  template <typename T>
  T get(Field f) const {
    if constexpr (std::is_same_v<T, std::string>) {
      const FieldLayout at = Find(f, [&] { return detail::DescribeField("get", handle_, f); });
      if (!detail::CodeMatches(f, at.code)) {
        detail::CheckFits(detail::DescribeField("get", handle_, f), f, {at.code, at.size}, at.size);
      }
      return Text(at);
    } else {
      static_assert(detail::kPlainValue<T>,
                    "get<T>: T must be trivially copyable and default constructible "
                    "(or std::string)");
      const FieldLayout at = Find(f, [&] { return detail::DescribeField("get", handle_, f); });
      if (at.size != sizeof(T) || !detail::CodeMatches(f, at.code)) {
        detail::CheckFits(detail::DescribeField("get", handle_, f), f, {at.code, at.size},
                          sizeof(T));
      }
      return detail::ValueAt<T>(body_.data() + at.offset);
    }
  }
  template <typename F, typename = detail::IfTyped<F>>
  typename F::value_type get(const F& f) const {
    return get<typename F::value_type>(f.field());
  }

  std::vector<unsigned char> bytes(Field f) const {
    const FieldLayout at = Find(f, [&] { return detail::DescribeField("bytes", handle_, f); });
    if (!detail::CodeMatches(f, at.code)) {
      detail::CheckFits(detail::DescribeField("bytes", handle_, f), f, {at.code, at.size}, at.size);
    }
    const auto start = body_.begin() + static_cast<std::ptrdiff_t>(at.offset);
    return std::vector<unsigned char>(start, start + static_cast<std::ptrdiff_t>(at.size));
  }

  // The conventional fields, as a Record gives them.
  std::uint32_t id() const {
    const FieldLayout at =
        Find(detail::kIdField, [&] { return detail::DescribeRecord("id", handle_); });
    if (at.size != 4) {
      detail::Fail(Reason::size_mismatch, detail::DescribeRecord("id", handle_),
                   detail::SizeText(at.size, 4));
    }
    return detail::ValueAt<std::uint32_t>(body_.data() + at.offset);
  }
  std::string name() const {
    return Text(Find(detail::kNameField, [&] { return detail::DescribeRecord("name", handle_); }));
  }
  std::optional<std::string> record_class() const {
    std::optional<FieldLayout> at = layout(detail::kClassField);
    if (!at && !detail::Alive(db_)) Closed(detail::DescribeRecord("record_class", handle_));
    if (!at) return std::nullopt;
    return Text(*at);
  }

 private:
  friend class Record;
  Snapshot(DBHandle db, RecordHandle handle, std::uint32_t type, std::vector<unsigned char> body,
           std::uint64_t version) noexcept
      : db_(db), handle_(handle), type_(type), body_(std::move(body)), version_(version) {}

  [[noreturn]] static void Closed(const std::string& call) {
    detail::Fail(Reason::no_database, call, "no database (closed)");
  }

  // The field, or a throw naming the call that describe() gives:
  // no_database once the database is closed, else not_found.
  template <typename Describer>
  FieldLayout Find(Field f, Describer describe) const {
    std::optional<FieldLayout> at = layout(f);
    if (at) return *at;
    if (!detail::Alive(db_)) Closed(describe());
    detail::Fail(Reason::not_found, describe());
  }

  std::string Text(const FieldLayout& at) const {
    if (at.size == 0) return std::string();
    return detail::SlotText(reinterpret_cast<const char*>(body_.data()) + at.offset, at.size);
  }

  DBHandle db_ = nullptr;
  RecordHandle handle_ = 0;
  std::uint32_t type_ = 0;
  std::vector<unsigned char> body_;
  std::uint64_t version_ = 0;
};

}  // namespace kelvo

#endif  // KELVO_SNAPSHOT_HPP_
