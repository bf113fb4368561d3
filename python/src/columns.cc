// Fields of many records at once, into NumPy arrays: one call into the
// library for a column (Kelvo_ReadFieldOfRecords), one snapshot per row for
// a table, both with the GIL released.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>

#include "columns.h"

namespace kelvo_py {

// The dtype alone would not do: bool fields of 1 and 4 bytes share "?" but are read differently.
bool Same(const Kind& a, const Kind& b) {
  return a.size == b.size && a.copy == b.copy && a.dtype.equal(b.dtype);
}

std::uint32_t FieldNumber(py::handle field, const std::string& call) {
  std::optional<std::int64_t> id = IntArgument(field);
  if (!id) throw py::type_error(call + ": fields are numbered by ints, not " + Repr(field));
  if (*id < 1 || *id > 0xffff) {
    Raise(Fault::kNotFound, "not_found", call, "there is no field " + Repr(field));
  }
  return static_cast<std::uint32_t>(*id);
}

// The array type a field reads as when none is given, after its kind; or
// nullopt, with why not, for a field no column can be made of.
std::optional<Kind> NaturalKind(const FieldEntry& f, std::string* why, const char** reason) {
  if (!f.kindError.empty()) {
    *why = f.kindError;
    *reason = "kind_mismatch";
    return std::nullopt;
  }
  if (f.size == 0) {
    *why = "field " + std::to_string(f.id) + " has no bytes, so no column";
    *reason = "size_mismatch";
    return std::nullopt;
  }
  const std::string bytes = std::to_string(f.size);
  std::string name;
  Copy copy = Copy::kRaw;
  switch (f.reading.kind) {
    case codec::Kind::kI8: name = "i1"; break;
    case codec::Kind::kI16: name = "<i2"; break;
    case codec::Kind::kI32: name = "<i4"; break;
    case codec::Kind::kI64: name = "<i8"; break;
    case codec::Kind::kU8: name = "u1"; break;
    case codec::Kind::kU16: name = "<u2"; break;
    case codec::Kind::kU32: name = "<u4"; break;
    case codec::Kind::kU64: name = "<u8"; break;
    case codec::Kind::kF32: name = "<f4"; break;
    case codec::Kind::kF64: name = "<f8"; break;
    case codec::Kind::kBool: name = "?"; copy = Copy::kBool; break;
    case codec::Kind::kText: name = "S" + bytes; copy = Copy::kText; break;
    case codec::Kind::kBytes: name = "V" + bytes; break;
    case codec::Kind::kAuto: {
      // As a field without a kind reads: the ID an u32, names and classes
      // text whatever their size, other numbers signed (a set top bit reads
      // negative), wider fields text up to their first zero.
      const bool number = f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8;
      if (f.id == kelvo::detail::kIdField && f.size == 4) {
        name = "<u4";
      } else if (f.id == kelvo::detail::kNameField || f.id == kelvo::detail::kClassField || !number) {
        name = "S" + bytes;
        copy = Copy::kText;
      } else {
        name = (f.size == 1 ? "i" : "<i") + std::to_string(f.size);
      }
      break;
    }
  }
  return Kind{py::dtype(name), f.size, copy};
}

Kind KindOf(const FieldEntry& f, const std::string& call) {
  std::string why;
  const char* reason = "";
  std::optional<Kind> kind = NaturalKind(f, &why, &reason);
  if (!kind) Raise(Fault::kBadValue, reason, call, why);
  return *kind;
}

// What the elements of a kind's array hold, for conversions.
Source SourceOf(const Kind& kind) {
  if (kind.copy == Copy::kBool) return Source{Source::Class::kBool, 1};
  if (kind.copy == Copy::kText) return Source{Source::Class::kText, kind.size};
  switch (kind.dtype.attr("kind").cast<std::string>()[0]) {
    case 'i': return Source{Source::Class::kSigned, kind.size};
    case 'u': return Source{Source::Class::kUnsigned, kind.size};
    case 'f': return Source{Source::Class::kFloat, kind.size};
    default: return Source{Source::Class::kBytes, kind.size};
  }
}

// The dtype a kind shows without one given: text as str, the rest as read.
Target Presented(const Kind& kind) {
  if (kind.copy != Copy::kText) {
    Target t;
    t.dtype = kind.dtype;
    t.size = kind.size;
    switch (SourceOf(kind).cls) {
      case Source::Class::kSigned: t.cls = Target::Class::kSigned; break;
      case Source::Class::kUnsigned: t.cls = Target::Class::kUnsigned; break;
      case Source::Class::kFloat: t.cls = Target::Class::kFloat; break;
      case Source::Class::kBool: t.cls = Target::Class::kBool; break;
      default: t.cls = Target::Class::kRaw; break;
    }
    return t;
  }
  Target text;
  text.dtype = py::dtype("<U0");
  text.cls = Target::Class::kText;
  return Sized(text, kind.size);
}

std::string KindText(const Kind& kind) {
  return Repr(kind.dtype) + " (" + std::to_string(kind.size) + " bytes)";
}

// The kind of field `id` in the records of these types, which must agree.
Kind Infer(State& st, const std::set<std::uint32_t>& types, std::uint32_t id,
           const std::string& call) {
  Held held(st);
  std::optional<Kind> found;
  std::string foundType;
  for (std::uint32_t t : types) {
    // A build-mode type is read into `scratch`, so `type` and `f` are good for this round of the
    // loop only; that is why foundType is a copy of the name.
    TypeEntry scratch;
    const TypeEntry* type = st.Type(t, &scratch);
    const FieldEntry* f = type != nullptr ? type->Field(id) : nullptr;
    // A type without the field does not count against the others; its records turn up as missing
    // after the read, where the default applies.
    if (f == nullptr) continue;
    Kind kind = KindOf(*f, call);
    if (found && !Same(*found, kind)) {
      Raise(Fault::kBadValue, "kind_mismatch", call,
            "records of type " + Repr(foundType) + " hold field " + std::to_string(id) + " as " +
                KindText(*found) + ", of type " + Repr(type->name) + " as " + KindText(kind) +
                "; give a dtype");
    }
    found = kind;
    foundType = type->name;
  }
  if (!found) {
    Raise(Fault::kNotFound, "not_found", call,
          "no record has field " + std::to_string(id) + " (give a dtype for an empty column)");
  }
  return *found;
}

// The result runs parallel to `handles`, with 0 where a handle names no record. One hold of the
// lock covers the whole list.
std::vector<std::uint32_t> RecordTypes(State& st, const std::vector<RecordHandle>& handles) {
  return WithoutGil(st, [&](DBHandle db) {
    std::vector<std::uint32_t> types(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) types[i] = Kelvo_GetRecordType(db, handles[i]);
    return types;
  });
}

// Copies a field's bytes into an element by the kind's rule.
void Put(const Kind& kind, const std::uint8_t* field, std::uint8_t* element) {
  switch (kind.copy) {
    case Copy::kRaw:
      std::memcpy(element, field, kind.size);
      break;
    case Copy::kBool:
      *element = std::any_of(field, field + kind.size, [](std::uint8_t b) { return b != 0; });
      break;
    case Copy::kText: {
      // Bytes after the first zero are cleared because NumPy strips only trailing zeros from an
      // "S" element: "AB\0x" becomes "AB\0\0" and reads as b"AB". Text without a zero keeps its
      // full size.
      const void* zero = std::memchr(field, 0, kind.size);
      std::size_t n = zero ? static_cast<const std::uint8_t*>(zero) - field : kind.size;
      std::memcpy(element, field, n);
      std::memset(element + n, 0, kind.size - n);
      break;
    }
  }
}

// Why record `h` gave no element: raises.
[[noreturn]] void Explain(const StatePtr& st, RecordHandle h, std::uint32_t id, const Kind& kind,
                          std::size_t others, const std::string& call) {
  // The count tells how many further records a default would fill. Callers pass 0 where a default
  // would not help.
  std::string more = others == 0 ? "" : " (and " + std::to_string(others) + " more; default= fills them)";
  Held held(*st);
  DBHandle db = st->Use(call.c_str());
  const std::string record = Describe(st, h);
  // The record is looked at again, from the coarsest cause to the finest: no record, no field,
  // another size. If all of these are in order, the read must have given up on a held record, so
  // call this only for a record that gave no element.
  if (Kelvo_GetRecordType(db, h) == 0) {
    Raise(Fault::kNotFound, "not_found", call, "there is no record " + HandleText(h) + more);
  }
  std::optional<kelvo::FieldInfo> f = kelvo::Record(db, h).field(id);
  if (!f) {
    Raise(Fault::kNotFound, "not_found", call,
          "record " + record + " has no field " + std::to_string(id) + more);
  }
  if (f->size != kind.size) {
    Raise(Fault::kBadValue, "size_mismatch", call,
          "field " + std::to_string(id) + " of record " + record + " has " +
              std::to_string(f->size) + " bytes, " + KindText(kind) + more);
  }
  Raise(Fault::kBusy, "busy", call,
        "record " + record + " stayed held by another writer for a second");
}

// Raises for the first handle that names no record (type 0).
void NoneMissing(const StatePtr& st, const std::vector<RecordHandle>& handles,
                 const std::vector<std::uint32_t>& types, const std::string& call) {
  auto gone = std::find(types.begin(), types.end(), 0u);
  if (gone == types.end()) return;
  // A database closed in the meantime is reported as closed, not as a missing record.
  st->Use(call.c_str());
  Raise(Fault::kNotFound, "not_found", call,
        "there is no record " + HandleText(handles[gone - types.begin()]));
}

// Fills the elements of `column` at `rows` with `fallback`.
void Fill(py::object column, const std::vector<std::size_t>& rows, py::handle fallback) {
  py::array_t<std::int64_t> at(rows.size());
  std::copy(rows.begin(), rows.end(), at.mutable_data());
  // NumPy's assignment through an index array: it converts the default to the column's dtype and
  // raises if it cannot.
  column[at] = fallback;
}

bool IsMasked(py::handle fallback) {
  return !fallback.is_none() && fallback.is(py::module_::import("numpy.ma").attr("masked"));
}

std::vector<RecordHandle> AllHandles(const StatePtr& st) {
  Held held(*st);
  // Asked even when the list is at hand, so a closed database raises instead of answering from the
  // cache.
  DBHandle db = st->Use("records");
  // A loaded database's records never change: they are listed once.
  if (st->loaded() && st->everyRecord) return *st->everyRecord;
  std::vector<RecordHandle> handles;
  for (std::uint32_t g = 1, n = GroupCount(db); g <= n; ++g) {
    for (std::uint32_t r = 1, count = RecordsOf(db, g); r <= count; ++r) {
      // The record's number goes in the upper 16 bits and the group's in the lower, both from 1:
      // record 2 of group 3 is 0x00020003.
      handles.push_back((r << 16) | g);
    }
  }
  // The cache gets its own copy. Held takes no lock for a loaded database, so it is the GIL that
  // keeps two threads from setting this at once.
  if (st->loaded()) st->everyRecord = std::make_unique<std::vector<RecordHandle>>(handles);
  return handles;
}

std::vector<RecordHandle> HandlesArgument(const StatePtr& st, py::handle records, const char* call) {
  if (records.is_none()) return AllHandles(st);
  const char kind = py::isinstance<py::array>(records)
                        ? py::reinterpret_borrow<py::array>(records).dtype().attr("kind").cast<std::string>()[0]
                        : 'O';
  if (kind != 'O') {
    // Handles of any integer dtype, each checked: a cast would wrap one
    // beyond 32 bits onto another record.
    py::array given = py::reinterpret_borrow<py::array>(records);
    if (kind != 'i' && kind != 'u') {
      throw py::type_error(std::string(call) + ": records are handles (an integer array), not " +
                           Repr(given.dtype()));
    }
    std::vector<RecordHandle> handles;
    auto check = [&](auto array) {
      if (!array) throw py::error_already_set();
      handles.resize(static_cast<std::size_t>(array.size()));
      for (std::size_t i = 0; i < handles.size(); ++i) {
        const auto h = array.data()[i];
        bool negative = false;
        if constexpr (std::is_signed_v<std::decay_t<decltype(h)>>) negative = h < 0;
        if (negative || static_cast<std::uint64_t>(h) > UINT32_MAX) {
          Raise(Fault::kNotFound, "not_found", call, "there is no record " + std::to_string(h));
        }
        handles[i] = static_cast<RecordHandle>(h);
      }
    };
    constexpr int kFlags = py::array::c_style | py::array::forcecast;
    if (kind == 'u' && given.itemsize() == 8) {
      check(py::array_t<std::uint64_t, kFlags>::ensure(given));
    } else {
      check(py::array_t<std::int64_t, kFlags>::ensure(given));  // holds every other exactly
    }
    return handles;
  }
  std::vector<RecordHandle> handles;
  for (py::handle record : py::iter(records)) handles.push_back(HandleOf(st, record, call));
  return handles;
}

namespace {

// The field's kind when every record type that has the field holds it
// alike (asked of the types, not of each record), else nullopt.
std::optional<Kind> AgreedKind(State& st, std::uint32_t id) {
  Held held(st);
  std::optional<Kind> found;
  for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(st.handle()); t <= n; ++t) {
    TypeEntry scratch;
    const TypeEntry* type = st.Type(t, &scratch);
    const FieldEntry* f = type != nullptr ? type->Field(id) : nullptr;
    if (f == nullptr) continue;
    std::string why;
    const char* reason = "";
    std::optional<Kind> kind = NaturalKind(*f, &why, &reason);
    if (!kind || (found && !Same(*found, *kind))) return std::nullopt;
    found = kind;
  }
  return found;
}

// A column as the road read it: the elements of its kind, and the rows of
// records that lack the field (to fill or to mask).
struct Road {
  py::array out;
  std::vector<std::size_t> missing;
};

// The read road: field `id` of every record by `kind`, in one batch call
// with the GIL released. Raises for rows that no default may stand for, and
// for any missing row when `fallback` is None.
Road ReadColumn(const StatePtr& st, const std::vector<RecordHandle>& handles, std::uint32_t id,
                const Kind& kind, py::handle fallback, const std::string& call) {
  const std::size_t n = handles.size();
  py::array out(kind.dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  // Every size is written by the read.
  std::unique_ptr<std::uint32_t[]> sizes(new std::uint32_t[std::max<std::size_t>(n, 1)]);
  std::vector<std::uint8_t> raw;
  if (kind.copy == Copy::kBool) raw.resize(n * kind.size);
  auto* data = static_cast<std::uint8_t*>(out.mutable_data());
  struct Read {
    bool open = false;
    std::uint64_t copied = 0;
  };
  Read read = WithoutGil(*st, [&](DBHandle db) {
    Read r;
    if (db == nullptr) return r;
    r.open = true;
    std::uint8_t* target = raw.empty() ? data : raw.data();
    constexpr std::size_t kChunk = std::size_t{1} << 24;
    for (std::size_t at = 0; at < n; at += kChunk) {
      const auto count = static_cast<std::uint32_t>(std::min(kChunk, n - at));
      r.copied += Kelvo_ReadFieldOfRecords(db, handles.data() + at, count, id,
                                           target + at * kind.size, kind.size, sizes.get() + at);
    }
    if (kind.copy != Copy::kRaw) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* slot = target + i * kind.size;
        Put(kind, slot, kind.copy == Copy::kBool ? data + i : slot);
      }
    }
    return r;
  });
  if (!read.open) Raise(Fault::kClosed, "closed", call, "the database is closed");
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (sizes[i] != kind.size) missing.push_back(i);
  }
  if (missing.empty()) return Road{std::move(out), {}};
  // A call that gave up on a held record counts nothing, whatever it copied.
  bool busy = read.copied != n - missing.size();
  if (!busy && read.copied == 0 && !fallback.is_none()) {
    Held held(*st);
    std::optional<kelvo::FieldInfo> f = kelvo::Record(st->handle(), handles[missing[0]]).field(id);
    busy = f && f->size == kind.size;
  }
  if (busy || fallback.is_none()) {
    Explain(st, handles[missing[0]], id, kind, busy ? 0 : missing.size() - 1, call);
  }
  {
    // A default stands in for a field a record lacks, never for one of
    // another size than the kind's, nor for a record that does not exist.
    Held held(*st);
    for (std::size_t i : missing) {
      if (sizes[i] != 0 || Kelvo_GetRecordType(st->handle(), handles[i]) == 0 ||
          kelvo::Record(st->handle(), handles[i]).field(id)) {
        Explain(st, handles[i], id, kind, 0, call);
      }
    }
  }
  return Road{std::move(out), std::move(missing)};
}

// The column with its missing rows filled with `fallback`, or masked
// (a numpy.ma array) when it is numpy.ma.masked.
py::object Filled(py::array out, const std::vector<std::size_t>& rows, py::handle fallback) {
  if (IsMasked(fallback)) {
    py::array_t<bool> mask(out.size());
    std::fill(mask.mutable_data(), mask.mutable_data() + mask.size(), false);
    for (std::size_t i : rows) mask.mutable_data()[i] = true;
    return py::module_::import("numpy.ma").attr("masked_array")(out, py::arg("mask") = mask);
  }
  if (!rows.empty()) Fill(out, rows, fallback);
  return std::move(out);
}

// The road's elements as `target`'s (the natural array when it is one).
py::array Converted(const StatePtr& st, const std::vector<RecordHandle>& handles, std::uint32_t id,
                    const Kind& kind, const py::array& natural, const Target& target,
                    const std::string& call) {
  if (natural.dtype().equal(target.dtype)) return natural;
  const Source source = SourceOf(kind);
  CheckTakes(source, target, id, call);
  return ConvertColumn(st, handles, id, source, natural, target, call);
}

// A column of a dtype given, of records whose types hold the field in
// different ways: each way read by the road and converted on its own.
py::object MixedColumn(const StatePtr& st, const std::vector<RecordHandle>& handles,
                       std::uint32_t id, Target target, py::handle fallback,
                       const std::string& call) {
  const std::size_t n = handles.size();
  std::vector<std::uint32_t> types = RecordTypes(*st, handles);
  NoneMissing(st, handles, types, call);
  std::map<std::uint32_t, std::optional<Kind>> kindOfType;
  std::uint32_t widest = 1;
  {
    Held held(*st);
    for (std::uint32_t t : std::set<std::uint32_t>(types.begin(), types.end())) {
      TypeEntry scratch;
      const TypeEntry* type = st->Type(t, &scratch);
      const FieldEntry* f = type != nullptr ? type->Field(id) : nullptr;
      if (f != nullptr) widest = std::max(widest, f->size);
      kindOfType[t] = f != nullptr ? std::optional<Kind>(KindOf(*f, call)) : std::nullopt;
    }
  }
  target = Sized(target, widest);
  std::vector<std::pair<Kind, std::vector<std::size_t>>> ways;
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<Kind>& kind = kindOfType[types[i]];
    if (!kind) {
      missing.push_back(i);
      continue;
    }
    auto way = std::find_if(ways.begin(), ways.end(), [&](const auto& w) { return Same(w.first, *kind); });
    if (way == ways.end()) way = ways.insert(ways.end(), {*kind, {}});
    way->second.push_back(i);
  }
  if (!missing.empty() && fallback.is_none()) {
    Explain(st, handles[missing[0]], id, ways.empty() ? Kind{} : ways[0].first, missing.size() - 1,
            call);
  }
  py::array out = py::module_::import("numpy").attr("zeros")(n, target.dtype);
  for (const auto& [kind, rows] : ways) {
    std::vector<RecordHandle> some(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) some[k] = handles[rows[k]];
    Road road = ReadColumn(st, some, id, kind, fallback, call);
    py::array_t<std::int64_t> at(rows.size());
    std::copy(rows.begin(), rows.end(), at.mutable_data());
    out[at] = Converted(st, some, id, kind, road.out, target, call);
    for (std::size_t k : road.missing) missing.push_back(rows[k]);
  }
  std::sort(missing.begin(), missing.end());
  return Filled(out, missing, fallback);
}

}  // namespace

py::object Column(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle field,
                  py::handle dtype, py::handle fallback, const std::string& call) {
  const std::uint32_t id = FieldNumber(field, call);
  st->Use(call.c_str());
  std::optional<Target> target;
  if (!dtype.is_none()) target = TargetOf(dtype, call);
  if (target && target->cls == Target::Class::kRaw) {
    // The bytes as stored, of fields of the dtype's size.
    Road road = ReadColumn(st, handles, id, Kind{target->dtype, target->size, Copy::kRaw}, fallback,
                           call);
    return Filled(std::move(road.out), road.missing, fallback);
  }
  if (handles.empty()) {
    if (!target) return py::array_t<double>(0);
    return Filled(py::array(Sized(*target, 1).dtype, std::vector<py::ssize_t>{0}), {}, fallback);
  }
  // Most often every type that has the field holds it alike: then no
  // record's type need be asked.
  std::optional<Kind> kind = AgreedKind(*st, id);
  if (!kind && !target) {
    std::vector<std::uint32_t> types = RecordTypes(*st, handles);
    NoneMissing(st, handles, types, call);
    kind = Infer(*st, std::set<std::uint32_t>(types.begin(), types.end()), id, call);
  }
  if (!kind) return MixedColumn(st, handles, id, *target, fallback, call);
  Road road = ReadColumn(st, handles, id, *kind, fallback, call);
  const Target shown = target ? Sized(*target, kind->size) : Presented(*kind);
  return Filled(Converted(st, handles, id, *kind, road.out, shown, call), road.missing, fallback);
}

}  // namespace kelvo_py
