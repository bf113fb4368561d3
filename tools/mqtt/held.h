// Records held by a writer that does not go on (a debugger, a stopped
// process). The library lets each call wait a second for such a record, so
// once a record is known held, neither the publisher nor the writer asks it
// anything again: a thread of its own (the prober) asks about all of them
// in one call, about twice a second, and hands back those that read again.
// So one held record delays only itself, however many there are.
#ifndef KELVO_TOOLS_MQTT_HELD_H_
#define KELVO_TOOLS_MQTT_HELD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog.h"

namespace kelvo_tool {
namespace mqtt {

class Held {
 public:
  Held(DBHandle db, const Catalog& catalog);
  // Ends the prober, which may take the rest of a probe: up to a second.
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Any thread.
  bool Is(uint32_t index) const { return flags_[index].load(std::memory_order_acquire) != 0; }
  // Marks the record held (a read or write of it failed for that); true
  // when it was not.
  bool Mark(uint32_t index);
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

  // For the publisher: the records marked, and those that read again, since
  // its last call.
  void TakeMarked(std::vector<uint32_t>* out);
  void TakeReleased(std::vector<uint32_t>* out);

  // Asks the prober to end, without waiting; true while a probe is still
  // in the library (it ends within its second).
  void Stop();
  bool probing() const { return probing_.load(std::memory_order_acquire); }

 private:
  void Probe();

  DBHandle db_;
  const Catalog& catalog_;
  std::vector<std::atomic<uint8_t>> flags_;
  std::atomic<uint32_t> count_{0};
  std::atomic<bool> probing_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<uint32_t> held_, marked_, released_;
  std::thread thread_;  // started once everything above is
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_HELD_H_
