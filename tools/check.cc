// kelvo check: every rule of a well-formed file, tested on its bytes.
#include <cstdio>
#include <iostream>
#include <optional>

#include "commands.h"
#include "file_image.h"
#include "output.h"
#include "progress.h"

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

// The word must form its plural with a bare "s". Only 1 stays singular, so 0 reads as "0
// warnings", and "more error" with 3 gives "3 more errors".
std::string Plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The first message of a kind stands for the ones left out.
const Problem* FirstOfKind(const FileImage& image, uint32_t kind) {
  // Problems are scanned in list order, so the earliest kept one wins. WriteEnd and
  // JsonReport::End dereference the result without a test: a kind with omitted messages must have
  // at least one message in image.problems.
  for (const Problem& p : image.problems) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

bool AnyOmitted(const FileImage& image) {
  for (const ProblemKind& k : image.problemKinds) {
    if (image.Omitted(k) != 0) return true;
  }
  return false;
}

// One line, no indent. The replace handler puts U+FFFD where a string is not UTF-8; with the
// default handler dump would throw, and a file path or a message may hold such bytes.
std::string JsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every line repeats the schema's path, which sets these lines apart from the problems of the file
// itself.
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
  // Present only when the schema could not be read. RunCheck leaves "problems" empty in that case,
  // so a reader needs this key to tell why "clean" is false.
  if (!schema.error.empty()) j["error"] = schema.error;
  return j;
}

// An empty path means no schema applies. RunCheck therefore sets the path even for a schema that
// failed to load, or its error would never be printed.
bool Found(const SchemaReport* schema) { return schema != nullptr && !schema->path.empty(); }

// The JSON report, written as the problems come: a list of every problem
// need not be held to be written.
class JsonReport {
 public:
  JsonReport(const std::string& file, std::ostream& out) : file_(file), out_(out) {}
  // The separator goes before each element, not after it, so the list needs no knowledge of which
  // problem is last.
  void Add(const Problem& p) {
    Begin();
    out_ << (first_ ? "\n    " : ",\n    ")
         << JsonText({{"offset", p.offset},
                      {"severity", p.warning ? "warning" : "error"},
                      {"message", p.what}});
    first_ = false;
  }
  int End(const FileImage& image, const SchemaReport* schema) {
    // With no problem added, the opening has not been written yet. Begin writes it here, and
    // first_ still being true closes the list on the same line, as "problems": [].
    Begin();
    nlohmann::json omitted = nlohmann::json::array();
    for (const ProblemKind& k : image.problemKinds) {
      if (image.Omitted(k) == 0) continue;
      omitted.push_back({{"count", image.Omitted(k)},
                         {"severity", k.warning ? "warning" : "error"},
                         {"like", FirstOfKind(image, k.kind)->what}});
    }
    out_ << (first_ ? "],\n" : "\n  ],\n") << "  \"omitted\": " << JsonText(omitted)
         << ",\n  \"size\": " << image.Size() << ",\n  \"clean\": "
         << (image.Clean() ? "true" : "false") << ",\n  \"errors\": " << image.errors
         << ",\n  \"warnings\": " << image.warnings << ",\n  \"schema\": "
         << (Found(schema) ? JsonText(SchemaJson(*schema)) : std::string("null")) << "\n}\n";
    // The same exit code as WriteEnd gives, so --json does not change the command's result. A
    // report without a path holds no error and counts as clean.
    return image.Clean() && (!schema || schema->Clean()) ? 0 : 1;
  }

 private:
  // Nothing is written until the file has been read.
  void Begin() {
    // Add and End both call this, and only the first call writes.
    if (begun_) return;
    out_ << "{\n  \"file\": " << JsonText(file_) << ",\n  \"problems\": [";
    begun_ = true;
  }
  std::string file_;
  std::ostream& out_;
  bool begun_ = false, first_ = true;
};

void WriteProblem(const Problem& p, unsigned width, std::ostream& out) {
  // The longest head is 20 digits, 2 spaces, a 7-character severity and 2 spaces: 31 characters
  // and the terminating zero, within 48. "error" is padded to the width of "warning" so that the
  // messages line up.
  char head[48];
  std::snprintf(head, sizeof head, "%10llu  %s  ", static_cast<unsigned long long>(p.offset),
                p.warning ? "warning" : "error  ");
  PrintWrapped(head, p.what, width, out);
}

// After the problems: what was left out, and the verdict.
int WriteEnd(const FileImage& image, const CheckOptions& options, std::size_t shown,
             unsigned width, std::ostream& out, const SchemaReport* schema) {
  const bool schemaClean = schema == nullptr || schema->Clean();
  // Counts the kept problems that --max cut off: 25 kept and 10 shown give "... and 15 more".
  // RunCheck passes 0 after streaming its problems, which stays silent only because image.problems
  // is empty then.
  if (shown < image.problems.size()) {
    out << "... and " << image.problems.size() - shown << " more listed with --max 0\n";
  }
  // A separate cut from --max: messages of a kind that were counted but never kept, each kind
  // represented by its first kept message.
  for (const ProblemKind& k : image.problemKinds) {
    if (image.Omitted(k) == 0) continue;
    PrintWrapped("... and " + Plural(image.Omitted(k), k.warning ? "more warning" : "more error") +
                     " like ",
                 "\"" + FirstOfKind(image, k.kind)->what + "\"", width, out);
  }
  if (Found(schema)) WriteSchemaText(*schema, width, out);
  if (image.Clean()) {
    out << options.file << ": clean";
    if (image.warnings) out << " but for " << Plural(image.warnings, "warning");
    out << " (" << Summary(image) << ")";
    if (!schemaClean) out << "; its schema does not fit it";
    out << "\n";
    // A clean file still gives 1 when its schema has errors, so a script sees the misfit from the
    // exit code alone.
    return schemaClean ? 0 : 1;
  }
  out << options.file << ": " << Plural(image.errors, "problem");
  if (image.warnings) out << " and " << Plural(image.warnings, "warning");
  if (AnyOmitted(image)) {
    out << ", the first " << kProblemsKeptPerKind << " of each kind shown";
  }
  out << " (offsets are bytes from the start of the file)\n";
  return 1;
}

}  // namespace

std::vector<codec::Types::FileType> FileTypesOf(const FileImage& image) {
  std::vector<codec::Types::FileType> types;
  for (const TypeInfo& t : image.types) {
    codec::Types::FileType type;
    type.name = t.name;
    // The order must follow FileField: id, typeCode, size. All three are uint32_t there, so
    // swapped values would compile.
    for (const FieldInfo& f : t.fields) type.fields.push_back({f.id, f.type, f.size});
    types.push_back(std::move(type));
  }
  return types;
}

// A schema that could not be read is not clean, even though its problem list is empty. Warnings
// alone leave it clean.
bool SchemaReport::Clean() const {
  if (!error.empty()) return false;
  for (const codec::Types::Problem& p : problems) {
    if (!p.warning) return false;
  }
  return true;
}

int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out,
               const SchemaReport* schema) {
  // maxProblems does not shorten the JSON report: every kept problem is written.
  if (options.json) {
    JsonReport report(options.file, out);
    for (const Problem& p : image.problems) report.Add(p);
    return report.End(image, schema);
  }
  unsigned width = TerminalWidth();
  std::size_t shown = 0;
  for (const Problem& p : image.problems) {
    // Here 0 means no limit. The count is tested before writing, so --max 10 writes exactly 10.
    if (options.maxProblems != 0 && shown == options.maxProblems) break;
    WriteProblem(p, width, out);
    ++shown;
  }
  return WriteEnd(image, options, shown, width, out, schema);
}

// Returns 0 when file and schema are clean, 1 when either has errors, 2 when the file could not be
// loaded.
int RunCheck(const CheckOptions& options) {
  FileImage image;
  std::string error;
  // Every problem, with --max 0: each is written as it is found, none kept.
  const bool all = options.maxProblems == 0;
  Progress progress("check", ProgressWanted(all));
  // Filled only for --max 0 with --json. Left empty, it makes the callback and the final return
  // below choose the text form.
  std::optional<JsonReport> report;
  const unsigned width = TerminalWidth();
  if (all) {
    if (options.json) report.emplace(options.file, std::cout);
    // The callback captures locals by reference and runs during LoadFileImage, so report and width
    // must be set before that call.
    image.onProblem = [&](const Problem& p) {
      if (report) {
        report->Add(p);
      } else {
        WriteProblem(p, width, std::cout);
      }
    };
  }
  bool checking = false;
  // The total is 0 because the file's size is not known yet; the callback below starts the stage
  // again with the real one.
  progress.Stage("reading " + options.file, 0, Progress::Unit::kBytes);
  image.onProgress = [&](bool nowChecking, uint64_t at) {
    // A new stage starts when loading passes from reading to checking, and also at offset 0, where
    // the byte total becomes available.
    if (nowChecking != checking || at == 0) {
      checking = nowChecking;
      progress.Stage((checking ? "checking " : "reading ") + options.file, image.bytes.size(),
                     Progress::Unit::kBytes);
    }
    progress.Set(at);
  };
  const bool read = LoadFileImage(options.file, &image, &error);
  progress.Clear();
  if (!read) {
    Fail(error);
    return 2;
  }
  // A schema that cannot be read is a fault found, not a reason to stop.
  SchemaReport schema;
  codec::Types types;
  if (!LoadSchema(options.file, options.schemaFile, &types, &error, &schema.path)) {
    // Names the file that was meant to be read: the one given explicitly, else the one beside the
    // database. Found needs this path to report the error.
    schema.path = options.schemaFile.empty() ? codec::Types::PathBeside(options.file)
                                             : options.schemaFile;
    schema.error = error;
  } else if (!schema.path.empty()) {
    // Check lists at most this many schema problems and counts the rest in schema.more, which the
    // report prints as "more".
    std::size_t limit = all ? SIZE_MAX : options.maxProblems;
    schema.problems = types.Check(FileTypesOf(image), limit, &schema.more);
  }
  // With a limit, nothing has been written so far and the kept problems go out here. Without one,
  // they went out during loading and only the ending remains.
  if (!all) return WriteCheck(image, options, std::cout, &schema);
  return report ? report->End(image, &schema)
                : WriteEnd(image, options, 0, width, std::cout, &schema);
}

}  // namespace kelvo_tool
