// What the codec's rooms share and its users do not see.
#ifndef KELVO_CODEC_INTERNAL_H_
#define KELVO_CODEC_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo_codec/codec.h"

namespace kelvo {
namespace codec {
namespace internal {

// The shortest digits that read back as the same double (or, `single`, the
// same float): 1450, 0.1, 1e+20; nan, inf, -inf.
std::string FormatFloat(double v, bool single);

// A value as a message quotes it: 70000, 1.5, true, "a text" (at most 40
// characters shown), 3 bytes.
std::string Shown(const Value& v);

// "a 4-byte field", "an i16 field", "a 12-byte text field".
std::string FieldPhrase(const FieldFormat& field);

// Decimal, or hex after 0x, with an optional sign; no spaces. *beyond (may
// be null) tells an integer of more than 64 bits from text that is none.
bool ParseInteger(std::string_view s, bool* negative, uint64_t* magnitude,
                  bool* beyond = nullptr);

// Whether the field takes integers at all: an integer kind, or no kind and
// 1, 2, 4 or 8 bytes.
bool TakesIntegers(const FieldFormat& field);

// Throws kOutOfRange, quoting `shown`, when -magnitude (negative) or
// magnitude does not fit a field that TakesIntegers.
void CheckInteger(bool negative, uint64_t magnitude, const FieldFormat& field,
                  const std::string& shown);

// `text` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// The length of the valid UTF-8 sequence at s[i] (i < s.size()), with its
// code point in *codePoint (may be null); 0 when none starts there.
std::size_t Utf8Length(std::string_view s, std::size_t i, uint32_t* codePoint = nullptr);

// Whether an integer kind is signed.
bool IsSigned(Kind kind);

// Throws Error(kBadTypes): a fault of a schema document at `path`.
[[noreturn]] void Bad(const std::string& path, const std::string& message);

// A key or name quoted for a message: "speed", at most 64 bytes shown.
std::string Quoted(const std::string& text);

// Whether bytes read as a text without a kind: UTF-8 without control
// characters but tab, line feed and carriage return (convention 1).
bool IsText(std::string_view text);

}  // namespace internal
}  // namespace codec
}  // namespace kelvo

#endif  // KELVO_CODEC_INTERNAL_H_
