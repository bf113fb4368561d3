// Field bytes as people read and type them, shared by the subcommands.
#ifndef KELVO_TOOLS_VALUES_H_
#define KELVO_TOOLS_VALUES_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo_tool {

// "kelvo: message" on stderr; returns the exit code 1 for `return Fail(...)`.
int Fail(const std::string& message);

// Prints `head` and `text`, breaking the text at spaces so that no line
// passes `width` columns (0: no limit); later lines are indented like the
// text after `head`.
void PrintWrapped(const std::string& head, const std::string& text, unsigned width,
                  std::ostream& out = std::cout);

std::string HexBytes(const std::vector<uint8_t>& bytes, std::size_t maxBytes = SIZE_MAX);

// What a field's bytes can read as: a zero-terminated text (printable
// bytes, a zero, then only zeros) and, for a field of 1, 2, 4 or 8 bytes, a
// little-endian number. `kind` is the likelier of the two: fields 2 and 6
// (name and class) read as text, field 1 (ID) as a number; any other
// number-sized field reads as text only when the text fills more than half
// of it. `fieldId` 0: no field is meant.
struct Readable {
  enum Kind { kNone, kText, kNumber } kind = kNone;
  bool isText = false, isNumber = false;
  std::string text;
  uint64_t number = 0;
  int64_t signedNumber = 0;  // the same bytes as a two's complement value
};
Readable Interpret(const std::vector<uint8_t>& bytes, uint32_t fieldId = 0);

// The readable form for a terminal: "P-101" quoted, 1450, -3, or "" when the
// bytes have none.
std::string ReadableString(const std::vector<uint8_t>& bytes, uint32_t fieldId = 0);

// Text with every byte outside printable ASCII written as \xNN.
std::string Printable(const std::string& s);

// One field as JSON: id, type, size, hex, and text or number when readable.
nlohmann::json FieldJson(uint32_t id, uint32_t type, const std::vector<uint8_t>& bytes);
// Printable ASCII (what Printable gives) as a JSON string: only a quote and
// a backslash need escaping.
void AppendJsonText(std::string* out, const std::string& printable);

// The same, compact, appended to `out`: a dump writes millions of them.
void AppendFieldJson(std::string* out, uint32_t id, uint32_t type,
                     const std::vector<uint8_t>& bytes);

enum class ValueKind { kAuto, kText, kNumber, kHex };

// The bytes to store for `value` in a field of `size` bytes. kAuto takes a
// value that reads as an integer as a number when the field is 1, 2, 4 or 8
// bytes wide, and anything else as text. False, with a message, when the
// value does not fit: a number out of the field's range, a text that leaves
// no room for its zero byte, more hex bytes than the field holds.
bool EncodeValue(const std::string& value, ValueKind kind, uint32_t size,
                 std::vector<uint8_t>* out, std::string* error);

// 2024-01-31T12:00:00Z
std::string IsoTime(uint32_t unixTime);

// 0x00010001
std::string HandleHex(uint32_t handle);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_VALUES_H_
