// The change feed on a thread of its own: sleeps in Kelvo_WaitForWrite and
// finds the records whose version moved (groups, then blocks of 32, then
// records, as kelvo.h's change scans do), and the records that stay held by
// a writer that does not go on. What it finds waits in a list for the
// event loop, which takes it with Take(); while that list is not empty no
// further wake-up is asked for, so a storm of writes costs the loop one
// call per batch.
#ifndef KELVO_OPCUA_FEED_H_
#define KELVO_OPCUA_FEED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog.h"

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

 private:
  struct GroupState {
    uint64_t version = 0;
    bool recheck = false;
    std::vector<uint64_t> blocks;
    std::vector<bool> recheckBlock;
    std::vector<uint64_t> versions;
  };

  void Run();
  void Scan();
  bool ScanBlock(uint32_t g, uint32_t b);
  void Found(uint32_t index, bool held);

  DBHandle db_;
  const Catalog& catalog_;
  std::function<void()> wake_;
  uint64_t seen_ = 0;
  bool held_ = false;  // some record could not be read at the last scan
  std::vector<GroupState> groups_;
  std::vector<uint64_t> scratch_;

  std::mutex mutex_;
  std::vector<uint32_t> changed_, heldNow_;
  std::vector<uint8_t> pending_;  // per record: 1 changed, 2 held, listed already
  bool woken_ = false;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvo_opcua

#endif  // KELVO_OPCUA_FEED_H_
