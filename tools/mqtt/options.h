// `kelvo mqtt`: its options, as the command line gives them and as the
// bridge checks them before it opens anything.
#ifndef KELVO_TOOLS_MQTT_OPTIONS_H_
#define KELVO_TOOLS_MQTT_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kelvo_tool {
namespace mqtt {

struct Options {
  std::string file;
  std::string broker;  // HOST[:PORT], [V6ADDR]:PORT
  std::string prefix = "kelvo";  // the layout's version follows it (topics.h)
  std::string node;  // empty: the host name
  unsigned intervalMs = 50;
  bool allowSet = false;
  std::vector<std::string> allowSetGroups;
  bool mirror = false;
  std::vector<std::string> from;  // the nodes a mirror copies
  std::string schemaFile;  // empty: FILE.schema.json when there is one
  std::string keys = "numbers";  // or "names": fields keyed by their schema names
  int qos = 1;
  std::string username, passwordFile, cafile, capath, cert, key;
  std::string clientId;
  unsigned keepalive = 60;
  std::string protocol = "mqttv5";
  bool quiet = false, jsonLog = false;
  bool cleanRetained = true;  // clears this node's messages of records the file lacks
  bool exitOnReplace = false;

  bool namesAsKeys() const { return keys == "names"; }

  // Worked out by Resolve().
  std::string host;
  int port = 0;
  std::string password;
  bool tls = false;
  std::vector<std::string> warnings;  // for the log, once it is set up
};

// Registers the subcommand on `app`; the options land in *options.
CLI::App* AddCommand(CLI::App& app, Options* options);

// Checks what the command line cannot: the broker address, the prefix, the
// password file (a regular file of this user that no one else may read or
// write), the TLS files; fills the derived members. A prefix that ends in
// the layout's version, as `kelvo/v1` did when the prefix held it, loses
// it with a warning (its topics stay the same); one that ends in another
// version is refused. False with *error.
bool Resolve(Options* options, std::string* error);

// Splits HOST[:PORT] (an IPv6 address in brackets); `defaultPort` when no
// port is given. False for an empty host or a port outside 1 to 65535.
bool ParseBroker(const std::string& text, int defaultPort, std::string* host, int* port);

// The password in `path` (its first line), refused unless only its owner,
// this user, may read it.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_OPTIONS_H_
