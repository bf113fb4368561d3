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

namespace kelvo {
namespace platform {

// ---- Named shared sections -------------------------------------------------
//
// A section is a named block of shared memory of the current user. It exists
// while some process holds a view of it and is gone with the last view, also
// when the holder was killed. Two views of one name in one process are two
// independent mappings of the same memory.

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
// the name wait, so it must not create or open the same section itself.
using SectionFill = std::function<bool(void* base, std::size_t size)>;

// Maps the live section `name`, or creates it with `size` bytes (zeroed, then
// passed to `fill` if given) when no live one exists. Creating and filling is
// one step that no other opener can see half-done: a concurrent creator
// attaches to the filled section instead. *pCreated (if not null) tells which
// happened. Null on failure (bad name, no memory, fill refused).
std::unique_ptr<SectionView> CreateSection(const std::string& name,
                                           uint32_t size,
                                           const SectionFill& fill,
                                           bool* pCreated);

// Maps the live section `name`; null when no live process holds one.
std::unique_ptr<SectionView> OpenSection(const std::string& name);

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

// ---- Processes ---------------------------------------------------------------

// This process's id, never 0; a child made by fork() gets its own.
uint32_t CurrentProcessId();
// False only when process `id` has certainly ended (gone or a zombie), so
// that what it held may be taken over; an id of another user's process
// counts as alive.
bool ProcessAlive(uint32_t id);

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
