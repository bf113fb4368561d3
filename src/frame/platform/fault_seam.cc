/*
 * Numbers the operations reported to Count from 1 and answers whether each proceeds, fails or
 * kills. Failing and killing share one count, so arming either restarts the numbering for both.
 */
#include "frame/platform/fault_seam.h"

#include <atomic>
#include <mutex>

#include "frame/platform.h"

namespace kelvo {
namespace platform {
namespace fault {

namespace {
std::atomic<int> g_operationCount{0};
std::atomic<int> g_failAt{0};
std::atomic<int> g_killAt{0};
std::atomic<bool> g_tracing{false};
std::mutex g_traceMutex;
std::vector<std::string> g_trace;
}  // namespace

Outcome Count(const char* step) {
  // fetch_add returns the old value, so the first operation after a reset is number 1 and 0 can
  // stand for unarmed.
  int n = g_operationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_tracing.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace.push_back(step);
  }
  if (n == g_killAt.load(std::memory_order_relaxed)) return Outcome::kKill;
  int failAt = g_failAt.load(std::memory_order_relaxed);
  // Equality makes the failure a single one: after FailOperation(3), operations 1 and 2 proceed, 3
  // fails and 4 proceeds.
  return failAt != 0 && n == failAt ? Outcome::kFail : Outcome::kProceed;
}

void FailOperation(int n) {
  g_failAt.store(0, std::memory_order_relaxed);
  g_operationCount.store(0, std::memory_order_relaxed);
  g_failAt.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}

int OperationCount() { return g_operationCount.load(std::memory_order_relaxed); }

void KillAtOperation(int n) {
  g_killAt.store(n < 0 ? 0 : n, std::memory_order_relaxed);
  g_operationCount.store(0, std::memory_order_relaxed);
}

void TraceOperations(bool on) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  // Switching off clears too, so fetch the trace before that.
  g_trace.clear();
  g_tracing.store(on, std::memory_order_relaxed);
}

std::vector<std::string> TracedOperations() {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  return g_trace;
}

}  // namespace fault
}  // namespace platform
}  // namespace kelvo
