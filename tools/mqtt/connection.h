// The bridge's link to the broker, over libmosquitto. One thread of its own
// runs the network loop; each connection gets a new client, so that nothing
// queued for a lost connection is sent on the next one, where the status,
// the schema and every record go first. Reconnects back off from 1 to 30
// seconds. What may be queued is bounded: a window of record messages that
// the broker has not yet taken (acknowledged at QoS 1, passed to the system
// at QoS 0), and a little more for replies and status.
#ifndef KELVO_TOOLS_MQTT_CONNECTION_H_
#define KELVO_TOOLS_MQTT_CONNECTION_H_

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "log.h"

namespace kelvo_tool {
namespace mqtt {

class Connection {
 public:
  struct Settings {
    std::string host;
    int port = 1883;
    unsigned keepalive = 60;
    std::string clientId;
    std::string username, password;
    bool tls = false;
    std::string cafile, capath, cert, key;
    bool v5 = true;
    int qos = 1;
    std::string willTopic, willPayload;  // retained
    std::string origin;                  // the origin user property (MQTT 5)
    // The largest packet the bridge takes: MQTT 5 tells the broker, which
    // then sends nothing larger; under MQTT 3.1.1 a larger message is
    // dropped on arrival (libmosquitto has read it whole by then).
    std::size_t maxPacket = 0;
  };

  // Called on the network thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The broker took a new connection: what must come first goes now.
    virtual void OnSession(Connection& connection) = 0;
    virtual void OnMessage(Connection& connection, const mosquitto_message& message,
                           const mosquitto_property* properties) = 0;
  };

  enum class Kind { kRecord, kControl };

  // Record messages in flight at most; control messages may pass them by
  // kControlAllowance more.
  static constexpr int64_t kWindow = 2000, kControlAllowance = 1000;

  Connection(Settings settings, Log& log, Listener& listener);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Publishes the goodbye (retained) and waits up to `wait` for the broker
  // to take it, then disconnects cleanly and ends the thread.
  void Stop(const std::string& topic, const std::string& payload, std::chrono::milliseconds wait);

  // A number that changes with every connection the broker takes, once
  // the listener's OnSession is done; 0 while there is none.
  uint64_t Session() const { return session_.load(std::memory_order_acquire); }
  bool Room(Kind kind) const;
  int64_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
  uint64_t connections() const { return connections_.load(std::memory_order_relaxed); }
  bool v5() const { return settings_.v5; }
  // A fault that retrying cannot mend (the TLS files), or "".
  std::string Fatal() const;

  // False when there is no connection, no room, or libmosquitto refuses.
  // `properties` replaces the origin property (null: the origin only).
  bool Publish(const std::string& topic, const void* payload, std::size_t size, bool retain,
               Kind kind, const mosquitto_property* properties = nullptr);
  bool Publish(const std::string& topic, const std::string& payload, bool retain, Kind kind) {
    return Publish(topic, payload.data(), payload.size(), retain, kind);
  }
  // With No Local under MQTT 5 (the bridge never receives its own
  // messages) unless kOwnMessages; kRetainAsPublished keeps the retain flag
  // of messages that arrive while the subscription is there (MQTT 5).
  enum : int { kOwnMessages = 1, kRetainAsPublished = 2 };
  // `taken` runs on the network thread once the broker confirms the
  // subscription: only from then on are messages published to it delivered.
  bool Subscribe(const std::string& pattern, int how = 0, std::function<void()> taken = {});
  bool Unsubscribe(const std::string& pattern);

  // Sleeps until something happened to the connection (a session began or
  // ended, the goodbye went), at most `timeout`.
  void WaitForProgress(std::chrono::milliseconds timeout);
  // Sleeps until the window of record messages is half empty or the
  // session ends, at most `timeout`.
  void WaitForRoom(std::chrono::milliseconds timeout);

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
  static void OnMessageArrived(mosquitto*, void* self, const mosquitto_message* message,
                               const mosquitto_property* properties);
  static void OnSubscribed(mosquitto*, void* self, int mid, int count, const int* granted,
                           const mosquitto_property*);

  void Loop();
  mosquitto* NewClient();
  int Connect(mosquitto* m);
  void Notify();

  const Settings settings_;
  Log& log_;
  Listener& listener_;
  mosquitto_property* origin_ = nullptr;

  std::thread thread_;
  mutable std::shared_mutex clientMutex_;  // exclusive only to swap client_
  mosquitto* client_ = nullptr;

  std::atomic<uint64_t> session_{0}, connections_{0};
  std::atomic<int64_t> outstanding_{0};
  std::atomic<bool> connected_{false};  // the broker took the connection
  std::atomic<bool> stop_{false}, stopping_{false}, refused_{false};
  std::atomic<int> goodbyeMid_{-1};
  std::atomic<bool> goodbyeSent_{false};

  std::mutex subscribingMutex_;
  std::map<int, std::function<void()>> subscribing_;  // by the SUBSCRIBE's mid

  mutable std::mutex waitMutex_;
  std::condition_variable progress_;
  std::string fatal_;
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_CONNECTION_H_
