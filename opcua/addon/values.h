// Field values between the codec and JavaScript: numbers up to 32 bits as
// Number, 64-bit integers as BigInt, floats as Number, bool as Boolean,
// text as String, bytes as Buffer. The codec's rules decide everything
// else, as in every other face of Kelvo.
#ifndef KELVO_OPCUA_VALUES_H_
#define KELVO_OPCUA_VALUES_H_

#include <napi.h>

#include "catalog.h"

namespace kelvo_opcua {

// The value of field `f` in a record body of `bodySize` bytes.
Napi::Value FieldToJs(Napi::Env env, const Field& f, const uint8_t* body);

// The bytes of field `f` for a JavaScript value; throws codec::Error
// (kWrongType for a value of another type, kOutOfRange for one that does
// not fit).
std::vector<uint8_t> FieldFromJs(const Field& f, const Napi::Value& value);

}  // namespace kelvo_opcua

#endif  // KELVO_OPCUA_VALUES_H_
