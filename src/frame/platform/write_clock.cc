// The write clock (platform.h: WriteTimeNs): a word of coarse real time
// that one thread of the library refreshes every half tick while writes
// use it, so that a write stamps its record with one load instead of a
// call into the system's clock.
//
// The word holds the time with its lowest bit cleared, set again by the
// first write that uses it after a refresh, so that the thread learns
// whether anyone still writes without writers storing anything more than
// once per refresh; or 0 while no thread keeps it (none started yet, the
// thread parked after a second without writes, a forked child, the library
// unloaded), when a write reads the clock itself and asks the thread to go
// on. The thread parks rather than ends, so that a program that writes
// once a second pays one wake-up, not a thread, per write. On Windows no
// thread keeps it (common.h: KeepsWriteClock): writes read the system's
// time word themselves.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame/platform/common.h"

namespace kelvo {
namespace platform {

namespace detail {
std::atomic<uint64_t> g_writeClock{0};
}  // namespace detail

namespace {

using detail::g_writeClock;

const uint64_t kUsed = 1;
const int64_t kIdleNs = 1000000000;  // a second without writes parks the thread

struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool started = false;
  bool parked = false;
  bool woken = false;
  bool stop = false;
};

// The process's keeper, made by the first write that needs it, and ended
// at unload; both under g_life, a lock that needs no constructor (the
// keeper is asked for seldom: at start, after a park). A forked child
// leaves its parent's keeper behind (its thread did not follow) and makes
// its own; g_forsaken keeps the old one reachable.
std::atomic<bool> g_life{false};
Keeper* g_keeper = nullptr;
std::atomic<Keeper*> g_forsaken{nullptr};
// Whether the thread is running (not parked, not stopped): writes that meet
// the word at 0 meanwhile (the thread just started, or about to park) need
// not ask for it. Kept under the keeper's lock, read without it.
std::atomic<bool> g_running{false};

// Set for good once the library is unloaded or a thread cannot be had
// (or is not wanted: KeepsWriteClock): writes read the clock themselves
// from then on.
std::atomic<bool> g_off{false};

class LifeLock {
 public:
  LifeLock() {
    while (g_life.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~LifeLock() { g_life.store(false, std::memory_order_release); }
};

// Async-signal-safe: plain stores. The parent's thread, and whoever held
// the lock in the parent, are not in the child.
void AfterForkInChild() {
  g_forsaken.store(g_keeper, std::memory_order_relaxed);
  g_keeper = nullptr;
  g_writeClock.store(0, std::memory_order_relaxed);
  g_running.store(false, std::memory_order_relaxed);
  g_life.store(false, std::memory_order_relaxed);
}

// Half a tick of the coarse clock, at least a millisecond and at most 8:
// a write's time lies at most that much behind the clock's, once the
// thread is running.
std::chrono::nanoseconds Period() {
  const uint64_t half = CoarseClockStepNs() / 2;
  return std::chrono::nanoseconds(half < 1000000 ? 1000000 : half > 8000000 ? 8000000 : half);
}

void Keep(Keeper* k) {
  const std::chrono::nanoseconds period = Period();
  const int64_t idleRounds = kIdleNs / period.count();
  int64_t idle = 0;
  std::unique_lock<std::mutex> lock(k->mutex);
  while (!k->stop) {
    const uint64_t now = CoarseRealTimeNs() & ~kUsed;
    const uint64_t was = g_writeClock.exchange(now, std::memory_order_relaxed);
    idle = (was & kUsed) != 0 ? 0 : idle + 1;
    if (idle >= idleRounds) {
      uint64_t expected = now;
      // A write that marks the word first keeps the thread going.
      if (g_writeClock.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        k->parked = true;
        k->woken = false;
        g_running.store(false, std::memory_order_relaxed);
        k->wake.wait(lock, [k] { return k->stop || k->woken; });
        k->parked = false;
        g_running.store(true, std::memory_order_relaxed);
      }
      idle = 0;
      continue;
    }
    k->wake.wait_for(lock, period, [k] { return k->stop; });
  }
}

// Starts the thread, or wakes it from its park.
void Kick() {
  LifeLock life;
  if (g_off.load(std::memory_order_relaxed)) return;
  if (!KeepsWriteClock()) {
    g_off.store(true, std::memory_order_relaxed);
    return;
  }
  if (g_keeper == nullptr) g_keeper = new (std::nothrow) Keeper;
  Keeper* k = g_keeper;
  if (k == nullptr) return;
  std::lock_guard<std::mutex> lock(k->mutex);
  if (k->parked) {
    k->woken = true;
    k->wake.notify_one();
  } else if (!k->started) {
    static const bool registered = (WhenForked(AfterForkInChild), true);
    static_cast<void>(registered);
    try {
      k->thread = std::thread(Keep, k);
      k->started = true;
      g_running.store(true, std::memory_order_relaxed);
    } catch (...) {
      g_off.store(true, std::memory_order_relaxed);
    }
  }
}

}  // namespace

uint64_t detail::WriteTimeSlow(uint64_t seen) {
  // The first use since a refresh marks the word; one that loses the race
  // to another writer or to the thread looks again.
  while (seen != 0) {
    if ((seen & kUsed) != 0) return seen & ~kUsed;
    if (g_writeClock.compare_exchange_weak(seen, seen | kUsed, std::memory_order_relaxed)) {
      return seen;
    }
  }
  const uint64_t now = CoarseRealTimeNs();
  if (!g_off.load(std::memory_order_relaxed) && !g_running.load(std::memory_order_relaxed)) Kick();
  return now;
}

void StopWriteClock() {
  Keeper* k;
  {
    LifeLock life;
    g_off.store(true, std::memory_order_relaxed);
    k = g_keeper;
    g_keeper = nullptr;
  }
  g_writeClock.store(0, std::memory_order_relaxed);
  if (k == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(k->mutex);
    k->stop = true;
    k->wake.notify_all();
  }
  if (k->thread.joinable()) k->thread.join();
  g_writeClock.store(0, std::memory_order_relaxed);
  delete k;
}

}  // namespace platform
}  // namespace kelvo
