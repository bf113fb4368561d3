#include "core/record_guard.h"

#include <chrono>
#include <thread>

namespace kelvo {

namespace {

// How a caller waits for a held record; see record_guard.h.
const uint32_t kSpinRounds = 64;
const uint32_t kYieldRounds = 128;
const int64_t kFirstLivenessCheckNs = 50000;
const int64_t kLivenessIntervalNs = 500000;
const int64_t kSleepNs = 100000;
const int64_t kGiveUpNs = 1000000000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace guard {

bool Waiter::Wait(uint64_t seen) {
  ++m_nRounds;
  CallBudget& budget = *m_access.budget;
  if (m_nRounds <= kSpinRounds && budget.start == 0) {
    Relax();
    return true;
  }
  const int64_t now = NowNs();
  if (budget.start == 0) budget.start = now;
  if (now - budget.start > kGiveUpNs) {
    // One last look first: a caller kept off the processor past its budget
    // must not give up on a writer that has died meanwhile.
    if (Held(seen) && ReleaseIfDead(seen)) return true;
    budget.spent = true;
    return false;
  }
  if (!Held(seen)) return true;  // a write just ended: try again at once
  if (seen != m_seen) {
    m_seen = seen;
    m_nextCheck = now + kFirstLivenessCheckNs;
  } else if (now >= m_nextCheck) {
    m_nextCheck = now + kLivenessIntervalNs;
    if (ReleaseIfDead(seen)) return true;
  }
  if (m_nRounds <= kSpinRounds + kYieldRounds) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSleepNs));
  }
  return true;
}

bool Waiter::ReleaseIfDead(uint64_t seen) {
  if (Holder(seen) == platform::CurrentProcessId() || platform::WriterAlive(Holder(seen))) {
    return false;
  }
  // Taken over and released on the dead writer's behalf, as a finished
  // write; of several waiters one wins, and the others find the word
  // changed.
  uint64_t expected = seen;
  const uint64_t mine = (seen & ~uint64_t(0xFFFFFFFF)) | platform::CurrentProcessId();
  if (__atomic_compare_exchange_n(&m_access.cell->seq, &expected, mine, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_RELAXED)) {
    EndWrite(m_access, Taken{mine, platform::WriteTimeNs()});
  }
  return true;
}

bool BeginWriteSlow(const Access& access, Taken* pTaken) {
  const uint32_t self = platform::CurrentProcessId();
  uint64_t* word = &access.cell->seq;
  Waiter waiter(access);
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    if (!Held(seen)) {
      const uint64_t mine = (seen & ~uint64_t(0xFFFFFFFF)) | self;
      if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
        pTaken->word = mine;
        pTaken->time = platform::WriteTimeNs();
        return true;
      }
      continue;  // `seen` now holds the word that won
    }
    if (!waiter.Wait(seen)) return false;
    seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  }
}

namespace test {

WriteHook g_writeHook = nullptr;

void SetWriteHook(WriteHook hook) { __atomic_store_n(&g_writeHook, hook, __ATOMIC_RELAXED); }

}  // namespace test
}  // namespace guard
}  // namespace kelvo
