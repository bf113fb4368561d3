// kelvo::ChangeScanner: the records of a loaded database written since the
// last look (see kelvo.hpp for the conventions of this layer).
//
// It keeps the version it last saw of every record and, on each scan,
// reports the records whose version moved, passing over groups and blocks
// of records whose version did not: a scan where nothing happened costs one
// look per group, and one where k records of a group changed about k
// blocks' worth of version reads.
// It follows the "Change scans" rules of kelvo.h, so every finished write is
// reported in the scan during which it finished or in the next one, and a
// record that was not written is never reported.
//
// Threads: a scanner is one reader's memory of what it saw; use each from
// one thread at a time (several scanners of one database may run at once,
// in any threads and processes).
#ifndef KELVO_CHANGES_HPP_
#define KELVO_CHANGES_HPP_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "database.hpp"
#include "kelvo.h"
#include "record.hpp"

namespace kelvo {

class ChangeScanner {
 public:
  // Starts from now: what was written before is not reported. A build-mode
  // database, or a loaded one without groups, gives a scanner that never
  // reports anything. The database must stay open while the scanner is used.
  explicit ChangeScanner(const Database& db) : ChangeScanner(db.handle()) {}
  explicit ChangeScanner(DBHandle db) : db_(db) {
    // The moment comes first: a write after it wakes the first wait even if
    // it lands between here and the versions read below.
    if (db_ == nullptr || !Kelvo_WaitForWrite(db_, &seen_, 0)) return;
    for (std::uint32_t g = 1; g <= 0xffffu; ++g) {
      GroupState state;
      if (!Kelvo_GetGroupVersion(db_, g, &state.version)) break;
      const std::uint32_t records = RecordsOf(g);
      for (std::uint32_t r = 1; r <= records; ++r) state.handles.push_back((r << 16) | g);
      state.versions.assign(records, kUnknown);
      state.blocks.assign((records + kBlock - 1) / kBlock, 0);
      state.recheckBlock.assign(state.blocks.size(), false);
      if (!state.blocks.empty()) {
        Kelvo_GetBlockVersions(db_, g, 0, state.blocks.data(),
                               static_cast<std::uint32_t>(state.blocks.size()));
      }
      if (records != 0) {
        Kelvo_GetRecordVersions(db_, state.handles.data(), records, state.versions.data(),
                                nullptr);
      }
      // A record held now is learnt, not reported, once it reads.
      for (std::uint32_t i = 0; i < records; ++i) {
        if (state.versions[i] == kUnknown) state.recheck = state.recheckBlock[i / kBlock] = true;
      }
      groups_.push_back(std::move(state));
    }
  }

  // The records written since the last scan() or wait() (for the first,
  // since the scanner was made), each once, in group and record order.
  // The vector is the scanner's own and is reused by the next call.
  const std::vector<Record>& scan() {
    changed_.clear();
    held_ = false;
    for (std::uint32_t g = 1; g <= groups_.size(); ++g) {
      GroupState& state = groups_[g - 1];
      std::uint64_t version = 0;
      if (!Kelvo_GetGroupVersion(db_, g, &version)) continue;
      if (version == state.version && !state.recheck) continue;
      state.version = version;
      state.recheck = false;
      const std::uint32_t blocks = static_cast<std::uint32_t>(state.blocks.size());
      blocks_.resize(blocks);
      if (blocks == 0 || Kelvo_GetBlockVersions(db_, g, 0, blocks_.data(), blocks) != blocks) {
        continue;
      }
      for (std::uint32_t b = 0; b < blocks; ++b) {
        if (blocks_[b] == state.blocks[b] && !state.recheckBlock[b]) continue;
        state.blocks[b] = blocks_[b];
        state.recheckBlock[b] = ScanBlock(&state, b);
        if (state.recheckBlock[b]) state.recheck = held_ = true;
      }
    }
    return changed_;
  }

  // Sleeps until a record is written or `timeout` passes, then scans; gives
  // the records written since the last look (empty after a quiet timeout).
  // While a record stays held (see scan()), sleeps at most 1 ms.
  template <class Rep, class Period>
  const std::vector<Record>& wait(std::chrono::duration<Rep, Period> timeout) {
    using std::chrono::milliseconds;
    milliseconds ms = std::chrono::duration_cast<milliseconds>(timeout);
    if (ms < timeout) ms += milliseconds(1);  // never wake before the time asked
    if (held_) ms = std::min(ms, milliseconds(1));
    const auto bounded = std::clamp<std::int64_t>(ms.count(), 0, UINT32_MAX);
    if (!Kelvo_WaitForWrite(db_, &seen_, static_cast<std::uint32_t>(bounded)) && !held_) {
      changed_.clear();
      return changed_;
    }
    return scan();
  }

  // The version of `record` as the last scan saw it (kelvo.h: the number of
  // its finished writes); 0 for a record the scanner does not hold or has
  // not been able to read yet.
  std::uint64_t version(const Record& record) const noexcept {
    const std::uint32_t g = record.group_number(), r = record.number();
    if (record.database() != db_ || g == 0 || g > groups_.size()) return 0;
    const std::vector<std::uint64_t>& versions = groups_[g - 1].versions;
    if (r == 0 || r > versions.size() || versions[r - 1] == kUnknown) return 0;
    return versions[r - 1];
  }

  // The groups and records the scanner watches: every record of the area.
  std::uint32_t group_count() const noexcept { return static_cast<std::uint32_t>(groups_.size()); }
  std::uint32_t record_count(std::uint32_t group) const noexcept {
    if (group == 0 || group > groups_.size()) return 0;
    return static_cast<std::uint32_t>(groups_[group - 1].versions.size());
  }

 private:
  static constexpr std::uint64_t kUnknown = KELVO_NO_VERSION;
  static constexpr std::uint32_t kBlock = KELVO_RECORDS_PER_BLOCK;

  struct GroupState {
    std::uint64_t version = 0;
    bool recheck = false;                // some block must be looked at again
    std::vector<std::uint64_t> blocks;   // block versions as last seen
    std::vector<bool> recheckBlock;      // a record of it could not be read
    std::vector<RecordHandle> handles;   // the group's records, in order
    std::vector<std::uint64_t> versions;
  };

  // Compares block `b`'s records with what was seen; true when one could
  // not be read (held by a writer that does not go on: such a write may
  // move no version, so the block is looked at again until it reads).
  bool ScanBlock(GroupState* state, std::uint32_t b) {
    const std::uint32_t first = b * kBlock;
    const std::uint32_t n =
        std::min<std::uint32_t>(kBlock, static_cast<std::uint32_t>(state->versions.size()) - first);
    std::uint64_t now[kBlock];
    Kelvo_GetRecordVersions(db_, state->handles.data() + first, n, now, nullptr);
    bool held = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t& seen = state->versions[first + i];
      if (now[i] == kUnknown) {
        held = true;
      } else if (now[i] != seen) {
        if (seen != kUnknown) changed_.push_back(Record(db_, state->handles[first + i]));
        seen = now[i];
      }
    }
    return held;
  }

  // A group's records are numbered 1 to its count without gaps, so the
  // count is found by halving, without relying on group names being unique.
  std::uint32_t RecordsOf(std::uint32_t g) const noexcept {
    std::uint32_t low = 0, high = 0xffffu;  // record `low` exists, `high` + 1 does not
    while (low < high) {
      const std::uint32_t mid = low + (high - low + 1) / 2;
      if (Kelvo_GetRecordType(db_, (mid << 16) | g) != 0) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    return low;
  }

  DBHandle db_ = nullptr;
  std::uint64_t seen_ = 0;
  bool held_ = false;
  std::vector<GroupState> groups_;
  std::vector<std::uint64_t> blocks_;  // scratch: the block versions of one group
  std::vector<Record> changed_;
};

}  // namespace kelvo

#endif  // KELVO_CHANGES_HPP_
