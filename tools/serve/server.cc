// kelvo serve's life: options, the open, the feed's thread, the HTTP
// server's threads, and the stop.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "feed.h"
#include "hub.h"
#include "log.h"
#include "metrics.h"
#include "routes.h"
#include "serve.h"
#include "set.h"
#include "source.h"
#include "stats.h"

namespace kelvo_tool {
namespace serve {

namespace {

// Requests other than change streams served at once: each holds a thread
// only while it is read and answered.
const std::size_t kRequestThreads = 64;
const auto kIdleThread = std::chrono::seconds(10);
const time_t kSocketTimeoutSeconds = 5;

// One thread a connection, made when needed up to a bound and ended when
// idle, so that each change stream can wait for its events on a thread of
// its own while the other requests are served beside it. Past the bound,
// connections wait their turn.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t most) : most_(most) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Idle threads woken for earlier jobs may not have taken them yet: a
    // thread is made whenever the jobs outnumber the idle threads, or a
    // connection could wait behind change streams that never end.
    if (jobs_.size() > idle_ && threads_ < most_) {
      ++threads_;
      std::thread([this] { Work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = ready_.wait_for(lock, kIdleThread, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty() && (stopping_ || !got)) break;
      if (jobs_.empty()) continue;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    --threads_;
    done_.notify_all();
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// Each change stream holds a descriptor: the soft limit is raised to what
// --max-clients needs, within the hard one.
void RaiseDescriptorLimit(uint32_t streams, Log& log) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = rlim_t(streams) + kRequestThreads + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    log.Warn("at most " + std::to_string(limit.rlim_cur) +
             " descriptors may be open (ulimit -n): fewer than --max-clients needs");
  }
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

}  // namespace

int Run(Options options) {
  Log log(options.quiet);
  std::string error;
  if (!Resolve(&options, &error)) {
    log.Error(error);
    return 1;
  }
  Source source(options.file, options.schemaFile);
  if (!source.Open(&error)) {
    log.Error(error);
    return 1;
  }
  std::shared_ptr<const Live> live = source.Current();
  for (const std::string& g : options.allowSetGroups) {
    if (live->catalog.GroupNamed(g) == nullptr) {
      log.Error("--allow-set-group: the database has no group \"" + codec::Printable(g) + "\"");
      return 1;
    }
  }
  Metrics metrics(options);
  std::string note;
  if (!metrics.Select(*live, &note, &error)) {
    log.Error(error);
    return 1;
  }
  if (metrics.series() == 0 && note.find("more than") != std::string::npos) {
    log.Warn(note);
  } else {
    log.Info(note);
  }

  // Signals go to the thread that waits for them, never to a worker.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit(options.maxClients, log);

  std::unique_ptr<httplib::Server> server;
  if (!options.tlsCert.empty()) {
    server = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!server->is_valid()) {
      log.Error("--tls-cert " + options.tlsCert + " and --tls-key " + options.tlsKey +
                " do not make a TLS server (not PEM, or the key is not the certificate's)");
      return 1;
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  Stats stats;
  Hub hub(std::size_t(options.clientBufferKb) * 1024, options.maxClients);
  Feed feed(source, hub, std::chrono::seconds(options.heartbeatSeconds),
            [&log](const std::string& m) { log.Warn(m); });
  Routes routes(options, source, hub, metrics, stats, feed, log);

  const std::size_t threads = std::size_t(options.maxClients) + kRequestThreads;
  server->new_task_queue = [threads] { return new ConnectionThreads(threads); };
  server->set_payload_max_length(SetBodyLimit(live->catalog.maxBody()));
  server->set_read_timeout(kSocketTimeoutSeconds, 0);
  server->set_write_timeout(kSocketTimeoutSeconds, 0);
  server->set_keep_alive_timeout(kSocketTimeoutSeconds);
  server->set_keep_alive_max_count(100);
  server->set_tcp_nodelay(true);
  socket_t listenSocket = INVALID_SOCKET;
  server->set_socket_options([&listenSocket](socket_t sock) {
    listenSocket = sock;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit it: a send to a client that stopped reading
    // gives up after this long, so that its thread is never held for good.
    struct timeval timeout {kSocketTimeoutSeconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  });
  server->set_pre_routing_handler(
      [&routes](const httplib::Request& req, httplib::Response& res) {
        return routes.Route(req, res);
      });
  server->Post(".*", [&routes](const httplib::Request& req, httplib::Response& res) {
    routes.Set(req, res);
  });
  server->set_error_handler([&routes](const httplib::Request& req, httplib::Response& res) {
    routes.Error(req, res);
  });
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Fail(res, 500, "the server met a fault it did not expect");
      });
  server->set_logger([&stats](const httplib::Request&, const httplib::Response& res) {
    if (res.status >= 400) ++stats.errors;
  });

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
  } else if (!server->bind_to_port(options.host, port)) {
    port = -1;
  }
  // The library listens with a backlog of 5: a thousand clients that come
  // at once would wait for their connections' retries, seconds apart.
  if (port > 0 && listenSocket != INVALID_SOCKET) ::listen(listenSocket, 4096);
  if (port <= 0) {
    log.Error("cannot listen on " + options.listen + " (in use, not this machine's address, or "
                                                     "a port below 1024 without the right)");
    return 1;
  }
  const uint64_t start = NowNs();
  feed.Start();
  std::atomic<bool> listening{true};
  std::thread listener([&] {
    server->listen_after_bind();
    listening = false;
  });
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // Always told: it says where the server is (port 0 picks one).
  log.Summary("serving " + live->name + " (" + std::to_string(live->catalog.records()) +
           " records) at " + (options.tlsCert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port) + "/" + (options.token.empty() ? "" : ", token required") +
           (options.allowSet ? ", taking writes" : ""));
  live.reset();

  int code = 0;
  const struct timespec turn {0, 200000000};
  while (listening) {
    if (sigtimedwait(&stopSignals, nullptr, &turn) > 0) break;
  }
  if (!listening) {
    log.Error("the server stopped listening");
    code = 1;
  }
  // Streams end first, so that their threads are free when the server
  // waits for its threads.
  hub.Stop();
  server->stop();
  listener.join();
  feed.Stop();
  const ServerFigures f = routes.Figures();
  log.Summary(std::string(code ? "stopped on a fault" : "stopped") + " after " +
              Seconds(double(NowNs() - start) / 1e9) + " s: " +
              Count(f.requests, "request", "requests") + ", " +
              Count(f.streamsOpened, "change stream", "change streams") + " (" +
              std::to_string(f.streamsDropped) + " dropped as too slow), " +
              Count(f.events, "event", "events") + ", sets " + std::to_string(f.setsApplied) +
              " applied and " + std::to_string(f.setsRefused) + " refused, " +
              Count(f.scrapes, "scrape", "scrapes") + ", " + Count(f.reopens, "reopen", "reopens"));
  return code;
}

}  // namespace serve
}  // namespace kelvo_tool
