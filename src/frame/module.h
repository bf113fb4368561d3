// The module object: everything the library keeps per process.
#ifndef KELVO_FRAME_MODULE_H_
#define KELVO_FRAME_MODULE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/platform.h"

namespace kelvo {

class CRecordDatabase;

class CDBModule {
 public:
  CDBModule() = default;
  // Runs ExitInstance first, so databases are destroyed while the section
  // registry they release into is still whole.
  ~CDBModule();
  CDBModule(const CDBModule&) = delete;
  CDBModule& operator=(const CDBModule&) = delete;

  CRecordDatabase* CreateDatabase(const char* name);
  CRecordDatabase* OpenDatabase(const char* path);           // store/open.cc
  int SaveDatabase(CRecordDatabase* db, const char* path);   // store/save.cc
  // 1 and *db = null when *db was registered and is now destroyed; else 0.
  int CloseDatabase(CRecordDatabase*& db);
  void Register(CRecordDatabase* db) { m_openDatabases.push_back(db); }

  // Named shared sections, mapped into the caller's view variable. A view
  // variable that holds a view is never overwritten (the call gives 0).
  // CreateSection also reports whether it created the section (and ran
  // `fill` on it) or attached to a live one.
  int CreateSection(void** ppView, const std::string& name, uint32_t size,
                    const platform::SectionFill& fill = nullptr,
                    bool* pCreated = nullptr);
  int OpenSection(void** ppView, const std::string& name);
  int ReleaseSection(void** ppView);
  // Bytes reachable from a registered view; 0 for anything else. Stands in
  // for probing a view before it is compared or filled.
  std::size_t ViewSize(const void* view) const;
  std::size_t SectionCount() const { return m_sectionHandles.size(); }

  // Destroys the open databases in order of registration, then releases
  // the advertised location views. Runs once.
  int ExitInstance();

  std::list<CRecordDatabase*> m_openDatabases;
  std::unordered_map<const void*, std::unique_ptr<platform::SectionView>>
      m_sectionHandles;
  uint32_t m_lastSaveTime = 0;
  std::string m_strLastSavePath;
  std::vector<void*> m_locationViews;

 private:
  int MapInto(void** ppView, std::unique_ptr<platform::SectionView> view);
  bool m_bExited = false;
};

// The process's one module object, constructed on first use.
CDBModule& Module();

}  // namespace kelvo

#endif  // KELVO_FRAME_MODULE_H_
