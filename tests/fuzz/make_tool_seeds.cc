// Writes the seeds of the tool's fuzz target: small files of the shapes
// that once cost the tool far more than their size (see crafted_files.h).
// The valid files saved by the library come from make_corpus (corpus/open),
// which scripts/fuzz.sh gives this target too.
//
//   make_tool_seeds DIR     writes DIR/tool/*.kelvo
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crafted_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tool_seeds DIR\n");
    return 2;
  }
  using namespace kelvo_crafted;
  std::string dir = std::string(argv[1]) + "/tool";
  ::mkdir(argv[1], 0755);
  ::mkdir(dir.c_str(), 0755);
  struct Seed {
    const char* name;
    Shape shape;
  };
  Shape mixed = ShortRecords(4, 50);
  mixed.types.push_back(ZeroSizeFields(40, 0).types[0]);
  mixed.groups.push_back({"Wide", {2, 0}, 30});
  mixed.names.push_back({"a", 0x00010001});
  mixed.names.push_back({"b", 0x00010002});
  const Seed seeds[] = {
      {"zero-size-fields", ZeroSizeFields(300, 600)},
      {"short-records", ShortRecords(1, 2000)},
      {"fields-beyond-body", ShortRecords(200, 100)},
      {"names-without-name-field", NamesWithoutNameField(500, 1000)},
      {"names-of-one-wide-record", NamesOfOneWideRecord(2000, 2000)},
      {"mixed", mixed},
  };
  int failures = 0;
  for (const Seed& s : seeds) {
    std::vector<uint8_t> bytes = Build(s.shape);
    std::string path = dir + "/" + s.name + ".kelvo";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::fprintf(stderr, "make_tool_seeds: cannot write %s\n", path.c_str());
      ++failures;
    }
    if (f) std::fclose(f);
  }
  return failures ? 1 : 0;
}
