/*
 * Hands changed records from a scanning thread to a polling one. Arm() lets Run() scan until
 * something changes; Run() then queues the handles under the mutex, disarms itself and writes a
 * byte to the pipe, and Take() empties both. Start() must succeed before any of this moves.
 */
#include "write_watcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace kelvo_tool {

WriteWatcher::~WriteWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // Joining comes before closing, since Run() may still write to the pipe.
  if (thread_.joinable()) thread_.join();
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool WriteWatcher::Start() {
  if (scanner_.group_count() == 0 || ::pipe(pipe_) != 0) return false;
  // Neither end may block: Take() drains what is there, and a full pipe is
  // readable already.
  for (int fd : pipe_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The signals are the main thread's, whose poll they end.
  sigset_t block, saved;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGWINCH}) sigaddset(&block, s);
  // A new thread inherits the mask, so blocking must precede its creation.
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread_.joinable();
}

void WriteWatcher::Arm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_ || !pending_.empty()) return;
    armed_ = true;
  }
  wake_.notify_one();
}

std::vector<RecordHandle> WriteWatcher::Take() {
  char drain[64];
  // Draining precedes the swap: reversed, it could eat the byte of records queued in between, and
  // Arm() would then refuse to rearm.
  while (::read(pipe_[0], drain, sizeof drain) == sizeof drain) {
  }
  std::vector<RecordHandle> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  taken.swap(pending_);
  return taken;
}

void WriteWatcher::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return armed_ || stop_; });
      if (stop_) return;
    }
    const std::vector<kelvo::Record>& changed = scanner_.wait(slice_);
    // Still armed, so the next pass only rechecks stop_ and scans again.
    if (changed.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const kelvo::Record& r : changed) pending_.push_back(r.handle());
      armed_ = false;
    }
    const char one = 1;
    if (::write(pipe_[1], &one, 1) < 0) {
      // A full pipe is readable already.
    }
  }
}

}  // namespace kelvo_tool
