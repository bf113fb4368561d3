// Field bytes as the tool's screens show them, and the helpers its
// subcommands share. How bytes read as values is the codec's
// (kelvo_codec/codec.h); this file only lays values out for a terminal.
#ifndef KELVO_TOOLS_VALUES_H_
#define KELVO_TOOLS_VALUES_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvo_codec/codec.h"

namespace kelvo_tool {

namespace codec = kelvo::codec;
using codec::Printable;

// "kelvo: message" on stderr; returns the exit code 1 for `return Fail(...)`.
int Fail(const std::string& message);

// Prints `head` and `text`, breaking the text at spaces so that no line
// passes `width` columns (0: no limit); later lines are indented like the
// text after `head`.
void PrintWrapped(const std::string& head, const std::string& text, unsigned width,
                  std::ostream& out = std::cout);

// The readable form for a screen: "P-101" quoted, 1450, -3 (4294967293),
// or "" when bytes without a kind have none. With a kind, its value:
// "text" quoted, 1.5, true, bytes in hex.
std::string ReadableString(const std::vector<uint8_t>& bytes, uint32_t fieldId = 0);
std::string ReadableString(const codec::FieldFormat& field, const std::vector<uint8_t>& bytes);

// The schema of the database at `databasePath`: the file `--schema FILE`
// (or its old name `--types`) names when `explicitPath` is not empty, else
// the one beside the database when there is one, else none. False with
// *error when the file cannot be read or is no schema; *foundAt (may be
// null) receives the path read, or "".
bool LoadSchema(const std::string& databasePath, const std::string& explicitPath,
                codec::Types* schema, std::string* error, std::string* foundAt = nullptr);

// 2024-01-31T12:00:00Z
std::string IsoTime(uint32_t unixTime);

// 0x00010001
std::string HandleHex(uint32_t handle);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_VALUES_H_
