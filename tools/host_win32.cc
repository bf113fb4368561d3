// What the tool asks of a Windows host. `kelvo demo` (a second process over a
// pipe) and `kelvo watch` (a raw terminal) are built on POSIX terminals and
// processes and are not offered here; the other commands are.
#include <cstdio>
#include <iostream>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "commands.h"

namespace kelvo_tool {

namespace {

// Columns of the console on a standard handle, 0 when it is none.
unsigned ConsoleWidth(DWORD which) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE handle = ::GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace

unsigned TerminalWidth() { return ConsoleWidth(STD_OUTPUT_HANDLE); }

bool StderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned StderrWidth() { return ConsoleWidth(STD_ERROR_HANDLE); }

bool StdoutIsTerminalOrPipe() {
  DWORD type = ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE));
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

void ReturnFreedMemory() {}

std::string MemoryLimits() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return "";
  return "the system has " + Megabytes(status.ullAvailPhys) + " available";
}

std::string SelfPath(const char* argv0) {
  char buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n);
  return argv0;
}

namespace {
int Unavailable(const char* command) {
  std::cerr << "kelvo " << command << " is not available on Windows\n";
  return 2;
}
}  // namespace

int RunDemo(const DemoOptions&) { return Unavailable("demo"); }
int RunWatch(const WatchOptions&) { return Unavailable("watch"); }

}  // namespace kelvo_tool
