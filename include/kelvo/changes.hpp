// kelvo::ChangeScanner: the records of a loaded database written since the
// last look (see kelvo.hpp for the conventions of this layer).
//
// It keeps the version it last saw of every record and, on each scan,
// reports the records whose version moved, passing over groups and blocks
// of records whose version did not: a scan where nothing happened costs one
// look per group, and one where k records of a group changed about k
// blocks' worth of version reads, all asked in one call.
// It follows the "Change scans" rules of kelvo.h, so every finished write is
// reported in the scan during which it finished or in the next one, and a
// record that was not written is never reported.
//
// Held records. A record held by a writer that does not go on (a process
// stopped in a debugger, say) costs every library call that meets it a
// second. A scan meets such a record once: that scan takes its second, and
// reports the record in held(). From then on scans leave it out and a
// thread of the scanner's own (the prober, started at the first held
// record) asks about all held records together, about twice a second. Once
// one reads again it is reported among the written records by the next
// scan (its writer's write has finished, or the library released a dead
// writer's record, which counts as a write), within about 10 ms of the
// prober seeing it. So a held record delays only itself: the other
// records' writes are reported at their pace.
//
// Threads: a scanner is one reader's memory of what it saw; use each from
// one thread at a time (several scanners of one database may run at once,
// in any threads and processes). The prober is the scanner's: destroying a
// scanner ends it, which may take the rest of a probe (up to a second)
// while a record stays held. The database must stay open until the scanner
// is destroyed. The prober blocks every signal, so that signals meant for
// the process go to its own threads.
#ifndef KELVO_CHANGES_HPP_
#define KELVO_CHANGES_HPP_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include "database.hpp"
#include "kelvo.h"
#include "record.hpp"

namespace kelvo {

namespace detail {

// The thread that asks about held records (see the top of this file).
class HeldProber {
 public:
  // Throws std::system_error when no thread can be started.
  explicit HeldProber(DBHandle db) : db_(db) {
#if !defined(_WIN32)
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#else
    thread_ = std::thread([this] { Run(); });
#endif
  }
  ~HeldProber() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HeldProber(const HeldProber&) = delete;
  HeldProber& operator=(const HeldProber&) = delete;

  void Add(RecordHandle record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(record);
    }
    wake_.notify_all();
  }
  // Whether records were let go since the last Take.
  bool news() const noexcept { return news_.load(std::memory_order_acquire); }
  void Take(std::vector<RecordHandle>* released) {
    released->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    released->swap(released_);
    news_.store(false, std::memory_order_release);
  }

 private:
  // Between two probes; a probe that meets a record still held takes its
  // second besides.
  static constexpr std::chrono::milliseconds kPause{500};

  void Run() {
    std::vector<RecordHandle> asking;
    std::vector<std::uint64_t> versions;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !held_.empty(); });
      if (stop_) return;
      asking = held_;
      lock.unlock();
      versions.assign(asking.size(), KELVO_NO_VERSION);
      // One call for all of them: a second in all while any stays held.
      Kelvo_GetRecordVersions(db_, asking.data(), static_cast<std::uint32_t>(asking.size()),
                              versions.data(), nullptr);
      lock.lock();
      for (std::size_t k = 0; k < asking.size(); ++k) {
        if (versions[k] == KELVO_NO_VERSION) continue;
        held_.erase(std::find(held_.begin(), held_.end(), asking[k]));
        released_.push_back(asking[k]);
        news_.store(true, std::memory_order_release);
      }
      if (wake_.wait_for(lock, kPause, [this] { return stop_; })) return;
    }
  }

  DBHandle db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<RecordHandle> held_, released_;
  std::atomic<bool> news_{false};
  std::thread thread_;  // started once everything above is
};

}  // namespace detail

class ChangeScanner {
 public:
  // Starts from now: what was written before is not reported. A build-mode
  // database, or a loaded one without groups, gives a scanner that never
  // reports anything. A record held now is reported in the first scan's
  // held(), and among the written records once it reads (its write
  // finishes after this moment).
  explicit ChangeScanner(const Database& db) : ChangeScanner(db.handle()) {}
  explicit ChangeScanner(DBHandle db) : db_(db) {
    // The moment comes first: a write after it wakes the first wait even if
    // it lands between here and the versions read below.
    if (db_ == nullptr || !Kelvo_WaitForWrite(db_, &seen_, 0)) return;
    for (std::uint32_t g = 1; g <= 0xffffu; ++g) {
      GroupState state;
      if (!Kelvo_GetGroupVersion(db_, g, &state.version)) break;
      const std::uint32_t records = RecordsOf(g);
      state.versions.assign(records, kUnknown);
      state.held.assign(records, false);
      state.blocks.assign((records + kBlock - 1) / kBlock, 0);
      state.recheckBlock.assign(state.blocks.size(), false);
      if (!state.blocks.empty()) {
        Kelvo_GetBlockVersions(db_, g, 0, state.blocks.data(),
                               static_cast<std::uint32_t>(state.blocks.size()));
      }
      for (std::uint32_t r = 1; r <= records; ++r) ask_.push_back((r << 16) | g);
      groups_.push_back(std::move(state));
    }
    // Every record's version in one call: held records cost it a second
    // once, however many they are.
    read_.assign(ask_.size(), kUnknown);
    if (!ask_.empty()) {
      Kelvo_GetRecordVersions(db_, ask_.data(), static_cast<std::uint32_t>(ask_.size()),
                              read_.data(), nullptr);
    }
    for (std::size_t k = 0; k < ask_.size(); ++k) {
      if (read_[k] == kUnknown) {
        MarkHeld(ask_[k], &startHeld_);
      } else {
        groups_[(ask_[k] & 0xffffu) - 1].versions[(ask_[k] >> 16) - 1] = read_[k];
      }
    }
  }

  ChangeScanner(const ChangeScanner& other)
      : db_(other.db_),
        seen_(other.seen_),
        heldCount_(other.heldCount_),
        groups_(other.groups_),
        changed_(other.changed_),
        held_(other.held_),
        startHeld_(other.startHeld_) {
    // A copy asks about its held records itself.
    for (std::uint32_t g = 1; g <= groups_.size(); ++g) {
      const std::vector<bool>& held = groups_[g - 1].held;
      for (std::uint32_t r = 1; r <= held.size(); ++r) {
        if (held[r - 1]) Probe((r << 16) | g);
      }
    }
  }
  ChangeScanner(ChangeScanner&&) noexcept = default;
  ChangeScanner& operator=(ChangeScanner other) noexcept {
    Swap(other);
    return *this;
  }
  ~ChangeScanner() = default;

  // The records written since the last scan() or wait() (for the first,
  // since the scanner was made), each once, in group and record order.
  // held() gives the records it found held. The vector is the scanner's
  // own and is reused by the next call.
  const std::vector<Record>& scan() {
    changed_.clear();
    held_.clear();
    held_.swap(startHeld_);
    TakeReleased();
    ask_.clear();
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
        state.recheckBlock[b] = false;
        const std::uint32_t end =
            std::min<std::uint32_t>((b + 1) * kBlock, static_cast<std::uint32_t>(state.held.size()));
        for (std::uint32_t i = b * kBlock; i < end; ++i) {
          if (!state.held[i]) ask_.push_back(((i + 1) << 16) | g);
        }
      }
    }
    if (ask_.empty()) return changed_;
    // The records of every block that moved, in one call, so that records
    // newly held cost the scan one second at most.
    read_.assign(ask_.size(), kUnknown);
    Kelvo_GetRecordVersions(db_, ask_.data(), static_cast<std::uint32_t>(ask_.size()),
                            read_.data(), nullptr);
    for (std::size_t k = 0; k < ask_.size(); ++k) {
      const RecordHandle h = ask_[k];
      std::uint64_t& seen = groups_[(h & 0xffffu) - 1].versions[(h >> 16) - 1];
      if (read_[k] == kUnknown) {
        MarkHeld(h, &held_);
      } else if (read_[k] != seen) {
        // A record first read now (held since the scanner was made) was
        // written: its write ended after the scanner began.
        changed_.push_back(Record(db_, h));
        seen = read_[k];
      }
    }
    return changed_;
  }

  // Sleeps until a record is written or `timeout` passes, then scans; gives
  // the records written since the last look (empty after a quiet timeout).
  // It returns early only with something to report: written records, or
  // records found held (held()).
  template <class Rep, class Period>
  const std::vector<Record>& wait(std::chrono::duration<Rep, Period> timeout) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    milliseconds ms = std::chrono::duration_cast<milliseconds>(timeout);
    if (ms < timeout) ms += milliseconds(1);  // never wake before the time asked
    ms = std::clamp<milliseconds>(ms, milliseconds(0), milliseconds(UINT32_MAX));
    const Clock::time_point deadline = Clock::now() + ms;
    changed_.clear();
    held_.clear();
    if (groups_.empty()) return changed_;
    for (;;) {
      const Clock::time_point now = Clock::now();
      milliseconds left = std::chrono::ceil<milliseconds>(deadline - now);
      if (left < milliseconds(0)) left = milliseconds(0);
      // While records are held the prober may let one go, which wakes no
      // wait: look at what it says every few milliseconds.
      if (heldCount_ != 0) left = std::min(left, kHeldSlice);
      const bool woke =
          Kelvo_WaitForWrite(db_, &seen_, static_cast<std::uint32_t>(left.count())) != 0;
      if (woke || News()) {
        scan();
        if (!changed_.empty() || !held_.empty()) return changed_;
      } else if (left.count() > 1 && Clock::now() - now < left / 2) {
        return changed_;  // refused at once: the database is gone
      }
      if (Clock::now() >= deadline) {
        changed_.clear();
        held_.clear();
        return changed_;
      }
    }
  }

  // The records the last scan() or wait() found held by a writer that does
  // not go on, each once per hold (the records held when the scanner was
  // made, in the first). Such a record is left to the prober until it reads
  // again; it is then reported among the written ones.
  const std::vector<Record>& held() const noexcept { return held_; }
  // How many records are held now, as the scanner knows it.
  std::uint32_t held_count() const noexcept { return heldCount_; }
  bool is_held(const Record& record) const noexcept {
    const std::uint32_t g = record.group_number(), r = record.number();
    if (record.database() != db_ || g == 0 || g > groups_.size()) return false;
    const std::vector<bool>& held = groups_[g - 1].held;
    return r != 0 && r <= held.size() && held[r - 1];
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
  static constexpr std::chrono::milliseconds kHeldSlice{10};

  struct GroupState {
    std::uint64_t version = 0;
    bool recheck = false;                // some block must be looked at again
    std::vector<std::uint64_t> blocks;   // block versions as last seen
    std::vector<bool> recheckBlock;      // a record of it was let go
    std::vector<std::uint64_t> versions;  // kUnknown: never read
    std::vector<bool> held;              // left to the prober
  };

  void MarkHeld(RecordHandle h, std::vector<Record>* reported) {
    std::vector<bool>::reference held = groups_[(h & 0xffffu) - 1].held[(h >> 16) - 1];
    if (held) return;
    held = true;
    ++heldCount_;
    reported->push_back(Record(db_, h));
    Probe(h);
  }

  void Probe(RecordHandle h) {
    if (!prober_ && !noProber_) {
      try {
        prober_ = std::make_unique<detail::HeldProber>(db_);
      } catch (const std::system_error&) {
        noProber_ = true;  // then every scan asks about held records itself
      }
    }
    if (prober_) prober_->Add(h);
  }

  // Whether a scan has something to tell that no wait would wake for:
  // records held since the scanner was made, or let go since.
  bool News() const noexcept {
    return !startHeld_.empty() ||
           (heldCount_ != 0 && (noProber_ || (prober_ && prober_->news())));
  }

  // The records the prober saw let go are asked about again with their
  // blocks, whatever the blocks' versions say: the write that let one go
  // may have moved none.
  void TakeReleased() {
    if (heldCount_ == 0) return;
    released_.clear();
    if (prober_) {
      if (!prober_->news()) return;
      prober_->Take(&released_);
    } else {
      for (std::uint32_t g = 1; g <= groups_.size(); ++g) {
        const std::vector<bool>& held = groups_[g - 1].held;
        for (std::uint32_t r = 1; r <= held.size(); ++r) {
          if (held[r - 1]) released_.push_back((r << 16) | g);
        }
      }
    }
    for (RecordHandle h : released_) {
      GroupState& state = groups_[(h & 0xffffu) - 1];
      const std::uint32_t i = (h >> 16) - 1;
      state.held[i] = false;
      --heldCount_;
      state.recheckBlock[i / kBlock] = true;
      state.recheck = true;
    }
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

  void Swap(ChangeScanner& other) noexcept {
    std::swap(db_, other.db_);
    std::swap(seen_, other.seen_);
    std::swap(heldCount_, other.heldCount_);
    std::swap(noProber_, other.noProber_);
    groups_.swap(other.groups_);
    changed_.swap(other.changed_);
    held_.swap(other.held_);
    startHeld_.swap(other.startHeld_);
    prober_.swap(other.prober_);
  }

  DBHandle db_ = nullptr;
  std::uint64_t seen_ = 0;
  std::uint32_t heldCount_ = 0;
  bool noProber_ = false;
  std::vector<GroupState> groups_;
  std::vector<Record> changed_, held_, startHeld_;
  // Scratch of one scan: the records asked about and their versions, the
  // block versions of one group, the records the prober let go.
  std::vector<RecordHandle> ask_, released_;
  std::vector<std::uint64_t> read_, blocks_;
  std::unique_ptr<detail::HeldProber> prober_;  // from the first held record on
};

}  // namespace kelvo

#endif  // KELVO_CHANGES_HPP_
