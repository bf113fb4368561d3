// kelvo check: every rule of a well-formed file, tested on its bytes.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "output.h"

namespace kelvo_tool {

namespace {

// Turns the analysis of a file into a report, as JSON or wrapped text, and an exit status.
// RunCheck loads the image and WriteCheck prints it, so an image loaded elsewhere can be reported
// the same way. The status is 0 for a clean file, 1 for one with problems and 2 when it could not
// be loaded; a clean file may still carry warnings.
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
  // The callers use the result without a null test, so they ask only about kinds with omitted
  // messages, and rely on such a kind having kept at least one.
  return nullptr;
}

}  // namespace

int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out) {
  // JSON lists every kept problem; maxProblems applies to the text form only.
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
    // The replace handler matters for bytes that are not valid UTF-8, as a file name may hold: by
    // default dump throws on them.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return image.Clean() ? 0 : 1;
  }

  unsigned width = TerminalWidth();
  std::size_t shown = 0;
  for (const Problem& p : image.problems) {
    // A maximum of 0 means no limit.
    if (options.maxProblems != 0 && shown == options.maxProblems) break;
    char head[48];
    std::snprintf(head, sizeof head, "%10llu  %s  ",
                  static_cast<unsigned long long>(p.offset),
                  p.warning ? "warning" : "error  ");
    PrintWrapped(head, p.what, width, out);
    ++shown;
  }
  uint64_t total = image.errors + image.warnings;
  // These messages exist and were only cut by the limit. The loop below covers those that were
  // counted but never kept, which no option here can bring back.
  if (shown < image.problems.size()) {
    out << "... and " << image.problems.size() - shown << " more listed with --max 0\n";
  }
  for (const ProblemKind& k : image.problemKinds) {
    if (image.Omitted(k) == 0) continue;
    PrintWrapped("... and " + Plural(image.Omitted(k), k.warning ? "more warning" : "more error") +
                     " like ",
                 "\"" + FirstOfKind(image, k.kind)->what + "\"", width, out);
  }
  if (image.Clean()) {
    out << options.file << ": clean";
    if (image.warnings) out << " but for " << Plural(image.warnings, "warning");
    out << " (" << Summary(image) << ")\n";
    return 0;
  }
  out << options.file << ": " << Plural(image.errors, "problem");
  if (image.warnings) out << " and " << Plural(image.warnings, "warning");
  // The totals count omitted problems too, so they exceed the list only when some messages were
  // not kept.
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
  return WriteCheck(image, options, std::cout);
}

}  // namespace kelvo_tool
