// The wait for writes under stress: a write that comes just as a waiter
// goes to sleep, and one write with many waiters asleep. A wait must end
// soon after the write that ends it, never at its timeout; a wait that ran
// to its timeout returns 1 all the same (the write is there when it looks
// again), so only the time tells a lost wake-up.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/named_records.h"
#include "support/owned_db.h"
#include "support/sleepers.h"
#include "support/temp_dir.h"
#include "support/wait_rounds.h"

namespace kelvo {
namespace {

using testsupport::AllAsleep;
using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::RoundFlags;
using testsupport::Sleeper;
using testsupport::SteadyNs;
using testsupport::TempDir;

const int64_t kMs = 1000000;
const uint32_t kValue = 3;  // a u32 field, type code 3
const RecordHandle kFirst = (1 << 16) | 1;

// A wait that a write ends returns about at once: a wait that runs to its
// timeout (kWaitMs) lost its wake-up.
const int64_t kSoonNs = 100 * kMs;
const uint32_t kWaitMs = 2000;

// A group of four records of one u32 field beside ID and name
// (support/named_records.h).
class WakeThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "wake.kelvo";
    ASSERT_TRUE(testsupport::SaveNamedRecords(path_, "wake", "Item", {{kValue, 3, 4}}, 4));
    db_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(db_);
  }

  int Write(uint32_t value) { return Kelvo_WriteRecord(db_.get(), kFirst, kValue, &value, 3, 4); }

  TempDir dir_;
  std::string path_;
  OwnedDb db_;
};

// ---- A write as the waiter goes to sleep ------------------------------------------

// Thousands of rounds in two threads (support/wait_rounds.h): the write
// lands everywhere on the waiter's way into its sleep. A waiter that
// announces itself just after the write dirtied the change word and sleeps
// all the same sleeps to its timeout.
TEST_F(WakeThreadTest, EveryWaitEndsSoonAfterAWriteThatComesAsItBegins) {
  const uint32_t kRounds = 4000;
  const int64_t deadline = SteadyNs() + 20000 * kMs;
  RoundFlags flags{{0}, {0}, {0}, {0}};
  uint32_t refused = 0;
  std::thread writer([&] {
    refused = testsupport::RunWriterRounds(db_.get(), kFirst, kValue, 3, &flags,
                                           deadline + int64_t(kWaitMs) * kMs);
  });
  const testsupport::WaiterRounds r =
      testsupport::RunWaiterRounds(db_.get(), &flags, kRounds, kWaitMs, kSoonNs, deadline);
  writer.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(r.lateRound, 0u) << "round " << r.lateRound << ": the wait returned "
                             << r.lateNs / kMs << " ms after the write (" << r.Text() << ")";
  // Under a slow build or a busy machine the deadline may end the rounds
  // early; enough of them ran to mean something.
  if (r.lateRound == 0) {
    EXPECT_GE(r.rounds, kRounds / 4) << r.Text();
  }
  std::cout << r.Text() << " (us)\n";
}

// The same, briefly, with the waiter in another process: the writer here
// wakes it through the shared section.
TEST_F(WakeThreadTest, WaitInAnotherProcessEndsSoonAfterAWriteThatComesAsItBegins) {
  const uint32_t kRounds = 1000;
  const std::string flagsPath = dir_ / "flags";
  const int fd = ::open(flagsPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, sizeof(RoundFlags)), 0);
  void* shared =
      ::mmap(nullptr, sizeof(RoundFlags), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(shared, MAP_FAILED);
  RoundFlags* flags = static_cast<RoundFlags*>(shared);  // zero bytes: every flag 0

  Child waiter("wake_child", {"waiter", path_, flagsPath, std::to_string(kRounds),
                              std::to_string(kWaitMs), std::to_string(kSoonNs / kMs)});
  ASSERT_EQ(waiter.ReadLine(), "ready");
  const uint32_t refused = testsupport::RunWriterRounds(
      db_.get(), kFirst, kValue, 3, flags, SteadyNs() + 30000 * kMs);
  const std::string line = waiter.ReadLine();
  EXPECT_TRUE(waiter.Finish());
  ::munmap(shared, sizeof(RoundFlags));
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(line.compare(0, 7, "rounds "), 0) << line;
  EXPECT_NE(line.find(" late 0 "), std::string::npos)
      << "a wait was not ended by its write soon (rounds N late ROUND US worst US): " << line;
}

// ---- One write, many sleepers -----------------------------------------------------

// Four waiters asleep on the change word (as the kernel shows), then one
// write: each must be woken by it, not by its timeout. Three rounds.
TEST_F(WakeThreadTest, OneWriteWakesEveryWaiterAsleep) {
  if (!testsupport::KernelShowsSleepers()) GTEST_SKIP() << "no /proc/PID/syscall here";
  const int kWaiters = 4;
  const uint32_t kSleepMs = 5000;
  const int64_t kWokenWithinNs = 1000 * kMs;
  for (uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t moment = 0;
    ASSERT_EQ(Kelvo_WaitForWrite(db_.get(), &moment, 0), 1);
    std::atomic<int> tids[kWaiters];
    std::atomic<int64_t> returned[kWaiters];
    std::atomic<int> results[kWaiters];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      tids[i] = 0;
      returned[i] = 0;
      results[i] = -1;
      waiters.emplace_back([&, i] {
        uint64_t seen = moment;
        tids[i] = testsupport::ThisThreadId();
        results[i] = Kelvo_WaitForWrite(db_.get(), &seen, kSleepMs);
        returned[i] = SteadyNs();
      });
    }
    std::vector<Sleeper> sleepers;
    for (int i = 0; i < kWaiters; ++i) {
      while (tids[i].load() == 0) std::this_thread::yield();
      sleepers.push_back(Sleeper{testsupport::ThisProcessId(), tids[i].load()});
    }
    std::string seen;
    EXPECT_TRUE(AllAsleep(sleepers, true, std::chrono::milliseconds(kSleepMs / 2), &seen))
        << seen;
    EXPECT_EQ(Write(round), 1);
    const int64_t written = SteadyNs();
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < kWaiters; ++i) {
      EXPECT_EQ(results[i].load(), 1) << "waiter " << i;
      EXPECT_LT(returned[i].load() - written, kWokenWithinNs)
          << "waiter " << i << " slept on after the write";
    }
    if (HasFailure()) break;  // each further round would cost the waiters' timeout again
  }
}

}  // namespace
}  // namespace kelvo
