// DBHandle <-> database object.
#ifndef KELVO_CORE_HANDLE_H_
#define KELVO_CORE_HANDLE_H_

#include "core/database.h"
#include "kelvo/kelvo.h"

namespace kelvo {

inline CRecordDatabase* FromHandle(DBHandle db) {
  return reinterpret_cast<CRecordDatabase*>(db);
}
inline DBHandle ToHandle(CRecordDatabase* db) { return reinterpret_cast<DBHandle>(db); }

}  // namespace kelvo

#endif  // KELVO_CORE_HANDLE_H_
