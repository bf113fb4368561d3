/*
 * Joins one open database to an MQTT broker until a signal or a fault ends the run. Run first
 * settles what can be refused (options, types, database, groups, catalog) and returns 1 before any
 * connection is started. It then ties the parts together by reference: what the broker sends comes
 * through Connection to Session and on to Writer, while Publisher is given the scanner and the
 * connection to send records. The main loop gives the publisher its turns and looks between them
 * for a stop signal, a fault and the time for a progress line. Stats carries the counters that the
 * parts share.
 */
#include "bridge.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "catalog.h"
#include "connection.h"
#include "kelvo/kelvo.hpp"
#include "log.h"
#include "payload.h"
#include "publisher.h"
#include "stats.h"
#include "topics.h"
#include "writer.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

// The one kind of variable that standard C++ has long let a handler write and the interrupted code
// read. Nothing sets it back to 0.
volatile sig_atomic_t g_stop = 0;

// Only sets the flag, since logging or closing a connection is not allowed in a signal handler;
// Run does both after its loop.
void OnStopSignal(int) { g_stop = 1; }

// Until Run calls this, SIGINT and SIGTERM keep the action they had, by default ending the process
// at once.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns early.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A broker that goes away under a TLS write, or a closed stderr, must
  // give an error, not end the bridge.
  signal(SIGPIPE, SIG_IGN);
}

// Wall time, which jumps when the clock is set. It serves for the start stamp and the total in the
// summary; the progress rate uses steady_clock instead.
uint64_t WallNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// On every connection: the subscriptions, then the status and the schema;
// the publisher sends every record after these. Whoever sees the status
// knows that the subscriptions are in place (a broker handles one client's
// packets in order).
class Session : public Connection::Listener {
 public:
  // topics and writer are kept by reference and must outlive the session. The two texts are owned,
  // since they are sent again on each new connection and Run passes the first as a temporary.
  Session(const Topics& topics, std::string online, std::string schema, Writer& writer)
      : topics_(topics), online_(std::move(online)), schema_(std::move(schema)), writer_(writer) {}

  // The writer goes first because it makes the subscriptions: a status sent before them would
  // announce a bridge that does not hear requests yet.
  void OnSession(Connection& c) override {
    writer_.OnSession(c);
    c.Publish(topics_.status(), online_, true, Connection::Kind::kControl);
    c.Publish(topics_.schema(), schema_, true, Connection::Kind::kControl);
  }
  void OnMessage(Connection& c, const mosquitto_message& m,
                 const mosquitto_property* properties) override {
    writer_.OnMessage(c, m, properties);
  }

 private:
  const Topics& topics_;
  const std::string online_, schema_;
  Writer& writer_;
};

// An object rather than two calls, so that each return from Run cleans up. It must be declared
// before the Connection: locals are destroyed in reverse, and the library has to outlast its
// clients.
class Library {
 public:
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};

// Rounds to a whole number: 12.6 gives "13".
std::string Rate(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// Takes its options by value because Resolve changes them in place. Returns 0 only when a stop
// signal ended the loop; a refusal during set-up and a fault while running both return 1.
int Run(Options options) {
  Log log(options.jsonLog, options.quiet);
  std::string error;
  codec::Types types;
  if (!Resolve(&options, &error)) {
    log.Error(error);
    return 1;
  }
  try {
    if (!options.typesFile.empty()) types = codec::Types::Load(options.typesFile);
  } catch (const codec::Error& e) {
    log.Error(std::string("--types ") + e.what());
    return 1;
  }
  std::string database, again;
  std::optional<kelvo::Database> db;
  // The name is read first because a file without a readable header need not be opened at all. It
  // is also the half of the comparison below: name A before the open and B after it mean that db
  // may hold either.
  if (!ReadDatabaseName(options.file, &database) ||
      !(db = kelvo::Database::try_open(options.file))) {
    log.Error("cannot open " + options.file +
              " (missing, not a database file, damaged, or being saved); try: kelvo check " +
              options.file);
    return 1;
  }
  // The name is read from the file beside the open; a save in between
  // could have given another.
  if (!ReadDatabaseName(options.file, &again) || again != database) {
    log.Error(options.file + " was replaced while it was opened; start again");
    return 1;
  }
  // Groups are numbered from 1, so 0 means not found. A mistyped name is refused at the start
  // instead of permitting writes to a group that does not exist.
  for (const std::string& g : options.allowSetGroups) {
    if (Kelvo_GetGroupNumber(db->handle(), g.c_str()) == 0) {
      log.Error("--allow-set-group: the database has no group \"" + codec::Printable(g) + "\"");
      return 1;
    }
  }
  // Build takes the group and record counts from this scanner, and the publisher later works with
  // the same pair of scanner and catalog.
  kelvo::ChangeScanner scanner(db->handle());
  Catalog catalog;
  if (!Catalog::Build(db->handle(), database, scanner, types, &catalog, &error)) {
    log.Error(error);
    return 1;
  }
  if (catalog.nameless() != 0) {
    log.Warn(catalog.nameless() == 1
                 ? std::string("1 record has neither a name nor an ID and is not published")
                 : std::to_string(catalog.nameless()) +
                       " records have neither a name nor an ID and are not published");
  }
  for (const std::string& clash : catalog.clashes()) {
    log.Warn("records share the topic level " + clash + "; only the first is published");
  }

  Library library;
  const uint64_t start = WallNs();
  // The node's name with the start in whole seconds, as in node@1700000000. Status, writer and
  // connection all get this one text.
  const std::string origin = options.node + "@" + std::to_string(start / 1000000000u);
  const Topics topics(options.prefix, options.node, database);
  const std::string schema = catalog.SchemaText(types);
  Stats stats;
  // The order of these locals matters: Session refers to the writer, Connection is given the
  // session, and Publisher both connection and writer. On return they go in reverse, the publisher
  // first.
  Writer writer(db->handle(), catalog, topics, options, schema, origin, log, stats);
  Session session(topics, OnlinePayload(catalog.published(), IsoTimeNs(start, false), origin),
                  schema, writer);

  Connection::Settings s;
  s.host = options.host;
  s.port = options.port;
  s.keepalive = options.keepalive;
  s.clientId = options.clientId;
  s.username = options.username;
  s.password = options.password;
  s.tls = options.tls;
  s.cafile = options.cafile;
  s.capath = options.capath;
  s.cert = options.cert;
  s.key = options.key;
  s.v5 = options.protocol == "mqttv5";
  s.qos = options.qos;
  // The broker sends the will when the connection breaks without a goodbye. It uses the topic of
  // the online status, so it takes that one's place.
  s.willTopic = topics.status();
  s.willPayload = OfflinePayload();
  s.origin = origin;
  Connection connection(s, log, session);
  Publisher publisher(db->handle(), catalog, scanner, connection, writer, topics, options, log,
                      stats);

  // Before Start, so that a signal during a live connection leads to the orderly Stop below.
  CatchStopSignals();
  connection.Start();
  log.Info("publishing " + std::to_string(catalog.published()) + " records of " +
           codec::Printable(database) + " to " + options.host + ":" + std::to_string(options.port) +
           " under " + topics.root() + (options.allowSet ? ", taking writes" : "") +
           (writer.mirroring() ? ", mirroring " + std::to_string(options.from.size()) + " node(s)"
                               : ""));

  int code = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  uint64_t lastMessages = 0;
  // The flag, the faults and the progress line are looked at only between turns, so the length of
  // a turn limits how soon they are noticed.
  while (!g_stop) {
    publisher.Turn(std::chrono::milliseconds(200));
    const std::string fatal = !connection.Fatal().empty() ? connection.Fatal() : writer.Fatal();
    if (!fatal.empty()) {
      log.Error(fatal);
      code = 1;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Divides by the time that really passed, as turns do not end on the second: 250 messages in
    // 1.25 s are 200 messages/s.
    if (now - lastProgress >= std::chrono::seconds(1)) {
      const double seconds = std::chrono::duration<double>(now - lastProgress).count();
      // Read once, so that the total shown, the rate and lastMessages agree even if the counter
      // moves meanwhile.
      const uint64_t messages = stats.messages;
      log.Progress(std::to_string(catalog.published()) + " records, " + std::to_string(messages) +
                   " messages, " + Rate(double(messages - lastMessages) / seconds) +
                   " messages/s, backlog " +
                   std::to_string(stats.backlog + uint64_t(connection.Outstanding())) + ", " +
                   (connection.Session() ? "connected" : "not connected"));
      lastProgress = now;
      lastMessages = messages;
    }
  }
  // Reached after a fault as well as a signal. The offline status is handed over here because a
  // broker discards the will on a clean disconnect.
  connection.Stop(topics.status(), OfflinePayload(), std::chrono::seconds(2));

  const double seconds = double(WallNs() - start) / 1e9;
  // The same figures as the text below, for a machine to read; mirrorRefused stands only here.
  nlohmann::json summary = {{"records", catalog.published()},
                            {"messages", stats.messages.load()},
                            {"seconds", seconds},
                            {"connections", connection.connections()},
                            {"setsApplied", stats.setsApplied.load()},
                            {"setsRefused", stats.setsRefused.load()},
                            {"mirrored", stats.mirrored.load()},
                            {"mirrorRefused", stats.mirrorRefused.load()}};
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.1f", seconds);
  log.Summary(std::string(code ? "stopped on a fault" : "stopped") + ": " +
                  std::to_string(stats.messages.load()) + " messages of " +
                  std::to_string(catalog.published()) + " records in " + secondsText + " s, " +
                  std::to_string(connection.connections()) + " connections, sets " +
                  std::to_string(stats.setsApplied.load()) + " applied and " +
                  std::to_string(stats.setsRefused.load()) + " refused, " +
                  std::to_string(stats.mirrored.load()) + " messages mirrored",
              summary);
  return code;
}

}  // namespace mqtt
}  // namespace kelvo_tool
