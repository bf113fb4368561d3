// Processes: this process's id, and the registry of writers that tells a
// live writer from a dead one whose id was reused.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace kelvo {
namespace platform {

using namespace posix;

// The id is cached, for writers ask for it on every field write, and
// refreshed in a forked child, which would otherwise write under its
// parent's id and be taken for dead when the parent ends.

namespace detail {
std::atomic<uint32_t> g_processId{0};
}  // namespace detail

namespace {

using detail::g_processId;

// The registry of writers (see RegisterWriter in platform.h): a descriptor
// of the user's .writers file, kept open for the life of the process (a
// classic lock goes with the first close of any descriptor of the file by
// its process, so it is never closed, and no other code here opens that
// file: sweeps and listings pass over names that begin with a dot), and the
// id it is locked for.
std::atomic<int> g_registryFd{-1};
std::atomic<uint32_t> g_registeredId{0};
std::mutex g_registryMutex;

const char kRegistryName[] = ".writers";

// A classic (per-process) write lock on the byte at `id`, or a look at
// whether another process holds one.
bool LockWriterByte(int fd, uint32_t id) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(id);
  lock.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, F_SETLK, &lock); }) == 0;
}

bool WriterByteLocked(int fd, uint32_t id, bool* pLocked) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(id);
  lock.l_len = 1;
  if (RetryOnEintr([&] { return ::fcntl(fd, F_GETLK, &lock); }) != 0) return false;
  *pLocked = lock.l_type != F_UNLCK;
  return true;
}

void RefreshProcessId() {
  g_processId.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
}

// In a forked child (only async-signal-safe calls here): its own id, and
// its own registration if its parent had one, for classic locks are not
// inherited.
void AfterFork() {
  RefreshProcessId();
  int fd = g_registryFd.load(std::memory_order_relaxed);
  if (fd >= 0 && g_registeredId.load(std::memory_order_relaxed) != 0) {
    uint32_t id = g_processId.load(std::memory_order_relaxed);
    g_registeredId.store(LockWriterByte(fd, id) ? id : 0, std::memory_order_relaxed);
  }
}

// The user's registry, opened once: always in /dev/shm, whatever root the
// section seam gives, so that every process of the user shares one.
int RegistryFd() {
  int fd = g_registryFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  // Opened by one thread only: a second descriptor could never be closed.
  static std::mutex opening;
  std::lock_guard<std::mutex> lock(opening);
  fd = g_registryFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  UniqueFd dir;
  if (OpenUserDirectory("/dev/shm", true, &dir) != Place::kOk) return -1;
  // Kept as opened, never duplicated and closed: closing any descriptor of
  // the file would drop the locks this process holds on it.
  fd = RetryOnEintr([&] {
    return ::openat(dir.get(), kRegistryName,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  });
  struct stat st;
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  g_registryFd.store(fd, std::memory_order_release);
  return fd;
}

}  // namespace

uint32_t detail::FirstProcessId() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, AfterFork);
  static_cast<void>(registered);
  RefreshProcessId();
  return g_processId.load(std::memory_order_relaxed);
}

bool RegisterWriter() {
  const uint32_t self = CurrentProcessId();
  if (g_registeredId.load(std::memory_order_acquire) == self) return true;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (g_registeredId.load(std::memory_order_relaxed) == self) return true;
  int fd = RegistryFd();
  if (fd < 0 || !LockWriterByte(fd, self)) return false;
  g_registeredId.store(self, std::memory_order_release);
  return true;
}

namespace {

// Whether process `id` has certainly ended (gone, or a zombie: a killed
// process stays one until its parent reaps it, and holds nothing).
bool ProcessEnded(uint32_t id) {
  if (::kill(pid_t(id), 0) != 0 && errno == ESRCH) return true;
  // Its state is the letter after the ") " that closes the command name in
  // /proc/<id>/stat.
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }));
  if (!fd.valid()) return false;
  char text[512];
  ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), text, sizeof text - 1); });
  if (n <= 0) return false;
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

}  // namespace

bool WriterAlive(uint32_t id) {
  if (id == 0 || id > uint32_t(std::numeric_limits<pid_t>::max())) return false;
  if (id == CurrentProcessId()) return true;
  int fd = RegistryFd();
  bool locked = false;
  if (fd >= 0 && WriterByteLocked(fd, id, &locked)) return locked;
  return !ProcessEnded(id);
}

}  // namespace platform
}  // namespace kelvo
