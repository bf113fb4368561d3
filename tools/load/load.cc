// kelvo load: a database built from JSON, through the library's own build
// calls, so that the file is one the library wrote. It reads what
// `kelvo dump --json --saved` writes, byte for byte, and JSON written by
// hand (see README.md and examples/plant.json).
//
// How a dump is replayed exactly. A record's body length is its type's
// record size when it was made, and build-mode writes of field 1 or 2 add
// an index entry each, keyed by the caller's data. So:
// - every type is first defined with all its fields at 0 bytes; a record
//   is made while one field of its type other than 1 and 2, the carrier,
//   is as long as the record's body, and the body is written through it;
// - index entries are then added in the order the file stores them, by
//   writes of 0 bytes to fields 1 and 2 (still 0 bytes long, so they fit
//   every record), which change no byte; the indexes sort ties in order of
//   addition, so the stored order comes back;
// - a type whose only fields are 1 and 2 has no carrier: its records' bytes
//   are written through fields 1 and 2 by the write that adds one of the
//   record's own entries, keyed so that entry and bytes both come out;
// - last, every field gets its final size again. A type block depends only
//   on its final fields, so it comes out as it was.
//
// The rooms of tools/load/:
//   model.h            types, records, groups, index entries as read, and
//                      what the rooms share
//   json_helpers.cc    paths for messages, keys, numbers, hex, names,
//                      handles; the size budget against --max-size
//   read.cc            types, records (with their field values), groups,
//                      index entries, group information
//   plan.cc            how a record of a type without a carrier is written
//   build.cc           the library calls, in the order above
//   stream.cc          the JSON read with types, records, index entries and
//                      group information one at a time, keys checked as they
//                      come
//   duplicates.cc      records that share a name or an ID, told as warnings
//   load.cc            RunLoad
//
// Memory: the model holds the records' bodies and index keys and little
// more (about 130 bytes a record besides its body), lets each body go once
// the library has it, and all of it before the library saves: at its peak
// the tool holds about twice the file (README).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include "commands.h"
#include "kelvo/diagnose.hpp"
#include "load/model.h"
#include "progress.h"

namespace kelvo_tool {

using namespace load;

namespace {

// The schema file beside OUT as it was before load wrote its own, so that
// a save that fails leaves both as they were.
class SchemaBefore {
 public:
  explicit SchemaBefore(const std::string& output) : path_(codec::Types::PathBeside(output)) {
    std::ifstream in(path_, std::ios::binary);
    existed_ = bool(in);
    if (existed_) text_.assign(std::istreambuf_iterator<char>(in), {});
  }
  void Restore() const {
    if (!existed_) {
      ::unlink(path_.c_str());
      return;
    }
    const std::string temporary = path_ + ".restore-" + std::to_string(::getpid());
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text_;
    out.close();
    if (!out || std::rename(temporary.c_str(), path_.c_str()) != 0) ::unlink(temporary.c_str());
  }

 private:
  std::string path_, text_;
  bool existed_ = false;
};

}  // namespace

int RunLoad(const LoadOptions& options) {
  // Only a schema named: the one beside OUT, if any, is the old file's.
  codec::Types given;
  if (!options.schemaFile.empty()) {
    try {
      given = codec::Types::Load(options.schemaFile);
    } catch (const codec::Error& e) {
      return Fail(std::string("--schema ") + e.what());
    }
  }
  bool existed = ::access(options.output.c_str(), F_OK) == 0;
  DBHandle handle = 0;
  std::string failure;
  std::unique_ptr<SchemaBefore> schemaBefore;
  Progress progress("load", ProgressWanted(false));
  Database db(std::move(given), options.maxSize);
  try {
    Json root = ParseInput(options.input, &db, &progress);
    ReadTop(root, &db);
    if (!options.name.empty()) {
      db.name = options.name;
      if (db.name.size() > kMaxNameLength) Throw("--name", "at most 32 characters");
    } else {
      db.name = Name(root, "database", "");
    }
    ReadGroups(root, &db);
    ReadIndexes(&db);
    db.budget.Check("", "the database");
    PlanCarrierless(&db);

    std::size_t records = 0;
    for (const Group& g : db.groups) records += g.records.size();
    if (records != db.names.size()) {
      // The library would write the file and then report failure.
      Throw("nameIndex", "the library saves a database only when every record is named "
                         "exactly once: " + std::to_string(records) + " records, " +
                         std::to_string(db.names.size()) + " name index entries");
    }

    WarnOfDuplicates(db);

    handle = Kelvo_CreateDatabase(db.name.c_str());
    if (handle == 0) Throw("database", "the library refuses to make the database");
    Build(db, handle, &progress);
    // The schema first: whoever finds the new file finds its schema.
    if (!db.schema.empty()) {
      schemaBefore.reset(new SchemaBefore(options.output));
      try {
        db.schema.SaveBeside(options.output);
      } catch (const codec::Error& e) {
        schemaBefore.reset();
        Throw("", std::string("the schema: ") + e.what());
      }
    }
    const uint64_t fileSize = db.budget.Total();
    db.Release();  // the library has it all; its save needs room of its own
    ReturnFreedMemory();
    progress.Stage("saving " + options.output, 0, Progress::Unit::kBytes);
    if (Kelvo_SaveDatabase(handle, options.output.c_str()) != 1) {
      Throw("", "cannot save " + options.output + ": " +
                    kelvo::detail::DiagnoseSave(options.output, fileSize).why);
    }
    Kelvo_CloseDatabase(&handle);
  } catch (const LoadError& e) {
    failure = (e.path.empty() ? "" : e.path + ": ") + e.message;
  } catch (const Json::exception& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    // The limit met is the memory's, not --max-size's: the document asked
    // for no more than that. The model goes first, to make room for words.
    db.Release();
    const std::string limits = MemoryLimits();
    failure = "not enough memory to build the database the document describes (" +
              std::to_string(db.budget.Total()) + " bytes of file so far; building takes "
              "about twice the file, more for records of a few bytes)" +
              (limits.empty() ? "" : ": " + limits);
  }
  progress.Clear();
  if (!failure.empty()) {
    if (handle != 0) Kelvo_CloseDatabase(&handle);
    if (!existed) ::unlink(options.output.c_str());
    if (schemaBefore) schemaBefore->Restore();
    return Fail(failure);
  }
  if (!options.quiet) {
    std::cout << "saved " << options.output;
    if (schemaBefore) std::cout << " and its schema, " << codec::Types::PathBeside(options.output);
    std::cout << "\n";
  }
  return 0;
}

}  // namespace kelvo_tool
