// `kelvo serve`: its options, as the command line gives them and as the
// server checks them before it opens anything.
#ifndef KELVO_TOOLS_SERVE_OPTIONS_H_
#define KELVO_TOOLS_SERVE_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kelvo_tool {
namespace serve {

struct Options {
  std::string file;
  std::string listen = "127.0.0.1:8087";  // HOST:PORT, [V6ADDR]:PORT; port 0: any free one
  bool allowSet = false;
  std::vector<std::string> allowSetGroups;  // given: sets for these groups only
  std::string tokenFile, tlsCert, tlsKey, schemaFile;
  std::vector<std::string> metricsGroups;  // empty: every group
  std::vector<std::string> metricsFields;  // names or numbers; empty: every numeric field
  uint32_t metricsLimit = 10000;           // series at most; a larger selection exports none
  uint32_t maxClients = 1024;              // change streams at once
  uint32_t clientBufferKb = 1024;          // what one stream may have waiting
  unsigned heartbeatSeconds = 15;
  bool quiet = false;

  // Worked out by Resolve().
  std::string host;
  int port = 0;
  bool loopback = false;
  std::string token;  // empty: none asked for
};

// Registers the subcommand on `app`; the options land in *options.
CLI::App* AddCommand(CLI::App& app, Options* options);

// Checks what the command line cannot: the address (any other than
// loopback needs a token), the token file (a regular file of this user that
// no one else may read or write), the TLS files. False with *error.
bool Resolve(Options* options, std::string* error);

// Splits HOST:PORT (an IPv6 address in brackets). False for an empty host,
// no port, or a port outside 0 to 65535.
bool ParseListen(const std::string& text, std::string* host, int* port);

// Whether `host` names this machine's loopback only: localhost, 127.0.0.0/8
// or ::1. Any other name may resolve elsewhere and counts as not.
bool IsLoopback(const std::string& host);

// The token in `path` (its first line, at least 16 bytes), refused unless
// only its owner, this user, may read it.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_OPTIONS_H_
