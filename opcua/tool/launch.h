// `kelvo opcua`: the subcommand's options, and the start of the OPC UA
// server, a Node.js program found beside the kelvo command (in the build
// tree or where `cmake --install` put it), run by node in this process.
#ifndef KELVO_OPCUA_TOOL_LAUNCH_H_
#define KELVO_OPCUA_TOOL_LAUNCH_H_

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kelvo_tool {
namespace opcua {

struct Options {
  std::string file;
  unsigned port = 4840;
  std::string host = "127.0.0.1";
  bool allowSet = false;
  std::vector<std::string> allowSetGroups;
  std::string users, schema, pki;
  bool acceptNewClients = false, quiet = false;
  std::string self;  // the kelvo command's own path
};

CLI::App* AddCommand(CLI::App& app, Options* options);

// Runs the server in place of this process; returns only when it cannot
// (1, with what to install on stderr).
int Run(const Options& options);

}  // namespace opcua
}  // namespace kelvo_tool

#endif  // KELVO_OPCUA_TOOL_LAUNCH_H_
