// kelvo::Bound<T>: one field of one loaded record, resolved once and read
// in line (kelvo.h, "bound fields"), for the fields a program reads over
// and over (see kelvo.hpp).
#ifndef KELVO_BOUND_HPP_
#define KELVO_BOUND_HPP_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "field.hpp"
#include "kelvo.h"
#include "record.hpp"

namespace kelvo {

// A field of a loaded record that holds a T: get() reads it without a call
// into the library while no write is in progress (a field of up to 8 bytes
// within one aligned word), set() writes it through the library. Cheap to
// copy, valid while its database is open; used after the database was
// closed, it throws Reason::no_database, and never reads the record area.
template <typename T>
class Bound {
  static_assert(detail::kPlainValue<T> && !std::is_same_v<T, std::string>,
                "Bound<T>: T must be trivially copyable and default constructible");

 public:
  // Binds nothing: get() and set() throw.
  Bound() noexcept = default;

  // Field `f` of `record`, which must be a loaded record holding a T there:
  // sizeof(T) bytes, with the type code `f` names if it names one. Throws
  // not_found (no such record or field), size_mismatch, code_mismatch,
  // refused (a build-mode record) or no_database.
  Bound(const Record& record, Field f) {
    const auto describe = [&] { return detail::DescribeField("bind", record.handle(), f); };
    if (Kelvo_BindField(record.database(), record.handle(), f.id(), &binding_)) {
      detail::CheckFits(describe(), f, FieldInfo{binding_.type, binding_.size}, sizeof(T));
      return;
    }
    if (!detail::Alive(record.database())) {
      detail::Fail(Reason::no_database, describe(), "no database (closed)");
    }
    const std::optional<FieldInfo> found = record.field(f);
    if (!found) detail::Fail(Reason::not_found, describe());
    detail::CheckFits(describe(), f, *found, sizeof(T));
    detail::Fail(Reason::refused, describe(), "a build-mode record binds no field");
  }

  // The field as one whole write left it.
  T get() const {
    if constexpr (sizeof(T) <= 8) {
      std::uint64_t value;
      if (__builtin_expect(Kelvo_ReadBoundInLine(&binding_, &value), 1)) {
        T t;
        std::memcpy(&t, &value, sizeof(T));
        return t;
      }
    }
    T t;
    if (!Kelvo_ReadBound(&binding_, &t)) Failed("get");
    return t;
  }
  // The same, nullopt where get() throws.
  std::optional<T> try_get() const noexcept {
    T t;
    if (!Kelvo_ReadBound(&binding_, &t)) return std::nullopt;
    return t;
  }

  // Writes a T with the field's own type code.
  void set(const T& value) const {
    if (!Kelvo_WriteRecord(binding_.db, binding_.record, binding_.field, &value, binding_.type,
                           static_cast<std::uint32_t>(sizeof(T)))) {
      Failed("set");
    }
  }

  Record record() const noexcept { return Record(binding_.db, binding_.record); }
  std::uint32_t field() const noexcept { return binding_.field; }
  // The binding itself, for kelvo.h's calls.
  const KelvoBinding& binding() const noexcept { return binding_; }

 private:
  [[noreturn]] void Failed(const char* call) const {
    const std::string describe = detail::DescribeField(call, binding_.record, binding_.field);
    if (binding_.live == nullptr) detail::Fail(Reason::no_database, describe, "nothing bound");
    if (!detail::Alive(binding_.db)) {
      detail::Fail(Reason::no_database, describe, "no database (closed)");
    }
    detail::Fail(Reason::busy, describe, "the record stayed held by another writer for a second");
  }

  // All a bound field is: 48 bytes, so that a program that reads many
  // keeps them close.
  KelvoBinding binding_{};
};

template <typename T>
Bound<T> Record::bind(Field f) const {
  return Bound<T>(*this, f);
}

template <typename F, typename>
Bound<typename F::value_type> Record::bind(const F& f) const {
  return Bound<typename F::value_type>(*this, f.field());
}

}  // namespace kelvo

#endif  // KELVO_BOUND_HPP_
