// Columns and tables of fields named by the schema: a name stands for a
// field of each record type that gives one that name.
#include "names.h"

#include <algorithm>
#include <tuple>

#include "record.h"

namespace kelvo_py {

namespace {

// With versions asked for, these two column names are taken, so a field whose schema name is one
// of them gets its number as its default name.
constexpr const char* kVersion = "version";
constexpr const char* kWriteTime = "write_time";

// The record types, as copies: a build-mode type is read afresh.
std::map<std::uint32_t, TypeEntry> TypesOf(State& st, const std::set<std::uint32_t>& numbers) {
  // A number for which the state has no type is left out without an error.
  std::map<std::uint32_t, TypeEntry> types;
  Held held(st);
  for (std::uint32_t t : numbers) {
    // Type() may answer with a pointer to this object, which lasts for one turn of the loop; the
    // entry is therefore copied into the map at once.
    TypeEntry scratch;
    if (const TypeEntry* type = st.Type(t, &scratch)) types.emplace(t, *type);
  }
  return types;
}

std::set<std::uint32_t> EveryType(State& st) {
  Held held(st);
  std::set<std::uint32_t> numbers;
  // Types are numbered from 1 up to and including the count.
  for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(st.Use("types")); t <= n; ++t) numbers.insert(t);
  return numbers;
}

FieldKey ColumnKey(py::handle field, const std::string& call) {
  // A Python bool is an int and would pass the index test, so that True would be read as field 1;
  // it is refused first.
  if (!PyUnicode_Check(field.ptr()) && (IsBool(field) || !PyIndex_Check(field.ptr()))) {
    throw py::type_error(call + ": fields are numbered by ints or named by str, not " + Repr(field));
  }
  return KeyOf(field);
}

// Gives the end of an error message, such as " (it names Pump: speed; Valve: level)". Types that
// name no field are passed over.
std::string NamesText(const std::map<std::uint32_t, TypeEntry>& types) {
  std::string text;
  for (const auto& [number, type] : types) {
    if (type.names.empty()) continue;
    std::string names;
    for (const auto& [name, id] : type.names) names += (names.empty() ? "" : ", ") + name;
    text += (text.empty() ? "" : "; ") + type.name + ": " + names;
  }
  return text.empty() ? " (it names no field of them)" : " (it names " + text + ")";
}

[[noreturn]] void NoName(const FieldKey& key, const std::map<std::uint32_t, TypeEntry>& types,
                         const std::string& call) {
  Raise(Fault::kNotFound, "not_found", call,
        "the schema names no field " + key.Shown() + " of the records' types" + NamesText(types));
}

bool IsVersionsColumn(const std::string& name) { return name == kVersion || name == kWriteTime; }

}  // namespace

// Turns what the caller asked for into columns. Each column's `holders` maps a record type's
// number to the number of the field that type contributes, so one column can draw on different
// fields.
std::vector<FieldColumn> FieldColumns(State& st, py::handle fields,
                                      const std::set<std::uint32_t>& typeNumbers, bool versions,
                                      const std::string& call) {
  const std::map<std::uint32_t, TypeEntry> types = TypesOf(st, typeNumbers);
  std::vector<FieldColumn> columns;
  // A column of the field `key` names, called `name` (None: by default).
  auto add = [&](const FieldKey& key, py::object name) {
    FieldColumn c;
    c.id = key.id;
    c.label = key.Shown();
    if (key.named) {
      for (const auto& [t, type] : types) {
        // If "speed" is field 3 in type 1 and field 5 in type 2, holders becomes {1: 3, 2: 5}. A
        // name that no type gives is an error, whereas a number that no type holds yields a column
        // with empty holders.
        if (const FieldEntry* f = type.Named(key.name)) c.holders[t] = f->id;
      }
      if (c.holders.empty()) NoName(key, types, call);
      c.name = name.is_none() ? py::str(std::string(key.name)) : std::move(name);
    } else {
      if (key.id == 0) {
        Raise(Fault::kNotFound, "not_found", call,
              "there is no field " + key.Shown() + " (fields are numbered 1 to 65535)");
      }
      // A set, so that agreement leaves one entry. If both holders of field 3 call it "speed", the
      // column is "speed"; if one says "level", or gives no name, there are two entries and the
      // column is "3".
      std::set<std::string> given;  // the names the holders give it
      for (const auto& [t, type] : types) {
        if (const FieldEntry* f = type.Field(key.id)) {
          c.holders[t] = key.id;
          given.insert(f->meta.name);
        }
      }
      const bool oneName = given.size() == 1 && !given.begin()->empty() &&
                           !(versions && IsVersionsColumn(*given.begin()));
      if (!name.is_none()) {
        c.name = std::move(name);
      } else {
        c.name = py::str(oneName ? *given.begin() : std::to_string(key.id));
      }
    }
    columns.push_back(std::move(c));
  };
  if (fields.is_none()) {
    // Each field of each type in one column: its name's, or its number's.
    struct Gathered {
      std::uint32_t first = UINT32_MAX;  // the smallest number it holds
      std::string name;
      FieldColumn column;
    };
    std::map<std::string, Gathered> gathered;
    for (const auto& [t, type] : types) {
      for (const FieldEntry& f : type.fields) {
        if (f.size == 0) continue;
        std::string name = f.meta.name;
        if (versions && IsVersionsColumn(name)) name.clear();
        // The prefixes keep a field whose name is "3" apart from a nameless field number 3.
        Gathered& g = gathered[name.empty() ? "#" + std::to_string(f.id) : "=" + name];
        g.first = std::min(g.first, f.id);
        g.name = name.empty() ? std::to_string(f.id) : name;
        g.column.holders[t] = f.id;
        // 0 marks a column found by name: its field number may differ from type to type and is in
        // `holders`.
        g.column.id = name.empty() ? f.id : 0;
        g.column.label = name.empty() ? std::to_string(f.id) : Repr(name);
      }
    }
    // Pointers into the map stay valid, as a std::map does not move its entries.
    std::vector<Gathered*> order;
    for (auto& [key, g] : gathered) order.push_back(&g);
    std::sort(order.begin(), order.end(), [](const Gathered* a, const Gathered* b) {
      // By smallest field number first. On a tie a named column, with id 0, goes before a nameless
      // one: "speed", field 3 of one type, stands before "3" of another.
      return std::tie(a->first, a->column.id, a->name) < std::tie(b->first, b->column.id, b->name);
    });
    for (Gathered* g : order) {
      g->column.name = py::str(g->name);
      columns.push_back(std::move(g->column));
    }
  } else if (py::isinstance<py::dict>(fields)) {
    for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
      // The dict's key is the column's name and its value the field, so {"rpm": 3} reads field 3
      // into a column "rpm".
      add(ColumnKey(item.second, call), py::str(item.first));
    }
  } else {
    for (py::handle f : py::iter(fields)) add(ColumnKey(f, call), py::none());
  }
  if (columns.empty()) throw py::value_error(call + ": no fields");
  py::dict named;  // column name -> its index
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Asking for [3, "speed"] where field 3 is named "speed" gives two columns of that name; the
    // message shows how each was asked for.
    if (named.contains(columns[i].name)) {
      const auto j = named[columns[i].name].cast<std::size_t>();
      throw py::value_error(call + ": two columns are named " + Repr(columns[i].name) + " (" +
                            columns[j].label + " and " + columns[i].label +
                            "); name them with a dict");
    }
    named[columns[i].name] = i;
  }
  return columns;
}

// Numbers go straight to Column(). A name does too if one field number serves the whole database;
// otherwise a table of one column sorts out the types.
py::object ColumnByKey(const StatePtr& st, const std::vector<RecordHandle>& handles,
                       py::handle field, py::handle dtype, py::handle fallback,
                       const std::string& call) {
  if (!PyUnicode_Check(field.ptr())) return Column(st, handles, field, dtype, fallback, call);
  const FieldKey key = KeyOf(field);
  // Text that KeyOf() reads as a number: "3" becomes the int 3.
  if (!key.named) return Column(st, handles, py::int_(py::reinterpret_borrow<py::object>(field)), dtype, fallback, call);
  // Every type of the database is looked at, not just those of the handles, so a type with no
  // record among them can still rule out the batch road.
  const std::map<std::uint32_t, TypeEntry> types = TypesOf(*st, EveryType(*st));
  std::set<std::uint32_t> numbers;
  for (const auto& [t, type] : types) {
    if (const FieldEntry* f = type.Named(key.name)) numbers.insert(f->id);
  }
  if (numbers.empty()) NoName(key, types, call);
  // One number, and no type holds another field under it: the batch road.
  bool alike = numbers.size() == 1;
  for (const auto& [t, type] : types) {
    const FieldEntry* f = alike ? type.Field(*numbers.begin()) : nullptr;
    // If "speed" is field 3 of Pump but Valve calls its field 3 "level", reading number 3
    // throughout would mix levels into the speeds. A nameless field 3 counts as different too.
    if (f != nullptr && f->meta.name != key.name) alike = false;
  }
  if (alike) return Column(st, handles, py::int_(*numbers.begin()), dtype, fallback, call);
  py::list fields;
  fields.append(field);
  // Table() takes one dtype per field, so a single dtype is wrapped in a tuple of one; None stays
  // None.
  py::object dtypes = dtype.is_none() ? py::none() : py::object(py::make_tuple(dtype));
  py::object table = Table(st, handles, fields, dtypes, fallback, {false, false}, call);
  py::object column = table[py::str(std::string(key.name))];
  // Picking a field of a structured array gives a view that keeps the whole table in memory; the
  // copy holds the column alone.
  return py::isinstance(column, py::module_::import("numpy").attr("ma").attr("MaskedArray"))
             ? column
             : column.attr("copy")();
}

Reading::Reading(const StatePtr& st, const std::string& call) : st_(st), call_(call) {
  BeforeRead(st, call);
  // Noted after BeforeRead(), so a change of generation during that call does not count against
  // this reading.
  generation_ = st->generation.load();
}

// To be called after the last read: the result is handed on only if CheckGeneration() returns
// without throwing.
py::object Reading::Done(py::object result) const {
  CheckGeneration(*st_, generation_, call_);
  return result;
}

}  // namespace kelvo_py
