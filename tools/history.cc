// kelvo history: one field's recent past from its history ring; the
// schema's histories turned on at live opens; the rings kelvo info lists.
#include "history.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>

#include "commands.h"
#include "kelvo/kelvo.hpp"
#include "live.h"

namespace kelvo_tool {

namespace {

const uint64_t kSecondNs = 1000000000;

// An empty string is not a number here. A sign or a space also fails, so text such as "-1" never
// reaches strtoull, which would accept it and wrap.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string TypeName(DBHandle db, uint32_t type) {
  // Zeroed first, so the name reads as empty if the call writes nothing.
  char name[33] = {};
  Kelvo_GetTypeName(db, type, name, sizeof name);
  return name;
}

std::string GroupName(DBHandle db, uint32_t group) {
  char name[33] = {};
  Kelvo_GetGroupNameOf(db, group, name, sizeof name);
  return name;
}

// One CSV cell: quoted when it holds a comma, a quote or a line break.
std::string CsvCell(const std::string& text) {
  // Text without special characters passes unchanged. Otherwise quotes inside are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

kelvo::TimePoint TimeOf(uint64_t ns) {
  // Capped before the cast, as a value above INT64_MAX would turn into a negative time. The
  // conversion after it drops whatever is finer than the clock's tick.
  const std::chrono::nanoseconds since(static_cast<int64_t>(std::min<uint64_t>(ns, INT64_MAX)));
  return kelvo::TimePoint(std::chrono::duration_cast<kelvo::TimePoint::duration>(since));
}

std::string Scope(const codec::Types::History& h, const std::string* group) {
  return "history of " + h.recordType + " field " + h.field + (group ? " in " + *group : "");
}

}  // namespace

// Takes plain digits as nanoseconds since 1970, and otherwise a UTC date and time with an optional
// fraction and a closing Z.
bool ParseTime(const std::string& text, uint64_t* ns) {
  if (AllDigits(text)) {
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value would reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *ns = v;
    return true;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and is not part of the 6 conversions. The full form
  // takes 19, so 2026-1-2T03:04:05Z, which takes 17, is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19 || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  uint64_t fraction = 0;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // Each digit is worth a tenth of the one before: ".25" adds 2 x 100,000,000 and 5 x
    // 10,000,000, which is 250,000,000 ns. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    uint64_t scale = kSecondNs;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      scale /= 10;
      fraction += uint64_t(text[at] - '0') * scale;
    }
  }
  // The length is compared first, so text[at] is read only when it exists. Anything after the Z,
  // or a missing Z, fails.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
#ifdef _WIN32
  const long long seconds = _mkgmtime64(&tm);
#else
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const long long seconds = timegm(&tm);
#endif
  if (seconds < 0) return false;
  *ns = uint64_t(seconds) * kSecondNs + fraction;
  return true;
}

bool ParseDuration(const std::string& text, uint64_t* ns) {
  std::size_t digits = 0;
  // Signs and exponents are not taken as part of the number: "-5m" has no digits at all, and "1e3"
  // leaves the unknown unit "e3".
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return false;
  const std::string unit = text.substr(digits);
  double scale = 0;
  if (unit.empty() || unit == "s") scale = 1e9;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "m") scale = 60e9;
  else if (unit == "h") scale = 3600e9;
  else if (unit == "d") scale = 86400e9;
  else return false;
  char* end = nullptr;
  const std::string number = text.substr(0, digits);
  const double value = std::strtod(number.c_str(), &end);
  // strtod must use up the whole number: "1.2.3" stops at the second dot, and "." converts
  // nothing.
  if (end != number.c_str() + number.size() || !(value >= 0)) return false;
  const double total = value * scale;
  // A hundred years is about 3.16e18 ns, below the 9.22e18 that llround can return, so the
  // rounding cannot overflow.
  if (total > 100.0 * 365.25 * 86400e9) return false;
  *ns = uint64_t(std::llround(total));
  return true;
}

// A null schema means the one beside the file. A history that cannot be turned on gives a note on
// stderr and the loop goes on, so the calling command is not stopped by it.
void ApplySchemaHistory(DBHandle db, const std::string& path, const codec::Types* schema) {
  codec::Types beside;
  if (schema == nullptr) {
    // The command that reads the schema tells what is wrong with it.
    std::string error;
    if (!LoadSchema(path, "", &beside, &error)) return;
    schema = &beside;
  }
  for (const codec::Types::History& h : schema->history()) {
    std::vector<const std::string*> groups;
    for (const std::string& g : h.groups) groups.push_back(&g);
    // A history that lists no groups still needs one request, made with a null group name.
    if (groups.empty()) groups.push_back(nullptr);
    for (const std::string* group : groups) {
      const char* g = group ? group->c_str() : nullptr;
      // The answer is the depth in force, so one that was already on at the same depth counts as
      // success.
      const uint32_t on = Kelvo_EnableHistory(db, h.recordType.c_str(), 0, g, h.fieldId, h.depth);
      if (on == h.depth) continue;
      // A depth of 0 asks without turning anything on. If 64 was wanted and 16 comes back, either
      // at once or from this question, the note names 16; if both answers are 0, it says the
      // library refused.
      const uint32_t other = on ? on : Kelvo_EnableHistory(db, h.recordType.c_str(), 0, g,
                                                           h.fieldId, 0);
      std::cerr << "kelvo: note: " << Scope(h, group) << " not turned on with depth " << h.depth
                << ": "
                << (other ? "one of depth " + std::to_string(other) +
                                " is on already (histories are neither resized nor turned off "
                                "while the record area lives)"
                          : std::string("the library refused it (no such type, field or group "
                                        "in the file, or no memory for its rings)"))
                << "\n";
    }
  }
}

// Goes through every type, field and group, and reports each combination that has a history and at
// least one record. It only asks, always with depth 0, so listing turns nothing on.
std::vector<RingReport> HistoryRings(DBHandle db, const std::string& path) {
  std::vector<RingReport> reports;
  codec::Types schema;
  std::string error;
  LoadSchema(path, "", &schema, &error);  // names only: without them the rings are told all the same
  const uint32_t types = Kelvo_GetTypeCount(db);
  uint32_t groups = 0;
  char probe[33];
  while (groups < 0xFFFF && Kelvo_GetGroupNameOf(db, groups + 1, probe, sizeof probe)) ++groups;
  for (uint32_t t = 1; t <= types; ++t) {
    const std::string type = TypeName(db, t);
    const std::map<uint32_t, std::string> names = schema.NamesOf(type);
    for (uint32_t f = 1; f <= Kelvo_GetMaxFieldID(db, t); ++f) {
      uint32_t size = 0;
      // Field ids can have gaps, so an id up to the maximum may name no field. The question
      // without a group comes first and spares the walk over the groups for a field that has no
      // history.
      if (!Kelvo_GetFieldInfo(db, t, f, nullptr, &size, nullptr) ||
          Kelvo_EnableHistory(db, nullptr, t, nullptr, f, 0) == 0) {
        continue;
      }
      for (uint32_t g = 1; g <= groups; ++g) {
        const std::string group = GroupName(db, g);
        const uint32_t depth = Kelvo_EnableHistory(db, nullptr, t, group.c_str(), f, 0);
        // Histories are asked for by group name, so two groups of one name would both get the
        // answer for that name. Only the group whose number the name leads back to is reported.
        if (depth == 0 || Kelvo_GetGroupNumber(db, group.c_str()) != g) continue;
        RingReport r;
        r.type = type;
        r.typeNumber = t;
        r.field = f;
        auto named = names.find(f);
        if (named != names.end()) r.name = named->second;
        r.group = group;
        r.depth = depth;
        r.valueSize = size;
        const uint32_t records = Kelvo_GetRecordCountOfGroup(db, group.c_str());
        for (uint32_t i = 1; i <= records; ++i) {
          // The record number is in the upper 16 bits of a handle and the group in the lower:
          // record 3 of group 2 is 0x00030002. The comparison adds 1 for each record of this type.
          r.rings += Kelvo_GetRecordType(db, (i << 16) | g) == t;
        }
        // The size of one ring; the group's total is this times `rings`.
        r.ringBytes = KELVO_HISTORY_RING_BYTES(depth, size);
        if (r.rings > 0) reports.push_back(r);
      }
    }
  }
  return reports;
}

// Settles the time range before opening the file, so a mistyped option fails without touching it.
// Then come the schema, the record, the field and its format, and last the ring itself. Entries go
// to stdout and notes to stderr, so JSON and CSV output can be piped.
int RunHistory(const HistoryOptions& options) {
  // The default range is everything. `--since` sets the start first, so `--from` wins when both
  // are given.
  uint64_t from = 0, to = UINT64_MAX;
  if (!options.since.empty()) {
    uint64_t span = 0;
    if (!ParseDuration(options.since, &span)) {
      return Fail("--since " + options.since + " is no span of time (10m, 90s, 2h, 1d, 500ms)");
    }
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    // A span longer than the time since 1970 would wrap below zero, so it starts at 0.
    from = now > span ? now - span : 0;
  }
  if (!options.from.empty() && !ParseTime(options.from, &from)) {
    return Fail("--from " + options.from + " is no time (2026-12-26T06:10:37Z, or ns since 1970)");
  }
  if (!options.to.empty() && !ParseTime(options.to, &to)) {
    return Fail("--to " + options.to + " is no time (2026-12-26T06:10:37Z, or ns since 1970)");
  }
  if (from > to) return Fail("the range ends before it starts");

  // Asked before this process opens the file, which would load it itself.
  const bool heldElsewhere = Kelvo_IsSharedDatabase(options.file.c_str()) != 0;
  // The file first: why it cannot be opened says more than its schema.
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  codec::Types schema;
  std::string error;
  if (!LoadSchema(options.file, options.schemaFile, &schema, &error)) return Fail(error);
  // The open turned on the histories of the schema beside the file.
  if (!options.schemaFile.empty()) ApplySchemaHistory(db.get(), options.file, &schema);
  RecordHandle handle = 0;
  if (!FindRecord(db.get(), options.record, &handle, &error)) return Fail(error);
  const uint32_t type = Kelvo_GetRecordType(db.get(), handle);
  const std::string typeName = TypeName(db.get(), type);
  uint32_t fieldId = 0;
  // Digits are taken as a field id and are never looked up as a name, so a field can be read by
  // number without a schema.
  if (AllDigits(options.field)) {
    if (!ParseFieldId(options.field, &fieldId, &error)) return Fail(error);
  } else if (std::optional<uint32_t> named = schema.FieldNamed(typeName, options.field)) {
    fieldId = *named;
  } else {
    return Fail("no field named \"" + options.field + "\" in record type " + typeName +
                (schema.empty() ? " (no schema beside the file names fields)" : ""));
  }
  uint32_t code = 0, size = 0;
  if (!Kelvo_GetFieldInfo(db.get(), type, fieldId, &code, &size, nullptr)) {
    return Fail("record " + options.record + " has no field " + options.field);
  }
  codec::FieldFormat format;
  try {
    // Throws when the schema's kind does not fit the type and size the file gives. The command
    // ends there, whereas FieldKinds falls back to showing the field without a kind.
    format = schema.Format(typeName, fieldId, code, size);
  } catch (const codec::Error& e) {
    return Fail(e.what());
  }

  kelvo::History history;
  try {
    kelvo::Record record(db.get(), handle);
    // UINT64_MAX stands for no upper end and becomes the clock's largest time, instead of going
    // through the cap in TimeOf.
    history = record.history(fieldId, TimeOf(from), to == UINT64_MAX ? kelvo::TimePoint::max() : TimeOf(to),
                             options.last);
  } catch (const kelvo::Error& e) {
    std::string message = "field " + options.field + " of " + options.record + ": " + e.what();
    // This reason gets a hint on how to turn a history on; other errors are told as they are.
    if (e.reason() == kelvo::Reason::not_found) {
      message += "; the schema's \"history\" member turns one on (" +
                 codec::Types::PathBeside(options.file) + ")";
    }
    return Fail(message);
  }

  // Entries are held as raw bytes and decoded one at a time on printing, with the same format for
  // all three outputs.
  auto value = [&](std::size_t i) {
    return codec::Decode(format, history.bytes(i));
  };
  if (options.json) {
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < history.size(); ++i) {
      // The time is given twice: as text to read, and as a number that `--from` and `--to` accept
      // as it stands.
      entries.push_back({{"time", IsoTimeNs(history.time_ns(i))},
                         {"timeNs", history.time_ns(i)},
                         {"version", history.version(i)},
                         {"value", codec::ToJson(value(i))}});
    }
    std::optional<kelvo::codec::FieldMeta> meta = schema.Meta(typeName, fieldId, code);
    nlohmann::json j = {{"record", options.record},    {"handle", HandleHex(handle)},
                        {"field", fieldId},            {"depth", history.depth()},
                        {"lost", history.lost()},      {"entries", std::move(entries)}};
    if (meta && !meta->name.empty()) j["name"] = meta->name;
    // By default dump throws on text that is not valid UTF-8; with `replace` such bytes come out
    // as a replacement character.
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (options.csv) {
    std::cout << "time,timeNs,version,value\n";
    for (std::size_t i = 0; i < history.size(); ++i) {
      // Only the value goes through CsvCell, since decoded text may hold commas, quotes or line
      // breaks.
      std::cout << IsoTimeNs(history.time_ns(i)) << "," << history.time_ns(i) << ","
                << history.version(i) << "," << CsvCell(codec::ToText(value(i))) << "\n";
    }
  } else {
    for (std::size_t i = 0; i < history.size(); ++i) {
      std::cout << IsoTimeNs(history.time_ns(i)) << "  v" << history.version(i) << "  "
                << codec::ToText(value(i)) << "\n";
    }
  }
  if (history.lost()) {
    std::cerr << "kelvo: note: the ring (" << history.depth()
              << " entries) no longer holds all that was asked for\n";
  }
  if (!heldElsewhere) {
    std::cerr << "kelvo: note: no other process had the file open, so its history began with\n"
                 "      this command: it lives as long as the record area\n";
  }
  // A range that holds no entries is still a success.
  return 0;
}

}  // namespace kelvo_tool
