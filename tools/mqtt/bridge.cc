#include "bridge.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "catalog.h"
#include "connection.h"
#include "held.h"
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

// Everything that belongs to one open of the file; a file saved anew is
// served by a new one. Members go in reverse order: the publisher and the
// writer before the prober, all of them before the database closes.
struct Served {
  std::optional<kelvo::Database> db;
  std::string database;
  std::unique_ptr<Catalog> catalog;
  std::string schema, online;
  std::string schemaFile;      // the schema file read, "" for none
  std::string schemaDocument;  // what it says
  Topics topics;
  std::unique_ptr<Held> held;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Publisher> publisher;

  DBHandle handle() const { return db->handle(); }
};

struct Context {
  const Options& options;
  Log& log;
  Stats& stats;
  std::string origin, since;
};

// Opens the file and learns it; with `connection`, ready to publish. Null
// with *error when the file cannot be served (yet).
std::unique_ptr<Served> Serve(const Context& x, Connection* connection, std::string* error) {
  const Options& options = x.options;
  auto s = std::make_unique<Served>();
  std::string again;
  if (!ReadDatabaseName(options.file, &s->database) ||
      !(s->db = kelvo::Database::try_open(options.file))) {
    *error = "cannot open " + options.file +
             " (missing, not a database file, damaged, or being saved); try: kelvo check " +
             options.file;
    return nullptr;
  }
  // The name is read from the file beside the open; a save in between
  // could have given another.
  if (!ReadDatabaseName(options.file, &again) || again != s->database ||
      Kelvo_IsFileOfDatabase(s->handle(), options.file.c_str()) != 1) {
    *error = options.file + " was replaced while it was opened; start again";
    return nullptr;
  }
  for (const std::string& g : options.allowSetGroups) {
    if (Kelvo_GetGroupNumber(s->handle(), g.c_str()) == 0) {
      *error = "--allow-set-group: the database has no group \"" + codec::Printable(g) + "\"";
      return nullptr;
    }
  }
  // Read at every open: a save writes the schema beside the file first.
  codec::Types schema;
  try {
    schema = codec::Types::LoadFor(options.file, options.schemaFile, &s->schemaFile);
  } catch (const codec::Error& e) {
    *error = std::string(options.schemaFile.empty() ? "the schema " : "--schema ") + e.what();
    return nullptr;
  }
  s->schemaDocument = schema.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<uint32_t> pending;
  s->catalog = Catalog::Build(s->handle(), s->database, schema, &pending, error);
  if (!s->catalog) {
    *error = (options.schemaFile.empty() ? "the schema " : "--schema ") + s->schemaFile + ": " +
             *error;
    return nullptr;
  }
  const Catalog& catalog = *s->catalog;
  if (catalog.nameless() != 0) {
    x.log.Warn(catalog.nameless() == 1
                   ? std::string("1 record has neither a name nor an ID and is not published")
                   : std::to_string(catalog.nameless()) +
                         " records have neither a name nor an ID and are not published");
  }
  for (const std::string& clash : catalog.clashes()) {
    x.log.Warn("records share the topic level " + clash + "; only the first is published");
  }
  if (!pending.empty()) {
    x.log.Warn(std::to_string(pending.size()) +
               " records are held by a writer that does not go on; each is published once it "
               "reads");
  }
  if (!catalog.SchemaText(schema, options.namesAsKeys(), &s->schema, error)) return nullptr;
  s->online = OnlinePayload(catalog.published(), x.since, x.origin);
  s->topics = Topics(options.prefix, options.node, s->database);
  s->held = std::make_unique<Held>(s->handle(), catalog);
  for (uint32_t i : pending) s->held->Mark(i);
  s->writer = std::make_unique<Writer>(s->handle(), catalog, *s->held, s->topics, options,
                                       s->schema, x.origin, x.log, x.stats);
  if (connection != nullptr) {
    s->publisher =
        std::make_unique<Publisher>(s->handle(), *s->catalog, *s->held, *connection, *s->writer,
                                    s->topics, options, x.origin, x.log, x.stats);
  }
  return s;
}

// The connection's listener: on every connection, first the subscriptions,
// then the status and the schema; the publisher sends every record after
// these. Whoever sees the status knows that the subscriptions are in place
// (a broker handles one client's packets in order). The network thread
// reaches what is served under the lock; the main thread swaps it.
class Session : public Connection::Listener {
 public:
  explicit Session(std::unique_ptr<Served> first) : served_(std::move(first)) {}

  // The main thread's: what is served now.
  Served& served() { return *served_; }

  // Serves `next` from now on, on the connection too when there is one.
  void Swap(Connection& c, std::unique_ptr<Served> next) {
    std::unique_ptr<Served> old;
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      const bool schemaChanged = next->schema != served_->schema;
      old = std::move(served_);
      served_ = std::move(next);
      // Otherwise the session that is starting does it, once it has the lock.
      if (c.Session() != 0) Start(c, schemaChanged);
    }
  }

  void OnSession(Connection& c) override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    Start(c, true);
  }
  void OnMessage(Connection& c, const mosquitto_message& m,
                 const mosquitto_property* properties) override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    served_->writer->OnMessage(c, m, properties);
  }

 private:
  void Start(Connection& c, bool schema) {
    served_->writer->OnSession(c);
    c.Publish(served_->topics.status(), served_->online, true, Connection::Kind::kControl);
    if (schema) {
      c.Publish(served_->topics.schema(), served_->schema, true, Connection::Kind::kControl);
    }
  }

  std::shared_mutex mutex_;
  std::unique_ptr<Served> served_;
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

// What the log says of the schema a served file is read by.
std::string SchemaNote(const Options& options, const Served& served) {
  if (!served.schemaFile.empty()) return "fields read by the schema " + served.schemaFile;
  return "no schema (" + codec::Types::PathBeside(options.file) +
         "): fields read by the sound guess (field 1 the ID, 2 and 6 texts, fields of 1, 2, 4 and "
         "8 bytes integers)";
}

}  // namespace

int Run(Options options) {
  Log log(options.jsonLog, options.quiet);
  std::string error;
  if (!Resolve(&options, &error)) {
    log.Error(error);
    return 1;
  }
  for (const std::string& warning : options.warnings) log.Warn(warning);
  const uint64_t start = WallNs();
  Stats stats;
  const Context context{options, log, stats,
                        options.node + "@" + std::to_string(start / 1000000000u),
                        IsoTimeNs(start, false)};
  std::unique_ptr<Served> first = Serve(context, nullptr, &error);
  if (!first) {
    log.Error(error);
    return 1;
  }
  const std::string database = first->database;
  log.Info(SchemaNote(options, *first));

  Library library;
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
  s.willTopic = first->topics.status();
  s.willPayload = OfflinePayload();
  s.origin = context.origin;
  s.maxPacket = first->writer->PacketLimit();
  Served* firstServed = first.get();
  Session session(std::move(first));
  Connection connection(s, log, session);
  firstServed->publisher = std::make_unique<Publisher>(
      firstServed->handle(), *firstServed->catalog, *firstServed->held, connection,
      *firstServed->writer, firstServed->topics, options, context.origin, log, stats);

  CatchStopSignals();
  connection.Start();
  log.Info("publishing " + std::to_string(firstServed->catalog->published()) + " records of " +
           codec::Printable(database) + " to " + options.host + ":" + std::to_string(options.port) +
           " under " + firstServed->topics.root() + (options.allowSet ? ", taking writes" : "") +
           (firstServed->writer->mirroring()
                ? ", mirroring " + std::to_string(options.from.size()) + " node(s)"
                : ""));

  int code = 0;
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now(), lastLook = Clock::now();
  uint64_t lastMessages = 0;
  bool replaced = false;
  while (!g_stop) {
    Served& served = session.served();
    served.publisher->Turn(std::chrono::milliseconds(200));
    std::string fatal = !connection.Fatal().empty() ? connection.Fatal() : served.writer->Fatal();
    const auto now = Clock::now();
    if (fatal.empty() && now - lastLook >= std::chrono::seconds(1)) {
      lastLook = now;
      served.writer->Tick(connection);
      if (!replaced && Kelvo_IsFileOfDatabase(served.handle(), options.file.c_str()) != 1) {
        replaced = true;
        if (options.exitOnReplace) {
          fatal = options.file + " was saved anew, replaced or removed (--exit-on-replace)";
        } else {
          log.Warn(options.file +
                   " now names another file (saved anew, replaced or removed): opening it "
                   "again; sets are refused meanwhile");
        }
      }
      if (replaced && fatal.empty()) {
        std::unique_ptr<Served> next = Serve(context, &connection, &error);
        if (next && next->database != database) {
          fatal = options.file + " now holds database " + codec::Printable(next->database) +
                  ", not " + codec::Printable(database) + ": start the bridge again to publish it";
        } else if (next) {
          const uint32_t records = next->catalog->published();
          if (next->schemaFile != served.schemaFile ||
              next->schemaDocument != served.schemaDocument) {
            log.Info("the schema changed: " + SchemaNote(options, *next));
          }
          session.Swap(connection, std::move(next));
          replaced = false;
          ++stats.reopened;
          log.Info("opened " + options.file + " again: publishing its " +
                   std::to_string(records) + " records anew");
          continue;  // `served` is gone
        } else {
          log.Limited("reopen", Level::kWarning, error + "; trying again every second");
        }
      }
    }
    if (!fatal.empty()) {
      log.Error(fatal);
      code = 1;
      break;
    }
    if (now - lastProgress >= std::chrono::seconds(1)) {
      const double seconds = std::chrono::duration<double>(now - lastProgress).count();
      const uint64_t messages = stats.messages;
      log.Progress(std::to_string(served.catalog->published()) + " records, " +
                   std::to_string(messages) + " messages, " +
                   Rate(double(messages - lastMessages) / seconds) + " messages/s, backlog " +
                   std::to_string(stats.backlog + uint64_t(connection.Outstanding())) + ", " +
                   std::to_string(served.held->count()) + " held, " +
                   (connection.Session() ? "connected" : "not connected"));
      lastProgress = now;
      lastMessages = messages;
    }
  }
  Served& served = session.served();
  served.held->Stop();
  connection.Stop(served.topics.status(), OfflinePayload(), std::chrono::seconds(2));

  const double seconds = double(WallNs() - start) / 1e9;
  const uint32_t records = served.catalog->published();
  nlohmann::json summary = {{"records", records},
                            {"messages", stats.messages.load()},
                            {"seconds", seconds},
                            {"connections", connection.connections()},
                            {"setsApplied", stats.setsApplied.load()},
                            {"setsRefused", stats.setsRefused.load()},
                            {"mirrored", stats.mirrored.load()},
                            {"mirrorRefused", stats.mirrorRefused.load()},
                            {"retainedCleared", stats.retainedCleared.load()},
                            {"reopened", stats.reopened.load()},
                            {"held", served.held->count()}};
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.1f", seconds);
  log.Summary(std::string(code ? "stopped on a fault" : "stopped") + ": " +
                  std::to_string(stats.messages.load()) + " messages of " +
                  std::to_string(records) + " records in " + secondsText + " s, " +
                  std::to_string(connection.connections()) + " connections, sets " +
                  std::to_string(stats.setsApplied.load()) + " applied and " +
                  std::to_string(stats.setsRefused.load()) + " refused, " +
                  std::to_string(stats.mirrored.load()) + " messages mirrored, " +
                  std::to_string(stats.retainedCleared.load()) +
                  " retained messages cleared" +
                  (stats.reopened ? ", the file opened again " + std::to_string(stats.reopened) +
                                        " times"
                                  : std::string()),
              summary);
  if (served.held->probing()) {
    // A probe of held records spends the rest of its second in the
    // library; it only reads, so the process may end under it: a stop
    // must act at once, not a second later.
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace mqtt
}  // namespace kelvo_tool
