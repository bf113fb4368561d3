// The thread of `kelvo watch` that sleeps until records are written.
#ifndef KELVO_TOOLS_WRITE_WATCHER_H_
#define KELVO_TOOLS_WRITE_WATCHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvo/kelvo.hpp"

namespace kelvo_tool {

// Armed, the thread sleeps until some record is written, scans, keeps the
// records whose version moved and makes fd() readable; it then sleeps
// unarmed until asked again, so that the watch takes the changes at its own
// pace. The scanner starts from the moment the watcher is made.
class WriteWatcher {
 public:
  // `slice`: the longest one wait of the thread lasts, and so how long
  // destroying the watcher may take.
  WriteWatcher(DBHandle db, std::chrono::milliseconds slice) : scanner_(db), slice_(slice) {}
  ~WriteWatcher();
  WriteWatcher(const WriteWatcher&) = delete;
  WriteWatcher& operator=(const WriteWatcher&) = delete;

  // What the scanner watches; to be asked before Start().
  uint32_t group_count() const { return scanner_.group_count(); }
  uint32_t record_count(uint32_t group) const { return scanner_.record_count(group); }

  // False when there is nothing to wait for (no groups) or no thread.
  bool Start();
  int fd() const { return pipe_[0]; }
  // Asks for the next writes, unless some are waiting to be taken.
  void Arm();
  // The records written since the last call, each once.
  std::vector<RecordHandle> Take();

 private:
  void Run();

  kelvo::ChangeScanner scanner_;  // the thread's once it runs
  const std::chrono::milliseconds slice_;
  std::thread thread_;
  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false, stop_ = false;
  std::vector<RecordHandle> pending_;
};

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_WRITE_WATCHER_H_
