// The exported schema, record and field functions.
#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"

using kelvo::CRecordDatabase;
using kelvo::FromHandle;
using kelvo::Guarded;

extern "C" {

uint32_t Kelvo_CreateField(DBHandle db, const char* typeName, uint32_t fieldId,
                           uint32_t fieldType, uint32_t fieldSize) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    CRecordDatabase* d = FromHandle(db);
    // Without a database the answer is 0; otherwise CreateField's own result is passed on.
    return d == nullptr ? 0 : d->CreateField(typeName, fieldId, fieldType, fieldSize);
  });
}

// A handle holds the record number in its high half and the group number in its low half, both
// counted from 1, so 0 names no record and can report failure.
RecordHandle Kelvo_CreateRecord(DBHandle db, const char* typeName,
                                const char* groupName) {
  return Guarded<RecordHandle>([&]() -> RecordHandle {
    CRecordDatabase* d = FromHandle(db);
    return d == nullptr ? 0 : d->CreateRecord(typeName, groupName);
  });
}

}  // extern "C"
