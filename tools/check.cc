// kelvo check: every rule of a well-formed file, tested on its bytes.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"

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

}  // namespace

int RunCheck(const CheckOptions& options) {
  FileImage image;
  std::string error;
  if (!LoadFileImage(options.file, &image, &error)) {
    Fail(error);
    return 2;
  }
  std::size_t errors = 0, warnings = 0;
  for (const Problem& p : image.problems) (p.warning ? warnings : errors)++;

  if (options.json) {
    nlohmann::json problems = nlohmann::json::array();
    for (const Problem& p : image.problems) {
      problems.push_back({{"offset", p.offset},
                          {"severity", p.warning ? "warning" : "error"},
                          {"message", p.what}});
    }
    nlohmann::json j = {{"file", options.file}, {"size", image.Size()},
                        {"clean", image.Clean()}, {"errors", errors},
                        {"warnings", warnings}, {"problems", problems}};
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return image.Clean() ? 0 : 1;
  }

  unsigned width = TerminalWidth();
  std::size_t shown = 0;
  for (const Problem& p : image.problems) {
    if (options.maxProblems != 0 && shown == options.maxProblems) break;
    char head[48];
    std::snprintf(head, sizeof head, "%10llu  %s  ",
                  static_cast<unsigned long long>(p.offset),
                  p.warning ? "warning" : "error  ");
    PrintWrapped(head, p.what, width);
    ++shown;
  }
  if (shown < image.problems.size()) {
    std::cout << "... and " << image.problems.size() - shown
              << " more (--max 0 shows all)\n";
  }
  if (image.Clean()) {
    std::cout << options.file << ": clean";
    if (warnings) std::cout << " but for " << warnings << " warning" << (warnings > 1 ? "s" : "");
    std::cout << " (" << Summary(image) << ")\n";
    return 0;
  }
  std::cout << options.file << ": " << errors << " problem" << (errors == 1 ? "" : "s");
  if (warnings) std::cout << " and " << warnings << " warning" << (warnings > 1 ? "s" : "");
  std::cout << " (offsets are bytes from the start of the file)\n";
  return 1;
}

}  // namespace kelvo_tool
