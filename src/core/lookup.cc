// Finding records by name or ID, and reading a record's ID and name back.
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"

using kelvo::FromHandle;
using kelvo::Guarded;

namespace {

// The name read from field 2 goes through a buffer of this size: a wider
// field is not a name.
const uint32_t kNameReadBuffer = 64;

}  // namespace

extern "C" {

uint32_t Kelvo_GetRecordCount(DBHandle db) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    kelvo::CRecordDatabase* d = FromHandle(db);
    return d == nullptr ? 0 : d->m_nameIndex.GetCount();
  });
}

RecordHandle Kelvo_GetRecordHandle(DBHandle db, const char* name, uint32_t id) {
  return Guarded<RecordHandle>([&]() -> RecordHandle {
    kelvo::CRecordDatabase* d = FromHandle(db);
    if (d == nullptr) return 0;
    RecordHandle handle = 0;
    if (name != nullptr && d->m_nameIndex.Lookup(name, &handle)) return handle;
    handle = 0;
    if (id != 0) d->m_idIndex.Lookup(id, &handle);
    return handle;
  });
}

uint32_t Kelvo_GetRecordID(DBHandle db, const char* name) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    kelvo::CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || name == nullptr) return 0;
    RecordHandle handle = 0;
    if (!d->m_nameIndex.Lookup(name, &handle)) return 0;
    uint8_t id[4] = {};
    uint32_t type = 0, size = sizeof id;
    if (!Kelvo_ReadRecord(db, handle, kelvo::kFieldId, id, &type, &size)) return 0;
    return kelvo::LoadU32(id);
  });
}

int Kelvo_GetRecordName(DBHandle db, uint32_t id, char* buffer, uint32_t bufferSize) {
  return Guarded<int>([&] {
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, bufferSize);
    kelvo::CRecordDatabase* d = FromHandle(db);
    if (d == nullptr) return 0;
    RecordHandle handle = 0;
    if (!d->m_idIndex.Lookup(id, &handle)) return 0;
    char name[kNameReadBuffer] = {};
    uint32_t type = 0, size = sizeof name;
    if (!Kelvo_ReadRecord(db, handle, kelvo::kFieldName, name, &type, &size)) return 0;
    std::size_t length = strnlen(name, size);
    // The name and its zero must fit; a buffer too small stays cleared.
    if (length + 1 > bufferSize) return 0;
    std::memcpy(buffer, name, length);
    return 1;
  });
}

}  // extern "C"
