// The subcommands of `kelvo`. Each returns the process's exit code: 0 for
// success, 1 for a failure it has explained on stderr (check: 1 when the
// file has problems, 2 when it cannot be read).
#ifndef KELVO_TOOLS_COMMANDS_H_
#define KELVO_TOOLS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "values.h"

namespace kelvo_tool {

struct CheckOptions {
  std::string file;
  bool json = false;
  unsigned maxProblems = 100;  // 0: all
  std::string schemaFile;      // --schema; empty: the one beside the file
};
int RunCheck(const CheckOptions& options);

struct InfoOptions {
  std::string file;
  bool json = false;
  std::string schemaFile;  // --schema; empty: the one beside the file
};
int RunInfo(const InfoOptions& options);

struct DumpOptions {
  std::string file;
  bool json = false;
  std::string group;  // empty: every group
  bool fromFile = false;  // the saved bytes, not the live record area
  uint64_t limit = 0;     // records shown; 0: all
  std::string schemaFile;  // --schema (--types); empty: the one beside the file
};
int RunDump(const DumpOptions& options);

struct GetOptions {
  std::string file, record, field;  // field: a number or a name in the schema
  bool json = false, hex = false;
  std::string schemaFile;
};
int RunGet(const GetOptions& options);

struct SetOptions {
  std::string file, record;
  // FIELD VALUE, or FIELD=VALUE for each field; a field by number or name.
  std::vector<std::string> assignments;
  codec::TextForm form = codec::TextForm::kAuto;
  bool quiet = false;
  std::string schemaFile;
};
int RunSet(const SetOptions& options);

struct HistoryOptions {
  std::string file, record, field;  // field: a number, or a name the schema gives
  std::string since;                // a span back from now: 10m
  std::string from, to;             // times: ISO 8601 UTC or ns since 1970
  uint32_t last = 0;                // the newest this many; 0: all
  bool json = false, csv = false;
  std::string schemaFile;           // empty: the one beside the file
};
int RunHistory(const HistoryOptions& options);

struct WatchOptions {
  std::string file, group;
  unsigned intervalMs = 500;
  unsigned count = 0;  // refreshes before exiting; 0: until q or Ctrl-C
  uint64_t limit = 0;  // records shown; 0: as many as the screen holds, all off a terminal
  uint64_t recentSeconds = 0;  // only records written this recently; 0: all
  std::string schemaFile;
};
int RunWatch(const WatchOptions& options);

struct DemoOptions {
  std::string dir = ".";
  std::string name;  // database name; empty: one made unique per run
  std::string self;  // this program, for the child process
};
int RunDemo(const DemoOptions& options);

// This program's own path, for the children it starts (argv0 when unknown).
std::string SelfPath(const char* argv0);

struct GcOptions {
  bool dryRun = false, json = false;
};
int RunGc(const GcOptions& options);

struct LoadOptions {
  std::string input;   // a JSON file, or - for standard input
  std::string output;  // the database file
  std::string name;    // database name; empty: the JSON's
  bool quiet = false;
  std::string schemaFile;  // --schema (--types): what the document carries must match it
  uint64_t maxSize = uint64_t(1) << 30;  // bytes the file may have
};
int RunLoad(const LoadOptions& options);

// Columns of the terminal on stdout, or 0 when it is no terminal.
unsigned TerminalWidth();

// What the progress line asks of the host (progress.h): whether stderr is
// a terminal and its columns (0 when unknown), and whether stdout is a
// terminal or a pipe.
bool StderrIsTerminal();
unsigned StderrWidth();
bool StdoutIsTerminalOrPipe();

// Gives memory that was freed back to the system, so that what a command
// let go of counts no more against its bound (glibc keeps it otherwise).
void ReturnFreedMemory();

// "212 MB": bytes in whole megabytes (MiB), for messages.
inline std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t(1) << 19)) >> 20) + " MB";
}

// What limits this process's memory, for a message once it ran out:
// "this process may use at most 512 MB (ulimit -v)", "the system has 300 MB
// available", or "" when nothing is known.
std::string MemoryLimits();

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_COMMANDS_H_
