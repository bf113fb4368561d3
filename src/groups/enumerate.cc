// Enumerations: record names, record classes, the records of one group and
// per-group handle lists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_guard.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "kelvo/containers.h"

using kelvo::CRecordDatabase;
using kelvo::FromHandle;
using kelvo::Guarded;
using kelvo::kMaxNameLength;
using kelvo::kNameBytes;

namespace {

const uint32_t kClassBuffer = 64;

// Records a group really has: as many as the file gives it handles for
// (in a loaded database bounded when it was opened, never by what the
// shared area says since).
uint32_t RecordsOf(const CRecordDatabase& db, uint32_t g) { return db.RecordCount(g); }

// The first loaded group whose name is exactly `name`, or -1. Build-mode
// groups are not enumerated per group.
long FindLoadedGroup(const CRecordDatabase& db, const char* name) {
  if (db.m_bBuildMode) return -1;
  std::size_t length = kelvo::BoundedLength(name, kelvo::kMaxNameLength);
  if (length > kelvo::kMaxNameLength) return -1;
  for (uint32_t g = 0; g < db.GroupCount(); ++g) {
    if (std::memcmp(db.GroupBlock(g).data, name, length + 1) == 0) return g;
  }
  return -1;
}

// The first loaded group bearing each name, as FindLoadedGroup finds it,
// built once so that looking up every group information entry stays linear.
// The names are copied: the group blocks lie in memory other processes share.
class GroupsByName {
 public:
  explicit GroupsByName(const CRecordDatabase& db) {
    if (db.m_bBuildMode) return;
    m_first.reserve(db.GroupCount());
    for (uint32_t g = 0; g < db.GroupCount(); ++g) {
      const char* name = reinterpret_cast<const char*>(db.GroupBlock(g).data);
      std::size_t length = strnlen(name, kNameBytes);
      // A name field without its zero byte equals no name.
      if (length < kNameBytes) m_first.emplace(std::string(name, length), g);
    }
  }
  long Find(const std::string& name) const {
    auto it = m_first.find(name);
    return it == m_first.end() ? -1 : long(it->second);
  }

 private:
  std::unordered_map<std::string, uint32_t> m_first;  // emplace keeps the first
};

// Kelvo_GetGroupID for many names: the id of the first entry whose id is 0
// or whose whole 33-byte name field is the name padded with zero bytes.
class GroupIdsByName {
 public:
  GroupIdsByName(const uint8_t* entries, uint32_t count)
      : m_entries(entries), m_firstZero(count) {
    m_first.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = Entry(i);
      if (m_firstZero == count && kelvo::LoadU32(e + kelvo::kGroupInfoId) == 0) m_firstZero = i;
      m_first.emplace(std::string_view(reinterpret_cast<const char*>(e + kelvo::kGroupInfoName),
                                       kNameBytes),
                      i);
    }
  }
  int32_t Find(const std::string& name) const {
    char field[kNameBytes] = {};
    std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), kMaxNameLength));
    auto it = m_first.find(std::string_view(field, kNameBytes));
    // An entry with id 0 ahead of the name's own answers 0 for it.
    if (it == m_first.end() || it->second > m_firstZero) return 0;
    return static_cast<int32_t>(kelvo::LoadU32(Entry(it->second) + kelvo::kGroupInfoId));
  }

 private:
  const uint8_t* Entry(uint32_t i) const {
    return m_entries + uint64_t(i) * kelvo::kGroupInfoSize;
  }
  const uint8_t* m_entries;  // the database's private image of the table
  uint32_t m_firstZero;
  std::unordered_map<std::string_view, uint32_t> m_first;
};

// Reads field 2 of every record of group g into consecutive name slots,
// waiting for held records within the call's one budget; false once that
// is spent.
bool ReadNames(CRecordDatabase& db, uint32_t g, uint32_t records, char* slots,
               kelvo::guard::CallBudget* budget) {
  for (uint32_t r = 1; r <= records; ++r) {
    uint32_t type = 0, size = kNameBytes;
    db.ReadAnyField(kelvo::MakeHandle(r, g + 1), kelvo::kFieldName,
                    slots + uint64_t(kNameBytes) * (r - 1), &type, &size, budget);
    if (budget->spent) return false;
  }
  return true;
}

// Destroys the handle arrays of a map and empties it.
void EmptyMap(CMapPtrToPtr* pMap) {
  CMapPtrToPtr::POSITION pos = pMap->GetStartPosition();
  while (pos != nullptr) {
    void* key = nullptr;
    void* value = nullptr;
    pMap->GetNextAssoc(pos, key, value);
    delete static_cast<CDWordArray*>(value);
  }
  pMap->RemoveAll();
}

}  // namespace

extern "C" {

int Kelvo_EnumRecordName(DBHandle db, char* buffer, uint32_t bufferSize,
                         uint32_t* pCount, uint32_t* pItemSize) {
  return Guarded<int>([&] {
    CRecordDatabase* live = FromHandle(db);
    if (live == nullptr || buffer == nullptr || pCount == nullptr || pItemSize == nullptr) {
      return 0;
    }
    CRecordDatabase& d = *live;
    std::memset(buffer, 0, bufferSize);
    *pCount = d.m_nameIndex.GetCount();
    *pItemSize = kNameBytes;
    if (bufferSize < uint64_t(kNameBytes) * *pCount) return 0;
    // One slot per record: records never named need more slots than the
    // name count promised, and the caller learns how many to allow for.
    // Counts are read once: another process may change them meanwhile, and
    // the counts that were checked against the buffer must be those used.
    std::vector<uint32_t> counts(d.GroupCount());
    uint64_t records = 0;
    for (uint32_t g = 0; g < counts.size(); ++g) records += counts[g] = RecordsOf(d, g);
    if (bufferSize < kNameBytes * records) {
      *pCount = static_cast<uint32_t>(std::min<uint64_t>(records, UINT32_MAX));
      return 0;
    }
    *pCount = static_cast<uint32_t>(records);
    char* slot = buffer;
    kelvo::guard::CallBudget budget;
    for (uint32_t g = 0; g < counts.size(); ++g) {
      if (!ReadNames(d, g, counts[g], slot, &budget)) {
        std::memset(buffer, 0, bufferSize);
        return 0;
      }
      slot += uint64_t(kNameBytes) * counts[g];
    }
    return 1;
  });
}

int Kelvo_EnumRecordClass(DBHandle db, char* buffer, uint32_t bufferSize,
                          uint32_t* pCount, uint32_t* pItemSize) {
  return Guarded<int>([&] {
    CRecordDatabase* live = FromHandle(db);
    if (live == nullptr || pCount == nullptr || pItemSize == nullptr) return 0;
    if (buffer == nullptr) {
      bufferSize = 0;
    } else {
      std::memset(buffer, 0, bufferSize);
    }
    CRecordDatabase& d = *live;
    kelvo::guard::CallBudget budget;
    // Classes in the order first met; each exactly once.
    std::vector<std::string> classes;
    std::unordered_set<std::string> seen;
    uint32_t width = 0;
    for (uint32_t g = 0; g < d.GroupCount(); ++g) {
      uint32_t n = RecordsOf(d, g);
      for (uint32_t r = 1; r <= n; ++r) {
        // One byte more than is read, so a class filling the field keeps its zero.
        char value[kClassBuffer + 1] = {};
        uint32_t type = 0, size = kClassBuffer;
        const int read = d.ReadAnyField(kelvo::MakeHandle(r, g + 1), kelvo::kFieldClass,
                                        value, &type, &size, &budget);
        if (budget.spent) return 0;
        if (!read || value[0] == 0) continue;
        std::string cls(value);
        width = std::max<uint32_t>(width, static_cast<uint32_t>(cls.size() + 1));
        if (seen.insert(cls).second) classes.push_back(std::move(cls));
      }
    }
    *pCount = static_cast<uint32_t>(classes.size());
    *pItemSize = width;
    if (bufferSize < uint64_t(width) * classes.size()) return 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      std::memcpy(buffer + uint64_t(width) * i, classes[i].c_str(), classes[i].size() + 1);
    }
    return 1;
  });
}

uint32_t Kelvo_GetRecordCountOfGroup(DBHandle db, const char* groupName) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    const CRecordDatabase* live = FromHandle(db);
    if (live == nullptr || groupName == nullptr) return 0;
    const CRecordDatabase& d = *live;
    long g = FindLoadedGroup(d, groupName);
    return g < 0 ? 0 : RecordsOf(d, static_cast<uint32_t>(g));
  });
}

int Kelvo_EnumRecordNameOfGroup(DBHandle db, const char* groupName, char* buffer,
                                uint32_t bufferSize, uint32_t* pCount,
                                uint32_t* pItemSize) {
  return Guarded<int>([&] {
    CRecordDatabase* live = FromHandle(db);
    if (live == nullptr || groupName == nullptr || buffer == nullptr || pCount == nullptr ||
        pItemSize == nullptr) {
      return 0;
    }
    std::memset(buffer, 0, bufferSize);
    CRecordDatabase& d = *live;
    long g = FindLoadedGroup(d, groupName);
    if (g < 0) return 0;
    uint32_t n = RecordsOf(d, static_cast<uint32_t>(g));
    *pCount = n;
    *pItemSize = kNameBytes;
    if (bufferSize < uint64_t(kNameBytes) * n) return 0;
    kelvo::guard::CallBudget budget;
    if (!ReadNames(d, static_cast<uint32_t>(g), n, buffer, &budget)) {
      std::memset(buffer, 0, bufferSize);
      return 0;
    }
    return 1;
  });
}

int Kelvo_EnumRecordHandleByGroup(DBHandle db, CMapPtrToPtr* pMap) {
  return Guarded<int>([&] {
    if (pMap == nullptr) return 0;
    pMap->RemoveAll();
    CRecordDatabase* live = FromHandle(db);
    if (live == nullptr) return 0;
    CRecordDatabase& d = *live;
    uint32_t n = 0;
    const uint8_t* entries = d.GroupInfoEntries(&n);
    uint32_t buckets = static_cast<uint32_t>(uint64_t(23) * n / 100);
    if (buckets > 17) pMap->InitHashTable(buckets, true);

    const GroupsByName groups(d);
    const GroupIdsByName ids(entries, n);
    std::vector<char> slots;
    kelvo::guard::CallBudget budget;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* field = entries + uint64_t(i) * kelvo::kGroupInfoSize + kelvo::kGroupInfoName;
      // The name as Kelvo_EnumGroupName gives it.
      const std::string name(reinterpret_cast<const char*>(field),
                             strnlen(reinterpret_cast<const char*>(field), kMaxNameLength));
      auto handles = std::make_unique<CDWordArray>();
      long g = groups.Find(name);
      if (g >= 0) {
        uint32_t m = RecordsOf(d, static_cast<uint32_t>(g));
        slots.assign(uint64_t(kNameBytes) * m, 0);
        if (!ReadNames(d, static_cast<uint32_t>(g), m, slots.data(), &budget)) {
          // Out of time: the caller gets nothing, as from any refusal.
          EmptyMap(pMap);
          return 0;
        }
        handles->SetSize(m);
        for (uint32_t j = 0; j < m; ++j) {
          // A name filling its slot has no zero of its own.
          char record[kNameBytes + 1] = {};
          std::memcpy(record, slots.data() + uint64_t(kNameBytes) * j, kNameBytes);
          handles->SetAt(j, Kelvo_GetRecordHandle(db, record, 0));
        }
      }
      void* key = reinterpret_cast<void*>(static_cast<intptr_t>(ids.Find(name)));
      void*& slot = (*pMap)[key];
      // A later entry with the same key displaces the earlier array.
      delete static_cast<CDWordArray*>(slot);
      slot = handles.release();
    }
    return 1;
  });
}

int Kelvo_EmptyRecordHandle(CMapPtrToPtr* pMap) {
  return Guarded<int>([&] {
    if (pMap == nullptr || pMap->IsEmpty() || kelvo::Module().Exited()) return 0;
    EmptyMap(pMap);
    return 1;
  });
}

}  // extern "C"
