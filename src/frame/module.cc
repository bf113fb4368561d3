// The module object: the handle table, the registry of shared sections, the
// last save and the location views, and the hooks that build the module at
// load and tear it down at unload. Its operations that make, register and
// destroy databases need their type, and are defined with them
// (core/database_life.cc, store/open.cc, store/save.cc).
#include "frame/module.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// ---- Teardown -------------------------------------------------------------

CDBModule::~CDBModule() { ExitInstance(); }

void CDBModule::UnloadLibrary() {
  ExitInstance();
  // The write clock's thread runs this library's code: it ends before the
  // code goes.
  platform::StopWriteClock();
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
