/*
 * Finds records, reads fields and explains why a database will not open. OpenFailure puts a prefix
 * before the text of OpenCause, which asks the library's diagnosis first and turns to DeeperCause,
 * with a FileVerdict, only when that leaves the failure unexplained. FindRecord yields a handle
 * that ReadField can use with the same open database; both return false on failure.
 */
#include "live.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/statvfs.h>
#endif

#include "commands.h"
#include "file_image.h"
#include "kelvo/diagnose.hpp"
#include "values.h"

namespace kelvo_tool {

namespace {

// A size no field has: a read that leaves it in place found no field.
const uint32_t kUnsetSize = 0xFFFFFFFF;

// strtoull would accept a sign or a leading space, and would wrap a negative number, so these are
// refused first. *value is written only on success.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* value) {
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  // Only a 0x prefix selects base 16: 0x10 gives 16, while 010 gives 10, not the octal 8.
  bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // strtoull sets errno on overflow but does not clear it on success, so an older error must be
  // wiped first.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == s.c_str() || *end != 0 || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

namespace {

// What the library would not say of a file that passes every outside look.
std::string DeeperCause(const std::string& path, const FileVerdict& v) {
  if (v.errors != 0) {
    return "it is damaged: " + v.firstError +
           (v.errors > 1 ? " (and " + std::to_string(v.errors - 1) + " more problems)" : "") +
           "; kelvo check " + path + " lists them; save it anew from its source, or use a copy";
  }
  const std::string area = RecordAreaName(v.database, v.stamp);
  if (SectionLive(area)) {
    return "another file of database \"" + Printable(v.database) + "\" saved in the same second "
           "(stamp " + std::to_string(v.stamp) + ") is loaded now and holds the record area " +
           Printable(area) + ", and this file is not a copy of it; close the programs that have "
           "the other file open, or save this one anew (which gives it a stamp of its own)";
  }
  std::string room;
#ifndef _WIN32
  struct statvfs fs;
  if (::statvfs("/dev/shm", &fs) == 0) {
    room = "/dev/shm has " + Megabytes(uint64_t(fs.f_bavail) * fs.f_frsize) + " free";
  }
#endif
  const std::string limits = MemoryLimits();
  if (!limits.empty()) room += (room.empty() ? "" : "; ") + limits;
  // The estimate adds 33 bytes a record to the file's size: 1000 records add 33000 bytes.
  return "its " + std::to_string(v.records) + " records could not be placed in shared memory "
         "(their area takes about " + Megabytes(v.size + 33 * v.records) + ")" +
         (room.empty() ? "" : ": " + room);
}

}  // namespace

std::string OpenCause(const std::string& path, const FileVerdict* known) {
  const kelvo::detail::Diagnosis d = kelvo::detail::DiagnoseOpen(path);
  if (!d.unexplained) return d.why;
  FileVerdict verdict;
  // Without a verdict from the caller the file is analysed here; if even that fails, the loader's
  // error is returned as the cause.
  if (known == nullptr) {
    FileImage image;
    std::string error;
    if (!LoadFileImage(path, &image, &error)) return error;
    verdict = Verdict(image);
    known = &verdict;
  }
  return DeeperCause(path, *known);
}

std::string OpenFailure(const std::string& path, const FileVerdict* known) {
  return "cannot open " + path + ": " + OpenCause(path, known);
}

FileVerdict Verdict(const FileImage& image) {
  FileVerdict v;
  v.errors = image.errors;
  for (const Problem& p : image.problems) {
    // Warnings are passed over, so firstError is the first real error in the list and stays empty
    // when there is none.
    if (p.warning) continue;
    v.firstError = p.what + " (at byte " + std::to_string(p.offset) + ")";
    break;
  }
  v.database = image.name;
  v.stamp = image.timeStamp;
  v.records = image.recordCount;
  v.size = image.Size();
  return v;
}

bool FindRecord(DBHandle db, const std::string& given, RecordHandle* handle,
                std::string* error) {
  uint64_t v = 0;
  *handle = 0;
  if (!given.empty() && given[0] == '#') {
    // Zero is refused because 0 in the ID argument is what the lookup by name below passes along
    // with its name.
    if (!ParseUnsigned(given.substr(1), UINT32_MAX, &v) || v == 0) {
      *error = "\"" + given + "\" is no record ID (#1 to #4294967295)";
      return false;
    }
    *handle = Kelvo_GetRecordHandle(db, nullptr, static_cast<uint32_t>(v));
  } else if (!given.empty() && given[0] == '@') {
    if (!ParseUnsigned(given.substr(1), UINT32_MAX, &v)) {
      *error = "\"" + given + "\" is no record handle (@0x00010001)";
      return false;
    }
    *handle = static_cast<RecordHandle>(v);
    // The handle is taken as given, so it must be checked: record type 0 means no such record, and
    // the handle becomes 0 to reach the common failure below.
    if (Kelvo_GetRecordType(db, *handle) == 0) *handle = 0;
  } else {
    *handle = Kelvo_GetRecordHandle(db, given.c_str(), 0);
  }
  if (*handle == 0) {
    *error = "no record " + given + " in this database";
    return false;
  }
  return true;
}

bool ReadField(DBHandle db, RecordHandle handle, uint32_t fieldId,
               std::vector<uint8_t>* bytes, uint32_t* pType) {
  // A null buffer makes the library report the size and type of a field
  // that exists, and nothing for one that does not.
  uint32_t type = 0, size = kUnsetSize;
  Kelvo_ReadRecord(db, handle, fieldId, nullptr, &type, &size);
  if (size == kUnsetSize) return false;
  // From here on the old content of bytes is gone, even if the read below fails; *pType is set
  // only on success.
  bytes->assign(size, 0);
  uint32_t capacity = size;
  // A zero-byte field needs a buffer that is not null.
  uint8_t dummy = 0;
  if (!Kelvo_ReadRecord(db, handle, fieldId, size ? bytes->data() : &dummy, &type,
                        &capacity)) {
    return false;
  }
  if (pType) *pType = type;
  return true;
}

std::string IsoTimeNs(uint64_t ns) {
  const uint64_t seconds = ns / 1000000000u;
  std::string text = seconds <= UINT32_MAX ? IsoTime(static_cast<uint32_t>(seconds)) : "?";
  // Beyond 4294967295 seconds the text is "?", which has no Z to put a fraction before and is
  // returned unchanged.
  if (text.empty() || text.back() != 'Z') return text;
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09u", static_cast<unsigned>(ns % 1000000000u));
  // For 1500000000 ns the whole second is 1, and .500000000 goes in just before the Z.
  return text.insert(text.size() - 1, fraction);
}

bool ParseFieldId(const std::string& text, uint32_t* fieldId, std::string* error) {
  uint64_t v = 0;
  // The parser is the one used for record IDs, so hex works here too: 0x1F is field 31.
  if (!ParseUnsigned(text, 65535, &v) || v == 0) {
    *error = "\"" + text + "\" is no field number (1 to 65535)";
    return false;
  }
  *fieldId = static_cast<uint32_t>(v);
  return true;
}

}  // namespace kelvo_tool
