// Making, registering and destroying databases: the module's operations
// that need a database's type. The module itself (frame/module.cc), a floor
// below, knows databases only by name.
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/layout.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "frame/streams.h"

namespace kelvo {

CRecordDatabase* CDBModule::CreateDatabase(const char* name) {
  if (name == nullptr || BoundedLength(name, kMaxNameLength) > kMaxNameLength) {
    return nullptr;
  }
  auto db = std::make_unique<CRecordDatabase>(name);
  if (!Register(db.get())) return nullptr;
  return db.release();
}

bool CDBModule::Register(CRecordDatabase* db) {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  if (m_bExited.load(std::memory_order_relaxed)) return false;
  // Everything that can throw comes before the handle goes live.
  std::list<CRecordDatabase*> node(1, db);
  auto entry = m_entries.emplace(db, Entry{nullptr, {}});
  if (!entry.second) return false;  // registered already
  DBHandle handle = detail::g_handles.Add(db);
  if (handle == nullptr) {
    m_entries.erase(entry.first);
    return false;
  }
  db->m_handle = handle;
  m_openDatabases.splice(m_openDatabases.end(), node);
  entry.first->second = Entry{handle, std::prev(m_openDatabases.end())};
  return true;
}

void CDBModule::Unregister(CRecordDatabase* db, const Entry& entry) {
  detail::g_handles.Remove(entry.handle);
  m_openDatabases.erase(entry.node);
  m_entries.erase(db);
}

int CDBModule::CloseDatabase(CRecordDatabase*& db) {
  {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    auto it = m_entries.find(db);
    if (it == m_entries.end()) return 0;
    Unregister(db, it->second);
  }
  // Outside the lock: a loaded database releases its record area, and other
  // threads go on creating and closing meanwhile.
  delete db;
  db = nullptr;
  return 1;
}

int CDBModule::CloseHandle(DBHandle& handle) {
  CRecordDatabase* db;
  {
    // Looked up under the lock, so that of two threads closing copies of
    // one handle only one destroys the database.
    std::lock_guard<std::mutex> lock(m_registryMutex);
    db = detail::g_handles.Find(handle);
    auto it = m_entries.find(db);
    if (db == nullptr || it == m_entries.end()) return 0;  // not this module's
    Unregister(db, it->second);
  }
  delete db;
  handle = nullptr;
  return 1;
}

int CDBModule::ExitInstance() {
  std::list<CRecordDatabase*> databases;
  {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    if (m_bExited.exchange(true)) return 0;
    for (auto& entry : m_entries) detail::g_handles.Remove(entry.second.handle);
    m_entries.clear();
    databases.swap(m_openDatabases);
  }
  for (CRecordDatabase* db : databases) delete db;
  std::vector<void*> views;
  {
    std::lock_guard<std::mutex> lock(m_saveMutex);
    views.swap(m_locationViews);  // nothing is advertised any more
    m_lastSaveTime = 0;
    m_strLastSavePath.clear();
  }
  for (void* view : views) {
    void* copy = view;
    ReleaseSection(&copy);
  }
  return 0;
}

}  // namespace kelvo

using kelvo::CRecordDatabase;
using kelvo::Guarded;
using kelvo::Module;

extern "C" {

DBHandle Kelvo_CreateDatabase(const char* name) {
  return Guarded<DBHandle>([&] { return kelvo::ToHandle(Module().CreateDatabase(name)); });
}

int Kelvo_CloseDatabase(DBHandle* pDb) {
  return Guarded<int>([&] {
    if (pDb == nullptr) return 0;
    if (*pDb == nullptr) return 1;
    DBHandle local = *pDb;
    Module().CloseHandle(local);
    *pDb = local;
    return local == nullptr ? 1 : 0;
  });
}

}  // extern "C"
