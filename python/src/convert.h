// Field values as elements of the dtype a caller asks for: which dtypes a
// field's values go to, and the checked conversion of each element (values,
// never bits: 1.5 asked for as int64 is refused, not reinterpreted).
#ifndef KELVO_PYTHON_CONVERT_H_
#define KELVO_PYTHON_CONVERT_H_

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "common.h"

namespace kelvo_py {

// What the elements of a field's natural array hold: little-endian numbers,
// bools as one byte 0 or 1, text up to its first zero (zeros after it), or
// the field's bytes.
struct Source {
  enum class Class { kSigned, kUnsigned, kFloat, kBool, kText, kBytes };
  Class cls = Class::kBytes;
  std::uint32_t size = 0;  // bytes of an element
};

// A dtype asked for, as the conversions see it.
struct Target {
  enum class Class {
    kRaw,  // V<n>: the field's bytes as they are
    kSigned,
    kUnsigned,
    kFloat,
    kBool,
    kBytes,  // S<n>: text (or bytes) as bytes
    kText,   // U<n>: text as str
  };
  py::dtype dtype;  // for S and U given without a length, sized by Sized()
  Class cls = Class::kRaw;
  std::uint32_t size = 0;  // bytes of an element; 0: S or U without a length
  bool swap = false;       // stored in the other byte order
};

// The target of a dtype argument; raises TypeError for one that no field
// value converts to.
Target TargetOf(py::handle dtype, const std::string& call);
// `target` with a length where it was given without one: `chars`
// characters (a field's size holds at most that many).
Target Sized(const Target& target, std::uint32_t chars);
// Whether elements of `source` are elements of `target` byte for byte.
bool Identity(const Source& source, const Target& target);
// Raises kelvo.FieldTypeError (a TypeError) when values of `source` never
// convert to `target` (text to int32, numbers to str).
void CheckTakes(const Source& source, const Target& target, std::uint32_t id,
                const std::string& call);

// How one element went.
enum class Outcome {
  kDone,
  kMisfit,  // the value does not fit the target: nothing sensible to store
  kPython,  // text that is not UTF-8: ConvertInPython decodes it
};
// Converts one element. Calls no Python, so it may run without the GIL.
Outcome Convert(const Source& source, const std::uint8_t* element, const Target& target,
                std::uint8_t* out);
// Text that is not UTF-8, decoded as a field's text reads as str (each
// byte that is not UTF-8 a surrogate escape). With the GIL.
Outcome ConvertInPython(const Source& source, const std::uint8_t* element, const Target& target,
                        std::uint8_t* out);
// Raises kelvo.FieldValueError for the value `element` of record `handle`'s
// field `id`, which does not fit `target`; `others` more do not either.
[[noreturn]] void RaiseMisfit(const StatePtr& st, RecordHandle handle, std::uint32_t id,
                              const Source& source, const std::uint8_t* element,
                              const Target& target, std::size_t others, const std::string& call);

// The elements of `natural` (one per handle, each of `source`) as an array
// of `target`, converted without the GIL; raises for values that do not fit.
py::array ConvertColumn(const StatePtr& st, const std::vector<RecordHandle>& handles,
                        std::uint32_t id, const Source& source, const py::array& natural,
                        const Target& target, const std::string& call);

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_CONVERT_H_
