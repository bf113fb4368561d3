// Tables: several fields of each record as one structured NumPy array, each
// row one moment of its record (Kelvo_ReadRecordSnapshot), read with the GIL
// released; with versions=True, each row's version and write time as well.
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <tuple>

#include "columns.h"

namespace kelvo_py {

namespace {

// One field of the table.
struct Part {
  py::object name;
  std::uint32_t id = 0;
  py::object given = py::none();  // the dtype given, or None
  Target target;                  // sized
  std::size_t at = 0;             // its offset in a row
};

// How one record type holds one field of the table.
struct Slot {
  bool present = false;
  std::uint32_t offset = 0, size = 0;
  Kind kind;  // how its bytes read (not for a raw target)
  Source source;
  bool identity = false;  // read as they are: the element is the target's
};

// A value that needs more than the loop without the GIL gives: text that
// is not UTF-8, or a value that does not fit.
struct Pending {
  std::size_t row = 0, part = 0;
  std::vector<std::uint8_t> element;  // the field's element as it read
};

constexpr const char* kVersion = "version";
constexpr const char* kWriteTime = "write_time";

// The name a field's column gets when none is given: its number, until
// the module reads field names from a schema.
py::object DefaultName(std::uint32_t id) { return py::str(std::to_string(id)); }

// The fields: numbers, a dict of names to numbers, or None: every field
// (with bytes) of the records' types, in number order.
std::vector<Part> PartsOf(State& st, py::handle fieldsArg, const std::set<std::uint32_t>& types,
                          const std::string& call) {
  std::vector<Part> parts;
  auto add = [&](py::object name, std::uint32_t id) {
    Part p;
    p.name = std::move(name);
    p.id = id;
    parts.push_back(std::move(p));
  };
  if (fieldsArg.is_none()) {
    std::set<std::uint32_t> ids;
    Held held(st);
    for (std::uint32_t t : types) {
      TypeEntry scratch;
      if (const TypeEntry* type = st.Type(t, &scratch)) {
        for (const FieldEntry& f : type->fields) {
          if (f.size != 0) ids.insert(f.id);
        }
      }
    }
    for (std::uint32_t id : ids) add(DefaultName(id), id);
  } else if (py::isinstance<py::dict>(fieldsArg)) {
    for (auto item : py::reinterpret_borrow<py::dict>(fieldsArg)) {
      add(py::str(item.first), FieldNumber(item.second, call));
    }
  } else {
    for (py::handle f : py::iter(fieldsArg)) {
      std::uint32_t id = FieldNumber(f, call);
      add(DefaultName(id), id);
    }
  }
  if (parts.empty()) throw py::value_error(call + ": no fields");
  return parts;
}

// The value a dict argument gives a part (by its name, or its number), or
// the argument itself when it is no dict.
py::object ForPart(py::handle arg, const Part& part) {
  if (!py::isinstance<py::dict>(arg)) return py::reinterpret_borrow<py::object>(arg);
  py::dict d = py::reinterpret_borrow<py::dict>(arg);
  if (d.contains(part.name)) return d[part.name];
  if (d.contains(py::int_(part.id))) return d[py::int_(part.id)];
  return py::none();
}

// The dtype of field `id` of records of these types: their kind's when
// they agree (*agreed), else one that holds every type's values, as NumPy
// promotes (int32 and float32 to float64), or str for texts.
Target Common(State& st, const std::set<std::uint32_t>& types, std::uint32_t id,
              const std::string& call, std::optional<Kind>* agreed) {
  std::vector<Kind> kinds;
  {
    Held held(st);
    for (std::uint32_t t : types) {
      TypeEntry scratch;
      const TypeEntry* type = st.Type(t, &scratch);
      if (const FieldEntry* f = type != nullptr ? type->Field(id) : nullptr) {
        kinds.push_back(KindOf(*f, call));
      }
    }
  }
  if (kinds.empty()) return Presented(Infer(st, types, id, call));  // raises: no record has it
  if (std::all_of(kinds.begin(), kinds.end(), [&](const Kind& k) { return Same(k, kinds[0]); })) {
    *agreed = kinds[0];
    return Presented(kinds[0]);
  }
  std::size_t texts = 0, numbers = 0;
  py::list dtypes;
  for (const Kind& k : kinds) {
    const Source::Class c = SourceOf(k).cls;
    texts += c == Source::Class::kText;
    numbers += c != Source::Class::kText && c != Source::Class::kBytes;
    dtypes.append(Presented(k).dtype);
  }
  if (texts == kinds.size()) {
    Target text;  // sized by the widest field
    text.dtype = py::dtype("<U0");
    text.cls = Target::Class::kText;
    return text;
  }
  if (numbers != kinds.size()) Infer(st, types, id, call);  // raises: give a dtype
  return TargetOf(py::module_::import("numpy").attr("result_type")(*dtypes), call);
}

}  // namespace

py::object Table(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle fieldsArg,
                 py::handle dtypesArg, py::handle fallback, TableOptions options,
                 const std::string& call) {
  const bool versions = options.versions;
  st->Use(call.c_str());
  std::vector<std::uint32_t> types = RecordTypes(*st, handles);
  NoneMissing(st, handles, types, call);
  const std::set<std::uint32_t> distinct(types.begin(), types.end());
  std::vector<Part> parts = PartsOf(*st, fieldsArg, distinct, call);
  const std::size_t n = handles.size(), width = parts.size();
  if (py::isinstance<py::dict>(dtypesArg)) {
    for (Part& p : parts) p.given = ForPart(dtypesArg, p);
  } else if (!dtypesArg.is_none()) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(dtypesArg);
    if (s.size() != width) throw py::value_error(call + ": one dtype per field");
    for (std::size_t j = 0; j < width; ++j) parts[j].given = s[j];
  }

  // Where each field lies in each type's records, and how it converts.
  std::map<std::uint32_t, std::vector<Slot>> layouts;
  std::uint32_t body = 0, widest = 1;
  std::vector<std::optional<Kind>> inferred(width);
  for (std::size_t j = 0; j < width; ++j) {
    Part& p = parts[j];
    if (!p.given.is_none()) {
      p.target = TargetOf(p.given, call);
    } else if (n == 0) {
      p.target = Presented(Kind{py::dtype("<f8"), 8, Copy::kRaw});
    } else if (options.promote) {
      p.target = Common(*st, distinct, p.id, call, &inferred[j]);
    } else {
      inferred[j] = Infer(*st, distinct, p.id, call);
      p.target = Presented(*inferred[j]);
    }
  }
  {
    Held held(*st);
    for (std::uint32_t t : distinct) {
      TypeEntry scratch;
      const TypeEntry* type = st->Type(t, &scratch);
      std::vector<Slot>& slots = layouts[t];
      slots.resize(width);
      if (type == nullptr) continue;
      for (const FieldEntry& f : type->fields) body = std::max(body, f.offset + f.size);
      for (std::size_t j = 0; j < width; ++j) {
        const FieldEntry* f = type->Field(parts[j].id);
        if (f == nullptr) continue;
        Slot& slot = slots[j];
        slot.present = true;
        slot.offset = f->offset;
        slot.size = f->size;
        if (parts[j].target.cls == Target::Class::kRaw) continue;
        slot.kind = inferred[j] ? *inferred[j] : KindOf(*f, call);
        slot.source = SourceOf(slot.kind);
        CheckTakes(slot.source, parts[j].target, parts[j].id, call);
        widest = std::max(widest, f->size);
      }
    }
  }
  std::size_t naturalSize = 1;
  for (std::size_t j = 0; j < width; ++j) {
    parts[j].target = Sized(parts[j].target, widest);
    for (auto& [type, slots] : layouts) {
      Slot& slot = slots[j];
      if (!slot.present || parts[j].target.cls == Target::Class::kRaw) continue;
      slot.identity = Identity(slot.source, parts[j].target);
      naturalSize = std::max<std::size_t>(naturalSize, slot.size);
    }
  }

  py::list names, formats;
  for (const Part& p : parts) {
    if (versions && (p.name.equal(py::str(kVersion)) || p.name.equal(py::str(kWriteTime)))) {
      throw py::value_error(call + ": with versions=True, no field may be named " + Repr(p.name));
    }
    names.append(p.name);
    formats.append(p.target.dtype);
  }
  if (versions) {
    names.append(kVersion);
    formats.append(py::dtype("<u8"));
    names.append(kWriteTime);
    formats.append(py::dtype("<M8[ns]"));
  }
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  py::dtype rowType = py::dtype::from_args(layout);
  py::dict rowFields = rowType.attr("fields");
  auto offsetOf = [&](py::handle name) {
    return py::cast<std::size_t>(rowFields[name].cast<py::tuple>()[1]);
  };
  for (Part& p : parts) p.at = offsetOf(p.name);
  const std::size_t versionAt = versions ? offsetOf(py::str(kVersion)) : 0;
  const std::size_t timeAt = versions ? offsetOf(py::str(kWriteTime)) : 0;

  py::array out = py::module_::import("numpy").attr("zeros")(n, rowType);
  auto* rows = static_cast<std::uint8_t*>(out.mutable_data());
  const std::size_t stride = static_cast<std::size_t>(rowType.itemsize());
  // Per record and field: whether it was read, or why not.
  constexpr std::uint8_t kRead = 0, kAbsent = 1, kOtherSize = 2;
  std::vector<std::uint8_t> missing(n * width, kRead);
  std::vector<Pending> python, misfits;
  struct Read {
    bool open = false;
    std::size_t busy = SIZE_MAX;  // the first record held for its second
  };
  Read read = WithoutGil(*st, [&](DBHandle db) {
    Read r;
    if (db == nullptr) return r;
    r.open = true;
    std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(body, 1));
    std::vector<std::uint8_t> natural(naturalSize);
    std::vector<Pending> rowPython, rowMisfits;
    // Reads row i; false when its record could not be read.
    auto readRow = [&](std::size_t i, std::uint64_t* version) {
      std::uint8_t* missed = missing.data() + i * width;
      std::uint8_t* row = rows + i * stride;
      auto layout = layouts.find(types[i]);
      std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
      rowPython.clear();
      rowMisfits.clear();
      if (layout == layouts.end() ||
          !Kelvo_ReadRecordSnapshot(db, handles[i], buffer.data(), &size, version)) {
        if (layout != layouts.end() && r.busy == SIZE_MAX) r.busy = i;
        std::fill(missed, missed + width, kAbsent);
        return false;
      }
      for (std::size_t j = 0; j < width; ++j) {
        const Slot& slot = layout->second[j];
        const Target& target = parts[j].target;
        const std::uint8_t* field = buffer.data() + slot.offset;
        std::uint8_t* element = row + parts[j].at;
        if (!slot.present || std::uint64_t{slot.offset} + slot.size > size) {
          missed[j] = kAbsent;
        } else if (target.cls == Target::Class::kRaw) {
          // The bytes as stored, of fields of the dtype's size.
          if (slot.size != target.size) {
            missed[j] = kOtherSize;
          } else {
            std::memcpy(element, field, target.size);
          }
        } else if (slot.identity) {
          Put(slot.kind, field, element);
        } else {
          Put(slot.kind, field, natural.data());
          Outcome outcome = Convert(slot.source, natural.data(), target, element);
          if (outcome != Outcome::kDone) {
            Pending p{i, j, std::vector<std::uint8_t>(natural.data(), natural.data() + slot.size)};
            (outcome == Outcome::kPython ? rowPython : rowMisfits).push_back(std::move(p));
          }
        }
      }
      return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t version = 0, time = 0;
      // A row's version is its snapshot's; the write time is read after it
      // and belongs to the same write unless the record was written in
      // between, when the row is read again (a few times at most).
      for (int attempt = 0; attempt < 4; ++attempt) {
        if (!readRow(i, versions ? &version : nullptr)) break;
        std::uint64_t now = 0;
        if (!versions || !st->loaded() || !Kelvo_GetRecordVersion(db, handles[i], &now, &time) ||
            now == version) {
          break;
        }
      }
      python.insert(python.end(), rowPython.begin(), rowPython.end());
      misfits.insert(misfits.end(), rowMisfits.begin(), rowMisfits.end());
      if (versions) {
        const std::int64_t at = time == 0 || time > INT64_MAX ? INT64_MIN  // NaT: never written
                                                              : static_cast<std::int64_t>(time);
        std::memcpy(rows + i * stride + versionAt, &version, 8);
        std::memcpy(rows + i * stride + timeAt, &at, 8);
      }
    }
    return r;
  });
  if (!read.open) Raise(Fault::kClosed, "closed", call, "the database is closed");
  for (Pending& p : python) {
    const Slot& slot = layouts[types[p.row]][p.part];
    if (ConvertInPython(slot.source, p.element.data(), parts[p.part].target,
                        rows + p.row * stride + parts[p.part].at) == Outcome::kMisfit) {
      misfits.push_back(std::move(p));
    }
  }
  if (!misfits.empty()) {
    const Pending& first = *std::min_element(
        misfits.begin(), misfits.end(),
        [](const Pending& a, const Pending& b) { return std::tie(a.row, a.part) < std::tie(b.row, b.part); });
    RaiseMisfit(st, handles[first.row], parts[first.part].id,
                layouts[types[first.row]][first.part].source, first.element.data(),
                parts[first.part].target, misfits.size() - 1, call);
  }

  py::object mask = py::none();  // the structured mask, once a field is masked
  for (std::size_t j = 0; j < width; ++j) {
    const Part& p = parts[j];
    const Kind asGiven{p.target.dtype, p.target.size, Copy::kRaw};
    std::vector<std::size_t> absent;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t m = missing[i * width + j];
      // A default stands in for a field a record lacks, never for one of
      // another size than the dtype's.
      if (m == kOtherSize) Explain(st, handles[i], p.id, asGiven, 0, call);
      if (m == kAbsent) absent.push_back(i);
    }
    py::object value = ForPart(fallback, p);
    if (IsMasked(value) && mask.is_none()) {
      py::list maskFields;
      for (py::handle name : names) maskFields.append(py::make_tuple(name, "?"));
      mask = py::module_::import("numpy").attr("zeros")(n, py::dtype::from_args(maskFields));
    }
    if (absent.empty()) continue;
    if (read.busy != SIZE_MAX) Explain(st, handles[read.busy], p.id, asGiven, 0, call);
    if (value.is_none()) Explain(st, handles[absent[0]], p.id, asGiven, absent.size() - 1, call);
    if (IsMasked(value)) {
      Fill(mask[p.name], absent, py::bool_(true));
    } else {
      Fill(out[p.name], absent, value);
    }
  }
  if (mask.is_none()) return std::move(out);
  return py::module_::import("numpy.ma").attr("masked_array")(out, py::arg("mask") = mask);
}

}  // namespace kelvo_py
