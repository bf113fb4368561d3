// How long opening and closing a database takes, with and without clutter
// in /dev/shm that is not this user's: objects of another user, and empty
// names carrying this user's uid in the prefix that earlier builds used.
// Neither may cost an open anything. Prints figures; asserts nothing.
//
//   kelvo_section_bench [--foreign N] [--junk N] [--rounds N]
//
// The clutter is made in /dev/shm itself, owned by nobody (65534) when run
// as root, and removed again at the end (or on Ctrl-C).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace {

int g_foreign = 0, g_junk = 0;  // made so far, for the cleanup

std::string ForeignPath(int i) {
  return "/dev/shm/kelvo-bench-foreign." + std::to_string(getpid()) + "." + std::to_string(i);
}

std::string JunkPath(int i) {
  return "/dev/shm/kelvo." + std::to_string(geteuid()) + ".junk." + std::to_string(getpid()) +
         "." + std::to_string(i);
}

void Cleanup() {
  for (int i = 0; i < g_foreign; ++i) unlink(ForeignPath(i).c_str());
  for (int i = 0; i < g_junk; ++i) unlink(JunkPath(i).c_str());
  g_foreign = g_junk = 0;
}

void OnSignal(int) {
  Cleanup();
  _exit(130);
}

bool MakeFile(const std::string& path, bool foreign) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (foreign && geteuid() == 0 && fchown(fd, 65534, 65534) != 0) {
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

std::string SaveDatabase(const std::string& dir) {
  std::string name = "SecBench" + std::to_string(getpid());
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  Kelvo_CreateField(db, "Item", 1, 1, 4);
  Kelvo_CreateField(db, "Item", 2, 2, 32);
  Kelvo_CreateField(db, "Item", 3, 3, 64);
  for (uint32_t i = 1; i <= 1000; ++i) {
    RecordHandle r = Kelvo_CreateRecord(db, "Item", "Items");
    std::string rn = "item" + std::to_string(i);
    Kelvo_WriteRecord(db, r, 1, &i, 1, 4);
    Kelvo_WriteRecord(db, r, 2, rn.c_str(), 2, uint32_t(rn.size() + 1));
  }
  std::string path = dir + "/bench.kelvo";
  int saved = Kelvo_SaveDatabase(db, path.c_str());
  Kelvo_CloseDatabase(&db);
  return saved ? path : std::string();
}

struct Figures {
  double medianUs, meanUs, maxUs;
};

// `rounds` opens and closes; with `attach`, another open of the same file
// is held meanwhile, so each open attaches instead of creating and filling.
Figures Measure(const std::string& path, int rounds, bool attach) {
  DBHandle holder = attach ? Kelvo_OpenDatabase(path.c_str()) : nullptr;
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    DBHandle db = Kelvo_OpenDatabase(path.c_str());
    Kelvo_CloseDatabase(&db);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
  }
  if (holder) Kelvo_CloseDatabase(&holder);
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  return {us[us.size() / 2], sum / us.size(), us.back()};
}

void Report(const char* setting, const std::string& path, int rounds) {
  for (bool attach : {false, true}) {
    Figures f = Measure(path, rounds, attach);
    printf("%-34s %-7s %9.1f %9.1f %9.1f\n", setting, attach ? "attach" : "create", f.medianUs,
           f.meanUs, f.maxUs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int foreign = 50000, junk = 200000, rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    int value = atoi(argv[i + 1]);
    if (option == "--foreign") foreign = value;
    else if (option == "--junk") junk = value;
    else if (option == "--rounds") rounds = std::max(1, value);
  }
  char dir[] = "/tmp/kelvo-section-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = SaveDatabase(dir);
  if (path.empty()) return 1;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  printf("open + close of a 1000-record database, %d rounds, microseconds\n", rounds);
  printf("%-34s %-7s %9s %9s %9s\n", "in /dev/shm besides", "open", "median", "mean", "max");
  Report("nothing", path, rounds);
  for (; g_foreign < foreign; ++g_foreign) {
    if (!MakeFile(ForeignPath(g_foreign), true)) break;
  }
  std::string label = std::to_string(g_foreign) + " foreign objects";
  Report(label.c_str(), path, rounds);
  for (; g_junk < junk; ++g_junk) {
    if (!MakeFile(JunkPath(g_junk), false)) break;
  }
  label = "and " + std::to_string(g_junk) + " kelvo.<uid>. names";
  Report(label.c_str(), path, rounds);
  Cleanup();

  chmod(path.c_str(), 0644);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
