/*
 * Keeps the set of records known held, shared by the threads that mark them and a prober thread
 * that asks for their versions until they read again. An atomic flag per record answers lookups
 * without the mutex, which guards the lists and the stop flag. A mark sets the flag, queues the
 * record and wakes the prober, which later clears the flag and queues the record as released.
 */
#include "held.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace kelvo_tool {
namespace mqtt {

namespace {

// Between two probes; a probe that meets a record still held takes its
// second besides.
const auto kProbeInterval = std::chrono::milliseconds(500);

}  // namespace

Held::Held(DBHandle db, const Catalog& catalog)
    : db_(db), catalog_(catalog), flags_(catalog.size()) {
  // The signals that stop the bridge go to the thread that watches for them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A new thread inherits its creator's signal mask, so the block must stand before the thread
  // starts; the old mask returns after it.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread_ = std::thread([this] { Probe(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Held::~Held() {
  Stop();
  thread_.join();
}

bool Held::Mark(uint32_t index) {
  uint8_t expected = 0;
  // Of several threads that mark one record at once, one wins the exchange, so its index enters
  // held_ once.
  if (!flags_[index].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  count_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(index);
  marked_.push_back(index);
  wake_.notify_all();
  return true;
}

void Held::TakeMarked(std::vector<uint32_t>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out->swap(marked_);
}

void Held::TakeReleased(std::vector<uint32_t>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out->swap(released_);
}

void Held::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
}

void Held::Probe() {
  std::vector<uint32_t> indexes;
  std::vector<RecordHandle> handles;
  std::vector<uint64_t> versions;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !held_.empty(); });
    if (stop_) return;
    // Works on a copy with the mutex free, so that a slow probe does not hold up Mark, the Take
    // calls or Stop.
    indexes = held_;
    lock.unlock();
    handles.clear();
    for (uint32_t i : indexes) handles.push_back(catalog_.Handle(i));
    versions.assign(handles.size(), KELVO_NO_VERSION);
    probing_.store(true, std::memory_order_release);
    // One call for all of them: one second in all while any stays held.
    Kelvo_GetRecordVersions(db_, handles.data(), static_cast<uint32_t>(handles.size()),
                            versions.data(), nullptr);
    probing_.store(false, std::memory_order_release);
    lock.lock();
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      if (versions[k] == KELVO_NO_VERSION) continue;
      const uint32_t i = indexes[k];
      // Only this thread erases from held_, so the copied index is still there.
      held_.erase(std::find(held_.begin(), held_.end(), i));
      released_.push_back(i);
      flags_[i].store(0, std::memory_order_release);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    wake_.wait_for(lock, kProbeInterval, [this] { return stop_; });
    if (stop_) return;
  }
}

}  // namespace mqtt
}  // namespace kelvo_tool
