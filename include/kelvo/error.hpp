// kelvo::Error and how the C++ layer words a failure (see kelvo.hpp).
#ifndef KELVO_ERROR_HPP_
#define KELVO_ERROR_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelvo.h"

namespace kelvo {

// Why a call failed, for a program to act on; the message says it for people.
// The library never says why a call failed: an open or a save that it
// refuses is looked into from the outside (diagnose.hpp), and the reasons
// below `busy` come from there.
enum class Reason {
  no_database,    // the owner was moved from or closed, or a Record's database was closed
  not_found,      // no such record, field or group; a file or directory that is not there
  size_mismatch,  // the value's size is not the field's
  code_mismatch,  // the field's type code is not the one asked for
  text_too_long,  // the text and its zero byte do not fit the field
  refused,        // the library refused and nothing outside it tells why, or an argument
                  // it cannot take
  busy,           // a record stayed held by another writer for a second, or the file is
                  // being saved in place: the call may be tried again
  permission_denied,  // this user may not read the file, or enter or write a directory
  not_a_file,         // the path names a directory, a FIFO, a device or a socket
  not_a_database,     // the file's bytes are no database file
  damaged,            // a database file whose header does not hold together
  sections_unusable,  // the user's shared-section directory is not the user's own
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, Reason reason = Reason::refused)
      : std::runtime_error(what), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

namespace detail {

// A name slot of the enumerations and of the group information table.
constexpr std::uint32_t kNameSlot = 33;
// Fields with a meaning for the library (kelvo.h).
constexpr std::uint32_t kIdField = 1, kNameField = 2, kClassField = 6, kTypeProxyField = 7;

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

[[noreturn]] inline void Fail(Reason reason, const std::string& call,
                              const std::string& why = "") {
  throw Error(call + " failed" + (why.empty() ? "" : ": " + why), reason);
}
[[noreturn]] inline void Refused(const std::string& call) { Fail(Reason::refused, call); }

// The C interface takes zero-terminated strings: a zero byte inside a
// string_view would silently cut the name short.
inline bool HasZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The text of a name slot: up to its first zero, at most the slot.
inline std::string SlotText(const char* slot, std::size_t width) {
  const void* zero = std::memchr(slot, 0, width);
  return std::string(slot, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - slot)
                                : width);
}

// Whether `db` names an open database: a bad handle reaches none and so
// reports no count, where any database reports its group information's.
inline bool Alive(DBHandle db) noexcept {
  std::uint32_t count = UINT32_MAX, width = 0;
  char probe[1];
  Kelvo_EnumGroupName(db, probe, 0, &count, &width);
  return count != UINT32_MAX;
}

// Whether group `group` of `db` is a loaded one: only a loaded group
// reports its record count to the group enumeration.
inline bool Loaded(DBHandle db, std::uint32_t group) noexcept {
  char name[kNameSlot];
  if (!Kelvo_GetGroupNameOf(db, group, name, sizeof name)) return false;
  std::uint32_t count = UINT32_MAX, width = 0;
  char probe[1];
  Kelvo_EnumRecordNameOfGroup(db, name, probe, 0, &count, &width);
  return count != UINT32_MAX;
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_ERROR_HPP_
