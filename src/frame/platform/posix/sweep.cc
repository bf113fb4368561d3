// Stale sections: the bounded sweep that reclaims them at creates and
// opens, and the full listing behind `kelvo gc`.
#include "frame/platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {
namespace posix {

namespace {

// Looks at one file of the user's directory under a gate that is only tried,
// never waited for (a busy gate belongs to someone making progress on it),
// and removes it when stale and `remove` is set. Only the user's own regular
// files with one link are looked at: a name is all another user can plant
// in a shared directory, and a hard link to a file of ours under a section's
// name is still not a section. Outside the user's own directory (`owned`
// false) nothing is certainly a section, so a stale one is only unlinked,
// never emptied. False when the name is gone or is nothing of ours.
bool Examine(int dir, const std::string& object, bool owned, bool remove, SectionEntry* pEntry) {
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dir, object.c_str(),
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return false;
  }
  pEntry->size = uint64_t(st.st_size);
  GateLock gate(fd.get(), 0);
  bool live = true;
  if (!gate.held()) {
    pEntry->state = SectionEntry::State::kBusy;
  } else if (!NameRefersTo(dir, object, fd.get())) {
    return false;
  } else if (!ProbeLive(fd.get(), &live)) {
    pEntry->state = SectionEntry::State::kBusy;
  } else if (live) {
    pEntry->state = SectionEntry::State::kLive;
  } else if (st.st_size == 0 && ::time(nullptr) - st.st_mtime < kEmptyLeftoverSeconds) {
    // A creator between making the name and taking its gate. Removing it
    // would be safe (the creator sees the name gone and starts again) but
    // only makes it work twice.
    pEntry->state = SectionEntry::State::kYoung;
  } else if (remove) {
    if (owned) {
      Remove(dir, object, fd.get());
    } else if (NameRefersTo(dir, object, fd.get())) {
      ::unlinkat(dir, object.c_str(), 0);
    }
    pEntry->state = SectionEntry::State::kRemoved;
  } else {
    pEntry->state = SectionEntry::State::kStale;
  }
  return true;
}

// Whether a directory entry can be a section file at all.
bool MaybeSection(const dirent* entry) {
  return entry->d_name[0] != '.' && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN);
}

const int64_t kNeverSwept = std::numeric_limits<int64_t>::min() / 2;
std::atomic<int64_t> g_lastSweepMs{kNeverSwept};
std::atomic<long> g_sweepResume{0};  // telldir position; 0: from the start
std::atomic<int> g_sweepOpens{0};

}  // namespace

// One bounded sweep of the user's directory, unless this process swept less
// than kSweepIntervalMs ago. A name examined is removed when stale.
void SweepStaleSections() {
  int64_t now = MonotonicMs();
  int64_t last = g_lastSweepMs.load();
  if (now - last < kSweepIntervalMs || !g_lastSweepMs.compare_exchange_strong(last, now)) {
    return;
  }
  UniqueFd dir;
  if (OpenUserDirectory(SectionRoot(), false, &dir) != Place::kOk) return;
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return;
  long resume = g_sweepResume.load();
  if (resume != 0) ::seekdir(listing, resume);
  int entries = 0, opens = 0;
  bool atEnd = false;
  while (entries < kSweepEntries && opens < kSweepOpens) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      atEnd = true;
      break;
    }
    ++entries;
    if (!MaybeSection(entry)) continue;
    ++opens;
    g_sweepOpens.fetch_add(1, std::memory_order_relaxed);
    SectionEntry ignored;
    Examine(dir.get(), entry->d_name, true, true, &ignored);
  }
  g_sweepResume.store(atEnd ? 0 : ::telldir(listing));
  ::closedir(listing);
}

namespace {

// The sections in `dir` whose file names start with `prefix`, the rest
// being an encoded section name.
bool ListDirectory(int dir, const std::string& prefix, bool earlierBuild, bool removeStale,
                   std::vector<SectionEntry>* pEntries) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    SectionEntry section;
    section.earlierBuild = earlierBuild;
    if (!MaybeSection(entry) || std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0 ||
        !SectionNameOf(entry->d_name + prefix.size(), &section.name)) {
      continue;
    }
    if (Examine(dir, entry->d_name, !earlierBuild, removeStale, &section)) {
      pEntries->push_back(std::move(section));
    }
  }
  ::closedir(listing);
  return true;
}

}  // namespace

}  // namespace posix

using namespace posix;

bool ListSections(bool removeStale, std::vector<SectionEntry>* pEntries) {
  pEntries->clear();
  std::string root = SectionRoot();
  UniqueFd dir;
  Place place = OpenUserDirectory(root, false, &dir);
  if (place == Place::kRefused) return false;
  if (place == Place::kOk && !ListDirectory(dir.get(), "", false, removeStale, pEntries)) {
    return false;
  }
  // Earlier builds kept "kelvo.<euid>.<name>" directly in the root, under
  // the same locks, and their killed holders' memory stays taken until
  // someone removes them. Anyone can make names there, so this runs only
  // when asked, never in a sweep; Examine opens without following links or
  // blocking and touches only the user's own regular files.
  UniqueFd rootFd(RetryOnEintr(
      [&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (rootFd.valid()) {
    ListDirectory(rootFd.get(), "kelvo." + std::to_string(::geteuid()) + ".", true, removeStale,
                  pEntries);
  }
  return true;
}

namespace sectionseam {

int SweepOpenCount() { return g_sweepOpens.load(); }

void ResetSweep(bool fromFirstName) {
  g_sweepOpens.store(0);
  if (fromFirstName) g_sweepResume.store(0);
  g_lastSweepMs.store(kNeverSwept);
}

}  // namespace sectionseam

}  // namespace platform
}  // namespace kelvo
