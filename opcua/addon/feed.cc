/*
 * Files what a change scanner reports on its own thread as record indexes for another thread to
 * collect. Run() waits, updates the per-record held flags and lists each index through Found();
 * Take() hands both lists over and lets the next find ask for a wake-up again. The lists, pending_
 * and woken_ are shared under mutex_, while held_ is atomic so that Held() needs no lock.
 */
#include "feed.h"

#include <algorithm>
#include <chrono>

namespace kelvo_opcua {

namespace {

// How long one wait lasts: the bound on noticing Stop().
constexpr auto kWait = std::chrono::milliseconds(100);

}  // namespace

Feed::Feed(DBHandle db, const Catalog& catalog, std::function<void()> wake)
    : catalog_(catalog), wake_(std::move(wake)), scanner_(db), held_(catalog.records.size()) {
  // Records held already are told with the first batch.
  pending_.assign(catalog.records.size(), 0);
  thread_ = std::thread([this] { Run(); });
}

Feed::~Feed() { Stop(); }

void Feed::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

uint32_t Feed::IndexOf(const kelvo::Record& record) const {
  // Groups and records are numbered from 1: record 3 of a group whose first index is 10 gives 12.
  // UINT32_MAX fails the size check in Run().
  const uint32_t g = record.group_number(), r = record.number();
  if (g == 0 || g > catalog_.groups.size() || r == 0 || r > catalog_.groups[g - 1].count) {
    return UINT32_MAX;
  }
  return catalog_.groups[g - 1].first + r - 1;
}

void Feed::Run() {
  while (!stop_) {
    const std::vector<kelvo::Record>& changed = scanner_.wait(kWait);
    for (const kelvo::Record& r : scanner_.held()) {
      const uint32_t i = IndexOf(r);
      if (i >= held_.size()) continue;
      held_[i].store(1, std::memory_order_release);
      Found(i, true);
    }
    // Goes after the held pass, so a record in both ends up as changed and not held.
    for (const kelvo::Record& r : changed) {
      const uint32_t i = IndexOf(r);
      if (i >= held_.size()) continue;
      held_[i].store(0, std::memory_order_release);  // it read
      Found(i, false);
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!woken_ && (!changed_.empty() || !heldNow_.empty())) woken_ = wake = true;
    }
    // Called with mutex_ released, so the callback itself may call Take().
    if (wake) wake_();
  }
}

void Feed::Found(uint32_t index, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t mark = held ? 2 : 1;
  if (!held && (pending_[index] & 2)) {
    // Held, then let go before the loop took the batch: only the write is
    // news.
    heldNow_.erase(std::find(heldNow_.begin(), heldNow_.end(), index));
    pending_[index] &= ~uint8_t(2);
  }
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
