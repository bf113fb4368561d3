// DBHandle <-> database object. A handle is an opaque value of the module's
// handle table (frame/module.h), never an address.
#ifndef KELVO_CORE_HANDLE_H_
#define KELVO_CORE_HANDLE_H_

#include "core/database.h"
#include "frame/module.h"
#include "kelvo/kelvo.h"

namespace kelvo {

// The live database behind `db`; null for a null, closed, forged or never
// returned value. Every export that takes a handle goes through this first.
inline CRecordDatabase* FromHandle(DBHandle db) { return Module().Find(db); }
// The handle a registered database was given; null for null.
inline DBHandle ToHandle(const CRecordDatabase* db) {
  return db == nullptr ? nullptr : db->m_handle;
}

}  // namespace kelvo

#endif  // KELVO_CORE_HANDLE_H_
