// The change feed's exports: the versions of groups and of their blocks of
// records, and the wait for writes, all built on the change words of the
// record area (core/change_words.h).
#include <algorithm>
#include <chrono>

#include "core/change_words.h"
#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"
#include "frame/platform.h"

namespace kelvo {

static_assert(kRecordsPerBlock == KELVO_RECORDS_PER_BLOCK, "the header's block size");

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps until the area's word moves past `seen` or the time is up; see
// core/change_words.h for why no write can slip between the look and the
// sleep.
int WaitForWrite(uint64_t* area, uint64_t* pSeen, uint32_t timeoutMs) {
  int64_t deadline = 0;
  for (;;) {
    const uint64_t now = change::Look(area);
    if (*pSeen == 0 || now != *pSeen) {
      *pSeen = now;
      return 1;
    }
    const int64_t clock = SteadyMs();
    if (deadline == 0) deadline = clock + timeoutMs;
    if (clock >= deadline) return 0;
    const uint64_t announced = __atomic_fetch_or(area, change::kWaiters, __ATOMIC_SEQ_CST);
    if ((announced & change::kDirty) != 0 || change::Generation(announced) != *pSeen) continue;
    platform::WaitForWordChange(change::WaitHalf(area),
                                uint32_t(announced | change::kWaiters),
                                static_cast<uint32_t>(deadline - clock));
  }
}

}  // namespace

}  // namespace kelvo

extern "C" {

int Kelvo_GetGroupVersion(DBHandle db, uint32_t group, uint64_t* pVersion) {
  return kelvo::Guarded<int>([&] {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_bBuildMode || pVersion == nullptr || group == 0 ||
        group > d->m_area.GroupCount()) {
      return 0;
    }
    *pVersion = kelvo::change::Look(d->m_area.GroupWord(group - 1));
    return 1;
  });
}

uint32_t Kelvo_GetBlockVersions(DBHandle db, uint32_t group, uint32_t first,
                                uint64_t* versions, uint32_t count) {
  return kelvo::Guarded<uint32_t>([&]() -> uint32_t {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_bBuildMode || versions == nullptr || group == 0 ||
        group > d->m_area.GroupCount()) {
      return 0;
    }
    const kelvo::GroupView& g = d->m_area.Group(group - 1);
    const uint64_t blocks = kelvo::BlocksFor(g.count);
    if (first >= blocks) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, blocks - first));
    for (uint32_t i = 0; i < n; ++i) versions[i] = kelvo::change::Look(g.blocks + first + i);
    return n;
  });
}

int Kelvo_WaitForWrite(DBHandle db, uint64_t* pSeen, uint32_t timeoutMs) {
  return kelvo::Guarded<int>([&] {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_bBuildMode || d->m_area.AreaWord() == nullptr || pSeen == nullptr) {
      return 0;
    }
    // A process that only waits holds the rings of histories turned on
    // since it last looked, before and after its wait (core/history.h).
    d->m_history.Refresh();
    const int woken = kelvo::WaitForWrite(d->m_area.AreaWord(), pSeen, timeoutMs);
    d->m_history.Refresh();
    return woken;
  });
}

}  // extern "C"
