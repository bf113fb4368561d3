// Fields by the names the schema gives them, for columns and tables: which
// field of each record type a column holds, and what the column is called.
#ifndef KELVO_PYTHON_NAMES_H_
#define KELVO_PYTHON_NAMES_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common.h"

namespace kelvo_py {

// One column of a table: a field asked by number (every record type that
// has it holds it there) or by name (each record type that names it holds
// its own field of that name, which may have another number in another).
struct FieldColumn {
  py::object name;          // the column's name
  std::uint32_t id = 0;     // the number asked; 0 for a name
  std::string label;        // for messages: 3, 'speed'
  std::map<std::uint32_t, std::uint32_t> holders;  // record type -> its field's number

  // The field number record type `type` holds the column's in, or 0.
  std::uint32_t FieldIn(std::uint32_t type) const {
    auto at = holders.find(type);
    return at == holders.end() ? 0 : at->second;
  }
};

// The columns of table(fields): numbers and names (a list), a dict of
// column names to numbers or names, or None: every field with bytes of the
// records' types, each under its name where the schema gives the record
// type one, else under its number, in number order. A column named by
// default is called after the field's name when every type that holds it
// names it alike, else after its number ("3"); never "version" or
// "write_time" when `versions` adds those.
std::vector<FieldColumn> FieldColumns(State& st, py::handle fields,
                                      const std::set<std::uint32_t>& types, bool versions,
                                      const std::string& call);

// column(field) for a field given by number or by name. A name that every
// record type having that field's number gives it reads by that number in
// one batch call; otherwise by record type, each of its own field of that
// name (records whose type names no such field lack it).
py::object ColumnByKey(const StatePtr& st, const std::vector<RecordHandle>& handles,
                       py::handle field, py::handle dtype, py::handle fallback,
                       const std::string& call);

// A column or table read: it follows the path first (a database opened
// with follow=True reopens a file saved anew), and Done() raises
// kelvo.StaleError when the file was opened again with other records while
// it read.
class Reading {
 public:
  Reading(const StatePtr& st, const std::string& call);
  py::object Done(py::object result) const;

 private:
  StatePtr st_;
  std::string call_;
  std::uint32_t generation_ = 0;
};

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_NAMES_H_
