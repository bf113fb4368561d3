#include "feed.h"

#include <algorithm>

namespace kelvo_opcua {

namespace {

constexpr uint32_t kBlock = KELVO_RECORDS_PER_BLOCK;
// How long one wait lasts: the bound on noticing Stop().
constexpr uint32_t kWaitMs = 100;

}  // namespace

Feed::Feed(DBHandle db, const Catalog& catalog, std::function<void()> wake)
    : db_(db), catalog_(catalog), wake_(std::move(wake)) {
  pending_.assign(catalog.records.size(), 0);
  // The moment first, then the versions: a write in between wakes the first wait.
  Kelvo_WaitForWrite(db_, &seen_, 0);
  for (const Group& group : catalog.groups) {
    GroupState state;
    Kelvo_GetGroupVersion(db_, group.number, &state.version);
    state.versions.assign(group.count, KELVO_NO_VERSION);
    state.blocks.assign((group.count + kBlock - 1) / kBlock, 0);
    state.recheckBlock.assign(state.blocks.size(), true);
    state.recheck = true;
    groups_.push_back(std::move(state));
  }
  // Learn every version without reporting it.
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    GroupState& state = groups_[g];
    std::vector<RecordHandle> handles(catalog.groups[g].count);
    for (uint32_t r = 0; r < handles.size(); ++r) {
      handles[r] = catalog.records[catalog.groups[g].first + r].handle;
    }
    if (!handles.empty()) {
      Kelvo_GetRecordVersions(db_, handles.data(), static_cast<uint32_t>(handles.size()),
                              state.versions.data(), nullptr);
      Kelvo_GetBlockVersions(db_, catalog.groups[g].number, 0, state.blocks.data(),
                             static_cast<uint32_t>(state.blocks.size()));
    }
    state.recheck = false;
    for (uint32_t b = 0; b < state.blocks.size(); ++b) {
      bool held = false;
      for (uint32_t i = b * kBlock; i < std::min<uint32_t>((b + 1) * kBlock, handles.size()); ++i)
        held = held || state.versions[i] == KELVO_NO_VERSION;
      state.recheckBlock[b] = held;
      state.recheck = state.recheck || held;
      held_ = held_ || held;
    }
  }
  thread_ = std::thread([this] { Run(); });
}

Feed::~Feed() { Stop(); }

void Feed::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Feed::Run() {
  while (!stop_) {
    // While a record stays held, a write may wake nobody: look every ms.
    const uint32_t timeout = held_ ? 1 : kWaitMs;
    if (!Kelvo_WaitForWrite(db_, &seen_, timeout) && !held_) continue;
    Scan();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!woken_ && (!changed_.empty() || !heldNow_.empty())) woken_ = wake = true;
    }
    if (wake) wake_();
  }
}

void Feed::Scan() {
  held_ = false;
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    GroupState& state = groups_[g];
    uint64_t version = 0;
    if (!Kelvo_GetGroupVersion(db_, catalog_.groups[g].number, &version)) continue;
    if (version == state.version && !state.recheck) continue;
    state.version = version;
    state.recheck = false;
    const uint32_t blocks = static_cast<uint32_t>(state.blocks.size());
    scratch_.resize(blocks);
    if (blocks == 0 ||
        Kelvo_GetBlockVersions(db_, catalog_.groups[g].number, 0, scratch_.data(), blocks) !=
            blocks) {
      continue;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
      if (scratch_[b] == state.blocks[b] && !state.recheckBlock[b]) continue;
      state.blocks[b] = scratch_[b];
      state.recheckBlock[b] = ScanBlock(g, b);
      if (state.recheckBlock[b]) state.recheck = held_ = true;
    }
  }
}

bool Feed::ScanBlock(uint32_t g, uint32_t b) {
  GroupState& state = groups_[g];
  const Group& group = catalog_.groups[g];
  const uint32_t first = b * kBlock;
  const uint32_t n = std::min<uint32_t>(kBlock, group.count - first);
  RecordHandle handles[kBlock] = {};
  uint64_t now[kBlock] = {};
  for (uint32_t i = 0; i < n; ++i) handles[i] = catalog_.records[group.first + first + i].handle;
  Kelvo_GetRecordVersions(db_, handles, n, now, nullptr);
  bool held = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t& seen = state.versions[first + i];
    if (now[i] == KELVO_NO_VERSION) {
      if (seen != KELVO_NO_VERSION) Found(group.first + first + i, true);
      seen = KELVO_NO_VERSION;
      held = true;
    } else if (now[i] != seen) {
      seen = now[i];
      Found(group.first + first + i, false);
    }
  }
  return held;
}

void Feed::Found(uint32_t index, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t mark = held ? 2 : 1;
  if (pending_[index] & mark) return;
  pending_[index] |= mark;
  (held ? heldNow_ : changed_).push_back(index);
}

void Feed::Take(std::vector<uint32_t>* changed, std::vector<uint32_t>* held) {
  std::lock_guard<std::mutex> lock(mutex_);
  changed->swap(changed_);
  held->swap(heldNow_);
  changed_.clear();
  heldNow_.clear();
  for (uint32_t i : *changed) pending_[i] = 0;
  for (uint32_t i : *held) pending_[i] = 0;
  woken_ = false;
}

}  // namespace kelvo_opcua
