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
    if (db == nullptr) return 0;
    return FromHandle(db)->CreateField(typeName, fieldId, fieldType, fieldSize);
  });
}

RecordHandle Kelvo_CreateRecord(DBHandle db, const char* typeName,
                                const char* groupName) {
  return Guarded<RecordHandle>([&]() -> RecordHandle {
    if (db == nullptr) return 0;
    return FromHandle(db)->CreateRecord(typeName, groupName);
  });
}

}  // extern "C"
