// The schema as a file: read from where it is named or beside its database,
// and written beside the database in one step (a temporary file renamed
// over the old one), so that no reader ever meets half of it.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"

namespace kelvo {
namespace codec {

namespace {

const std::size_t kMaxSchemaFile = 16u << 20;
const char kBeside[] = ".schema.json";

[[noreturn]] void FileFault(const std::string& message) {
  throw Error(Reason::kBadTypes, message);
}

// The file's text; false when there is no file at `path`. Only a regular
// file is read: a FIFO or a device named by mistake (or planted) would
// block or never end.
#ifdef _WIN32
bool ReadText(const std::string& path, std::string* text) {
  namespace fs = std::filesystem;
  const fs::path p = fs::u8path(path);
  std::error_code ec;
  fs::file_status status = fs::status(p, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (status.type() == fs::file_type::not_found) return false;
    FileFault("cannot read " + path + ": " + ec.message());
  }
  if (status.type() == fs::file_type::directory) FileFault(path + " is a directory, not a schema");
  if (status.type() != fs::file_type::regular) FileFault(path + " is not a regular file");
  std::ifstream in(p, std::ios::binary);
  if (!in) FileFault("cannot read " + path + ": " + std::strerror(errno));
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text->append(buf, static_cast<std::size_t>(in.gcount()));
    if (text->size() > kMaxSchemaFile) {
      FileFault(path + " is larger than 16 MB, more than a schema needs");
    }
  }
  if (in.bad()) FileFault("cannot read " + path + ": " + std::strerror(errno));
  return true;
}
#else
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `owner`: when not null, the file must belong to this user, to the one
// running or to root, and not be writable by others: a schema found beside
// a database in a shared directory is trusted no further than the database.
bool ReadText(const std::string& path, std::string* text, const uid_t* owner = nullptr) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    FileFault("cannot read " + path + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) FileFault("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) FileFault(path + " is a directory, not a schema");
  if (!S_ISREG(st.st_mode)) FileFault(path + " is not a regular file");
  if (owner != nullptr && ((st.st_uid != *owner && st.st_uid != ::geteuid() && st.st_uid != 0) ||
                           (st.st_mode & S_IWOTH) != 0)) {
    FileFault(path + ((st.st_mode & S_IWOTH) != 0
                          ? std::string(" may be written by every user")
                          : " belongs to another user (uid " + std::to_string(st.st_uid) + ")") +
              ": a schema beside a database is read only when it is its owner's or yours, "
              "writable by nobody else; name it with --schema to use it all the same");
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FileFault("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    if (text->size() > kMaxSchemaFile) {
      FileFault(path + " is larger than 16 MB, more than a schema needs");
    }
  }
  return true;
}
#endif

Types ParseFile(const std::string& path, const std::string& text) {
  try {
    return Types::ParseText(text);
  } catch (const Error& e) {
    throw Error(e.reason(), e.message(), e.path().empty() ? path : path + ": " + e.path());
  }
}

#ifdef _WIN32

std::wstring Wide(const std::string& utf8) {
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()),
                                nullptr, 0);
  if (n <= 0 && !utf8.empty()) FileFault(utf8 + " is not a UTF-8 path");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], n);
  return wide;
}

void WriteReplacing(const std::string& target, const std::string& temporary,
                    const std::string& text) {
  const std::wstring to = Wide(target), from = Wide(temporary);
  HANDLE h = ::CreateFileW(from.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FileFault("cannot write " + target + " (error " + std::to_string(::GetLastError()) + ")");
  }
  DWORD written = 0;
  bool ok = ::WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) &&
            written == text.size() && ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!ok || !::MoveFileExW(from.c_str(), to.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = ::GetLastError();
    ::DeleteFileW(from.c_str());
    FileFault("cannot write " + target + " (error " + std::to_string(error) + ")");
  }
}

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

#else

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw errno;
    done += static_cast<std::size_t>(n);
  }
}

void WriteReplacing(const std::string& target, const std::string& temporary,
                    const std::string& text) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) FileFault("cannot write " + target + ": " + std::strerror(errno));
  int error = 0;
  try {
    // A replacement keeps the old file's permission bits: a schema kept
    // private stays so.
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      ::fchmod(fd, old.st_mode & 07777);
    }
    WriteAll(fd, text);
    if (::fsync(fd) != 0) throw errno;
  } catch (int e) {
    error = e;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    FileFault("cannot write " + target + ": " + std::strerror(error));
  }
  // The rename itself reaches the disk with its directory.
  std::string dir = std::filesystem::path(target).parent_path().string();
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

#endif

}  // namespace

Types Types::Load(const std::string& path) {
  std::string text;
  if (!ReadText(path, &text)) FileFault("cannot read " + path + ": no such file");
  return ParseFile(path, text);
}

std::string Types::PathBeside(const std::string& databasePath) {
  return databasePath + kBeside;
}

Types Types::LoadFor(const std::string& databasePath, const std::string& explicitPath,
                     std::string* foundAt) {
  if (foundAt) foundAt->clear();
  const std::string path = explicitPath.empty() ? PathBeside(databasePath) : explicitPath;
  std::string text;
  bool found;
#ifdef _WIN32
  found = ReadText(path, &text);
#else
  // Beside the database, the schema speaks for the database's owner.
  struct stat db;
  uid_t owner = ::geteuid();
  if (explicitPath.empty() && ::stat(databasePath.c_str(), &db) == 0) owner = db.st_uid;
  found = ReadText(path, &text, explicitPath.empty() ? &owner : nullptr);
#endif
  if (!found) {
    if (!explicitPath.empty()) FileFault("cannot read " + path + ": no such file");
    return Types();
  }
  Types t = ParseFile(path, text);
  if (foundAt) *foundAt = path;
  return t;
}

void Types::SaveBeside(const std::string& databasePath) const {
  const std::string target = PathBeside(databasePath);
  const std::filesystem::path p(target);
  const std::string text = ToJson().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  static std::atomic<unsigned> counter{0};
  const std::string base = p.parent_path().empty() ? "" : p.parent_path().string() + "/";
  for (int attempt = 0;; ++attempt) {
    const std::string temporary = base + "." + p.filename().string() + ".tmp-" +
                                  std::to_string(ProcessId()) + "-" + std::to_string(++counter);
    try {
      WriteReplacing(target, temporary, text);
      return;
    } catch (const Error&) {
      // A name another writer took in the meantime: try the next one.
      if (attempt >= 8 || !std::filesystem::exists(temporary)) throw;
    }
  }
}

}  // namespace codec
}  // namespace kelvo
