/*
 * Converts one field between its raw record bytes and a JavaScript value, leaving the byte format
 * to the codec. Both directions first settle the field's format through Concrete(). FieldToJs()
 * then chooses the JavaScript type by the decoded value, and FieldFromJs() builds a codec value by
 * the JavaScript type and lets Encode() judge whether it suits the field.
 */
#include "values.h"

#include <cmath>

namespace kelvo_opcua {

namespace {

using codec::Kind;
using codec::Value;

bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that follow the lead byte; 4 marks a byte that cannot start a
    // character.
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2
                        : (c >> 3) == 0x1e ? 3 : 4;
    // For ASCII the sum can't reach the size plus one, so the loop goes on. A sequence cut short
    // returns false: at i = 1 of 3 bytes, n = 2 gives 3 >= 3.
    if (n == 4 || i + n >= s.size() + (n == 0)) return n == 0;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07. E2 82 AC starts as 2, becomes
    // 0x82 and ends as 0x20AC.
    uint32_t cp = n == 0 ? c : c & (0x3fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

codec::FieldFormat Concrete(const Field& f) {
  codec::FieldFormat format = f.format;
  format.kind = f.shape.kind;
  return format;
}

}  // namespace

Napi::Value FieldToJs(Napi::Env env, const Field& f, const uint8_t* body) {
  const Value v = codec::Decode(Concrete(f), body + f.offset);
  switch (v.type()) {
    case Value::Type::kSigned:
      // A Number is a double and exact only up to 2^53, so the 64-bit kinds go out as BigInt
      // whatever their value.
      if (f.shape.kind == Kind::kI64) return Napi::BigInt::New(env, v.as_signed());
      return Napi::Number::New(env, static_cast<double>(v.as_signed()));
    case Value::Type::kUnsigned:
      if (f.shape.kind == Kind::kU64) return Napi::BigInt::New(env, v.as_unsigned());
      return Napi::Number::New(env, static_cast<double>(v.as_unsigned()));
    case Value::Type::kFloat:
      return Napi::Number::New(env, v.as_float());
    case Value::Type::kBool:
      return Napi::Boolean::New(env, v.as_bool());
    case Value::Type::kText:
      if (f.shape.textOrHex && !ValidUtf8(v.text())) {
        // Taken from the record body over the field's full size, not from the decoded text.
        return Napi::String::New(env, codec::Hex(body + f.offset, f.size));
      }
      return Napi::String::New(env, v.text());
    case Value::Type::kBytes:
      return Napi::Buffer<uint8_t>::Copy(env, v.bytes().data(), v.bytes().size());
  }
  return env.Undefined();
}

std::vector<uint8_t> FieldFromJs(const Field& f, const Napi::Value& value) {
  const codec::FieldFormat format = Concrete(f);
  const Kind kind = f.shape.kind;
  const bool integer = kind == Kind::kI8 || kind == Kind::kI16 || kind == Kind::kI32 ||
                       kind == Kind::kI64 || kind == Kind::kU8 || kind == Kind::kU16 ||
                       kind == Kind::kU32 || kind == Kind::kU64;
  Value v;
  if (value.IsBigInt()) {
    bool lossless = false;
    const Napi::BigInt big = value.As<Napi::BigInt>();
    const int64_t s = big.Int64Value(&lossless);
    // 2^63 fails here and passes as unsigned below; 2^64 fails both.
    if (lossless) {
      v = s < 0 ? Value::Signed(s) : Value::Unsigned(static_cast<uint64_t>(s));
    } else {
      const uint64_t u = big.Uint64Value(&lossless);
      if (!lossless) throw codec::Error(codec::Reason::kOutOfRange, "the integer is out of range");
      v = Value::Unsigned(u);
    }
  } else if (value.IsNumber()) {
    const double d = value.As<Napi::Number>().DoubleValue();
    if (integer) {
      // Infinity equals its own truncation, so it needs the separate finite test.
      if (!std::isfinite(d) || std::trunc(d) != d) {
        throw codec::Error(codec::Reason::kWrongType, "an integer field takes an integer");
      }
      // Beyond 2^53 a double may already stand for a neighbouring integer, so larger values have
      // to come as BigInt. The bound also keeps the casts below within 64 bits.
      if (std::fabs(d) > 9007199254740992.0) {
        throw codec::Error(codec::Reason::kOutOfRange, "the integer is out of range");
      }
      v = d < 0 ? Value::Signed(static_cast<int64_t>(d)) : Value::Unsigned(static_cast<uint64_t>(d));
    } else {
      v = Value::Float(d, kind == Kind::kF32);
    }
  } else if (value.IsBoolean()) {
    v = Value::Bool(value.As<Napi::Boolean>().Value());
  } else if (value.IsString()) {
    v = Value::Text(value.As<Napi::String>().Utf8Value());
  } else if (value.IsBuffer()) {
    const Napi::Buffer<uint8_t> buffer = value.As<Napi::Buffer<uint8_t>>();
    v = Value::Bytes(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length()));
  } else {
    throw codec::Error(codec::Reason::kWrongType, "a value of no type the field takes");
  }
  return codec::Encode(format, v);
}

}  // namespace kelvo_opcua
