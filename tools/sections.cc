// kelvo gc: this user's shared sections, and removing those that no process
// maps any more (left by processes that were killed), also those earlier
// builds left directly in /dev/shm. The library reclaims
// them too, a bounded number at a time, whenever it is loaded or opens a
// section; this does all of them at once. It works below the C interface,
// on the library's platform layer, since no exported function lists
// sections.
#include <cstdio>
#include <iostream>
#include <vector>

#include "commands.h"
#include "frame/platform.h"
#include "live.h"

namespace kelvo_tool {

namespace {

const char* StateWord(kelvo::platform::SectionEntry::State state) {
  using State = kelvo::platform::SectionEntry::State;
  switch (state) {
    case State::kLive: return "live";
    case State::kBusy: return "busy";
    case State::kStale: return "stale";
    case State::kRemoved: return "removed";
    case State::kYoung: return "new";
  }
  return "?";
}

}  // namespace

bool SectionLive(const std::string& name) {
  using kelvo::platform::SectionEntry;
  std::vector<SectionEntry> entries;
  if (!kelvo::platform::ListSections(false, &entries)) return false;
  for (const SectionEntry& e : entries) {
    if (e.name == name && e.state == SectionEntry::State::kLive) return true;
  }
  return false;
}

int RunGc(const GcOptions& options) {
  using kelvo::platform::SectionEntry;
  std::vector<SectionEntry> entries;
  std::string dir = kelvo::platform::SectionDirectory();
  if (!kelvo::platform::ListSections(!options.dryRun, &entries)) {
    return Fail(dir + " is not this user's own directory (made by someone else, a link, "
                      "or open to others): no section can be made there");
  }
  uint64_t freed = 0;
  int removable = 0;
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const SectionEntry& e : entries) {
      list.push_back({{"name", Printable(e.name)},
                      {"size", e.size},
                      {"state", StateWord(e.state)},
                      {"earlierBuild", e.earlierBuild}});
    }
    std::cout << nlohmann::json{{"directory", dir}, {"sections", list}}.dump(2) << "\n";
    return 0;
  }
  for (const SectionEntry& e : entries) {
    std::printf("%-8s %12llu  %s%s\n", StateWord(e.state),
                static_cast<unsigned long long>(e.size), Printable(e.name).c_str(),
                e.earlierBuild ? "  (an earlier build's, in /dev/shm)" : "");
    if (e.state == SectionEntry::State::kRemoved || e.state == SectionEntry::State::kStale) {
      ++removable;
      freed += e.size;
    }
  }
  std::printf("%zu sections in %s; %d %s (%llu bytes)\n", entries.size(), dir.c_str(), removable,
              options.dryRun ? "stale, kept (dry run)" : "removed",
              static_cast<unsigned long long>(freed));
  return 0;
}

}  // namespace kelvo_tool
