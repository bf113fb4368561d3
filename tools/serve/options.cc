/*
 * Declares the subcommand's options and then turns the parsed values into settings the server can
 * use. AddCommand binds each option to a member of the caller's Options, which the parser fills
 * later; Resolve must run after that, and works out the host, port, loopback flag and token. It
 * goes from the address to the token file to the rule that links the two, and stops at the first
 * problem. The checking functions report failure by returning false, those with an error parameter
 * also with a message for the user.
 */
#include "options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>

namespace kelvo_tool {
namespace serve {

namespace {

// Both the largest file accepted and the size of the read buffer. The error texts in ReadTokenFile
// spell out 4096 and 16 themselves, so they must change along with these constants.
const std::size_t kTokenFileLimit = 4096;
const std::size_t kShortestToken = 16;

// An empty path means that the option was not given, and passes. This is only an early check for a
// clear message; the file can still change before it is opened.
bool Readable(const std::string& what, const std::string& path, std::string* error) {
  if (path.empty() || ::access(path.c_str(), R_OK) == 0) return true;
  *error = what + " " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// The parser keeps references into *o, so it must stay alive and in place until parsing is done.
// capture_default_str puts the values *o holds now into the help text, so defaults are changed in
// Options alone.
CLI::App* AddCommand(CLI::App& app, Options* o) {
  CLI::App* cmd = app.add_subcommand(
      "serve", "A live web page, a JSON interface and Prometheus metrics over a loaded database");
  cmd->add_option("FILE", o->file, "Database file")->required();
  cmd->add_option("--listen,-l", o->listen,
                  "HOST:PORT to listen on; other than loopback needs --token-file (port 0: any)")
      ->capture_default_str();
  // Kept so that the group option can exclude it: giving both is refused at parsing.
  CLI::Option* all = cmd->add_flag("--allow-set", o->allowSet, "Take writes (POST) of any group");
  cmd->add_option("--allow-set-group", o->allowSetGroups,
                  "Take writes for this group only (repeatable)")
      ->excludes(all);
  cmd->add_option("--token-file", o->tokenFile,
                  "File whose first line is the bearer token every request must bring "
                  "(only its owner may read it)");
  CLI::Option* cert = cmd->add_option("--tls-cert", o->tlsCert, "Server certificate (PEM): HTTPS");
  CLI::Option* key = cmd->add_option("--tls-key", o->tlsKey, "Server private key (PEM)");
  // Each needs the other, so a certificate without a key, or a key without a certificate, is
  // refused at parsing.
  cert->needs(key);
  key->needs(cert);
  cmd->add_option("--schema,--types", o->schemaFile,
                  "Schema file (default: FILE.schema.json when it exists)");
  cmd->add_option("--metrics-groups", o->metricsGroups,
                  "Groups whose records /metrics shows (repeatable; default: all)");
  cmd->add_option("--metrics-fields", o->metricsFields,
                  "Fields, by name or number, that /metrics shows (repeatable; default: every "
                  "numeric field)");
  // 0 is allowed, and then any selection that has a series is over the limit.
  cmd->add_option("--metrics-limit", o->metricsLimit,
                  "Most series /metrics shows; a selection with more shows none of them")
      ->check(CLI::Range(0u, 100000000u))
      ->capture_default_str();
  cmd->add_option("--max-clients", o->maxClients, "Most change streams (SSE) at once")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  cmd->add_option("--client-buffer", o->clientBufferKb,
                  "Kilobytes a change stream may have unsent before it is dropped")
      ->check(CLI::Range(16u, 1048576u))
      ->capture_default_str();
  cmd->add_option("--heartbeat", o->heartbeatSeconds,
                  "Seconds between heartbeats on a quiet change stream")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  cmd->add_flag("--quiet,-q", o->quiet, "No information lines but the one that says where it serves");
  return cmd;
}

// *host and *port are written only on success, so a refused text leaves them as they were.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // A colon must follow the bracket directly. In "[::1]:8087" the bracket closes at index 4,
    // which gives the host "::1" and the port "8087"; "[::1]" alone is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A bare IPv6 address has colons of its own: it needs brackets.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // At most five characters, all digits, keep std::stoi from throwing: the largest value is 99999,
  // and signs and spaces are refused. What is left above 65535 is caught after the conversion.
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(p);
  if (value > 65535) return false;
  *host = h;
  *port = value;
  return true;
}

// Works on the text alone, without a name lookup. Apart from the exact word localhost, only
// numeric addresses can count as loopback.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so that the test for a
// regular file is reached. *token may already be set when the result is false (a token that is too
// short), so callers must go by the return value.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  // The checks are made on the open file, so that the path cannot be
  // swapped between the check and the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "--token-file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Set only at the end of the last branch; each failure just fills *error and falls through to
  // the one close.
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *error = "--token-file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "--token-file " + path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *error = "--token-file " + path + " belongs to another user; it must be this user's own";
  } else if ((st.st_mode & 077) != 0) {
    // Any bit for group or others is refused: 0640 & 077 is 040, while 0600 & 077 is 0. The masked
    // mode has at most three octal digits, so it fits the buffer.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    *error = "--token-file " + path + " has mode " + mode +
             ": others may read or change it; chmod 600 " + path;
  } else if (st.st_size > static_cast<off_t>(kTokenFileLimit)) {
    *error = "--token-file " + path + " is larger than 4096 bytes";
  } else {
    std::string text(kTokenFileLimit, '\0');
    const ssize_t n = ::read(fd, &text[0], text.size());
    if (n < 0) {
      *error = "--token-file " + path + ": " + std::strerror(errno);
    } else {
      // Cut to the bytes read, or the buffer's zero bytes would become part of a token that has no
      // line break after it.
      text.resize(static_cast<std::size_t>(n));
      *token = text.substr(0, text.find_first_of("\r\n"));
      // Counts bytes of the first line without its line ending; an empty first line is refused
      // here too.
      if (token->size() < kShortestToken) {
        *error = "--token-file " + path + ": the token has " + std::to_string(token->size()) +
                 " bytes; give at least 16 (openssl rand -hex 32 makes one)";
      } else {
        ok = true;
      }
    }
  }
  ::close(fd);
  return ok;
}

bool Resolve(Options* o, std::string* error) {
  if (!ParseListen(o->listen, &o->host, &o->port)) {
    *error = "--listen \"" + o->listen + "\" is not HOST:PORT with a port from 0 to 65535";
    return false;
  }
  o->loopback = IsLoopback(o->host);
  // Naming a group switches writes on, so allowSet alone tells whether any are taken.
  if (!o->allowSetGroups.empty()) o->allowSet = true;
  if (!o->tokenFile.empty() && !ReadTokenFile(o->tokenFile, &o->token, error)) return false;
  // Must come after the token file is read. ReadTokenFile accepts no token under 16 bytes, so an
  // empty one here means that no file was given.
  if (!o->loopback && o->token.empty()) {
    *error = "--listen " + o->listen +
             " is not a loopback address: other machines reach it, so give --token-file "
             "(and --tls-cert/--tls-key to keep the token and the values private)";
    return false;
  }
  // Stops at the first file that cannot be read, so *error names that one.
  return Readable("--tls-cert", o->tlsCert, error) && Readable("--tls-key", o->tlsKey, error) &&
         Readable("--schema", o->schemaFile, error);
}

}  // namespace serve
}  // namespace kelvo_tool
