#include "frame/module.h"

#include <algorithm>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "core/layout.h"
#include "frame/guard.h"
#include "frame/streams.h"

namespace kelvo {

namespace detail {
std::aligned_storage_t<sizeof(CDBModule), alignof(CDBModule)> g_moduleStorage;
}  // namespace detail

// The module is built in place before anything can call the library and
// is never destroyed (see detail::g_moduleStorage). The compiler's load and
// unload hooks serve every platform: in a shared object an ELF destructor
// runs at dlclose, or at exit from _dl_fini, which the C runtime registered
// before main, so after every atexit handler and static destructor of the
// program; in a DLL the runtime runs both from DllMain, the destructor at
// unload or after exit() has run the program's handlers and static
// destructors; linked into a program, the constructor runs before the
// program's own static objects and the destructor after them. The lowest
// priority runs first at load and last at unload. They live here, with the
// module they build, so that a program that compiles in parts of the
// platform layer (the kelvo tool) gets no module of its own.
__attribute__((constructor(101))) static void LoadKelvo() {
  new (&detail::g_moduleStorage) CDBModule();
}
__attribute__((destructor(101))) static void UnloadKelvo() { Module().UnloadLibrary(); }

// ---- CHandleTable ---------------------------------------------------------

CHandleTable detail::g_handles;

DBHandle CHandleTable::Add(CRecordDatabase* db) {
  std::lock_guard<CConstantLock> lock(m_mutex);
  uint32_t slot;
  if (m_freeHead != 0) {
    slot = m_freeHead - 1;
    m_freeHead = m_nextFree[slot];
  } else {
    if (m_nextSlot == kSlots) return nullptr;
    slot = m_nextSlot++;
  }
  Slot& s = m_slots[slot];
  uintptr_t generation = (s.generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
  if ((generation & 1) == 0) generation = 1;  // wrapped round
  s.db.store(db, std::memory_order_relaxed);
  // Readers that see the new generation see the database with it.
  s.generation.store(generation, std::memory_order_release);
  return reinterpret_cast<DBHandle>((generation << kSlotBits) | slot);
}

void CHandleTable::Remove(DBHandle handle) {
  std::lock_guard<CConstantLock> lock(m_mutex);
  uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) & (kSlots - 1));
  Slot& s = m_slots[slot];
  s.generation.store(s.generation.load(std::memory_order_relaxed) + 1,
                     std::memory_order_release);
  s.db.store(nullptr, std::memory_order_relaxed);
  m_nextFree[slot] = m_freeHead;
  m_freeHead = slot + 1;
}

// ---- Databases ------------------------------------------------------------

CDBModule::~CDBModule() { ExitInstance(); }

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

void CDBModule::UnloadLibrary() {
  ExitInstance();
  // What the containers still hold, so that a dlopen and dlclose cycle
  // leaks nothing.
  std::lock_guard<std::mutex> registry(m_registryMutex);
  std::unordered_map<const CRecordDatabase*, Entry>().swap(m_entries);
  std::lock_guard<std::mutex> sections(m_sectionMutex);
  std::unordered_map<const void*, std::unique_ptr<platform::SectionView>>().swap(
      m_sectionHandles);
  std::lock_guard<std::mutex> save(m_saveMutex);
  std::vector<void*>().swap(m_locationViews);
  std::string().swap(m_strLastSavePath);
}

// ---- Last save and location views -------------------------------------------

void CDBModule::SetLastSave(uint32_t timeStamp, std::string& path) {
  std::lock_guard<std::mutex> lock(m_saveMutex);
  if (Exited()) return;
  m_strLastSavePath.swap(path);
  m_lastSaveTime = timeStamp;
}

uint32_t CDBModule::LastSaveTime() const {
  std::lock_guard<std::mutex> lock(m_saveMutex);
  return m_lastSaveTime;
}

bool CDBModule::AddLocationView(void* view) {
  std::lock_guard<std::mutex> lock(m_saveMutex);
  if (Exited()) return false;
  try {
    m_locationViews.push_back(view);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---- Named shared sections ------------------------------------------------------

int CDBModule::MapInto(void** ppView, std::unique_ptr<platform::SectionView> view) {
  if (!view) return 0;
  void* base = view->base();
  std::lock_guard<std::mutex> lock(m_sectionMutex);
  if (Exited()) return 0;  // unmaps
  m_sectionHandles.emplace(base, std::move(view));
  *ppView = base;
  return 1;
}

int CDBModule::CreateSection(void** ppView, const std::string& name, uint32_t size,
                             const platform::SectionFill& fill, bool* pCreated) {
  if (ppView == nullptr || *ppView != nullptr || Exited()) return 0;
  return MapInto(ppView, platform::CreateSection(name, size, fill, pCreated));
}

int CDBModule::OpenSection(void** ppView, const std::string& name) {
  if (ppView == nullptr || *ppView != nullptr || Exited()) return 0;
  return MapInto(ppView, platform::OpenSection(name));
}

int CDBModule::ReleaseSection(void** ppView) {
  if (ppView == nullptr || *ppView == nullptr) return 0;
  std::unique_ptr<platform::SectionView> view;
  {
    std::lock_guard<std::mutex> lock(m_sectionMutex);
    auto it = m_sectionHandles.find(*ppView);
    if (it == m_sectionHandles.end()) return 0;
    view = std::move(it->second);
    m_sectionHandles.erase(it);
  }
  view.reset();  // unmaps, outside the lock
  *ppView = nullptr;
  return 1;
}

std::size_t CDBModule::ViewSize(const void* view) const {
  std::lock_guard<std::mutex> lock(m_sectionMutex);
  auto it = m_sectionHandles.find(view);
  return it == m_sectionHandles.end() ? 0 : it->second->size();
}

std::size_t CDBModule::SectionCount() const {
  std::lock_guard<std::mutex> lock(m_sectionMutex);
  return m_sectionHandles.size();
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
