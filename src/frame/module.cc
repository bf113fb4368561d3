#include "frame/module.h"

#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "core/layout.h"
#include "frame/guard.h"
#include "frame/streams.h"

namespace kelvo {

CDBModule& Module() {
  static CDBModule module;
  return module;
}

CDBModule::~CDBModule() { ExitInstance(); }

CRecordDatabase* CDBModule::CreateDatabase(const char* name) {
  if (name == nullptr || BoundedLength(name, kMaxNameLength) > kMaxNameLength) {
    return nullptr;
  }
  auto db = std::make_unique<CRecordDatabase>(name);
  Register(db.get());
  return db.release();
}

int CDBModule::CloseDatabase(CRecordDatabase*& db) {
  for (auto it = m_openDatabases.begin(); it != m_openDatabases.end(); ++it) {
    if (*it == db) {
      m_openDatabases.erase(it);
      delete db;
      db = nullptr;
      return 1;
    }
  }
  return 0;
}

int CDBModule::ExitInstance() {
  if (m_bExited) return 0;
  m_bExited = true;
  while (!m_openDatabases.empty()) {
    CRecordDatabase* db = m_openDatabases.front();
    m_openDatabases.pop_front();
    delete db;
  }
  for (void* view : m_locationViews) {
    void* copy = view;
    ReleaseSection(&copy);
  }
  return 0;
}

int CDBModule::MapInto(void** ppView, std::unique_ptr<platform::SectionView> view) {
  if (!view) return 0;
  void* base = view->base();
  m_sectionHandles.emplace(base, std::move(view));
  *ppView = base;
  return 1;
}

int CDBModule::CreateSection(void** ppView, const std::string& name, uint32_t size,
                             const platform::SectionFill& fill, bool* pCreated) {
  if (ppView == nullptr || *ppView != nullptr) return 0;
  return MapInto(ppView, platform::CreateSection(name, size, fill, pCreated));
}

int CDBModule::OpenSection(void** ppView, const std::string& name) {
  if (ppView == nullptr || *ppView != nullptr) return 0;
  return MapInto(ppView, platform::OpenSection(name));
}

int CDBModule::ReleaseSection(void** ppView) {
  if (ppView == nullptr || *ppView == nullptr) return 0;
  auto it = m_sectionHandles.find(*ppView);
  if (it == m_sectionHandles.end()) return 0;
  m_sectionHandles.erase(it);  // unmaps
  *ppView = nullptr;
  return 1;
}

std::size_t CDBModule::ViewSize(const void* view) const {
  auto it = m_sectionHandles.find(view);
  return it == m_sectionHandles.end() ? 0 : it->second->size();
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
    CRecordDatabase* local = kelvo::FromHandle(*pDb);
    Module().CloseDatabase(local);
    *pDb = kelvo::ToHandle(local);
    return local == nullptr ? 1 : 0;
  });
}

}  // extern "C"
