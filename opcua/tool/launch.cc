/*
 * Defines the subcommand's options and replaces the running process with node running the server
 * script. AddCommand() ties the parser to the fields of an Options object, which must therefore
 * outlive the parsing; no option sets `self`, so the caller fills it in before Run(). Run() looks
 * for node, then the package, then the package's two dependencies, and turns the options back into
 * a command line. Each failed step prints its reason and returns 1.
 */
#include "launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

namespace kelvo_tool {
namespace opcua {

namespace {

// stat() follows symbolic links, so a link to a regular file counts; a path that cannot be
// examined does not.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare name gives "."; a file directly under the root gives "", which still works because
// callers append a "/".
std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// node on PATH (KELVO_NODE names another); "" when there is none.
std::string FindNode() {
  // Taken as it stands, without a look at the file. execv() does not search PATH, so this has to
  // be a path; a wrong one is reported when the start fails.
  if (const char* node = std::getenv("KELVO_NODE"); node && *node) return node;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With <= a trailing empty entry is visited too: "/bin:" has length 5, and the second round
  // starts at 5 and yields "".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/node";
    // Directories usually carry the execute bit as well, so access() alone would accept one named
    // node.
    if (IsFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The server's package: KELVO_OPCUA_DIR, else the build tree's opcua/ beside
// tools/, else the installed one.
std::string FindPackage(const std::string& self, std::vector<std::string>* tried) {
  std::vector<std::string> places;
  // When set, this is the only place tried, so a mistake in it is reported instead of hidden by
  // another copy.
  if (const char* dir = std::getenv("KELVO_OPCUA_DIR"); dir && *dir) {
    places.push_back(dir);
  } else {
    const std::string bin = Directory(self);
    places.push_back(bin + "/../opcua");
    // The macro must be a string literal, since it is joined to the "/" at compile time.
    places.push_back(bin + "/" KELVO_OPCUA_FROM_BIN);
  }
  for (const std::string& p : places) {
    // Noted before the test, so that the error message can list each place that failed.
    tried->push_back(p);
    if (IsFile(p + "/lib/server.js")) return p;
  }
  return "";
}

}  // namespace

CLI::App* AddCommand(CLI::App& app, Options* o) {
  CLI::App* cmd = app.add_subcommand(
      "opcua", "Serve the live records to OPC UA clients (browse, read, subscribe, write)");
  cmd->add_option("FILE", o->file, "Database file")->required();
  cmd->add_option("--port", o->port, "TCP port")->check(CLI::Range(1u, 65535u))->capture_default_str();
  cmd->add_option("--host", o->host,
                  "Address to listen on; other than loopback it needs --users and serves "
                  "signed or encrypted channels only")
      ->capture_default_str();
  // Kept so that the group option can exclude it: writes are opened for everything or for named
  // groups, not both.
  CLI::Option* allowSet =
      cmd->add_flag("--allow-set", o->allowSet, "Take writes of every field but ID, name and class");
  cmd->add_option("--allow-set-group", o->allowSetGroups,
                  "Take writes for this group only (repeatable)")
      ->excludes(allowSet);
  cmd->add_option("--users", o->users,
                  "JSON file of users and passwords (only its owner may read it); anonymous "
                  "clients are then refused");
  cmd->add_option("--schema,--types", o->schema,
                  "Schema file (default: FILE.schema.json when there is one)");
  cmd->add_option("--pki", o->pki,
                  "Directory of the server's certificate and the trusted clients' "
                  "(default: ~/.config/kelvo/opcua/pki)");
  cmd->add_flag("--accept-new-clients", o->acceptNewClients,
                "Trust the certificate of any client application that connects");
  cmd->add_flag("--quiet", o->quiet, "Print only warnings and errors");
  return cmd;
}

int Run(const Options& o) {
  const std::string node = FindNode();
  if (node.empty()) {
    std::cerr << "kelvo opcua: Node.js is not installed: install it (Debian: apt-get install "
                 "nodejs), or name it with KELVO_NODE\n";
    return 1;
  }
  std::vector<std::string> tried;
  const std::string package = FindPackage(o.self, &tried);
  if (package.empty()) {
    std::cerr << "kelvo opcua: the OPC UA server is not installed beside this kelvo (looked in";
    for (const std::string& t : tried) std::cerr << " " << t;
    std::cerr << "): build it with Node.js and `npm ci` in opcua/ (scripts/setup.sh), or name "
                 "it with KELVO_OPCUA_DIR\n";
    return 1;
  }
  if (!IsFile(package + "/node_modules/node-opcua/package.json")) {
    std::cerr << "kelvo opcua: " << package << "/node_modules lacks node-opcua: run `npm ci` "
              << "in the opcua folder of the sources (scripts/setup.sh does)\n";
    return 1;
  }
  if (!IsFile(package + "/kelvo_opcua.node")) {
    std::cerr << "kelvo opcua: " << package << "/kelvo_opcua.node is missing: the addon is "
              << "built with the project when Node.js and its headers are found\n";
    return 1;
  }
  std::vector<std::string> args = {node, package + "/lib/server.js", o.file,
                                   "--port", std::to_string(o.port), "--host", o.host};
  if (o.allowSet) args.push_back("--allow-set");
  // The flag is repeated for each group: A and B give --allow-set-group A --allow-set-group B.
  for (const std::string& g : o.allowSetGroups) {
    args.push_back("--allow-set-group");
    args.push_back(g);
  }
  for (const auto& [flag, value] : {std::pair<const char*, const std::string&>{"--users", o.users},
                                    {"--schema", o.schema}, {"--pki", o.pki}}) {
    // An unset option is left out altogether, so the server does not receive an empty path.
    if (value.empty()) continue;
    args.push_back(flag);
    args.push_back(value);
  }
  if (o.acceptNewClients) args.push_back("--accept-new-clients");
  if (o.quiet) args.push_back("--quiet");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change or grow from here on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(node.c_str(), argv.data());
  // Reached only when execv() failed, since on success this program is gone; errno still holds the
  // cause.
  std::cerr << "kelvo opcua: cannot run " << node << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace opcua
}  // namespace kelvo_tool
