// What the library needs from the operating system: named shared sections
// with a "gone with the last view" lifetime, files with sharing modes,
// replacement of a file that is crash-safe and keeps what its users rely on,
// the read-only attribute and the clock.
//
// One implementation per platform, each a folder of rooms: platform/posix/
// and platform/win32/. Where the comments below name files, modes and
// directories they describe the POSIX one; the README says what differs on
// Windows. Nothing outside those folders knows which system calls stand
// behind these functions.
#ifndef KELVO_FRAME_PLATFORM_H_
#define KELVO_FRAME_PLATFORM_H_

#include <atomic>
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
// runs at a create or open (the first of each process, then at most once a
// second, at most kSweepEntries names read and kSweepOpens sections examined
// each time, resuming where the last stopped), or by `kelvo gc`. Loading the
// library sweeps nothing, so that a program that only lists sections (`kelvo
// gc --dry-run`) changes nothing. Until then a stale section counts as
// absent: an open fails, a create starts afresh.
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
//
// Only regular files are opened: a FIFO, a device, a directory or a socket at
// the path is refused at once, without blocking, and so is a file on a
// pseudo file system (procfs, sysfs, cgroupfs and the like), none of which
// holds a database.
//
// Sharing rules hold between processes and between two opens in one process,
// with one exception: what a reader may read, no lock can deny it. Any user
// who can read a file can lock it, so a kReadDenyWrite open waits while an
// in-place rewrite is announced (by a process that may write the file, for at
// most kRewriteWaitMs, then fails), and waits for any other exclusive lock
// for at most kForeignLockWaitMs, then reads the file without its lock. Every
// other refusal is immediate.
enum class FileMode {
  kWriteDenyRead,  // create or truncate, write; other opens for reading fail
  kReadDenyWrite,  // read; a concurrent writer or exclusive open fails,
                   // within the bounds above
  kReadExclusive,  // read; every other open fails while this one lasts
  kHoldDenyRead,   // an existing file, read access only, held so that
                   // kReadExclusive opens fail meanwhile (and kReadDenyWrite
                   // ones wait, within the bounds above)
};

// The bounds of the waits between readers and rewrites in place.
constexpr int kRewriteWaitMs = 5000;      // for an announced rewrite, or another rewriter
constexpr int kReaderLockWaitMs = 2000;   // a rewrite, for each lock a reader may hold
constexpr int kForeignLockWaitMs = 1000;  // an open, for an exclusive lock not a rewrite's

enum class FileError { kNone, kNotFound, kBusy, kOther };

// What names an open file and moves when it changes: its device and inode,
// its status change time (set to the current time by every write call,
// truncation, rename, link and attribute change, and by no call to another
// time; a write through a shared mapping moves it only at the first write
// to a page since the page was last written back), and its length.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t changeNs = 0;  // since the Unix epoch, as the file system keeps it
  uint64_t length = 0;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && changeNs == o.changeNs &&
           length == o.length;
  }
};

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
  // False where the system keeps no change time that every change moves at
  // once (Windows: NTFS may set a file's times only when the handle that
  // changed it closes, and a mapped view may change it later still).
  virtual bool Stamp(FileStamp* pStamp) = 0;
};

// Opens `path` in `mode`. Null on failure, with the reason in *pError (if
// not null): kNotFound when there is no such file, kBusy when the sharing
// rules refuse the open.
std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode,
                               FileError* pError);

// Writing a file that is to replace `path` (a save or a copy).
//
// The path. Every component of it is looked up on its own, without following
// links, so that one rule applies to each symbolic link on the way, in the
// directories as at the end and in what a link holds: a link is followed only
// where fs.protected_symlinks would follow it, whatever the system's setting
// (never another user's link in a sticky world-writable directory, unless
// that user owns the directory). After a link followed in such a directory a
// dangling link is not followed at all, while elsewhere it names the file to
// create. There, another user's file is not replaced either (the rule of
// fs.protected_regular). The target must be a regular file (or not exist) on
// a file system that holds files: nothing is written to a FIFO, a device, a
// directory, or anything on procfs, sysfs, cgroupfs and the like.
//
// Two ways to put the new content in place:
//  - by rename, when that keeps everything the file's users rely on: the
//    directory lets us create and rename, the file is not a mount point and
//    has one link, and its owner, group and extended attributes (ACLs
//    included) can be given to the new file. The new file is written in a
//    slot beside the target (".<name>.kelvo-<n>"), synced, and renamed over
//    it; the directory is synced. A crash at any moment leaves the old file
//    or the new one, complete. Readers of the old file are not disturbed:
//    they keep reading it whole, so neither side waits for the other.
//  - in place otherwise (a bind-mounted file, a directory we may not write,
//    hard links, another user's file we may write but not give away, an
//    attribute we cannot set). The new content is staged in memory; then the
//    old content is copied aside in a place only this user controls (beside
//    the file when its directory is the user's own and writable by nobody
//    else, else in the user's own 0700 directory /var/tmp/kelvo-<euid>/,
//    which outlives a reboot), synced, marked complete and synced again.
//    Without that copy there is no rewrite: the save fails and the file stays
//    as it was. The space the new content needs is reserved before the file
//    is touched; then the file is rewritten (its last 8 bytes, where a
//    database file says how long it is, zero until the rest is written, so
//    that a rewrite cut short is refused rather than misread), cut to length
//    and synced, and the copy dropped. A failure puts the old content back at
//    once; after a crash, the next save or open of the file by the same user
//    (who made the copy, in a place of its own) puts it back. A copy is
//    trusted only there, only when it is that user's own file with one link,
//    and only when it names the file (device and inode) and its content
//    matches its checksum; restoring never changes the file's mode.
//    Readers are kept out by an exclusive flock, and a rewrite is announced
//    to them by a write lock on a byte of the file (which needs write access).
//    A rewrite waits for another rewriter at most kRewriteWaitMs (then
//    fails), and for each lock a reader may hold (a shared flock, a read
//    lock on the byte that announces rewrites) at most kReaderLockWaitMs,
//    then goes ahead: a reader that holds the file longer may see it
//    mid-rewrite, and never stops the save. Waiting readers are let in
//    first, for at most half a second.
// Either way the file ends read-only with every other mode bit kept (set-id
// and sticky bits included, where the saver may set them); a new file gets
// the default mode (0666 less the umask), read-only.
class ReplacementFile {
 public:
  virtual ~ReplacementFile() = default;  // discards the new content unless committed
  virtual File& file() = 0;
  // Whether the target is, or was at commit, rewritten in place.
  virtual bool inPlace() const = 0;
  // Puts the content written so far in place as described above. After a
  // failure the target holds its old content.
  virtual bool Commit() = 0;
};

std::unique_ptr<ReplacementFile> CreateReplacement(const std::string& path);

// Removes what saves of `path` that were killed left beside the file, and
// puts back the old content of an in-place rewrite of this user's that was
// killed midway (from its copy in this user's places, when this process may
// write the file). Cheap: looks at a few names.
void CleanUpAfterSaves(const std::string& path);

// True when both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// The stamp of the regular file at `path` now (links followed, as an open
// follows them), taken without opening it for reading: on POSIX what
// File::Stamp gives of that file. On Windows, where File::Stamp gives none,
// the volume's serial number and the file's index stand for the device and
// the inode, and its last write time for the change time; NTFS may set
// that time late, but a replacement (the only way a save changes a file
// there) always brings another index. False when no regular file is there.
bool PathStamp(const std::string& path, FileStamp* pStamp);

// ---- Attributes and clock ----------------------------------------------------

// Read-only: no write permission bit is set. Setting it clears all write bits;
// clearing it restores the owner's write bit. Other permission bits are kept.
bool IsReadOnly(const std::string& path, bool* pReadOnly);
bool SetReadOnly(const std::string& path, bool readOnly);

// Seconds since the Unix epoch, UTC.
uint32_t UnixTime();

// Nanoseconds since the Unix epoch, UTC, from the system's coarse real-time
// clock: a few nanoseconds a call, for it is read on every loaded field
// write, and as fine as the kernel's tick (kCoarseClockNote says how fine).
// It moves with the system clock, backwards included.
uint64_t CoarseRealTimeNs();
extern const char* const kCoarseClockNote;
// How far that clock moves at a time (clock_getres), in nanoseconds.
uint64_t CoarseClockStepNs();

// The time a loaded field write stamps its record with: the coarse clock
// as a thread of the library read it at most half a tick (1 to 8 ms) ago,
// later only while that thread is kept off the processor; never ahead of
// CoarseRealTimeNs(). One load, in line. The thread starts with the first
// write that needs it and parks after a second without writes
// (frame/platform/write_clock.cc).
namespace detail {
extern std::atomic<uint64_t> g_writeClock;
uint64_t WriteTimeSlow(uint64_t seen);
}  // namespace detail
inline uint64_t WriteTimeNs() {
  const uint64_t seen = detail::g_writeClock.load(std::memory_order_relaxed);
  if ((seen & 1) != 0) return seen & ~uint64_t(1);
  return detail::WriteTimeSlow(seen);
}
// Ends that thread, for good: writes read the clock themselves from then on.
// For the library's unload.
void StopWriteClock();

// ---- Waiting on a word of a shared section -------------------------------------
//
// A thread waits until a 32-bit word of a section changes; any process that
// maps the section can wake it. Linux: a futex on the shared page. Windows,
// where no wait on an address crosses processes, polls the word every
// millisecond, so that a wake costs a writer nothing there.

// Returns once *word no longer holds `expected`, after a wake, after
// `timeoutMs`, or spuriously; the caller looks at the word again.
void WaitForWordChange(const uint32_t* word, uint32_t expected, uint32_t timeoutMs);
// Wakes every thread of every process waiting on `word`.
void WakeWordWaiters(uint32_t* word);

// ---- Processes ---------------------------------------------------------------

// This process's id, never 0; a child made by fork() gets its own. Read on
// every field write: in line, from a word the first call fills (and a forked
// child refreshes).
namespace detail {
extern std::atomic<uint32_t> g_processId;
uint32_t FirstProcessId();
}  // namespace detail
inline uint32_t CurrentProcessId() {
  const uint32_t id = detail::g_processId.load(std::memory_order_relaxed);
  return id != 0 ? id : detail::FirstProcessId();
}

// Whether a writer that took a record is still the process that took it.
// A process id alone cannot tell: ids are reused, and another user can make
// processes until one has a dead writer's id. So each process that opens a
// database in loaded mode registers as a writer, once (a forked child again,
// under its own id): RegisterWriter takes a write lock (a classic fcntl
// lock, which belongs to the process, is not inherited by fork and is
// dropped by the kernel when the process ends or execs) on the byte at
// offset <id> of /dev/shm/kelvo-<euid>/.writers, in the user's own 0700
// directory (always there, whatever root the section seam gives), which no
// other user can open. WriterAlive(id) asks whether that byte is
// locked. So no process of another user, and no process of this user that
// never opened a database, keeps a dead writer's record held. False from
// RegisterWriter when the registry cannot be had (the user's directory
// refused); nothing in it costs a field write anything.
// Limits: all processes that share record areas must see one another's ids
// (one PID namespace); a process of the same user that takes a dead writer's
// id and opens a database keeps the dead writer's record held until it ends;
// and, like the descriptors behind section views, the registry's must not be
// closed behind the library's back.
// On Windows a writer counts as alive while a process of its id runs as the
// same user (the system's check of the process's token; there is nothing to
// register), with the same limit.
bool RegisterWriter();
// False only when no live process registered under `id`, so that what a
// writer of that id held may be taken over. Where the registry cannot be
// read, false only when the process has certainly ended (gone or a zombie).
bool WriterAlive(uint32_t id);

// ---- Test seam ---------------------------------------------------------------
//
// Counts the operations that can fail while a file is written or replaced
// (each File::Write, File::Sync, File::SetLength, and each step of Commit:
// permission change, rename, directory sync, and the reservation, writes,
// truncations and syncs of an in-place rewrite and of its copy of the old
// content, and the copy's removal) and makes the Nth one fail, or records
// their order.
// Not part of the shared library's interface; only tests link against it.
namespace fault {
// 0 disables injection. Resets the counter.
void FailOperation(int n);
// Operations counted since the last FailOperation.
int OperationCount();
// Kills the process (SIGKILL) at the Nth counted operation; 0 disables.
// Resets the counter.
void KillAtOperation(int n);
// Records each counted operation by name ("copy sync", "rename", ...) from
// now on (or stops); starts an empty record either way.
void TraceOperations(bool on);
std::vector<std::string> TracedOperations();
}  // namespace fault

// Where copies of old content go that cannot go beside their file:
// `dir`/kelvo-<euid>/ instead of /var/tmp/kelvo-<euid>/; empty restores the
// default. Not part of the shared library's interface.
namespace replaceseam {
void SetUndoRoot(const std::string& dir);
}  // namespace replaceseam

}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_H_
