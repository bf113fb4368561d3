// kelvo::Field and kelvo::TypedField: how a caller names a field, and the
// checks that every typed read makes, from a record or from a snapshot
// (see kelvo.hpp).
#ifndef KELVO_FIELD_HPP_
#define KELVO_FIELD_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// What a record's type says of one field.
struct FieldInfo {
  std::uint32_t code;
  std::uint32_t size;
};

// One field's new value for Record::set_many, which writes all of them as
// one write: a value of exactly the field's size, a text (written with its
// zero), or bytes for the start of the field (FieldValue::bytes).
class FieldValue {
 public:
  enum class Form { value, text, bytes };

  template <typename T, typename = std::enable_if_t<std::is_trivially_copyable_v<T> &&
                                                    !std::is_pointer_v<T> && !std::is_array_v<T>>>
  FieldValue(Field f, const T& value)
      : field_(f), form_(Form::value), data_(Bytes(&value, sizeof(T))) {}
  FieldValue(Field f, std::string_view text)
      : field_(f), form_(Form::text), data_(Bytes(text.data(), text.size())) {}
  FieldValue(Field f, const char* text) : FieldValue(f, std::string_view(text)) {}
  FieldValue(Field f, const std::string& text) : FieldValue(f, std::string_view(text)) {}
  // A typed field's value converts to its T first, as set(f, value) does.
  template <typename T, typename V>
  FieldValue(const TypedField<T>& f, const V& value) : FieldValue(f.field(), Convert<T>(value)) {}

  static FieldValue bytes(Field f, const void* data, std::size_t length) {
    FieldValue v(f, std::string_view(static_cast<const char*>(data), length));
    v.form_ = Form::bytes;
    return v;
  }

  Field field() const noexcept { return field_; }
  Form form() const noexcept { return form_; }
  // The value's bytes (a text without its zero).
  const std::string& data() const noexcept { return data_; }

 private:
  static std::string Bytes(const void* data, std::size_t n) {
    return std::string(static_cast<const char*>(data), n);
  }
  template <typename T, typename V>
  static auto Convert(const V& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      static_assert(std::is_convertible_v<const V&, std::string_view>,
                    "FieldValue(TypedField<std::string>, value): the value must be text");
      return std::string_view(value);
    } else {
      static_assert(std::is_convertible_v<const V&, T>,
                    "FieldValue(TypedField<T>, value): the value must convert to T");
      return static_cast<T>(value);
    }
  }

  Field field_;
  Form form_;
  std::string data_;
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

// T as a template argument that is never deduced from a call's arguments.
template <typename T>
struct Same {
  using type = T;
};

// What get<T> and the columns take besides text.
template <typename T>
constexpr bool kPlainValue = (std::is_trivially_copyable_v<T> &&
                              std::is_default_constructible_v<T> && !std::is_pointer_v<T>);

// "3", or with an expected code "{3, 7}".
inline std::string FieldText(Field f) {
  std::string field = std::to_string(f.id());
  if (f.code()) field = "{" + field + ", " + std::to_string(*f.code()) + "}";
  return field;
}

// "name(0x00010001, 3)", or with an expected code "name(0x00010001, {3, 7})":
// how a call on one field of one record names itself.
template <typename... Extra>
std::string DescribeField(const char* name, RecordHandle handle, Field f, const Extra&... extra) {
  std::string call = std::string(name) + "(" + Hex(handle) + ", " + FieldText(f);
  ((call += ", " + Arg(extra)), ...);
  return call + ")";
}
inline std::string DescribeRecord(const char* name, RecordHandle handle) {
  return std::string(name) + "(" + Hex(handle) + ")";
}

inline bool CodeMatches(Field f, std::uint32_t code) noexcept {
  return !f.code() || *f.code() == code;
}

inline std::string SizeText(std::uint32_t size, std::size_t wanted) {
  return "the field has " + std::to_string(size) + " bytes, not " + std::to_string(wanted);
}

// Throws for a field that exists but is not what the caller asked for:
// `wanted` bytes with the code `f` names, if it names one.
inline void CheckFits(const std::string& call, Field f, FieldInfo found, std::size_t wanted) {
  if (found.size != wanted) Fail(Reason::size_mismatch, call, SizeText(found.size, wanted));
  if (!CodeMatches(f, found.code)) {
    Fail(Reason::code_mismatch, call,
         "the field's type code is " + std::to_string(found.code) + ", not " +
             std::to_string(*f.code()));
  }
}

// A field's own type code as its record's type defines it. Loaded reads of
// field 7 report field 8's value in its place (kelvo.h), so the C++ layer
// takes field 7's code from the type instead.
inline std::optional<std::uint32_t> OwnCode(DBHandle db, std::uint32_t type,
                                            std::uint32_t id) noexcept {
  std::uint32_t code = 0;
  if (!Kelvo_GetFieldInfo(db, type, id, &code, nullptr, nullptr)) return std::nullopt;
  return code;
}

// The bytes of a T, read from a buffer of exactly sizeof(T) bytes.
template <typename T>
T ValueAt(const unsigned char* bytes) noexcept {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_FIELD_HPP_
