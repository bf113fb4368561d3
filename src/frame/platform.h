// What the library needs from the operating system: named shared sections
// with a "gone with the last view" lifetime, files with sharing modes,
// crash-safe replacement of a file, the read-only attribute and the clock.
//
// One implementation per platform (platform_posix.cc here). Nothing outside
// that file knows which system calls stand behind these functions.
#ifndef KELVO_FRAME_PLATFORM_H_
#define KELVO_FRAME_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {

// ---- Named shared sections -------------------------------------------------
//
// A section is a named block of shared memory of the current user. It exists
// while some process holds a view of it and is gone with the last view. Two
// views of one name in one process are two independent mappings of the same
// memory.
//
// Where: files in /dev/shm/kelvo-<euid>/, a directory of the user's own, mode
// 0700, made on first use and verified on every use. The place depends on the
// effective uid alone, so every process of the user finds the same sections
// whatever its environment or login session, and no other user can create,
// replace or link a name in it. When another user has taken that path first
// (a file, a link, a directory of theirs), every create and open fails.
//
// A holder that is killed cannot release: its section turns stale (no process
// maps it) and is reclaimed by the next sweep of the user's directory, which
// runs when the library is loaded into a process and at a create or open
// (at most once a second per process, at most kSweepEntries names read and
// kSweepOpens sections examined each time, resuming where the last stopped),
// or by `kelvo gc`. Until then it counts as absent: an open fails, a create
// starts afresh.
//
// No call waits on another process without a bound: a create or open whose
// section is held busy (being filled, or its filler stopped) gives up after
// kGateWaitMs; releasing a view never waits at all.

constexpr int kGateWaitMs = 2000;
constexpr int kSweepIntervalMs = 1000;
constexpr int kSweepEntries = 1024;
constexpr int kSweepOpens = 64;
// A section still empty after this long has lost its creator (killed between
// making the name and taking it over); younger ones may be on their way.
constexpr int kEmptyLeftoverSeconds = 60;

class SectionView {
 public:
  virtual ~SectionView() = default;  // unmaps; the last view removes the section
  virtual void* base() const = 0;
  // Bytes readable and writable from base(). An attached section keeps the
  // size it was created with, whatever a later creator asked for.
  virtual std::size_t size() const = 0;
};

// Initialises a section that this call has just created, zero-filled, before
// any other process can map it. Returning false abandons the section: it is
// removed and the create fails. It runs while other creators and openers of
// the name wait (for at most kGateWaitMs), so it must not create or open the
// same section itself.
using SectionFill = std::function<bool(void* base, std::size_t size)>;

// Maps the live section `name`, or creates it with `size` bytes (zeroed, then
// passed to `fill` if given) when no live one exists. Creating and filling is
// one step that no other opener can see half-done: a concurrent creator
// attaches to the filled section instead. *pCreated (if not null) tells which
// happened. Null on failure (bad name, no memory, fill refused, the user's
// directory refused, the section busy for longer than kGateWaitMs).
std::unique_ptr<SectionView> CreateSection(const std::string& name,
                                           uint32_t size,
                                           const SectionFill& fill,
                                           bool* pCreated);

// Maps the live section `name`; null when no live process holds one (or as
// for CreateSection).
std::unique_ptr<SectionView> OpenSection(const std::string& name);

// One section of the user's directory, as `kelvo gc` shows it.
struct SectionEntry {
  enum class State {
    kLive,     // some process maps it
    kBusy,     // being created, opened or released right now
    kStale,    // nobody maps it; removed when asked to
    kRemoved,  // was stale and has been removed
    kYoung,    // empty and younger than kEmptyLeftoverSeconds: a creator's
  };
  std::string name;  // as given to CreateSection
  uint64_t size = 0;
  State state = State::kLive;
  bool earlierBuild = false;  // a flat /dev/shm object of an earlier build
};

// Every section of the user's directory, and the user's own objects that
// earlier builds left directly in /dev/shm, with stale ones removed when
// `removeStale`. False when the directory is refused; true with an empty
// list when it does not exist.
bool ListSections(bool removeStale, std::vector<SectionEntry>* pEntries);

// The directory that holds this user's sections.
std::string SectionDirectory();

// Test seam, not part of the shared library's interface: where the user's
// directory is made, and a look at the sweep's work.
namespace sectionseam {
// Sections live in `dir`/kelvo-<euid>/ instead of /dev/shm; empty restores
// the default.
void SetRoot(const std::string& dir);
// Sections the sweep has opened since the last ResetSweep, which also lets
// the next create or open sweep at once: from the first name, or from where
// the last sweep stopped.
int SweepOpenCount();
void ResetSweep(bool fromFirstName = true);
}  // namespace sectionseam

// ---- Files -------------------------------------------------------------------

// Sharing rules hold between processes and between two opens in one process.
enum class FileMode {
  kWriteDenyRead,  // create or truncate, write; other opens for reading fail
  kReadDenyWrite,  // read; a concurrent writer or exclusive open fails
  kReadExclusive,  // read; every other open fails while this one lasts
  kHoldDenyRead,   // an existing file, read access only, held so that
                   // kReadDenyWrite and kReadExclusive opens fail meanwhile
};

enum class FileError { kNone, kNotFound, kBusy, kOther };

class File {
 public:
  virtual ~File() = default;  // closes
  // Reads up to n bytes at the position; *pGot receives the count delivered
  // (fewer at the end of the file). False on an I/O error.
  virtual bool Read(void* buf, std::size_t n, std::size_t* pGot) = 0;
  // Writes all n bytes at the position. False on any failure.
  virtual bool Write(const void* buf, std::size_t n) = 0;
  virtual bool Seek(uint64_t pos) = 0;
  virtual uint64_t Position() const = 0;
  virtual bool Length(uint64_t* pLength) = 0;
  virtual bool SetLength(uint64_t length) = 0;
  // Makes everything written so far durable.
  virtual bool Sync() = 0;
};

// Opens `path` in `mode`. Null on failure, with the reason in *pError (if
// not null): kNotFound when there is no such file, kBusy when the sharing
// rules refuse the open.
std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode,
                               FileError* pError);

// A new file that is to replace `path`: created empty, with a unique name in
// the directory of the file that `path` finally names (symbolic links
// followed), opened kWriteDenyRead. The file's permissions are those of the
// file it replaces, or the defaults for a new file.
class ReplacementFile {
 public:
  virtual ~ReplacementFile() = default;  // removes the file unless committed
  virtual File& file() = 0;
  virtual const std::string& tempPath() const = 0;
  // Syncs, sets the read-only attribute, renames the file over its target
  // and syncs the directory. After a failure the target is as it was.
  virtual bool Commit() = 0;
};

std::unique_ptr<ReplacementFile> CreateReplacement(const std::string& path);

// True when both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// ---- Attributes and clock ----------------------------------------------------

// Read-only: no write permission bit is set. Setting it clears all write bits;
// clearing it restores the owner's write bit. Other permission bits are kept.
bool IsReadOnly(const std::string& path, bool* pReadOnly);
bool SetReadOnly(const std::string& path, bool readOnly);

// Seconds since the Unix epoch, UTC.
uint32_t UnixTime();

// ---- Library load and unload ---------------------------------------------------
//
// Called once each by the platform file: OnLibraryLoad before any other
// static object of the library (or of a program it is linked into) is
// built; OnLibraryUnload when the library is unloaded or, at process exit,
// after the program's exit handlers and static destructors. The module
// defines them.
void OnLibraryLoad();
void OnLibraryUnload();

// ---- Test seam ---------------------------------------------------------------
//
// Counts the operations that can fail while a file is written or replaced
// (each File::Write, File::Sync, File::SetLength, and each step of Commit:
// permission change, rename, directory sync) and makes the Nth one fail.
// Not part of the shared library's interface; only tests link against it.
namespace fault {
// 0 disables injection. Resets the counter.
void FailOperation(int n);
// Operations counted since the last FailOperation.
int OperationCount();
}  // namespace fault

}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_H_
