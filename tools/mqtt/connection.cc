/*
 * Runs one network thread that makes a client, connects it, drives mosquitto_loop until the link
 * ends, destroys the client and starts over after a growing pause. Other threads publish and
 * subscribe through client_ under a shared lock; the loop locks exclusively to swap the pointer,
 * so no client is destroyed while a call uses it. The libmosquitto callbacks turn broker events
 * into atomics (connected_, session_, outstanding_), which the sending side checks through Room
 * and waits for on progress_. Start comes first; Stop queues a last retained message, disconnects
 * and joins the thread.
 */
#include "connection.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo_tool {
namespace mqtt {

namespace {

const unsigned kFirstBackoffSeconds = 1, kLastBackoffSeconds = 30;
// Bounds one mosquitto_loop call on a quiet link, so that Loop looks at stop_, refused_ and the
// keepalive limit about once a second.
const int kLoopTimeoutMs = 1000;

std::string Where(const Connection::Settings& s) { return s.host + ":" + std::to_string(s.port); }

// An encrypted key would make libmosquitto ask on the terminal; a bridge
// that runs unattended must fail instead.
int NoKeyPassword(char*, int, int, void*) { return 0; }

}  // namespace

Connection::Connection(Settings settings, Log& log, Listener& listener)
    : settings_(std::move(settings)), log_(log), listener_(listener) {
  // Built once and used by each publish that brings no properties of its own. The test reads
  // settings_, because the parameter has been moved from.
  if (settings_.v5) {
    mosquitto_property_add_string_pair(&origin_, MQTT_PROP_USER_PROPERTY, "origin",
                                       settings_.origin.c_str());
  }
}

Connection::~Connection() {
  // Still joinable means Stop was not called: no goodbye and no DISCONNECT go out, so the broker
  // publishes the last will. The join comes before origin_ is freed, since OnSession may be
  // publishing with it on that thread.
  if (thread_.joinable()) {
    stop_ = true;
    Notify();
    thread_.join();
  }
  mosquitto_property_free_all(&origin_);
}

void Connection::Start() {
  // The signals that stop the bridge go to the thread that watches for them.
  sigset_t block, old;
  // A new thread inherits the mask of the one that creates it, so the signals are blocked just
  // around the creation and the caller's mask is put back after.
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread_ = std::thread([this] { Loop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string Connection::Fatal() const {
  std::lock_guard<std::mutex> lock(waitMutex_);
  return fatal_;
}

// Records wait for session_, which is set after OnSession; control messages need only connected_,
// so the listener can send them from inside OnSession. With 2000 messages outstanding a record is
// turned away, while control messages still pass up to 3000.
bool Connection::Room(Kind kind) const {
  if (kind == Kind::kRecord) return Session() != 0 && Outstanding() < kWindow;
  return connected_.load(std::memory_order_acquire) && Outstanding() < kWindow + kControlAllowance;
}

bool Connection::Publish(const std::string& topic, const void* payload, std::size_t size,
                         bool retain, Kind kind, const mosquitto_property* properties) {
  // Held to the end, so that client_ outlives the call. The listener may come here from a callback
  // on the network thread, so Loop must not hold this mutex while it runs mosquitto_loop.
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  if (client_ == nullptr || !Room(kind)) return false;
  int mid = 0;
  // Counted first: the message may be taken before the call returns.
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  const int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(size), payload,
                                      settings_.qos, retain,
                                      settings_.v5 ? (properties ? properties : origin_) : nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    // No OnPublish comes for a message that was not accepted; left counted, it would narrow the
    // window until the next connection.
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    log_.Limited("publish", Level::kWarning,
                 "cannot publish to " + topic + ": " + mosquitto_strerror(rc));
    return false;
  }
  return true;
}

bool Connection::Subscribe(const std::string& pattern, int how, std::function<void()> taken) {
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  if (client_ == nullptr) return false;
  // Under MQTT 3.1.1 `how` changes nothing. Under MQTT 5, how = 0 gives No Local alone, and how =
  // 3 gives Retain As Published alone.
  int options = 0;
  if (settings_.v5) {
    if (!(how & kOwnMessages)) options |= MQTT_SUB_OPT_NO_LOCAL;
    if (how & kRetainAsPublished) options |= MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
  }
  // Held across the call, so that the acknowledgement finds its mid.
  std::lock_guard<std::mutex> pending(subscribingMutex_);
  int mid = 0;
  const int rc =
      mosquitto_subscribe_v5(client_, &mid, pattern.c_str(), settings_.qos, options, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.Warn("cannot subscribe to " + pattern + ": " + mosquitto_strerror(rc));
    return false;
  }
  if (taken) subscribing_[mid] = std::move(taken);
  return true;
}

// True means only that the request was handed over; no callback is set for the broker's answer.
bool Connection::Unsubscribe(const std::string& pattern) {
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  return client_ != nullptr &&
         mosquitto_unsubscribe_v5(client_, nullptr, pattern.c_str(), nullptr) == MOSQ_ERR_SUCCESS;
}

// There is no predicate: a notify, a spurious wake or the timeout ends it, so callers test their
// own condition again, as Stop does.
void Connection::WaitForProgress(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  progress_.wait_for(lock, timeout);
}

void Connection::WaitForRoom(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  // Waits for half the window, not for one free place: from 2000 outstanding it sleeps until 1000
  // are left, and with 600 it returns at once.
  progress_.wait_for(lock, timeout,
                     [this] { return Outstanding() <= kWindow / 2 || Session() == 0 || stop_; });
}

void Connection::Notify() {
  // The waiters' conditions are atomics changed outside this mutex. Taking it here keeps a wake
  // from falling between a waiter's test and its sleep. Change the state first, then call this,
  // without holding waitMutex_.
  std::lock_guard<std::mutex> lock(waitMutex_);
  progress_.notify_all();
}

void Connection::Stop(const std::string& topic, const std::string& payload,
                      std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  // Set before the goodbye: from here arriving messages are dropped, the keepalive limit in Loop
  // is off, and OnPublish wakes the waiter when the count reaches zero.
  stopping_ = true;
  // Room is not asked, so a full window does not hold the goodbye back.
  if (connected_) {
    std::shared_lock<std::shared_mutex> lock(clientMutex_);
    int mid = 0;
    // Counted first: the broker may take it before the call returns, and
    // its mid is known only then.
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    if (client_ != nullptr &&
        mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), settings_.qos, true,
                             settings_.v5 ? origin_ : nullptr) == MOSQ_ERR_SUCCESS) {
      goodbyeMid_ = mid;
    } else {
      outstanding_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Nothing else is sent once stopping: the goodbye has gone when every
  // message has, whenever its acknowledgement came.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Skipped when the goodbye was not queued (goodbyeMid_ is still -1). The 20 ms steps let the
  // deadline and a lost connection be noticed even if a wake is missed.
  while (goodbyeMid_ >= 0 && !goodbyeSent_ && Outstanding() > 0 && connected_ &&
         std::chrono::steady_clock::now() < deadline) {
    WaitForProgress(std::chrono::milliseconds(20));
  }
  {
    std::shared_lock<std::shared_mutex> lock(clientMutex_);
    // A clean DISCONNECT: the broker drops the last will, the goodbye says it.
    if (client_ != nullptr) mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  }
  // Only after the DISCONNECT is queued: once Loop sees stop_ it drains for at most a second and
  // destroys the client.
  stop_ = true;
  Notify();
  thread_.join();
}

mosquitto* Connection::NewClient() {
  // The caller owns the result and must destroy it. `true` asks for a clean session: the broker
  // keeps no subscriptions from earlier connections, so they must be made again in each session.
  // `this` comes back as `self` in the callbacks.
  mosquitto* m = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (m == nullptr) return nullptr;
  // Needed because other threads publish while our own thread, not one started by libmosquitto,
  // runs the loop.
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                       settings_.v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // Lets as many acknowledged messages be under way as the window counts; the library's default is
  // far lower and would slow the sending.
  if (settings_.v5) {
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kWindow));
  } else {
    mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(kWindow));
  }
  mosquitto_connect_v5_callback_set(m, OnConnect);
  mosquitto_disconnect_v5_callback_set(m, OnDisconnect);
  mosquitto_publish_v5_callback_set(m, OnPublish);
  mosquitto_message_v5_callback_set(m, OnMessageArrived);
  mosquitto_subscribe_v5_callback_set(m, OnSubscribed);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(m, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  mosquitto_property* willProps = nullptr;
  // Built afresh: libmosquitto sends only the first of a copied list.
  if (settings_.v5) {
    mosquitto_property_add_string_pair(&willProps, MQTT_PROP_USER_PROPERTY, "origin",
                                       settings_.origin.c_str());
  }
  if (mosquitto_will_set_v5(
          m, settings_.willTopic.c_str(), static_cast<int>(settings_.willPayload.size()),
          settings_.willPayload.data(), settings_.qos, true, willProps) != MOSQ_ERR_SUCCESS) {
    // Once the will is accepted the list belongs to libmosquitto; only after a failure is it still
    // ours to free.
    mosquitto_property_free_all(&willProps);
  }
  if (settings_.tls) {
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const int rc = mosquitto_tls_set(m, opt(settings_.cafile), opt(settings_.capath),
                                     opt(settings_.cert), opt(settings_.key), NoKeyPassword);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::lock_guard<std::mutex> lock(waitMutex_);
      // The client is returned all the same: Loop finds the fault through Fatal, destroys the
      // client and ends the thread without a retry.
      fatal_ = std::string("the TLS files are refused: ") + mosquitto_strerror(rc);
    }
  }
  return m;
}

int Connection::Connect(mosquitto* m) {
  if (settings_.v5 && settings_.maxPacket != 0) {
    // libmosquitto 2.0 takes CONNECT properties only with its blocking
    // connect, which keeps them for the next connect of the client; asked
    // with a keepalive it refuses before it connects, that call only keeps
    // them, and the asynchronous connect below sends them.
    mosquitto_property* props = nullptr;
    // The minimum is taken before the cast, so a large setting cannot wrap: 300000000 is sent as
    // 268435455.
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                 static_cast<uint32_t>(std::min<std::size_t>(
                                     settings_.maxPacket, 268435455)));
    // The keepalive of 1 is what makes this call refuse, so its result is an expected error and is
    // not checked.
    mosquitto_connect_bind_v5(m, settings_.host.c_str(), settings_.port, 1, nullptr, props);
    mosquitto_property_free_all(&props);
  }
  // Success means only that the attempt began; how it ends shows in OnConnect or in the result of
  // mosquitto_loop.
  return mosquitto_connect_bind_async(m, settings_.host.c_str(), settings_.port,
                                      static_cast<int>(settings_.keepalive), nullptr);
}

void Connection::Loop() {
  unsigned backoff = kFirstBackoffSeconds;
  while (!stop_) {
    mosquitto* m = NewClient();
    if (m == nullptr || !Fatal().empty()) {
      if (m == nullptr) {
        std::lock_guard<std::mutex> lock(waitMutex_);
        fatal_ = "libmosquitto cannot make a client (out of memory)";
      }
      // May be null here, which mosquitto_destroy accepts. client_ is null too, so later publishes
      // return false.
      mosquitto_destroy(m);
      Notify();
      return;
    }
    {
      std::unique_lock<std::shared_mutex> lock(clientMutex_);
      client_ = m;
      // Messages of the old client are never acknowledged now. Under the exclusive lock no Publish
      // stands between counting and sending, so none can take back a count that was already reset.
      outstanding_ = 0;
    }
    {
      // What an earlier connection asked for is never confirmed now.
      std::lock_guard<std::mutex> lock(subscribingMutex_);
      // A new client numbers its messages afresh, so an entry left here could be run for another
      // subscription with the same mid.
      subscribing_.clear();
    }
    refused_ = false;
    // Shows later whether this attempt reached a session: it decides the keepalive limit, the
    // wording of the log and whether the backoff starts over.
    const uint64_t sessionsBefore = connections_;
    const auto started = std::chrono::steady_clock::now();
    int rc = Connect(m);
    if (rc != MOSQ_ERR_SUCCESS) {
      log_.Limited(
          "connect", Level::kWarning,
          "cannot connect to " + Where(settings_) + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc)));
    } else {
      while (!stop_ && !refused_) {
        rc = mosquitto_loop(m, kLoopTimeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
        // A broker that takes the connection and never answers (stopped)
        // is given up on after one keepalive; a session that ended (a
        // stop's DISCONNECT, a lost broker) is not a broker that never
        // answered.
        if (connections_ == sessionsBefore && !stopping_ &&
            std::chrono::steady_clock::now() - started >
                std::chrono::seconds(settings_.keepalive)) {
          log_.Limited("connect", Level::kWarning,
                       "no answer from " + Where(settings_) + " within the keepalive");
          // rc is still success here, so the branches below log no second message.
          break;
        }
      }
      // Both flags count: the DISCONNECT can end the loop before Stop sets stop_, and a wanted end
      // would then be logged as a lost connection.
      if (stop_ || stopping_) {
        // Lets the DISCONNECT that Stop() queued go out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (mosquitto_loop(m, 100, 1) == MOSQ_ERR_SUCCESS &&
               std::chrono::steady_clock::now() < until) {
        }
      } else if (connections_ != sessionsBefore) {
        log_.Limited("connect", Level::kWarning,
                     "connection to " + Where(settings_) + " lost: " + mosquitto_strerror(rc));
      } else if (rc != MOSQ_ERR_SUCCESS) {
        log_.Limited(
            "connect", Level::kWarning,
            "cannot connect to " + Where(settings_) + ": " +
                (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc)));
      }
    }
    // OnDisconnect does not run on every way out, such as a stop by the destructor while the link
    // is up.
    connected_.store(false, std::memory_order_release);
    session_.store(0, std::memory_order_release);
    {
      // Waits for calls that are using the client to leave; those that follow find null, so the
      // destroy needs no lock.
      std::unique_lock<std::shared_mutex> lock(clientMutex_);
      client_ = nullptr;
    }
    mosquitto_destroy(m);
    Notify();
    if (stop_) break;
    if (connections_ != sessionsBefore) backoff = kFirstBackoffSeconds;
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Stop and the destructor set stop_ before they notify, which cuts the pause short.
    progress_.wait_for(lock, std::chrono::seconds(backoff), [this] { return stop_.load(); });
    // The pauses run 1, 2, 4, 8, 16, then 30 seconds (32 cut to the limit), and start at 1 again
    // after an attempt that reached a session.
    backoff = std::min(backoff * 2, kLastBackoffSeconds);
  }
}

void Connection::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* c = static_cast<Connection*>(self);
  if (rc != 0) {
    // Ends Loop's inner loop; the next attempt follows after the backoff, as for other failures.
    c->refused_ = true;
    c->log_.Limited(
        "connect", Level::kWarning,
        "the broker at " + Where(c->settings_) + " refused the connection: " +
            (c->settings_.v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
    return;
  }
  // Counts from 1, because a session number of 0 stands for no session.
  const uint64_t n = c->connections_.fetch_add(1) + 1;
  c->log_.Info("connected to " + Where(c->settings_) +
               (n > 1 ? " again (connection " + std::to_string(n) + ")" : ""));
  // What must come first goes before the publisher learns of the session.
  c->connected_.store(true, std::memory_order_release);
  // Meanwhile session_ is 0, so Room admits control messages and no records. This is the network
  // thread: waiting here for an acknowledgement would hold up the loop that reads it.
  c->listener_.OnSession(*c);
  c->session_.store(n, std::memory_order_release);
  c->Notify();
}

void Connection::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
  auto* c = static_cast<Connection*>(self);
  // outstanding_ stays as it is until Loop resets it with the next client; a session of 0 is
  // enough to release WaitForRoom.
  c->connected_.store(false, std::memory_order_release);
  c->session_.store(0, std::memory_order_release);
  c->Notify();
}

void Connection::OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
  auto* c = static_cast<Connection*>(self);
  const int64_t left = c->outstanding_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // In MQTT 5, codes from 0x80 up are failures. The message has left the count already and is not
  // sent again here.
  if (reason >= 0x80) {
    c->log_.Limited(
        "refused", Level::kWarning,
        std::string("the broker refused a message: ") + mosquitto_reason_string(reason));
  }
  // The publisher waits for the window to half empty, not for every
  // message: one wake per thousand messages, not one each.
  if (mid == c->goodbyeMid_ || (c->stopping_ && left <= 0)) {
    if (mid == c->goodbyeMid_) c->goodbyeSent_ = true;
    c->Notify();
  } else if (left == kWindow / 2) {
    // Only the step from 1001 to 1000 wakes; a thread that comes to WaitForRoom later finds its
    // condition true and does not sleep.
    c->Notify();
  }
}

void Connection::OnSubscribed(mosquitto*, void* self, int mid, int, const int*,
                              const mosquitto_property*) {
  Connection& c = *static_cast<Connection*>(self);
  std::function<void()> taken;
  {
    std::lock_guard<std::mutex> lock(c.subscribingMutex_);
    auto it = c.subscribing_.find(mid);
    if (it == c.subscribing_.end()) return;
    taken = std::move(it->second);
    c.subscribing_.erase(it);
  }
  // Runs after the lock is released, so that it may call Subscribe, which takes the same mutex.
  taken();
}

void Connection::OnMessageArrived(mosquitto*, void* self, const mosquitto_message* message,
                                  const mosquitto_property* properties) {
  auto* c = static_cast<Connection*>(self);
  if (message == nullptr || c->stopping_) return;
  // Measures the payload alone, without topic and headers: with a limit of 1000, a payload of 1000
  // bytes passes and 1001 is dropped. 0 means no limit. The max keeps a negative length from
  // turning into a huge size.
  if (c->settings_.maxPacket != 0 &&
      static_cast<std::size_t>(std::max(message->payloadlen, 0)) > c->settings_.maxPacket) {
    c->log_.Limited("oversize", Level::kWarning,
                    "a message of " + std::to_string(message->payloadlen) + " bytes on " +
                        std::string(message->topic ? message->topic : "") +
                        " is refused: this bridge takes at most " +
                        std::to_string(c->settings_.maxPacket) + " bytes a message");
    return;
  }
  // libmosquitto frees the message after the callback returns, so a listener must copy what it
  // keeps.
  c->listener_.OnMessage(*c, *message, properties);
}

}  // namespace mqtt
}  // namespace kelvo_tool
