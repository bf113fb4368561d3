#include "core/record_guard.h"

#include <chrono>
#include <thread>

#include "frame/streams.h"

namespace kelvo {

namespace {

const char kGuardMagic[8] = {'K', 'e', 'l', 'v', 'o', 'S', 'e', 'q'};
const uint32_t kGuardVersionAt = 8;
const uint32_t kGuardRecordsAt = 12;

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

void InitGuardRegion(void* area, uint64_t tableSize, uint32_t records) {
  uint8_t* header = static_cast<uint8_t*>(area) + GuardRegionOffset(tableSize);
  std::memcpy(header, kGuardMagic, sizeof kGuardMagic);
  StoreU32(header + kGuardVersionAt, kGuardLayoutVersion);
  StoreU32(header + kGuardRecordsAt, records);
}

bool GuardRegionValid(const void* area, std::size_t viewSize, uint64_t tableSize,
                      uint32_t* pRecords) {
  const uint64_t at = GuardRegionOffset(tableSize);
  if (viewSize < at + kGuardHeaderSize) return false;
  // Read once: another process may change the header meanwhile.
  uint8_t header[16];
  guard::LoadBytes(header, static_cast<const uint8_t*>(area) + at, sizeof header);
  if (std::memcmp(header, kGuardMagic, sizeof kGuardMagic) != 0 ||
      LoadU32(header + kGuardVersionAt) != kGuardLayoutVersion) {
    return false;
  }
  const uint32_t records = LoadU32(header + kGuardRecordsAt);
  if (GuardedAreaSize(tableSize, records) > viewSize) return false;
  *pRecords = records;
  return true;
}

namespace guard {

bool Waiter::Wait(uint64_t* word, uint64_t seen) {
  ++m_nRounds;
  if (m_nRounds <= kSpinRounds) {
    Relax();
    return true;
  }
  const int64_t now = NowNs();
  if (m_start == 0) m_start = now;
  if (now - m_start > kGiveUpNs) return false;
  if (!Held(seen)) return true;  // a write just ended: try again at once
  if (seen != m_seen) {
    m_seen = seen;
    m_nextCheck = now + kFirstLivenessCheckNs;
  } else if (now >= m_nextCheck && Holder(seen) != platform::CurrentProcessId()) {
    m_nextCheck = now + kLivenessIntervalNs;
    if (!platform::WriterAlive(Holder(seen))) {
      // Released on the dead writer's behalf; of several waiters one wins,
      // and the others find the word changed.
      uint64_t expected = seen;
      __atomic_compare_exchange_n(word, &expected, Released(seen), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_RELAXED);
      return true;
    }
  }
  if (m_nRounds <= kSpinRounds + kYieldRounds) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSleepNs));
  }
  return true;
}

bool BeginWriteSlow(uint64_t* word, uint64_t* pTaken) {
  const uint32_t self = platform::CurrentProcessId();
  Waiter waiter;
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    if (!Held(seen)) {
      const uint64_t mine = (seen & ~uint64_t(0xFFFFFFFF)) | self;
      if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        *pTaken = mine;
        return true;
      }
      continue;  // `seen` now holds the word that won
    }
    if (!waiter.Wait(word, seen)) return false;
    seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  }
}

namespace test {

WriteHook g_writeHook = nullptr;

void SetWriteHook(WriteHook hook) { __atomic_store_n(&g_writeHook, hook, __ATOMIC_RELAXED); }

}  // namespace test
}  // namespace guard
}  // namespace kelvo
