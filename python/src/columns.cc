// Fields of many records at once, into NumPy arrays: one call into the
// library for a column (Kelvo_ReadFieldOfRecords), one snapshot per row for
// a table, both with the GIL released.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common.h"

namespace kelvo_py {

namespace {

// How a field's bytes become an array element.
enum class Copy {
  kRaw,   // as they are
  kBool,  // one byte: 1 when any byte is not 0 (the codec's bool)
  kText,  // the text up to its first zero, zeros after it
};

// `size` is what must match the field in the record, not always the width of an element: a 4-byte
// bool field has size 4 and fills a one-byte "?" element.
struct Kind {
  py::dtype dtype;
  std::uint32_t size = 0;  // the field's bytes
  Copy copy = Copy::kRaw;
};

// The dtype alone would not do: bool fields of 1 and 4 bytes share "?" but are read differently.
bool Same(const Kind& a, const Kind& b) {
  return a.size == b.size && a.copy == b.copy && a.dtype.equal(b.dtype);
}

std::uint32_t FieldNumber(py::handle field, const std::string& call) {
  // Anything with __index__ will do, NumPy integers included. A bool has it too and is refused by
  // name, or True would mean field 1.
  if (!PyIndex_Check(field.ptr()) || PyBool_Check(field.ptr())) {
    throw py::type_error(call + ": fields are numbered by ints, not " + Repr(field));
  }
  long long id = py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(field)));
  if (id < 1 || id > 0xffff) {
    Raise(Fault::kNotFound, "not_found", call, "there is no field " + std::to_string(id));
  }
  return static_cast<std::uint32_t>(id);
}

// The array type a field reads as when none is given, after its kind.
Kind KindOf(const FieldEntry& f, const std::string& call) {
  // A kind that the description gives but the field cannot hold is reported before the size is
  // looked at.
  if (!f.kindError.empty()) Raise(Fault::kBadValue, "kind_mismatch", call, f.kindError);
  if (f.size == 0) {
    Raise(Fault::kBadValue, "size_mismatch", call,
          "field " + std::to_string(f.id) + " has no bytes, so no column");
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
      // As the codec reads a field without a kind: names and classes as
      // text, numbers signed (a set top bit reads negative), the rest as bytes.
      const bool number = f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8;
      // Names and classes stay text whatever their size: a 4-byte name is "S4", another 4-byte
      // field "<i4" and a 3-byte one "S3". The copy rule stays kRaw, so bytes after a zero are
      // kept.
      if (f.id == kelvo::detail::kNameField || f.id == kelvo::detail::kClassField || !number) {
        name = "S" + bytes;
      } else {
        // A single byte has no byte order, hence "i1" without the "<".
        name = (f.size == 1 ? "i" : "<i") + std::to_string(f.size);
      }
      break;
    }
  }
  return Kind{py::dtype(name), f.size, copy};
}

Kind GivenKind(py::handle dtype, const std::string& call) {
  py::dtype d = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
  // Object elements are pointers, which raw bytes must not overwrite. Structured dtypes are
  // refused as well, and so is one without a width, such as a bare "S".
  if (d.attr("hasobject").cast<bool>() || !d.attr("fields").is_none() || d.itemsize() == 0) {
    throw py::type_error(call + ": " + Repr(d) + " cannot hold a field's bytes");
  }
  // The schema's kind is not consulted: a 4-byte field may be read as "<f4" or "V4" alike, and
  // only a difference in size is refused later. The bytes go in as they are, even for "?" or "S".
  return Kind{d, static_cast<std::uint32_t>(d.itemsize()), Copy::kRaw};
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

}  // namespace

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
  if (py::isinstance<py::array>(records)) {
    // The conversion makes the data contiguous, so one pointer range covers it, and no Python
    // object is made per handle.
    auto handles = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(records);
    if (!handles) throw py::error_already_set();
    return std::vector<RecordHandle>(handles.data(), handles.data() + handles.size());
  }
  std::vector<RecordHandle> handles;
  for (py::handle record : py::iter(records)) handles.push_back(HandleOf(st, record, call));
  return handles;
}

py::object Column(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle field,
                  py::handle dtype, py::handle fallback, const std::string& call) {
  const std::uint32_t id = FieldNumber(field, call);
  st->Use(call.c_str());
  const std::size_t n = handles.size();
  Kind kind;
  if (!dtype.is_none()) {
    // With a dtype the records' types are not read beforehand, so a handle that names no record is
    // found only after the read, in the check before Fill().
    kind = GivenKind(dtype, call);
  } else if (n == 0) {
    // There are no records to infer a kind from, so an empty column without a dtype is float64.
    return py::array_t<double>(0);
  } else {
    std::vector<std::uint32_t> types = RecordTypes(*st, handles);
    NoneMissing(st, handles, types, call);
    kind = Infer(*st, std::set<std::uint32_t>(types.begin(), types.end()), id, call);
  }
  py::array out(kind.dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  // Every size is written by the read.
  std::unique_ptr<std::uint32_t[]> sizes(new std::uint32_t[std::max<std::size_t>(n, 1)]);
  std::vector<std::uint8_t> raw;
  // A bool field can be wider than its one-byte element, so the fields are read into a buffer of
  // their own: three 4-byte fields take 12 bytes here and 3 in `out`. The other kinds are read
  // straight into the array.
  if (kind.copy == Copy::kBool) raw.resize(n * kind.size);
  auto* data = static_cast<std::uint8_t*>(out.mutable_data());
  // The unlocked part reports through this struct, because raising has to wait until the GIL is
  // back.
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
    // The library takes a 32-bit count, so long lists go in pieces of 16777216: 40000000 records
    // make two full calls and one of 6445568.
    for (std::size_t at = 0; at < n; at += kChunk) {
      const auto count = static_cast<std::uint32_t>(std::min(kChunk, n - at));
      r.copied += Kelvo_ReadFieldOfRecords(db, handles.data() + at, count, id,
                                           target + at * kind.size, kind.size, sizes.get() + at);
    }
    // Rows that were not read pass through here too. That does no harm, since each of them is
    // later filled with the default or raises.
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
    // The library reports the size it found for each record; one that differs from the kind's
    // means no element, be the field absent or of another size.
    if (sizes[i] != kind.size) missing.push_back(i);
  }
  if (missing.empty()) return std::move(out);
  // A call that gave up on a held record counts nothing, whatever it copied.
  bool busy = read.copied != n - missing.size();
  // With nothing copied and every record missing, the counts agree at 0 either way. The first
  // record is then asked directly: if it has the field in the right size, the read gave up and a
  // default must not hide that. Without a default the error is raised below anyway.
  if (!busy && read.copied == 0 && !fallback.is_none()) {
    Held held(*st);
    std::optional<kelvo::FieldInfo> f = kelvo::Record(st->handle(), handles[missing[0]]).field(id);
    busy = f && f->size == kind.size;
  }
  if (busy || fallback.is_none()) {
    Explain(st, handles[missing[0]], id, kind, busy ? 0 : missing.size() - 1, call);
  }
  // An inferred kind needs no such check: NoneMissing() has seen to the records, and Infer() to
  // the types agreeing on the size.
  if (!dtype.is_none()) {
    // A default stands in for a field a record lacks, never for one of
    // another size than the dtype's, nor for a record that does not exist.
    Held held(*st);
    for (std::size_t i : missing) {
      // Three cases raise: a size other than 0 was found, the handle names no record, or the
      // record does have the field although its size came back as 0.
      if (sizes[i] != 0 || Kelvo_GetRecordType(st->handle(), handles[i]) == 0 ||
          kelvo::Record(st->handle(), handles[i]).field(id)) {
        Explain(st, handles[i], id, kind, 0, call);
      }
    }
  }
  Fill(out, missing, fallback);
  return std::move(out);
}

py::object Table(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle fieldsArg,
                 py::handle dtypesArg, py::handle fallback, const std::string& call) {
  st->Use(call.c_str());
  // The fields, named by their numbers or by the keys of a dict.
  std::vector<std::pair<py::object, std::uint32_t>> fields;
  // A dict's keys become the column names and its values are the field numbers: {"temp": 5} gives
  // a column "temp", while [5] gives one named "5".
  if (py::isinstance<py::dict>(fieldsArg)) {
    for (auto item : py::reinterpret_borrow<py::dict>(fieldsArg)) {
      fields.emplace_back(py::str(item.first), FieldNumber(item.second, call));
    }
  } else {
    for (py::handle f : py::iter(fieldsArg)) {
      std::uint32_t id = FieldNumber(f, call);
      fields.emplace_back(py::str(std::to_string(id)), id);
    }
  }
  if (fields.empty()) throw py::value_error(call + ": no fields");
  const std::size_t n = handles.size(), width = fields.size();
  std::vector<py::object> given(width, py::none());
  // A dict of dtypes is searched by column name first and then by field number. What it leaves out
  // stays None and is inferred.
  if (py::isinstance<py::dict>(dtypesArg)) {
    py::dict d = py::reinterpret_borrow<py::dict>(dtypesArg);
    for (std::size_t j = 0; j < width; ++j) {
      if (d.contains(fields[j].first)) {
        given[j] = d[fields[j].first];
      } else if (d.contains(py::int_(fields[j].second))) {
        given[j] = d[py::int_(fields[j].second)];
      }
    }
  } else if (!dtypesArg.is_none()) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(dtypesArg);
    if (s.size() != width) throw py::value_error(call + ": one dtype per field");
    for (std::size_t j = 0; j < width; ++j) given[j] = s[j];
  }

  std::vector<std::uint32_t> types = RecordTypes(*st, handles);
  // Unlike Column(), this runs even when dtypes are given, so a default does not stand in for a
  // record that does not exist.
  NoneMissing(st, handles, types, call);
  std::set<std::uint32_t> distinct(types.begin(), types.end());
  std::vector<Kind> kinds(width);
  for (std::size_t j = 0; j < width; ++j) {
    if (!given[j].is_none()) {
      kinds[j] = GivenKind(given[j], call);
    } else if (n == 0) {
      // Columns of an empty table are float64 unless a dtype is given, as in Column().
      kinds[j] = Kind{py::dtype("<f8"), 8, Copy::kRaw};
    } else {
      kinds[j] = Infer(*st, distinct, fields[j].second, call);
    }
  }
  py::list names, formats;
  for (std::size_t j = 0; j < width; ++j) {
    names.append(fields[j].first);
    formats.append(kinds[j].dtype);
  }
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  py::dtype rowType = py::dtype::from_args(layout);
  // The offsets are read back from NumPy rather than summed here, so they match the layout it
  // chose. Each entry is a tuple of dtype and offset: "i1" followed by "<f8" lies at 0 and 1 in a
  // row of 9 bytes.
  py::dict rowFields = rowType.attr("fields");
  std::vector<std::size_t> at(width);
  for (std::size_t j = 0; j < width; ++j) {
    at[j] = py::cast<std::size_t>(rowFields[fields[j].first].cast<py::tuple>()[1]);
  }

  // Where each field lies in each type's records: offset, or absent.
  struct Slot {
    bool present = false;
    std::uint32_t offset = 0, size = 0;
  };
  std::map<std::uint32_t, std::vector<Slot>> layouts;
  std::uint32_t body = 0;
  {
    Held held(*st);
    for (std::uint32_t t : distinct) {
      TypeEntry scratch;
      const TypeEntry* type = st->Type(t, &scratch);
      // The positions are copied out under the lock, because `type` may point into `scratch` and
      // the read below runs without the GIL. A type that cannot be found leaves its slots absent.
      std::vector<Slot>& slots = layouts[t];
      slots.resize(width);
      if (type == nullptr) continue;
      // A snapshot copies the whole record, so the buffer must reach the end of the furthest
      // field, asked for or not: fields of 4 bytes at 0 and 8 bytes at 8 need 16.
      for (const FieldEntry& f : type->fields) body = std::max(body, f.offset + f.size);
      for (std::size_t j = 0; j < width; ++j) {
        if (const FieldEntry* f = type->Field(fields[j].second)) slots[j] = {true, f->offset, f->size};
      }
    }
  }

  // Starting from zeros leaves no stray memory in elements that the read skips.
  py::array out = py::module_::import("numpy").attr("zeros")(n, rowType);
  auto* rows = static_cast<std::uint8_t*>(out.mutable_data());
  const std::size_t stride = static_cast<std::size_t>(rowType.itemsize());
  // Per record and field: whether it was read, or why not.
  constexpr std::uint8_t kRead = 0, kAbsent = 1, kOtherSize = 2;
  // One mark per element, row by row: field j of record i is at i * width + j. The read writes the
  // failures only.
  std::vector<std::uint8_t> missing(n * width, kRead);
  struct Read {
    bool open = false;
    std::size_t busy = SIZE_MAX;  // the first record held for its second
  };
  Read read = WithoutGil(*st, [&](DBHandle db) {
    Read r;
    if (db == nullptr) return r;
    r.open = true;
    std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(body, 1));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* missed = missing.data() + i * width;
      auto layout = layouts.find(types[i]);
      // Goes in as the buffer's capacity and comes back as the snapshot's size, so it is set anew
      // for each record.
      std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
      if (layout == layouts.end() ||
          !Kelvo_ReadRecordSnapshot(db, handles[i], buffer.data(), &size, nullptr)) {
        // The type is known, so a failed snapshot is put down to a held record. The whole row is
        // marked absent, and the first such row is kept so that the error can name it.
        if (layout != layouts.end() && r.busy == SIZE_MAX) r.busy = i;
        std::fill(missed, missed + width, kAbsent);
        continue;
      }
      for (std::size_t j = 0; j < width; ++j) {
        const Slot& slot = layout->second[j];
        // The sum is made in 64 bits so that it cannot wrap. A field that would end beyond the
        // snapshot counts as absent.
        if (!slot.present || std::uint64_t{slot.offset} + slot.size > size) {
          missed[j] = kAbsent;
          continue;
        }
        // Kinds that were inferred agree with the types; this catches a given dtype of another
        // size.
        if (slot.size != kinds[j].size) {
          missed[j] = kOtherSize;
          continue;
        }
        Put(kinds[j], buffer.data() + slot.offset, rows + i * stride + at[j]);
      }
    }
    return r;
  });
  if (!read.open) Raise(Fault::kClosed, "closed", call, "the database is closed");
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<std::size_t> absent;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t m = missing[i * width + j];
      // A default stands in for a field a record lacks, never for one of
      // another size than the dtype's.
      if (m == kOtherSize) Explain(st, handles[i], fields[j].second, kinds[j], 0, call);
      if (m == kAbsent) absent.push_back(i);
    }
    if (absent.empty()) continue;
    // Comes before the default is looked at: a held record's row is marked absent too, and the
    // default would pass for its values.
    if (read.busy != SIZE_MAX) Explain(st, handles[read.busy], fields[j].second, kinds[j], 0, call);
    py::object value = py::reinterpret_borrow<py::object>(fallback);
    if (py::isinstance<py::dict>(fallback)) {
      py::dict d = py::reinterpret_borrow<py::dict>(fallback);
      // With a dict of defaults, a column it does not name has none, so a missing field there
      // raises. The name is tried before the number.
      value = py::none();
      if (d.contains(fields[j].first)) {
        value = d[fields[j].first];
      } else if (d.contains(py::int_(fields[j].second))) {
        value = d[py::int_(fields[j].second)];
      }
    }
    if (value.is_none()) {
      Explain(st, handles[absent[0]], fields[j].second, kinds[j], absent.size() - 1, call);
    }
    // Indexing a structured array by field name gives a view, so the defaults land in `out`
    // itself.
    Fill(out[fields[j].first], absent, value);
  }
  return std::move(out);
}

}  // namespace kelvo_py
