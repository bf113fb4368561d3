// Telling whether a file's records are loaded somewhere, whether a path
// still names an open database's file, advertising where a database file
// lies, copying the advertised file, and the last save time.
#include <cstring>
#include <mutex>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "kelvo/kelvo.h"
#include "store/reader.h"

namespace kelvo {

namespace {

// Location record: u32 time stamp, then a zero-terminated path.
const uint32_t kLocationSize = 264;
const uint32_t kLocationPath = 4;
const uint32_t kLocationPathField = kLocationSize - kLocationPath;
const uint32_t kMaxLocationName = 49;  // keeps the section name within 64 bytes
const uint32_t kMaxLocationPath = kLocationPathField - 1;

// The file readers here share the file with other readers, as an open
// does: a reader of another user cannot lock them out, and they wait only
// for an in-place rewrite of the file.
bool ReadHeaderShared(const char* path, CFile* file, FileHeader* header) {
  return path != nullptr && file->Open(path, CFile::modeReadDenyWrite) &&
         ReadFileHeader(*file, header);
}

// Reads the file as an attaching open does, for only the identity of
// everything an open reads tells this file's area from another file's of
// the same name and save second.
bool IsShared(const char* path) { return FileAreaLoaded(path); }

// Whether an open of `path` now would share the record area of `db`. The
// path's stamp settles it when it is that of a file found so before (the
// one the open read, at first). Otherwise the header's name and save stamp
// must be db's, for another name or stamp is another area, and then an
// attaching open of the file must find the file the area was filled from.
// The stamp is taken again after all that: a file replaced during the look
// is looked at afresh.
bool SharesArea(CRecordDatabase& db, const char* path) {
  if (path == nullptr || db.m_bBuildMode) return false;
  CRecordDatabase::FileOrigin& origin = db.m_origin;
  platform::FileStamp now;
  if (!platform::PathStamp(path, &now)) return false;
  {
    std::lock_guard<std::mutex> lock(origin.mutex);
    if (origin.stamped && origin.stamp == now) return true;
  }
  for (int look = 0; look < 3; ++look) {
    {
      CFile file;
      FileHeader header;
      if (!ReadHeaderShared(path, &file, &header) || header.timeStamp != origin.timeStamp ||
          db.m_strName != header.name) {
        return false;
      }
    }
    // Without a record area there is nothing to share but the name and
    // the stamp.
    const bool shares = db.m_pRecordArea == nullptr || FileAreaLoaded(path);
    platform::FileStamp after;
    if (!platform::PathStamp(path, &after)) return false;
    if (!(after == now)) {
      now = after;
      continue;
    }
    if (!shares) return false;
    std::lock_guard<std::mutex> lock(origin.mutex);
    origin.stamped = true;
    origin.stamp = now;
    return true;
  }
  return false;
}

bool CopyFile(const char* from, const char* to) {
  CFile source;
  if (!source.Open(from, CFile::modeReadDenyWrite)) return false;
  std::unique_ptr<platform::ReplacementFile> copy = platform::CreateReplacement(to);
  if (!copy) return false;
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t length = source.GetLength(), done = 0;
  if (!source.Seek(0)) return false;
  while (done < length) {
    uint64_t n = std::min<uint64_t>(chunk.size(), length - done);
    if (source.Read(chunk.data(), n) != n || !copy->file().Write(chunk.data(), n)) {
      return false;
    }
    done += n;
  }
  return copy->Commit();
}

}  // namespace

}  // namespace kelvo

using kelvo::CFile;
using kelvo::FileHeader;
using kelvo::Guarded;
using kelvo::Module;

extern "C" {

int Kelvo_IsSharedDatabase(const char* path) {
  return Guarded<int>([&] { return kelvo::IsShared(path) ? 1 : 0; });
}

int Kelvo_IsFileOfDatabase(DBHandle db, const char* path) {
  return Guarded<int>([&] {
    kelvo::CRecordDatabase* live = kelvo::FromHandle(db);
    return live != nullptr && kelvo::SharesArea(*live, path) ? 1 : 0;
  });
}

int Kelvo_CreateDBFileMappingInfo(const char* dbName, uint32_t timeStamp,
                                  const char* path) {
  return Guarded<int>([&] {
    if (dbName == nullptr || path == nullptr) return 0;
    std::size_t pathLength = kelvo::BoundedLength(path, kelvo::kMaxLocationPath);
    if (kelvo::BoundedLength(dbName, kelvo::kMaxLocationName) > kelvo::kMaxLocationName ||
        pathLength > kelvo::kMaxLocationPath) {
      return 0;
    }
    kelvo::CDBModule& module = Module();
    void* view = nullptr;
    if (!module.CreateSection(&view, kelvo::LocationSectionName(dbName),
                              kelvo::kLocationSize)) {
      return 0;
    }
    if (module.ViewSize(view) < kelvo::kLocationSize) {
      module.ReleaseSection(&view);
      return 0;
    }
    uint8_t* record = static_cast<uint8_t*>(view);
    std::memset(record, 0, kelvo::kLocationSize);
    kelvo::StoreU32(record, timeStamp);
    std::memcpy(record + kelvo::kLocationPath, path, pathLength);
    if (!module.AddLocationView(view)) {
      module.ReleaseSection(&view);
      return 0;
    }
    return 1;
  });
}

int Kelvo_CreateDBFileFromMapping(const char* dbName, const char* destPath) {
  return Guarded<int>([&] {
    if (dbName == nullptr || destPath == nullptr ||
        kelvo::BoundedLength(dbName, kelvo::kMaxLocationName) > kelvo::kMaxLocationName) {
      return 0;
    }
    kelvo::CDBModule& module = Module();
    void* view = nullptr;
    if (!module.OpenSection(&view, kelvo::LocationSectionName(dbName))) return 0;
    // Another process may rewrite the record at any time: copy it out at once.
    uint8_t record[kelvo::kLocationSize];
    bool whole = module.ViewSize(view) >= kelvo::kLocationSize;
    if (whole) std::memcpy(record, view, sizeof record);
    module.ReleaseSection(&view);
    if (!whole) return 0;
    const char* field = reinterpret_cast<const char*>(record + kelvo::kLocationPath);
    if (std::memchr(field, 0, kelvo::kLocationPathField) == nullptr) return 0;
    std::string advertised(field);

    {
      CFile file;
      FileHeader header;
      if (!kelvo::ReadHeaderShared(advertised.c_str(), &file, &header) ||
          header.timeStamp != kelvo::LoadU32(record)) {
        return 0;
      }
    }
    if (!kelvo::IsShared(advertised.c_str())) return 0;
    // Paths name files here, letter case included: "already in place" means
    // the same file, not a similar string.
    if (advertised == destPath || kelvo::platform::SameFile(advertised, destPath)) return 1;
    return kelvo::CopyFile(advertised.c_str(), destPath) ? 1 : 0;
  });
}

uint32_t Kelvo_GetLastDBSaveTime(int bRemembered, const char* path) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    if (Module().Exited()) return 0;
    if (bRemembered) return Module().LastSaveTime();
    CFile file;
    FileHeader header;
    return kelvo::ReadHeaderShared(path, &file, &header) ? header.timeStamp : 0;
  });
}

}  // extern "C"
