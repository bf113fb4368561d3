// The change feed on a thread of its own: a kelvo::ChangeScanner
// (kelvo/changes.hpp) that sleeps until records are written and reports
// those written and those held by a writer that does not go on (which it
// then leaves to its prober, so that one held record delays only itself).
// What it finds waits in a list for the event loop, which takes it with
// Take(); while that list is not empty no further wake-up is asked for, so
// a storm of writes costs the loop one call per batch.
#ifndef KELVO_OPCUA_FEED_H_
#define KELVO_OPCUA_FEED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog.h"
#include "kelvo/changes.hpp"

namespace kelvo_opcua {

class Feed {
 public:
  // `wake` is called on the feed's thread when a batch starts waiting.
  Feed(DBHandle db, const Catalog& catalog, std::function<void()> wake);
  ~Feed();  // stops the thread
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void Stop();
  // The records written (indexes into the catalog's records) and those
  // held, since the last call; each once.
  void Take(std::vector<uint32_t>* changed, std::vector<uint32_t>* held);
  // Whether the feed last found record `index` held: a read or write of it
  // would wait its second, so the event loop does not ask. Any thread.
  bool Held(uint32_t index) const {
    return index < held_.size() && held_[index].load(std::memory_order_acquire) != 0;
  }

 private:
  void Run();
  uint32_t IndexOf(const kelvo::Record& record) const;
  void Found(uint32_t index, bool held);

  const Catalog& catalog_;
  std::function<void()> wake_;
  kelvo::ChangeScanner scanner_;  // the feed thread's once it runs
  std::vector<std::atomic<uint8_t>> held_;

  std::mutex mutex_;
  std::vector<uint32_t> changed_, heldNow_;
  std::vector<uint8_t> pending_;  // per record: 1 changed, 2 held, listed already
  bool woken_ = false;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvo_opcua

#endif  // KELVO_OPCUA_FEED_H_
