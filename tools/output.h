// What check, info and dump print for a file already analysed, written to
// any stream: the subcommands write to stdout, the fuzz target to a counter.
#ifndef KELVO_TOOLS_OUTPUT_H_
#define KELVO_TOOLS_OUTPUT_H_

#include <cstdint>
#include <ostream>

#include "commands.h"
#include "file_image.h"
#include "kelvo/kelvo.h"

namespace kelvo_tool {

// Exit code as RunCheck's: 0 clean, 1 problems.
int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out);

// What info learns from the library rather than from the bytes.
struct LiveFacts {
  bool loaded = false;  // some process has the record area
  bool opens = false;   // the library opens the file
  uint32_t stamp = 0;
  uint64_t nameEntries = 0, groupInfo = 0;
};
// The facts of a file that nothing has opened: the bytes' own.
LiveFacts SavedFacts(const FileImage& image);
void WriteInfo(const FileImage& image, const InfoOptions& options, const LiveFacts& facts,
               std::ostream& out);

// `db` gives live values, 0 the saved ones. `only`: one group, or null.
void WriteDump(const FileImage& image, const DumpOptions& options, DBHandle db,
               const GroupBlock* only, std::ostream& out);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_OUTPUT_H_
