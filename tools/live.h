// The database as the library serves it: opening, finding records and
// reading fields through the C interface only.
#ifndef KELVO_TOOLS_LIVE_H_
#define KELVO_TOOLS_LIVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "values.h"

namespace kelvo_tool {

// Turns on the histories the schema asks for (`schema`, else the one
// beside `path`, when it reads), each as Kelvo_EnableHistory does; notes
// on stderr for the ones it cannot: a history on with another depth
// already, one the library refuses.
void ApplySchemaHistory(DBHandle db, const std::string& path, const codec::Types* schema);

// One open database, closed when this goes. Opened for live work (every
// live command but info, which only looks), it turns on the histories the
// schema asks for: `schema`, or the file beside the database when none is
// given (tools/history.cc); what it cannot turn on is told on stderr.
class OpenDatabase {
 public:
  explicit OpenDatabase(const std::string& path, bool live = true,
                        const codec::Types* schema = nullptr)
      : db_(Kelvo_OpenDatabase(path.c_str())) {
    if (db_ != 0 && live) ApplySchemaHistory(db_, path, schema);
  }
  ~OpenDatabase() { Kelvo_CloseDatabase(&db_); }
  OpenDatabase(const OpenDatabase&) = delete;
  OpenDatabase& operator=(const OpenDatabase&) = delete;
  DBHandle get() const { return db_; }
  explicit operator bool() const { return db_ != 0; }

 private:
  DBHandle db_;
};

// What an analysis of the file's bytes found, where a command has one
// already: an open failure is then told without reading the file again.
struct FileVerdict {
  uint64_t errors = 0;
  std::string firstError;  // with its offset
  std::string database;    // the name and save stamp the file gives
  uint32_t stamp = 0;
  uint64_t records = 0, size = 0;
};

// The message for a file the library would not open: why, and what to do.
// The same for every command: the causes anyone can see from outside the
// library (kelvo/diagnose.hpp), then what only the tool tells (the file's
// damage, another file's record area, the memory), from `known` or from
// an analysis of its own.
std::string OpenFailure(const std::string& path, const FileVerdict* known = nullptr);
// The same without "cannot open PATH: ".
std::string OpenCause(const std::string& path, const FileVerdict* known = nullptr);

struct FileImage;
FileVerdict Verdict(const FileImage& image);

// Whether a live shared section of this name exists among the user's.
bool SectionLive(const std::string& name);

// A record given as NAME (ignoring case), #ID or @HANDLE (hex or decimal).
bool FindRecord(DBHandle db, const std::string& given, RecordHandle* handle,
                std::string* error);

// A whole field, sized by asking the library first. *pType is the type the
// read reports (for field 7 of a loaded record that is field 8's value).
bool ReadField(DBHandle db, RecordHandle handle, uint32_t fieldId,
               std::vector<uint8_t>* bytes, uint32_t* pType = nullptr);

// A write time of the change feed (nanoseconds since 1970, UTC) in ISO 8601
// with all nine digits: 2024-01-31T12:00:00.123456789Z.
std::string IsoTimeNs(uint64_t ns);

// A field number from the command line (1 to 65535).
bool ParseFieldId(const std::string& text, uint32_t* fieldId, std::string* error);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_LIVE_H_
