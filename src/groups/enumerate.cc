// Enumerations: record names, record classes, the records of one group and
// per-group handle lists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"
#include "kelvo/containers.h"

using kelvo::CRecordDatabase;
using kelvo::FromHandle;
using kelvo::Guarded;
using kelvo::kNameField;

namespace {

const uint32_t kClassBuffer = 64;

// Records a group really has: its stored count, which in a loaded database
// lies in shared memory anyone can change, bounded by its offset list.
uint32_t RecordsOf(const CRecordDatabase& db, uint32_t g) {
  kelvo::Block block = db.GroupBlock(g);
  if (block.size < kelvo::kGroupHeaderSize) return 0;
  return std::min(kelvo::LoadU32(block.data + kelvo::kGroupRecordCount),
                  db.RecordOffsets(g).count);
}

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

// Reads field 2 of every record of group g into consecutive name slots.
void ReadNames(DBHandle db, uint32_t g, uint32_t records, char* slots) {
  for (uint32_t r = 1; r <= records; ++r) {
    uint32_t type = 0, size = kNameField;
    Kelvo_ReadRecord(db, kelvo::MakeHandle(r, g + 1), kelvo::kFieldName,
                     slots + uint64_t(kNameField) * (r - 1), &type, &size);
  }
}

}  // namespace

extern "C" {

int Kelvo_EnumRecordName(DBHandle db, char* buffer, uint32_t bufferSize,
                         uint32_t* pCount, uint32_t* pItemSize) {
  return Guarded<int>([&] {
    if (db == nullptr || buffer == nullptr || pCount == nullptr || pItemSize == nullptr) {
      return 0;
    }
    const CRecordDatabase& d = *FromHandle(db);
    std::memset(buffer, 0, bufferSize);
    *pCount = d.m_nameIndex.GetCount();
    *pItemSize = kNameField;
    if (bufferSize < uint64_t(kNameField) * *pCount) return 0;
    // One slot per record: records never named need more slots than the
    // name count promised, and the caller learns how many to allow for.
    // Counts are read once: another process may change them meanwhile, and
    // the counts that were checked against the buffer must be those used.
    std::vector<uint32_t> counts(d.GroupCount());
    uint64_t records = 0;
    for (uint32_t g = 0; g < counts.size(); ++g) records += counts[g] = RecordsOf(d, g);
    if (bufferSize < kNameField * records) {
      *pCount = static_cast<uint32_t>(std::min<uint64_t>(records, UINT32_MAX));
      return 0;
    }
    char* slot = buffer;
    for (uint32_t g = 0; g < counts.size(); ++g) {
      ReadNames(db, g, counts[g], slot);
      slot += uint64_t(kNameField) * counts[g];
    }
    *pCount = static_cast<uint32_t>(records);
    return 1;
  });
}

int Kelvo_EnumRecordClass(DBHandle db, char* buffer, uint32_t bufferSize,
                          uint32_t* pCount, uint32_t* pItemSize) {
  return Guarded<int>([&] {
    if (db == nullptr || pCount == nullptr || pItemSize == nullptr) return 0;
    if (buffer == nullptr) {
      bufferSize = 0;
    } else {
      std::memset(buffer, 0, bufferSize);
    }
    const CRecordDatabase& d = *FromHandle(db);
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
        if (!Kelvo_ReadRecord(db, kelvo::MakeHandle(r, g + 1), kelvo::kFieldClass, value,
                              &type, &size) ||
            value[0] == 0) {
          continue;
        }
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
    if (db == nullptr || groupName == nullptr) return 0;
    const CRecordDatabase& d = *FromHandle(db);
    long g = FindLoadedGroup(d, groupName);
    return g < 0 ? 0 : RecordsOf(d, static_cast<uint32_t>(g));
  });
}

int Kelvo_EnumRecordNameOfGroup(DBHandle db, const char* groupName, char* buffer,
                                uint32_t bufferSize, uint32_t* pCount,
                                uint32_t* pItemSize) {
  return Guarded<int>([&] {
    if (db == nullptr || groupName == nullptr || buffer == nullptr || pCount == nullptr ||
        pItemSize == nullptr) {
      return 0;
    }
    std::memset(buffer, 0, bufferSize);
    const CRecordDatabase& d = *FromHandle(db);
    long g = FindLoadedGroup(d, groupName);
    if (g < 0) return 0;
    uint32_t n = RecordsOf(d, static_cast<uint32_t>(g));
    *pCount = n;
    *pItemSize = kNameField;
    if (bufferSize < uint64_t(kNameField) * n) return 0;
    ReadNames(db, static_cast<uint32_t>(g), n, buffer);
    return 1;
  });
}

int Kelvo_EnumRecordHandleByGroup(DBHandle db, CMapPtrToPtr* pMap) {
  return Guarded<int>([&] {
    if (pMap == nullptr) return 0;
    pMap->RemoveAll();
    if (db == nullptr) return 0;
    uint32_t n = Kelvo_GetGroupCount(db);
    std::vector<char> names(uint64_t(kNameField) * n + 1);
    uint32_t count = 0, itemSize = 0;
    if (!Kelvo_EnumGroupName(db, names.data(), kNameField * n, &count, &itemSize)) return 0;
    uint32_t buckets = static_cast<uint32_t>(uint64_t(23) * n / 100);
    if (buckets > 17) pMap->InitHashTable(buckets, true);

    for (uint32_t i = 0; i < n; ++i) {
      const char* name = names.data() + uint64_t(kNameField) * i;
      uint32_t m = Kelvo_GetRecordCountOfGroup(db, name);
      auto handles = std::make_unique<CDWordArray>();
      std::vector<char> slots(uint64_t(kNameField) * m + 1);
      uint32_t reported = 0, width = 0;
      if (Kelvo_EnumRecordNameOfGroup(db, name, slots.data(), kNameField * m, &reported,
                                      &width)) {
        handles->SetSize(reported);
        for (uint32_t j = 0; j < reported; ++j) {
          // A name filling its slot has no zero of its own.
          char record[kNameField + 1] = {};
          std::memcpy(record, slots.data() + uint64_t(kNameField) * j, kNameField);
          handles->SetAt(j, Kelvo_GetRecordHandle(db, record, 0));
        }
      }
      void* key = reinterpret_cast<void*>(static_cast<intptr_t>(Kelvo_GetGroupID(db, name)));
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
    if (pMap == nullptr || pMap->IsEmpty()) return 0;
    CMapPtrToPtr::POSITION pos = pMap->GetStartPosition();
    while (pos != nullptr) {
      void* key = nullptr;
      void* value = nullptr;
      pMap->GetNextAssoc(pos, key, value);
      delete static_cast<CDWordArray*>(value);
    }
    pMap->RemoveAll();
    return 1;
  });
}

}  // extern "C"
