// Processes: this process's id, and whether a writer is still alive.
#include "frame/platform/win32/win32.h"

#include <cstdint>
#include <string>

namespace kelvo {
namespace platform {

using namespace win32;

// A record area is a mapping of the user's, which no other user's process
// maps: a process of another user that has taken a dead writer's id is no
// writer, nor is one we may not even open (ids are not reused while a
// handle to the process is open, so the checks below look at one process).

namespace detail {
std::atomic<uint32_t> g_processId{0};

uint32_t FirstProcessId() {
  const uint32_t id = uint32_t(::GetCurrentProcessId());
  g_processId.store(id, std::memory_order_relaxed);
  return id;
}
}  // namespace detail

bool RegisterWriter() { return true; }

namespace {

// The user a token belongs to, as a copy of its SID's bytes.
bool UserOfToken(HANDLE token, std::string* pSid) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid;
  if (!::IsValidSid(sid)) return false;
  pSid->assign(static_cast<const char*>(sid), ::GetLengthSid(sid));
  return true;
}

// False only when the process's token names another user; a token we may
// not read (an elevated process of ours) is given the benefit of the doubt.
bool MaybeSameUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return true;
  UniqueHandle theirs(raw);
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
  UniqueHandle ours(raw);
  std::string a, b;
  return !UserOfToken(theirs.get(), &a) || !UserOfToken(ours.get(), &b) || a == b;
}

}  // namespace

namespace win32 {

bool ProcessAliveById(uint32_t id) {
  if (id == 0) return false;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!h.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD waited = ::WaitForSingleObject(h.get(), 0);
  if (waited == WAIT_OBJECT_0) return false;
  if (waited == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
}

}  // namespace win32

bool WriterAlive(uint32_t id) {
  if (id == 0) return false;
  if (id == CurrentProcessId()) return true;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!h.valid()) return false;  // gone, or not ours to look at: no writer of ours
  DWORD code = 0;
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0 ||
      (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE)) {
    return false;
  }
  return MaybeSameUser(h.get());
}

}  // namespace platform
}  // namespace kelvo
