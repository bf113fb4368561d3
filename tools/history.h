// History rings as the tool sees them: the rings a live database keeps, for
// kelvo info; the times kelvo history takes.
#ifndef KELVO_TOOLS_HISTORY_H_
#define KELVO_TOOLS_HISTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace kelvo_tool {

// The rings of one field's history in one group.
struct RingReport {
  std::string type;   // the record type's name
  uint32_t typeNumber = 0;
  uint32_t field = 0;
  std::string name;   // the field's name in the schema, or ""
  std::string group;
  uint32_t depth = 0, valueSize = 0;
  uint64_t rings = 0;      // the group's records of the type
  uint64_t ringBytes = 0;  // each ring's: KELVO_HISTORY_RING_BYTES
  uint64_t bytes() const { return rings * ringBytes; }
};

// Every history the record area behind `db` keeps, by type, field and
// group; field names from the schema beside `path`, when it reads.
std::vector<RingReport> HistoryRings(DBHandle db, const std::string& path);

// A time as the tool takes it: ns since 1970 (digits), or ISO 8601 UTC
// (2026-12-26T06:10:37Z, with a fraction of a second or without). False
// for anything else.
bool ParseTime(const std::string& text, uint64_t* ns);
// A span of time: digits and a unit, ms, s, m, h or d (10m, 1.5h); digits
// alone are seconds. False for anything else, and for more than 100 years.
bool ParseDuration(const std::string& text, uint64_t* ns);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_HISTORY_H_
