// kelvo check: every rule of a well-formed file, tested on its bytes.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "output.h"

namespace kelvo_tool {

namespace {

std::string Summary(const FileImage& image) {
  return std::to_string(image.types.size()) + " types, " +
         std::to_string(image.groups.size()) + " groups, " +
         std::to_string(image.recordCount) + " records, " +
         std::to_string(image.nameIndex.count) + " name and " +
         std::to_string(image.idIndex.count) + " ID index entries, " +
         std::to_string(image.groupInfo.size()) + " group info entries";
}

std::string Plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The first message of a kind stands for the ones left out.
const Problem* FirstOfKind(const FileImage& image, uint32_t kind) {
  for (const Problem& p : image.problems) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

void WriteSchemaText(const SchemaReport& schema, unsigned width, std::ostream& out) {
  const std::string head = "schema " + schema.path + ": ";
  if (!schema.error.empty()) PrintWrapped(head + "error  ", schema.error, width, out);
  for (const codec::Types::Problem& p : schema.problems) {
    PrintWrapped(head + (p.warning ? "warning  " : "error  "), p.Text(), width, out);
  }
  if (schema.more) out << head << "... and " << schema.more << " more listed with --max 0\n";
}

nlohmann::json SchemaJson(const SchemaReport& schema) {
  nlohmann::json problems = nlohmann::json::array();
  for (const codec::Types::Problem& p : schema.problems) {
    problems.push_back({{"severity", p.warning ? "warning" : "error"},
                        {"path", p.path},
                        {"message", p.message}});
  }
  nlohmann::json j = {{"file", schema.path}, {"clean", schema.Clean()}, {"problems", problems},
                      {"more", schema.more}};
  if (!schema.error.empty()) j["error"] = schema.error;
  return j;
}

}  // namespace

std::vector<codec::Types::FileType> FileTypesOf(const FileImage& image) {
  std::vector<codec::Types::FileType> types;
  for (const TypeInfo& t : image.types) {
    codec::Types::FileType type;
    type.name = t.name;
    for (const FieldInfo& f : t.fields) type.fields.push_back({f.id, f.type, f.size});
    types.push_back(std::move(type));
  }
  return types;
}

bool SchemaReport::Clean() const {
  if (!error.empty()) return false;
  for (const codec::Types::Problem& p : problems) {
    if (!p.warning) return false;
  }
  return true;
}

int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out,
               const SchemaReport* schema) {
  const bool schemaClean = schema == nullptr || schema->Clean();
  if (options.json) {
    nlohmann::json problems = nlohmann::json::array(), omitted = nlohmann::json::array();
    for (const Problem& p : image.problems) {
      problems.push_back({{"offset", p.offset},
                          {"severity", p.warning ? "warning" : "error"},
                          {"message", p.what}});
    }
    for (const ProblemKind& k : image.problemKinds) {
      if (image.Omitted(k) == 0) continue;
      omitted.push_back({{"count", image.Omitted(k)},
                         {"severity", k.warning ? "warning" : "error"},
                         {"like", FirstOfKind(image, k.kind)->what}});
    }
    nlohmann::json j = {{"file", options.file}, {"size", image.Size()},
                        {"clean", image.Clean()}, {"errors", image.errors},
                        {"warnings", image.warnings}, {"problems", problems},
                        {"omitted", omitted}};
    j["schema"] = schema && !schema->path.empty() ? SchemaJson(*schema) : nlohmann::json();
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return image.Clean() && schemaClean ? 0 : 1;
  }

  unsigned width = TerminalWidth();
  std::size_t shown = 0;
  for (const Problem& p : image.problems) {
    if (options.maxProblems != 0 && shown == options.maxProblems) break;
    char head[48];
    std::snprintf(head, sizeof head, "%10llu  %s  ",
                  static_cast<unsigned long long>(p.offset),
                  p.warning ? "warning" : "error  ");
    PrintWrapped(head, p.what, width, out);
    ++shown;
  }
  uint64_t total = image.errors + image.warnings;
  if (shown < image.problems.size()) {
    out << "... and " << image.problems.size() - shown << " more listed with --max 0\n";
  }
  for (const ProblemKind& k : image.problemKinds) {
    if (image.Omitted(k) == 0) continue;
    PrintWrapped("... and " + Plural(image.Omitted(k), k.warning ? "more warning" : "more error") +
                     " like ",
                 "\"" + FirstOfKind(image, k.kind)->what + "\"", width, out);
  }
  if (schema && !schema->path.empty()) WriteSchemaText(*schema, width, out);
  if (image.Clean()) {
    out << options.file << ": clean";
    if (image.warnings) out << " but for " << Plural(image.warnings, "warning");
    out << " (" << Summary(image) << ")";
    if (!schemaClean) out << "; its schema does not fit it";
    out << "\n";
    return schemaClean ? 0 : 1;
  }
  out << options.file << ": " << Plural(image.errors, "problem");
  if (image.warnings) out << " and " << Plural(image.warnings, "warning");
  if (total > image.problems.size()) {
    out << ", the first " << kProblemsKeptPerKind << " of each kind shown";
  }
  out << " (offsets are bytes from the start of the file)\n";
  return 1;
}

int RunCheck(const CheckOptions& options) {
  FileImage image;
  std::string error;
  if (!LoadFileImage(options.file, &image, &error)) {
    Fail(error);
    return 2;
  }
  // A schema that cannot be read is a fault found, not a reason to stop.
  SchemaReport schema;
  codec::Types types;
  if (!LoadSchema(options.file, options.schemaFile, &types, &error, &schema.path)) {
    schema.path = options.schemaFile.empty() ? codec::Types::PathBeside(options.file)
                                             : options.schemaFile;
    schema.error = error;
  } else if (!schema.path.empty()) {
    std::size_t limit = options.maxProblems == 0 ? SIZE_MAX : options.maxProblems;
    schema.problems = types.Check(FileTypesOf(image), limit, &schema.more);
  }
  return WriteCheck(image, options, std::cout, &schema);
}

}  // namespace kelvo_tool
