// kelvo info: what a database file holds, in a dozen lines.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "live.h"
#include "output.h"

namespace kelvo_tool {

// These values come from the file alone. RunInfo later replaces the stamp and the two counts with
// the library's where it can get them, so for a file the library refuses the counts stay as set
// here.
LiveFacts SavedFacts(const FileImage& image) {
  LiveFacts facts;
  facts.stamp = image.timeStamp;
  facts.nameEntries = image.nameIndex.count;
  facts.groupInfo = image.groupInfo.size();
  return facts;
}

// Copies the figures out of the image, so that RunInfo can drop the whole image and still print
// them.
FileSummary Summarise(const FileImage& image) {
  FileSummary s;
  s.size = image.Size();
  s.types = image.types.size();
  s.groups = image.groups.size();
  s.records = image.recordCount;
  s.idEntries = image.idIndex.count;
  s.name = image.name;
  s.clean = image.Clean();
  s.errors = image.errors;
  s.warnings = image.warnings;
  return s;
}

// Prints either one JSON object or the labelled rows, never both. The figures are gathered
// beforehand by RunInfo; this only formats them.
void WriteInfo(const FileSummary& file, const InfoOptions& options, const LiveFacts& facts,
               std::ostream& out) {
  // Built from the stamp in facts, not from the summary, because RunInfo may have replaced it with
  // the library's answer.
  std::string area = RecordAreaName(file.name, facts.stamp);
  if (options.json) {
    nlohmann::json j = {
        {"file", options.file},          {"size", file.size},
        {"database", Printable(file.name)}, {"timeStamp", facts.stamp},
        {"saved", IsoTime(facts.stamp)}, {"recordArea", Printable(area)},
        {"loaded", facts.loaded},        {"opens", facts.opens},
        {"types", file.types},           {"groups", file.groups},
        {"records", file.records},       {"nameIndexEntries", facts.nameEntries},
        {"idIndexEntries", file.idEntries}, {"groupInfoEntries", facts.groupInfo},
        {"clean", file.clean},           {"errors", file.errors},
        {"warnings", file.warnings}};
    if (!facts.opens) j["whyNotOpened"] = facts.whyNot;
    // This key is present either way, as null when facts.schema is empty, while whyNotOpened and
    // schemaError appear only when they apply.
    j["schema"] = facts.schema.empty() ? nlohmann::json() : nlohmann::json(facts.schema);
    if (!facts.schemaError.empty()) j["schemaError"] = facts.schemaError;
    nlohmann::json rings = nlohmann::json::array();
    for (const RingReport& r : facts.rings) {
      rings.push_back({{"type", Printable(r.type)}, {"field", r.field},
                       {"group", Printable(r.group)}, {"depth", r.depth},
                       {"valueSize", r.valueSize}, {"rings", r.rings},
                       {"ringBytes", r.ringBytes}, {"bytes", r.bytes()}});
      if (!r.name.empty()) rings.back()["name"] = r.name;
    }
    j["histories"] = std::move(rings);
    // With the replace handler, bytes that are not valid UTF-8, say in the file's path, come out
    // as U+FFFD; the default handler would throw instead.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  auto row = [&out](const char* label, const std::string& value) {
    // Holds the 18 padded columns, a space and the terminating zero, 20 bytes in all. Labels must
    // stay short, since snprintf cuts the result at 23 characters.
    char head[24];
    std::snprintf(head, sizeof head, "%-18s ", label);
    out << head << value << "\n";
  };
  row("file", options.file + " (" + std::to_string(file.size) + " bytes)");
  row("database", Printable(file.name));
  row("saved", IsoTime(facts.stamp) + " (stamp " + std::to_string(facts.stamp) + ")");
  row("record types", std::to_string(file.types));
  row("groups", std::to_string(file.groups));
  row("records", std::to_string(file.records));
  row("name index", std::to_string(facts.nameEntries) + " entries");
  row("ID index", std::to_string(file.idEntries) + " entries");
  row("group info", std::to_string(facts.groupInfo) + " entries");
  row("record area", Printable(area));
  if (!facts.schemaError.empty()) {
    row("schema", "refused: " + facts.schemaError);
  } else {
    row("schema", facts.schema.empty()
                      ? "none (fields read by the sound guess; a schema would be " +
                            codec::Types::PathBeside(options.file) + ")"
                      : facts.schema);
  }
  row("loaded now", facts.loaded ? "yes: some process has it open, its records are live"
                                 : "no: the next open fills the record area from the file");
  // Each ring: depth x (entry header + value) and its head, KELVO_HISTORY_RING_BYTES.
  for (const RingReport& r : facts.rings) {
    // With 3 rings of 100 bytes the row ends in "3 rings of 100 bytes (300 in all)".
    row("history", Printable(r.type) + " field " + std::to_string(r.field) +
                       (r.name.empty() ? "" : " (" + r.name + ")") + " in " + Printable(r.group) +
                       ": depth " + std::to_string(r.depth) + ", " + std::to_string(r.rings) +
                       (r.rings == 1 ? " ring" : " rings") + " of " +
                       std::to_string(r.ringBytes) + " bytes (" + std::to_string(r.bytes()) +
                       " in all)");
  }
  // A refusal is told alone; the count of problems is printed only for a file the library opens in
  // spite of them.
  if (!facts.opens) {
    out << "the library refuses to open this file: "
        << (facts.whyNot.empty() ? "kelvo check " + options.file + " tells why" : facts.whyNot)
        << "\n";
  } else if (!file.clean) {
    out << "the file has " << file.errors << " problem" << (file.errors == 1 ? "" : "s")
        << "; kelvo check " << options.file << " lists them\n";
  }
}

// The file's bytes are analysed first, then the library is asked whether the database is loaded,
// and only then is it opened here. A file that cannot be analysed ends the command through Fail,
// but one the library refuses still gets its report, with the reason, and the result is 0.
int RunInfo(const InfoOptions& options) {
  FileSummary summary;
  FileVerdict verdict;
  LiveFacts facts;
  {
    FileImage image;
    std::string error;
    if (!LoadDatabaseImage(options.file, &image, &error)) return Fail(error);
    summary = Summarise(image);
    verdict = Verdict(image);
    facts = SavedFacts(image);
  }  // the image goes before the library reads the file
  // Asked before this process opens the file, which would load it itself.
  facts.loaded = Kelvo_IsSharedDatabase(options.file.c_str()) != 0;
  uint32_t stamp = Kelvo_GetLastDBSaveTime(0, options.file.c_str());
  if (stamp != 0) facts.stamp = stamp;  // 0: the file is busy this instant
  {
    // The counts the library serves; the others only the file can tell.
    OpenDatabase db(options.file, false);
    if (db) {
      facts.opens = true;
      facts.nameEntries = Kelvo_GetRecordCount(db.get());
      facts.groupInfo = Kelvo_GetGroupCount(db.get());
      // Rings live only with an area another process holds.
      if (facts.loaded) facts.rings = HistoryRings(db.get(), options.file);
    } else {
      // The verdict kept from the image spares OpenCause a second analysis of the file.
      facts.whyNot = OpenCause(options.file, &verdict);
    }
  }
  codec::Types schema;
  // A refused schema does not stop the command: its error goes to facts.schemaError and is shown
  // as a row or a JSON key.
  LoadSchema(options.file, options.schemaFile, &schema, &facts.schemaError, &facts.schema);
  WriteInfo(summary, options, facts, std::cout);
  return 0;
}

}  // namespace kelvo_tool
