// The owners of a database (kelvo.Builder, kelvo.Database) as database.cc
// and builder.cc bind them.
#ifndef KELVO_PYTHON_OWNERS_H_
#define KELVO_PYTHON_OWNERS_H_

#include <memory>
#include <string>

#include "common.h"

namespace kelvo_py {

struct Owner {
  StatePtr st;
};

struct BuilderObject : Owner {
  std::string name;
};

struct DatabaseObject : Owner {
  py::object path;  // as given, for people
  std::string file;  // as the file system takes it
};

// A loaded handle lent to kelvo.hpp's Database for one call: it is given
// back (never closed) however the call ends.
struct Borrowed {
  explicit Borrowed(DBHandle db) : db(kelvo::Database::adopt(db)) {}
  ~Borrowed() { db.release(); }
  kelvo::Database db;
};

// A path argument as the file system takes it; raises ValueError for one
// with a zero byte.
std::string FsPath(py::handle path, const char* call);
// "save('plant.kelvo')", the path shown as given.
std::string PathCall(const char* call, py::handle path);
// db[key] as a slot of a type derived from the owners' (see database.cc).
void SetSubscript(py::handle type);

// The schema file beside a target as it was before a save (or copy), put
// back when the save fails after the new one was written.
class SchemaBefore {
 public:
  explicit SchemaBefore(const std::string& file);
  void PutBack() const;

 private:
  std::string path_, text_;
  bool existed_ = false;
};
// Writes `schema` beside `file` (first, by rename) and returns what was
// there before; raises naming `call` when it cannot.
std::unique_ptr<SchemaBefore> WriteSchemaBeside(const codec::Types& schema, const std::string& file,
                                                const std::string& call);

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_OWNERS_H_
