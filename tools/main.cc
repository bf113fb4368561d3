// kelvo: look into Kelvo database files and the live records behind them.
#include <exception>
#include <iostream>
#include <new>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "kelvo/kelvo.h"
#ifdef KELVO_TOOL_MQTT
#include "mqtt/bridge.h"
#endif
#ifdef KELVO_TOOL_SERVE
#include "serve/serve.h"
#endif
#ifdef KELVO_TOOL_OPCUA
#include "launch.h"
#endif

namespace {

// Help for --schema in the subcommands that take an existing database file, apart from history,
// which words its own; load does too, because there the schema applies to a JSON document. The
// adjacent literals join into one string, so each piece needs its own trailing space.
const char kSchemaHelp[] =
    "Schema file giving fields kinds and names (default: FILE.schema.json beside the "
    "database, when there is one): {\"types\": {\"3\": \"i32\"}, \"fields\": {\"Pump\": "
    "{\"3\": {\"kind\": \"f32\", \"name\": \"speed\"}}}}; --types is its old name";
// CLI11 reads the comma as a separator between names of one option, so --types fills the same
// variable as --schema. history spells out the same pair itself, so a change here has to be made
// there too.
const char kSchemaOption[] = "--schema,--types";

}  // namespace

// Each subcommand has an options struct on this stack frame, and CLI11 keeps pointers into it.
// Nothing is filled in until app.parse, and the run lambda then passes the struct of the chosen
// subcommand to its Run function. The exit code is 2 for a bad command line, otherwise what the
// command or Fail returns.
int main(int argc, char** argv) {
  using namespace kelvo_tool;
  CLI::App app{"Look into Kelvo database files and the live records behind them.\n"
               "A record is given by name (ignoring case), #ID or @HANDLE; a field by "
               "its number."};
  // Exactly one subcommand must be given; with none, parse throws and the program ends with 2.
  app.require_subcommand(1);
  // Subcommands copy this setting from the app when they are added, so it has to come before the
  // first add_subcommand. An option that a subcommand does not know is then an error rather than
  // being tried on the app.
  app.fallthrough(false);
  app.set_version_flag("--version", std::string("kelvo ") + KELVO_VERSION_STRING,
                       "The version of the tool and its library");

  DemoOptions demo;
  // Kept for opcua as well, which copies it below.
  demo.self = SelfPath(argv[0]);
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "Build a small plant database in DIR, share it live with a second process");
  // capture_default_str puts the variable's present value into the help text, so a default has to
  // be in the struct before this call. The same holds for the limits and the interval below.
  demoCmd->add_option("DIR", demo.dir, "Directory for plant.kelvo (made if missing)")
      ->capture_default_str();
  demoCmd->add_option("--name", demo.name, "Database name (default: Plant-<pid>)");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "Name, save time, sizes and counts of a file");
  infoCmd->add_option("FILE", info.file, "Database file")->required();
  infoCmd->add_flag("--json", info.json, "Machine-readable output");
  infoCmd->add_option(kSchemaOption, info.schemaFile, kSchemaHelp);

  DumpOptions dump;
  CLI::App* dumpCmd = app.add_subcommand(
      "dump", "Schema, groups with records and fields, group information");
  dumpCmd->add_option("FILE", dump.file, "Database file")->required();
  dumpCmd->add_flag("--json", dump.json, "Machine-readable output, every byte in hex");
  dumpCmd->add_option("--group", dump.group, "Only this group (exact name)");
  dumpCmd->add_flag("--saved", dump.fromFile,
                    "Values as saved in the file, not the live record area");
  dumpCmd->add_option("--limit", dump.limit, "Show at most this many records (0: all)")
      ->capture_default_str();
  dumpCmd->add_option(kSchemaOption, dump.schemaFile, kSchemaHelp);

  LoadOptions load;
  CLI::App* loadCmd = app.add_subcommand(
      "load", "Build a database file from JSON: what dump --json --saved writes, or by hand");
  loadCmd->add_option("JSON", load.input, "JSON file, - for standard input")->required();
  loadCmd->add_option("OUT", load.output, "Database file to write")->required();
  loadCmd->add_option("--name", load.name, "Database name (default: the JSON's \"database\")");
  loadCmd->add_flag("--quiet", load.quiet, "Print nothing on success");
  loadCmd->add_option(kSchemaOption, load.schemaFile,
                      "Schema file for the document's values, written beside OUT; the document "
                      "may carry its own (\"schema\", or kinds and names in its types' fields)");
  loadCmd->add_option("--max-size", load.maxSize,
                      "Refuse a document that asks for a larger file (bytes)")
      ->capture_default_str();

  CheckOptions check;
  CLI::App* checkCmd = app.add_subcommand(
      "check", "Verify a file byte by byte; exit 0 when clean, 1 when not");
  checkCmd->add_option("FILE", check.file, "Database file")->required();
  checkCmd->add_flag("--json", check.json, "Machine-readable output");
  checkCmd->add_option("--max", check.maxProblems,
                       "Show at most this many problems, the first 20 of each kind (0: every "
                       "problem, in --json too)")
      ->capture_default_str();
  checkCmd->add_option(kSchemaOption, check.schemaFile, kSchemaHelp);

  GetOptions get;
  CLI::App* getCmd = app.add_subcommand("get", "Read one field of a record, live");
  getCmd->add_option("FILE", get.file, "Database file")->required();
  getCmd->add_option("RECORD", get.record, "NAME, #ID or @HANDLE")->required();
  getCmd->add_option("FIELD", get.field, "Field number, or its name in the schema")->required();
  getCmd->add_flag("--json", get.json, "Machine-readable output");
  getCmd->add_flag("--hex", get.hex, "The field's bytes in hex");
  getCmd->add_option(kSchemaOption, get.schemaFile, kSchemaHelp);

  SetOptions set;
  // Plain locals, because the three flags together decide one value, set.form, which is worked out
  // after parsing.
  bool asText = false, asNumber = false, asHex = false;
  CLI::App* setCmd = app.add_subcommand(
      "set", "Write fields of a record into the live record area, all in one write");
  setCmd->add_option("FILE", set.file, "Database file")->required();
  setCmd->add_option("RECORD", set.record, "NAME, #ID or @HANDLE")->required();
  // A maximum of -1 means no upper limit, so this positional takes all the words left after FILE
  // and RECORD. For example, "3 5" arrives as two words and "3=5" as one; RunSet receives them as
  // typed.
  setCmd->add_option("VALUES", set.assignments,
                     "FIELD VALUE, or FIELD=VALUE for each field (a field by number or by its "
                     "name in the schema); a value is what the field's kind takes: without "
                     "one, an integer for a 1, 2, 4 or 8-byte field, else text")
      ->required()
      ->expected(1, -1);
  CLI::Option* textFlag = setCmd->add_flag("--text", asText, "Store VALUE as text");
  CLI::Option* numberFlag =
      setCmd->add_flag("--number", asNumber, "Store VALUE as a little-endian integer");
  CLI::Option* hexFlag = setCmd->add_flag("--hex", asHex, "VALUE is the bytes in hex");
  // excludes returns the option it was called on, so this chain bars --text with --number and with
  // --hex. The next line adds the remaining pair, and at most one of the three can then be set.
  textFlag->excludes(numberFlag)->excludes(hexFlag);
  numberFlag->excludes(hexFlag);
  setCmd->add_flag("--quiet", set.quiet, "Print nothing on success");
  setCmd->add_option(kSchemaOption, set.schemaFile, kSchemaHelp);

  HistoryOptions history;
  CLI::App* historyCmd = app.add_subcommand(
      "history", "The recent past of one field of a record, from its history ring");
  historyCmd->add_option("FILE", history.file, "Database file")->required();
  historyCmd->add_option("RECORD", history.record, "NAME, #ID or @HANDLE")->required();
  historyCmd->add_option("FIELD", history.field, "Field number, or its name in the schema")
      ->required();
  // The pointer is kept so that --from can exclude it: both give the start of the span. --to and
  // --last combine with either.
  CLI::Option* sinceOpt =
      historyCmd->add_option("--since", history.since, "Only entries of the last 10m, 90s, 2h, 1d");
  historyCmd->add_option("--from", history.from, "Only entries from this time (ISO 8601 UTC, or ns)")
      ->excludes(sinceOpt);
  historyCmd->add_option("--to", history.to, "Only entries up to this time");
  historyCmd->add_option("--last", history.last, "Only the newest N of them");
  CLI::Option* historyJson = historyCmd->add_flag("--json", history.json, "Machine-readable output");
  historyCmd->add_flag("--csv", history.csv, "Comma-separated values, a header first")
      ->excludes(historyJson);
  historyCmd->add_option("--schema,--types", history.schemaFile,
                         "The schema (default: FILE.schema.json beside the file)");

  WatchOptions watch;
  bool once = false;
  CLI::App* watchCmd = app.add_subcommand(
      "watch", "A live table of records and field values; q or Ctrl-C quits");
  watchCmd->add_option("FILE", watch.file, "Database file")->required();
  watchCmd->add_option("--group", watch.group, "Only this group (exact name)");
  // The range runs from 10 ms to one hour (60 * 60 * 1000 = 3600000); a value outside it fails in
  // parse.
  watchCmd->add_option("--interval", watch.intervalMs,
                       "Milliseconds between refreshes without writes (a write refreshes at once)")
      ->check(CLI::Range(10u, 3600000u))
      ->capture_default_str();
  // A given 0 is refused here. The upper bound, 2^32 seconds, is shifted as uint64_t because a
  // 32-bit int cannot be shifted by 32.
  watchCmd->add_option("--recent", watch.recentSeconds,
                       "Only records written in the last N seconds")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  CLI::Option* countOpt =
      watchCmd->add_option("--count", watch.count, "Stop after this many refreshes");
  watchCmd->add_flag("--once", once, "One refresh, then stop")->excludes(countOpt);
  watchCmd->add_option("--limit", watch.limit,
                       "Show at most this many records (0: as many as fit a terminal)");
  watchCmd->add_option(kSchemaOption, watch.schemaFile, kSchemaHelp);

  GcOptions gc;
  CLI::App* gcCmd = app.add_subcommand(
      "gc", "List this user's shared sections; remove those no process maps any more");
  gcCmd->add_flag("--dry-run", gc.dryRun, "List only, remove nothing");
  gcCmd->add_flag("--json", gc.json, "Machine-readable output");

#ifdef KELVO_TOOL_MQTT
  // The struct must outlive parse, so it stands here and not in a narrower block. The command's
  // branch in run is under the same macro.
  mqtt::Options mqtt;
  CLI::App* mqttCmd = mqtt::AddCommand(app, &mqtt);
#endif
#ifdef KELVO_TOOL_SERVE
  serve::Options serveOptions;
  CLI::App* serveCmd = serve::AddCommand(app, &serveOptions);
#endif
#ifdef KELVO_TOOL_OPCUA
  opcua::Options opcua;
  opcua.self = demo.self;
  CLI::App* opcuaCmd = opcua::AddCommand(app, &opcua);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help, the version or the error and returns CLI11's code. --help and
    // --version arrive here as exceptions too, with code 0; a missing FILE gives 106, which
    // becomes 2 like every other nonzero code.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // Capturing by reference lets the set and watch branches finish their structs. The dereference
  // matters: an App converts to true when it was parsed, while the bare pointer would be true for
  // every subcommand.
  auto run = [&]() -> int {
    if (*demoCmd) return RunDemo(demo);
#ifdef KELVO_TOOL_MQTT
    if (*mqttCmd) return mqtt::Run(mqtt);
#endif
#ifdef KELVO_TOOL_SERVE
    if (*serveCmd) return serve::Run(serveOptions);
#endif
#ifdef KELVO_TOOL_OPCUA
    if (*opcuaCmd) return opcua::Run(opcua);
#endif
    if (*gcCmd) return RunGc(gc);
    if (*infoCmd) return RunInfo(info);
    if (*dumpCmd) return RunDump(dump);
    if (*checkCmd) return RunCheck(check);
    if (*loadCmd) return RunLoad(load);
    if (*getCmd) return RunGet(get);
    if (*historyCmd) return RunHistory(history);
    if (*setCmd) {
      // With at most one flag set, the order of these tests does not matter; with none, the form
      // is kAuto.
      set.form = asText ? codec::TextForm::kText
               : asNumber ? codec::TextForm::kNumber
               : asHex ? codec::TextForm::kHex
                       : codec::TextForm::kAuto;
      return RunSet(set);
    }
    if (*watchCmd) {
      // --once is a count of 1; parse has already refused it together with --count.
      if (once) watch.count = 1;
      return RunWatch(watch);
    }
    // A subcommand added above without a branch here would end at this line, with code 2 and no
    // message.
    return 2;
  };
  try {
    // bad_alloc derives from std::exception, so its handler has to come first or the general one
    // would take it.
    return run();
  } catch (const std::bad_alloc&) {
    // Each command keeps to a bound in proportion to its file; this one
    // met a tighter limit.
    const std::string limits = MemoryLimits();
    // The colon is added only when MemoryLimits returned some text; otherwise the message is just
    // "not enough memory".
    return Fail("not enough memory" + (limits.empty() ? std::string() : ": " + limits));
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected failure: ") + e.what());
  }
}
