// The module object: everything the library keeps per process.
#ifndef KELVO_FRAME_MODULE_H_
#define KELVO_FRAME_MODULE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"

namespace kelvo {

class CRecordDatabase;

// DBHandle values: a slot of this table and the slot's generation, so that
// a handle stays unique for the life of the process even when its slot and
// its database's address are reused. A handle value is
//   (generation << kSlotBits) | slot,   generation odd (so never 0).
// A slot's generation is odd while a database lives in it and goes up by
// one when it is filled and when it is emptied.
//
// The table is one static array that never moves, so that the check every
// call makes costs one load that depends on nothing but the handle: no lock,
// no pointer to follow. Lookups are safe against concurrent Add and Remove
// of other handles.
// A lock that needs no constructor to run, for the handle table, which must
// be ready before any static constructor: std::mutex is not constexpr
// everywhere (not with winpthreads). Its holders only touch a few words.
class CConstantLock {
 public:
  constexpr CConstantLock() = default;
  void lock() {
    while (m_held.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

class CHandleTable {
 public:
  static constexpr unsigned kSlotBits = 16;
  static constexpr uint32_t kSlots = uint32_t(1) << kSlotBits;  // databases open at once
  static constexpr uintptr_t kGenerationMask = ~uintptr_t(0) >> kSlotBits;

  constexpr CHandleTable() = default;
  CHandleTable(const CHandleTable&) = delete;
  CHandleTable& operator=(const CHandleTable&) = delete;

  // The live database behind `handle`, or null for anything else.
  CRecordDatabase* Find(DBHandle handle) const {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    uintptr_t generation = value >> kSlotBits;
    const Slot& s = m_slots[value & (kSlots - 1)];
    if ((generation & 1) == 0 || s.generation.load(std::memory_order_acquire) != generation) {
      return nullptr;
    }
    return s.db.load(std::memory_order_relaxed);
  }

  // The word that names `handle`'s database while it lives: its slot's
  // generation, which equals the handle's high bits until the database is
  // closed (bindings, kelvo.h, read it in line). Never moves.
  const uintptr_t* LiveWord(DBHandle handle) const {
    static_assert(sizeof(std::atomic<uintptr_t>) == sizeof(uintptr_t) &&
                      std::atomic<uintptr_t>::is_always_lock_free,
                  "an atomic word is a plain word to readers in C");
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    return reinterpret_cast<const uintptr_t*>(&m_slots[value & (kSlots - 1)].generation);
  }

  // A new handle for `db`, or null when every slot is taken.
  DBHandle Add(CRecordDatabase* db);
  // Ends `handle` (which must be live): it never matches again.
  void Remove(DBHandle handle);

 private:
  struct Slot {
    std::atomic<uintptr_t> generation{0};
    std::atomic<CRecordDatabase*> db{nullptr};
  };

  Slot m_slots[kSlots];
  // Guards the members below; lookups never take it.
  CConstantLock m_mutex;
  // Emptied slots, reused last in first out: a list through m_nextFree,
  // each link the next slot + 1 (0 ends it), so that all starts zero.
  uint32_t m_nextFree[kSlots] = {};
  uint32_t m_freeHead = 0;
  uint32_t m_nextSlot = 0;  // slots below this have been handed out
};

namespace detail {
// Process-wide, shared by every module object; zero-initialised, so valid
// before any constructor runs.
extern CHandleTable g_handles;
}  // namespace detail

// Every member is safe to use from many threads at once, except that a
// database must not be used while another thread closes it.
class CDBModule {
 public:
  CDBModule() = default;
  // Runs ExitInstance first, so databases are destroyed while the section
  // registry they release into is still whole. The process's own module
  // object is never destroyed: it is torn down by UnloadLibrary.
  ~CDBModule();
  CDBModule(const CDBModule&) = delete;
  CDBModule& operator=(const CDBModule&) = delete;

  // The module owns its databases but knows them only by name: what makes,
  // registers and destroys them is defined where their type is known,
  // core/database_life.cc unless said otherwise.
  CRecordDatabase* CreateDatabase(const char* name);
  CRecordDatabase* OpenDatabase(const char* path);           // store/open.cc
  int SaveDatabase(CRecordDatabase* db, const char* path);   // store/save.cc
  // 1 and *db = null when *db was registered and is now destroyed; else 0.
  int CloseDatabase(CRecordDatabase*& db);
  // The same for a handle: 1 and handle = null when it was live.
  int CloseHandle(DBHandle& handle);
  // Gives `db` a handle and appends it to the registry, which then owns it.
  // False, and `db` stays the caller's, after ExitInstance or when the
  // registry is full.
  bool Register(CRecordDatabase* db);
  CRecordDatabase* Find(DBHandle handle) const { return detail::g_handles.Find(handle); }

  // Named shared sections, mapped into the caller's view variable. A view
  // variable that holds a view is never overwritten (the call gives 0).
  // CreateSection also reports whether it created the section (and ran
  // `fill` on it) or attached to a live one. After ExitInstance nothing is
  // mapped any more; releasing still works.
  int CreateSection(void** ppView, const std::string& name, uint32_t size,
                    const platform::SectionFill& fill = nullptr,
                    bool* pCreated = nullptr);
  int OpenSection(void** ppView, const std::string& name);
  int ReleaseSection(void** ppView);
  // Bytes reachable from a registered view; 0 for anything else. Stands in
  // for probing a view before it is compared or filled.
  std::size_t ViewSize(const void* view) const;
  std::size_t SectionCount() const;

  // The last successful save of this process (0 and "" when none).
  void SetLastSave(uint32_t timeStamp, std::string& path);  // takes `path`'s text
  uint32_t LastSaveTime() const;
  // Keeps a location view until ExitInstance; false (the caller still holds
  // the view) when it cannot.
  bool AddLocationView(void* view);

  // Destroys the open databases in order of registration, then releases
  // the advertised location views. Runs once; afterwards every database
  // call fails. In core/database_life.cc.
  int ExitInstance();
  bool Exited() const { return m_bExited.load(std::memory_order_acquire); }

  // ExitInstance, then the memory the registries still hold. The module
  // stays usable: every call on it fails cleanly.
  void UnloadLibrary();

  // Guarded by m_registryMutex (read them directly only where no other
  // thread can be calling).
  std::list<CRecordDatabase*> m_openDatabases;
  // Guarded by m_sectionMutex.
  std::unordered_map<const void*, std::unique_ptr<platform::SectionView>>
      m_sectionHandles;
  // Guarded by m_saveMutex.
  uint32_t m_lastSaveTime = 0;
  std::string m_strLastSavePath;
  std::vector<void*> m_locationViews;

 private:
  struct Entry {
    DBHandle handle;
    std::list<CRecordDatabase*>::iterator node;
  };
  // Takes a registered database out of every registry (lock held).
  void Unregister(CRecordDatabase* db, const Entry& entry);
  int MapInto(void** ppView, std::unique_ptr<platform::SectionView> view);

  mutable std::mutex m_registryMutex;
  std::unordered_map<const CRecordDatabase*, Entry> m_entries;
  mutable std::mutex m_sectionMutex;
  mutable std::mutex m_saveMutex;
  std::atomic<bool> m_bExited{false};
};

namespace detail {
// The process's module object lives here from library load (the load hook
// in module.cc builds it in place) and is never destroyed, so that calls
// made by the program's exit handlers and static destructors, which run
// before the unload hook's UnloadLibrary, still reach it, and calls after
// that fail cleanly.
extern std::aligned_storage_t<sizeof(CDBModule), alignof(CDBModule)> g_moduleStorage;
}  // namespace detail

inline CDBModule& Module() {
  return *std::launder(reinterpret_cast<CDBModule*>(&detail::g_moduleStorage));
}

}  // namespace kelvo

#endif  // KELVO_FRAME_MODULE_H_
