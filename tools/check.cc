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

bool AnyOmitted(const FileImage& image) {
  for (const ProblemKind& k : image.problemKinds) {
    if (image.Omitted(k) != 0) return true;
  }
  return false;
}

std::string JsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON report, written as the problems come: a list of every problem
// need not be held to be written.
class JsonReport {
 public:
  JsonReport(const std::string& file, std::ostream& out) : file_(file), out_(out) {}
  void Add(const Problem& p) {
    Begin();
    out_ << (first_ ? "\n    " : ",\n    ")
         << JsonText({{"offset", p.offset},
                      {"severity", p.warning ? "warning" : "error"},
                      {"message", p.what}});
    first_ = false;
  }
  int End(const FileImage& image) {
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
         << ",\n  \"warnings\": " << image.warnings << "\n}\n";
    return image.Clean() ? 0 : 1;
  }

 private:
  // Nothing is written until the file has been read.
  void Begin() {
    if (begun_) return;
    out_ << "{\n  \"file\": " << JsonText(file_) << ",\n  \"problems\": [";
    begun_ = true;
  }
  std::string file_;
  std::ostream& out_;
  bool begun_ = false, first_ = true;
};

void WriteProblem(const Problem& p, unsigned width, std::ostream& out) {
  char head[48];
  std::snprintf(head, sizeof head, "%10llu  %s  ", static_cast<unsigned long long>(p.offset),
                p.warning ? "warning" : "error  ");
  PrintWrapped(head, p.what, width, out);
}

// After the problems: what was left out, and the verdict.
int WriteEnd(const FileImage& image, const CheckOptions& options, std::size_t shown,
             unsigned width, std::ostream& out) {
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
  if (AnyOmitted(image)) {
    out << ", the first " << kProblemsKeptPerKind << " of each kind shown";
  }
  out << " (offsets are bytes from the start of the file)\n";
  return 1;
}

}  // namespace

int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out) {
  if (options.json) {
    JsonReport report(options.file, out);
    for (const Problem& p : image.problems) report.Add(p);
    return report.End(image);
  }
  unsigned width = TerminalWidth();
  std::size_t shown = 0;
  for (const Problem& p : image.problems) {
    if (options.maxProblems != 0 && shown == options.maxProblems) break;
    WriteProblem(p, width, out);
    ++shown;
  }
  return WriteEnd(image, options, shown, width, out);
}

int RunCheck(const CheckOptions& options) {
  FileImage image;
  std::string error;
  // Every problem, with --max 0: each is written as it is found, none kept.
  const bool all = options.maxProblems == 0;
  Progress progress("check", ProgressWanted(all));
  std::optional<JsonReport> report;
  const unsigned width = TerminalWidth();
  if (all) {
    if (options.json) report.emplace(options.file, std::cout);
    image.onProblem = [&](const Problem& p) {
      if (report) {
        report->Add(p);
      } else {
        WriteProblem(p, width, std::cout);
      }
    };
  }
  bool checking = false;
  progress.Stage("reading " + options.file, 0, Progress::Unit::kBytes);
  image.onProgress = [&](bool nowChecking, uint64_t at) {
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
  if (!all) return WriteCheck(image, options, std::cout);
  return report ? report->End(image) : WriteEnd(image, options, 0, width, std::cout);
}

}  // namespace kelvo_tool
