// What columns (columns.cc) and tables (table.cc) share: how a field's
// bytes become an element of the array a field reads as.
#ifndef KELVO_PYTHON_COLUMNS_H_
#define KELVO_PYTHON_COLUMNS_H_

#include <pybind11/numpy.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "convert.h"

namespace kelvo_py {

// How a field's bytes become an array element.
enum class Copy {
  kRaw,   // as they are
  kBool,  // one byte: 1 when any byte is not 0 (the codec's bool)
  kText,  // the text up to its first zero, zeros after it
};

struct Kind {
  py::dtype dtype;
  std::uint32_t size = 0;  // the field's bytes
  Copy copy = Copy::kRaw;
};

bool Same(const Kind& a, const Kind& b);
// "dtype('<i4') (4 bytes)"
std::string KindText(const Kind& kind);
// A field number argument; raises TypeError for a non-int and
// kelvo.NotFoundError for one no field has.
std::uint32_t FieldNumber(py::handle field, const std::string& call);

// The array type a field reads as when none is given, after its kind; or
// nullopt, with why not (and the reason), for a field no column is made of.
std::optional<Kind> NaturalKind(const FieldEntry& f, std::string* why, const char** reason);
// The same, raising kelvo.FieldValueError where there is none.
Kind KindOf(const FieldEntry& f, const std::string& call);
// What a kind's elements hold, for conversions.
Source SourceOf(const Kind& kind);
// The dtype a kind shows without one given: text as str, the rest as read.
Target Presented(const Kind& kind);
// The kind of field `id` in the records of these types, which must agree.
Kind Infer(State& st, const std::set<std::uint32_t>& types, std::uint32_t id,
           const std::string& call);

// Each record's type number (0: no such record), with the GIL released.
std::vector<std::uint32_t> RecordTypes(State& st, const std::vector<RecordHandle>& handles);
// Raises for the first handle that names no record (type 0).
void NoneMissing(const StatePtr& st, const std::vector<RecordHandle>& handles,
                 const std::vector<std::uint32_t>& types, const std::string& call);
// Copies a field's bytes into an element by the kind's rule.
void Put(const Kind& kind, const std::uint8_t* field, std::uint8_t* element);
// Why record `h` gave no element: raises.
[[noreturn]] void Explain(const StatePtr& st, RecordHandle h, std::uint32_t id, const Kind& kind,
                          std::size_t others, const std::string& call);

// Fills the elements of `column` at `rows` with `fallback`.
void Fill(py::object column, const std::vector<std::size_t>& rows, py::handle fallback);
// Whether a default is numpy.ma.masked: missing values are masked, not filled.
bool IsMasked(py::handle fallback);

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_COLUMNS_H_
