/*
 * Declares the options of the `mqtt` subcommand and turns what the user gave into checked
 * settings. The option parser fills the plain members and enforces ranges, choices and options
 * that need each other. Resolve then runs on the parsed values: it derives the TLS flag, host,
 * port and password, and fills in the node and client id when they were left out. The first failed
 * check ends it with a message in *error; members set before that keep their new values, so the
 * settings are complete only after it returns true.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>

#include "topics.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

const std::size_t kPasswordFileLimit = 4096;

std::string HostName() {
  // gethostname may leave a name that it cuts short without a terminator; the zeroed last byte,
  // kept out of the size passed, ends it in any case.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

bool Readable(const std::string& what, const std::string& path, std::string* error) {
  // An empty path means the option was not given, which is no error.
  if (path.empty() || ::access(path.c_str(), R_OK) == 0) return true;
  *error = what + " " + path + ": " + std::strerror(errno);
  return false;
}

// The layout's version is the bridge's own, after the prefix: a prefix
// that ends in it was written for the bridge that took it as part of the
// prefix, and keeps its topics without it.
bool SeparateLayout(Options* o, std::string* error) {
  // With layout v1, "kelvo/v1" splits into last "v1" and rest "kelvo" and is accepted with a
  // warning, "site/v2" is refused for its other version, and "v1" alone is refused because no
  // level would remain before it. "site/vault" and a lone "v" are ordinary levels and pass
  // unchanged.
  const std::size_t slash = o->prefix.rfind('/');
  const std::string last = slash == std::string::npos ? o->prefix : o->prefix.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'v' ||
      last.find_first_not_of("0123456789", 1) != std::string::npos) {
    return true;
  }
  const std::string rest = slash == std::string::npos ? "" : o->prefix.substr(0, slash);
  if (last != kLayout || rest.empty()) {
    *error = "--prefix \"" + o->prefix + "\" ends in a layout version; the bridge puts its own (" +
             std::string(kLayout) + ") after the prefix: pass the levels before it" +
             (rest.empty() ? std::string(" (the default is kelvo)") : " (--prefix " + rest + ")");
    return false;
  }
  o->warnings.push_back("--prefix " + o->prefix + ": the layout version " + std::string(kLayout) +
                        " is the bridge's own and follows the prefix; pass --prefix " + rest +
                        " (the topics stay " + o->prefix + "/...)");
  o->prefix = rest;
  return true;
}

}  // namespace

// The parser keeps references to the members of *o and writes them while it parses, so *o must
// outlive the parse. The defaults shown in the help are read from those members here, so a default
// is changed in the Options initializers alone.
CLI::App* AddCommand(CLI::App& app, Options* o) {
  CLI::App* cmd = app.add_subcommand(
      "mqtt", "Publish the live records to an MQTT broker, take writes, mirror another node");
  cmd->add_option("FILE", o->file, "Database file")->required();
  cmd->add_option("--broker,-b", o->broker, "HOST[:PORT] of the broker (1883, 8883 with TLS)")
      ->required();
  cmd->add_option("--prefix", o->prefix,
                  "First topic levels; the layout's version (v1) follows them")
      ->capture_default_str();
  cmd->add_option("--node", o->node, "This bridge's topic level (default: the host name)");
  cmd->add_option("--interval", o->intervalMs,
                  "Least milliseconds between two messages of one record")
      ->check(CLI::Range(0u, 3600000u))
      ->capture_default_str();
  CLI::Option* allowSet =
      cmd->add_flag("--allow-set", o->allowSet, "Take writes from the set topics");
  cmd->add_option("--allow-set-group", o->allowSetGroups,
                  "Take writes for this group only (repeatable)")
      ->needs(allowSet);
  CLI::Option* mirror = cmd->add_flag(
      "--mirror", o->mirror, "Write the records that node --from publishes into this file");
  CLI::Option* from =
      cmd->add_option("--from", o->from, "The node to mirror (repeatable)")->needs(mirror);
  // Together with the needs() on --from this makes the two go together: a mirror without a source
  // node is refused, as is a source without --mirror. It stands apart because `from` does not
  // exist yet when --mirror is declared.
  mirror->needs(from);
  cmd->add_option("--schema,--types", o->schemaFile,
                  "Schema file giving fields kinds, names and units (default: FILE.schema.json "
                  "beside the database, when there is one)");
  cmd->add_option("--keys", o->keys,
                  "How record messages key their fields: numbers (\"3\") or names (\"speed\", "
                  "the schema's; a field without a name keeps its number)")
      ->check(CLI::IsMember({"numbers", "names"}))
      ->capture_default_str();
  cmd->add_option("--qos", o->qos, "Quality of service of every message")
      ->check(CLI::Range(0, 1))
      ->capture_default_str();
  CLI::Option* user = cmd->add_option("--username,-u", o->username, "Broker login");
  cmd->add_option("--password-file", o->passwordFile,
                  "File whose first line is the password (only its owner may read it)")
      ->needs(user);
  cmd->add_option("--cafile", o->cafile, "CA certificates (PEM) that the broker's must chain to");
  cmd->add_option("--capath", o->capath, "Directory of CA certificates");
  CLI::Option* cert = cmd->add_option("--cert", o->cert, "Client certificate (PEM)");
  CLI::Option* key = cmd->add_option("--key", o->key, "Client private key (PEM)");
  cert->needs(key);
  key->needs(cert);
  cmd->add_option("--client-id,-i", o->clientId, "MQTT client id (default: kelvo-NODE-PID)");
  cmd->add_option("--keepalive,-k", o->keepalive, "Seconds between keepalive pings")
      ->check(CLI::Range(5u, 65535u))
      ->capture_default_str();
  cmd->add_option("--protocol-version,-V", o->protocol, "mqttv5 or mqttv311")
      ->check(CLI::IsMember({"mqttv5", "mqttv311"}))
      ->capture_default_str();
  // The "!" makes --no-clean-retained store false in the same member.
  cmd->add_flag("--clean-retained,!--no-clean-retained", o->cleanRetained,
                "Clear this node's retained messages of records the file does not have "
                "(default: on)");
  cmd->add_flag("--exit-on-replace", o->exitOnReplace,
                "Stop with an error when the file is saved anew or replaced, instead of "
                "opening it again");
  cmd->add_flag("--quiet,-q", o->quiet, "No progress line, no information lines");
  cmd->add_flag("--json-log", o->jsonLog, "Log lines as JSON objects");
  return cmd;
}

// Traced: "[::1]:8884" gives host "::1" and port 8884; "::1" has several colons and no brackets,
// so all of it is the host and the default port applies; "host:" is refused, since a colon
// promises a port. *host and *port are written on success only.
bool ParseBroker(const std::string& text, int defaultPort, std::string* host, int* port) {
  std::string h = text, p;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      p = text.substr(close + 2);
      if (p.empty()) return false;
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      // More than one colon without brackets is a bare IPv6 address.
      if (text.find(':') == colon) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (p.empty()) return false;
      }
    }
  }
  if (h.empty()) return false;
  int value = defaultPort;
  if (!p.empty()) {
    // At most five digits reach std::stoi, so it can neither throw nor overflow; "99999" passes
    // here and fails the range check below.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(p);
  }
  if (value < 1 || value > 65535) return false;
  *host = h;
  *port = value;
  return true;
}

// O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the file type
// check then refuses. *password is set only when every check and the read succeed.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  // The checks are made on the open file, so that the path cannot be
  // swapped between the check and the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "--password-file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *error = "--password-file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "--password-file " + path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *error = "--password-file " + path + " belongs to another user; it must be this user's own";
  } else if ((st.st_mode & 077) != 0) {
    // The mask 077 picks the group and other bits: mode 0640 leaves 040 and ends here, shown as
    // "640", while 0600 and 0400 leave 0 and pass.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    *error = "--password-file " + path + " has mode " + mode +
             ": others may read or change it; chmod 600 " + path;
  } else if (st.st_size > static_cast<off_t>(kPasswordFileLimit)) {
    *error = "--password-file " + path + " is larger than 4096 bytes";
  } else {
    std::string text(kPasswordFileLimit, '\0');
    ssize_t n = ::read(fd, &text[0], text.size());
    if (n < 0) {
      *error = "--password-file " + path + ": " + std::strerror(errno);
    } else {
      text.resize(static_cast<std::size_t>(n));
      // With no line end in the text, `end` is npos and substr takes all of it. Stopping at either
      // character also drops the "\r" of a file with CRLF line ends.
      const std::size_t end = text.find_first_of("\r\n");
      *password = text.substr(0, end);
      ok = true;
    }
  }
  ::close(fd);
  return ok;
}

// The order matters: the TLS flag picks the default port, the prefix is checked before its layout
// version is split off, and the node gets its default before it is compared with --from and used
// in the client id.
bool Resolve(Options* o, std::string* error) {
  // --key need not be looked at, because the parser accepts it only together with --cert.
  o->tls = !o->cafile.empty() || !o->capath.empty() || !o->cert.empty();
  if (!o->cert.empty() && o->cafile.empty() && o->capath.empty()) {
    *error = "--cert needs --cafile or --capath to check the broker's certificate";
    return false;
  }
  if (!ParseBroker(o->broker, o->tls ? 8883 : 1883, &o->host, &o->port)) {
    *error = "--broker \"" + o->broker + "\" is not HOST[:PORT] with a port from 1 to 65535";
    return false;
  }
  if (!CheckPrefix(o->prefix, error) || !SeparateLayout(o, error)) return false;
  if (o->node.empty()) o->node = HostName();
  // Runs after the default is filled in, so that naming this machine's host in --from is caught
  // even when --node was not given.
  for (const std::string& f : o->from) {
    if (f == o->node) {
      *error = "--from " + f + " is this bridge's own node; a node cannot mirror itself";
      return false;
    }
  }
  if (o->clientId.empty()) {
    // The process id keeps the ids of two bridges apart when they run on one machine for the same
    // node.
    o->clientId = "kelvo-" + EscapeLevel(o->node) + "-" + std::to_string(::getpid());
  }
  if (!o->passwordFile.empty() && !ReadPasswordFile(o->passwordFile, &o->password, error)) {
    return false;
  }
  // The && chain stops at the first path that cannot be read, so *error tells of that one and is
  // not overwritten by a later check.
  return Readable("--cafile", o->cafile, error) && Readable("--capath", o->capath, error) &&
         Readable("--cert", o->cert, error) && Readable("--key", o->key, error) &&
         Readable("--schema", o->schemaFile, error);
}

}  // namespace mqtt
}  // namespace kelvo_tool
