// Rounds of one waiter and one writer, for the stress test of the wait for
// writes (tests/wake_test.cc), in two threads or two processes: each round
// the waiter announces that it is about to wait and waits; the writer, which
// has been spinning for that announcement, lets a few moments pass (a
// different number each round, on either side) and writes once. Over
// thousands of rounds the write lands at every point of the waiter's way
// into its sleep, the moment between its last look at the change word and
// its announcement on it included; the waiter measures how long after the
// write its wait returned.
//
// The flags lie in memory both sides share: a struct of the caller's, or a
// file both map. Times are steady clock nanoseconds, which processes share.
#ifndef KELVO_TESTS_SUPPORT_WAIT_ROUNDS_H_
#define KELVO_TESTS_SUPPORT_WAIT_ROUNDS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "kelvo/kelvo.h"

namespace kelvo {
namespace testsupport {

struct RoundFlags {
  std::atomic<uint32_t> announced;  // the round the waiter is about to wait in
  std::atomic<uint32_t> written;    // the round whose write has returned
  std::atomic<uint32_t> done;       // the waiter has stopped
  std::atomic<int64_t> writtenAt;   // when that write returned
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "flags shared between processes must be lock-free");

inline int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void SpinPause(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }
}

// Spins until done() or the deadline; yields once the spin has gone on for
// a while, so that a machine with fewer free processors than spinners still
// gets through.
template <class Done>
bool SpinUntil(Done done, int64_t deadlineNs) {
  for (uint32_t spins = 0;; ++spins) {
    if (done()) return true;
    if (spins < 2000) {
      SpinPause(1);
    } else {
      if (SteadyNs() > deadlineNs) return false;
      std::this_thread::yield();
    }
  }
}

// The moments one side lets pass in a round, 0 to 63 pauses, from a fixed
// sequence of its own.
inline uint32_t DelayOf(uint32_t round, uint32_t side) {
  uint32_t x = round * 2654435761u + side * 40503u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return x & 63;
}

struct WaiterRounds {
  uint32_t rounds = 0;       // finished in time
  uint32_t lateRound = 0;    // the first round whose wait was not ended by its write soon; 0 none
  int64_t lateNs = 0;        // how long after the write that wait returned
  int64_t worstNs = 0;       // of the rounds that were in time
  std::string Text() const {
    return "rounds " + std::to_string(rounds) + " late " + std::to_string(lateRound) + " " +
           std::to_string(lateNs / 1000) + " worst " + std::to_string(worstNs / 1000);
  }
};

// The waiter's side: up to `rounds` rounds until the deadline, each wait of
// up to `waitMs`; stops at the first wait that did not return within
// `boundNs` of its round's write.
inline WaiterRounds RunWaiterRounds(DBHandle db, RoundFlags* flags, uint32_t rounds,
                                    uint32_t waitMs, int64_t boundNs, int64_t deadlineNs) {
  WaiterRounds result;
  uint64_t seen = 0;
  if (Kelvo_WaitForWrite(db, &seen, 0) != 1) {
    result.lateRound = 1;
    flags->done.store(1);
    return result;
  }
  for (uint32_t r = 1; r <= rounds && SteadyNs() < deadlineNs; ++r) {
    flags->announced.store(r);
    SpinPause(DelayOf(r, 0));
    const int woke = Kelvo_WaitForWrite(db, &seen, waitMs);
    const int64_t returned = SteadyNs();
    // The writer's call may return a moment after the wait did.
    const bool written = SpinUntil([&] { return flags->written.load() >= r; },
                                   returned + int64_t(waitMs) * 1000000);
    const int64_t late = returned - flags->writtenAt.load();
    if (woke != 1 || !written || late > boundNs) {
      result.lateRound = r;
      result.lateNs = written ? late : -1;
      break;
    }
    if (late > result.worstNs) result.worstNs = late;
    result.rounds = r;
  }
  flags->done.store(1);
  return result;
}

// The writer's side: one write of `field` (4 bytes, type `type`) of
// `record` a round, until the waiter stops; the number of writes refused.
inline uint32_t RunWriterRounds(DBHandle db, RecordHandle record, uint32_t field, uint32_t type,
                                RoundFlags* flags, int64_t deadlineNs) {
  uint32_t refused = 0;
  for (uint32_t r = 1;; ++r) {
    if (!SpinUntil([&] { return flags->announced.load() >= r || flags->done.load() != 0; },
                   deadlineNs) ||
        flags->done.load() != 0) {
      break;
    }
    SpinPause(DelayOf(r, 1));
    refused += Kelvo_WriteRecord(db, record, field, &r, type, 4) != 1;
    flags->writtenAt.store(SteadyNs());
    flags->written.store(r);
  }
  return refused;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_WAIT_ROUNDS_H_
