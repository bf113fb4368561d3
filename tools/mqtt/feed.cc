#include "feed.h"

#include <algorithm>

namespace kelvo_tool {
namespace mqtt {

namespace {

const uint32_t kBlock = KELVO_RECORDS_PER_BLOCK;

}  // namespace

Feed::Feed(DBHandle db, const Catalog& catalog, Held& held)
    : db_(db), catalog_(catalog), held_(held), versions_(catalog.size(), KELVO_NO_VERSION) {
  // The moment first: a write after it wakes the first wait even if it
  // lands before the versions below are read.
  Kelvo_WaitForWrite(db_, &seen_, 0);
  for (const GroupEntry& g : catalog_.groups()) {
    GroupState state;
    Kelvo_GetGroupVersion(db_, g.number, &state.version);
    state.blocks.assign((g.count + kBlock - 1) / kBlock, 0);
    if (!state.blocks.empty()) {
      Kelvo_GetBlockVersions(db_, g.number, 0, state.blocks.data(),
                             static_cast<uint32_t>(state.blocks.size()));
    }
    groups_.push_back(std::move(state));
    for (uint32_t i = g.first; i < g.first + g.count; ++i) {
      if (held_.Is(i)) continue;
      handles_.push_back(catalog_.Handle(i));
      indexes_.push_back(i);
    }
  }
  read_.assign(handles_.size(), KELVO_NO_VERSION);
  if (!handles_.empty()) {
    Kelvo_GetRecordVersions(db_, handles_.data(), static_cast<uint32_t>(handles_.size()),
                            read_.data(), nullptr);
  }
  for (std::size_t k = 0; k < indexes_.size(); ++k) {
    versions_[indexes_[k]] = read_[k];
    if (read_[k] == KELVO_NO_VERSION) held_.Mark(indexes_[k]);
  }
}

const std::vector<uint32_t>& Feed::Wait(std::chrono::nanoseconds timeout) {
  using std::chrono::milliseconds;
  milliseconds ms = std::chrono::duration_cast<milliseconds>(timeout);
  if (ms < timeout) ms += milliseconds(1);  // never wake before the time asked
  const auto bounded = std::clamp<int64_t>(ms.count(), 0, UINT32_MAX);
  changed_.clear();
  // A record that a held writer lets go may move no version that wakes
  // this wait: the prober tells of it instead (held.h).
  if (Kelvo_WaitForWrite(db_, &seen_, static_cast<uint32_t>(bounded))) Scan();
  return changed_;
}

void Feed::Scan() {
  handles_.clear();
  indexes_.clear();
  const std::vector<GroupEntry>& groups = catalog_.groups();
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const GroupEntry& g = groups[gi];
    GroupState& state = groups_[gi];
    uint64_t version = 0;
    if (!Kelvo_GetGroupVersion(db_, g.number, &version) || version == state.version) continue;
    state.version = version;
    const uint32_t blocks = static_cast<uint32_t>(state.blocks.size());
    blocks_.resize(blocks);
    if (blocks == 0 || Kelvo_GetBlockVersions(db_, g.number, 0, blocks_.data(), blocks) != blocks) {
      continue;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
      if (blocks_[b] == state.blocks[b]) continue;
      state.blocks[b] = blocks_[b];
      const uint32_t first = g.first + b * kBlock;
      const uint32_t end = std::min(g.first + g.count, first + kBlock);
      for (uint32_t i = first; i < end; ++i) {
        if (held_.Is(i)) continue;
        handles_.push_back(catalog_.Handle(i));
        indexes_.push_back(i);
      }
    }
  }
  if (handles_.empty()) return;
  read_.assign(handles_.size(), KELVO_NO_VERSION);
  Kelvo_GetRecordVersions(db_, handles_.data(), static_cast<uint32_t>(handles_.size()),
                          read_.data(), nullptr);
  for (std::size_t k = 0; k < indexes_.size(); ++k) {
    const uint32_t i = indexes_[k];
    if (read_[k] == KELVO_NO_VERSION) {
      held_.Mark(i);
    } else if (read_[k] != versions_[i]) {
      // A record first read now (it was held before) counts as written:
      // its state goes out.
      changed_.push_back(i);
      versions_[i] = read_[k];
    }
  }
}

}  // namespace mqtt
}  // namespace kelvo_tool
