// The group information table: appended in build mode, searched in the
// table a loaded database read from its file.
#include <cstring>
#include <string>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"

namespace kelvo {

namespace {

// Copies a stored 33-byte name or text field out as a zero-terminated
// string of at most 32 characters: a damaged field without a zero byte must
// not leave the caller an unterminated string.
void CopyField(char* out, const uint8_t* field) {
  // strnlen stops at kMaxNameLength, so a field with 33 non-zero bytes gives n = 32 and the zero
  // goes to out[32]. The caller's buffer therefore needs kNameBytes bytes.
  std::size_t n = strnlen(reinterpret_cast<const char*>(field), kMaxNameLength);
  std::memcpy(out, field, n);
  out[n] = 0;
}

}  // namespace

// Works in the order check, reserve, record, write, so that a refused entry leaves the table and
// both sets as they were. The name must be zero-terminated within its field, because it is read as
// a C string.
int CRecordDatabase::AddGroupInfo(const uint8_t* entry) {
  if (!m_bBuildMode) return 0;
  int32_t id = static_cast<int32_t>(LoadU32(entry + kGroupInfoId));
  std::string name(reinterpret_cast<const char*>(entry + kGroupInfoName));
  // IDs and names must each be unique, since FindGroupInfo accepts a match on either one.
  if (m_groupInfoIds.count(id) || m_groupInfoNames.count(name)) return 0;

  uint8_t header[kGroupInfoHeaderSize];
  m_groupInfoStream.Seek(0);
  if (m_groupInfoStream.Read(header, sizeof header) != sizeof header) return 0;
  // The header keeps its size in a u32, which limits the table's length. Reserving here gets the
  // room before the sets change.
  uint64_t newLength = m_groupInfoStream.GetLength() + kGroupInfoSize;
  if (newLength > UINT32_MAX || !m_groupInfoStream.Reserve(newLength)) return 0;
  // Both sets first: after them nothing can fail.
  m_groupInfoIds.insert(id);
  try {
    m_groupInfoNames.insert(name);
  } catch (...) {
    // Takes the ID out again when storing the name throws; otherwise a later attempt with the same
    // ID would be refused as a duplicate.
    m_groupInfoIds.erase(id);
    throw;
  }
  m_groupInfoStream.SeekToEnd();
  m_groupInfoStream.Write(entry, kGroupInfoSize);
  // The first header word grows by one entry's bytes and the second by one entry: a count of 2
  // becomes 3.
  StoreU32(header, LoadU32(header) + kGroupInfoSize);
  StoreU32(header + 4, LoadU32(header + 4) + 1);
  m_groupInfoStream.Seek(0);
  m_groupInfoStream.Write(header, sizeof header);
  return 1;
}

// Reads the loaded table, not the stream that AddGroupInfo appends to. The pointer refers to the
// table itself, just past its header.
const uint8_t* CRecordDatabase::GroupInfoEntries(uint32_t* pCount) const {
  // The open has checked that the table's count matches its size.
  if (m_pGroupInfoArea == nullptr) {
    *pCount = 0;
    return nullptr;
  }
  *pCount = LoadU32(m_pGroupInfoArea + 4);
  return m_pGroupInfoArea + kGroupInfoHeaderSize;
}

// A linear scan in which the first entry matching by ID or by name wins. With entries (5, "a") and
// (7, "b"), a query of 7 and "a" returns the first. A hit overwrites the whole query; a miss
// leaves it unchanged. Names are compared over all kNameBytes, so the query's name must be
// zero-padded.
int CRecordDatabase::FindGroupInfo(uint8_t* query) {
  uint32_t count = 0;
  const uint8_t* entries = GroupInfoEntries(&count);
  uint32_t id = LoadU32(query + kGroupInfoId);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + uint64_t(i) * kGroupInfoSize;
    if (LoadU32(e + kGroupInfoId) == id ||
        std::memcmp(e + kGroupInfoName, query + kGroupInfoName, kNameBytes) == 0) {
      std::memcpy(query, e, kGroupInfoSize);
      return 1;
    }
  }
  return 0;
}

}  // namespace kelvo

using kelvo::CRecordDatabase;
using kelvo::FromHandle;
using kelvo::Guarded;
using kelvo::kGroupInfoSize;
using kelvo::kMaxNameLength;
using kelvo::kNameBytes;

namespace {

// Fills a name or text field; false when the string is longer than 32.
bool PutField(uint8_t* field, const char* s) {
  std::size_t n = kelvo::BoundedLength(s, kMaxNameLength);
  if (n > kMaxNameLength) return false;
  // The zero is not copied, so the field must be zeroed beforehand: 32 characters fill bytes 0 to
  // 31 and leave byte 32 as the terminator.
  std::memcpy(field, s, n);
  return true;
}

}  // namespace

extern "C" {

int Kelvo_WriteGroupInfo(DBHandle db, int32_t id, const char* name,
                         const char* text, int32_t data) {
  return Guarded<int>([&] {
    CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || name == nullptr || text == nullptr) return 0;
    // Zeroing supplies the terminators PutField relies on and the padding FindGroupInfo compares.
    uint8_t entry[kGroupInfoSize] = {};
    if (!PutField(entry + kelvo::kGroupInfoName, name) ||
        !PutField(entry + kelvo::kGroupInfoText, text)) {
      return 0;
    }
    kelvo::StoreU32(entry + kelvo::kGroupInfoId, static_cast<uint32_t>(id));
    kelvo::StoreU32(entry + kelvo::kGroupInfoData, static_cast<uint32_t>(data));
    return d->AddGroupInfo(entry);
  });
}

int Kelvo_ReadGroupInfo(DBHandle db, int32_t* pId, char* name, uint32_t nameSize,
                        char* text, uint32_t textSize, int32_t* pData) {
  return Guarded<int>([&] {
    CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || pId == nullptr || name == nullptr || text == nullptr ||
        pData == nullptr) {
      return 0;
    }
    uint8_t query[kGroupInfoSize] = {};
    kelvo::StoreU32(query + kelvo::kGroupInfoId, static_cast<uint32_t>(*pId));
    // A query name longer than 32 matches no stored name: a field of 33
    // non-zero bytes can only equal a damaged entry, so mark it unusable.
    if (!PutField(query + kelvo::kGroupInfoName, name)) {
      // Only the name is spoiled; the ID can still find an entry.
      std::memset(query + kelvo::kGroupInfoName, 0xFF, kNameBytes);
    }
    if (d->FindGroupInfo(query)) {
      *pId = static_cast<int32_t>(kelvo::LoadU32(query + kelvo::kGroupInfoId));
      kelvo::CopyField(name, query + kelvo::kGroupInfoName);
      kelvo::CopyField(text, query + kelvo::kGroupInfoText);
      *pData = static_cast<int32_t>(kelvo::LoadU32(query + kelvo::kGroupInfoData));
      return 1;
    }
    *pId = 0;
    // A miss clears the outputs, and Kelvo_GetGroupID returns the zero left in the ID.
    std::memset(name, 0, nameSize);
    std::memset(text, 0, textSize);
    *pData = 0;
    return 0;
  });
}

uint32_t Kelvo_GetGroupCount(DBHandle db) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    CRecordDatabase* d = FromHandle(db);
    if (d == nullptr) return 0;
    uint32_t count = 0;
    d->GroupInfoEntries(&count);
    return count;
  });
}

int32_t Kelvo_GetGroupID(DBHandle db, const char* name) {
  return Guarded<int32_t>([&]() -> int32_t {
    if (FromHandle(db) == nullptr || name == nullptr) return 0;
    if (kelvo::BoundedLength(name, kMaxNameLength) > kMaxNameLength) return 0;
    char nameBuffer[kNameBytes] = {};
    char textBuffer[kNameBytes] = {};
    // The length check above makes this fit: 32 characters and a zero take 33 bytes. The copy is
    // needed because the read writes its result over the name.
    std::strcpy(nameBuffer, name);
    int32_t id = 0, data = 0;
    Kelvo_ReadGroupInfo(db, &id, nameBuffer, kNameBytes, textBuffer, kNameBytes, &data);
    return id;
  });
}

int Kelvo_GetGroupName(DBHandle db, int32_t id, char* name, uint32_t nameSize) {
  return Guarded<int>([&] {
    if (FromHandle(db) == nullptr || name == nullptr) return 0;
    // The read also takes the name as a search key, so text left in the buffer could select
    // another group.
    std::memset(name, 0, nameSize);
    char textBuffer[kNameBytes] = {};
    int32_t queryId = id, data = 0;
    return Kelvo_ReadGroupInfo(db, &queryId, name, nameSize, textBuffer, kNameBytes,
                               &data);
  });
}

int Kelvo_EnumGroupName(DBHandle db, char* buffer, uint32_t bufferSize,
                        uint32_t* pCount, uint32_t* pItemSize) {
  return Guarded<int>([&] {
    CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || pCount == nullptr || pItemSize == nullptr) return 0;
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, bufferSize);
    uint32_t count = 0;
    const uint8_t* entries = d->GroupInfoEntries(&count);
    *pCount = count;
    *pItemSize = kNameBytes;
    // Count and item size are already set, so a caller whose buffer is too small can work out the
    // size: 3 groups need 99 bytes, and 98 returns 0.
    if (bufferSize < uint64_t(kNameBytes) * count) return 0;
    for (uint32_t i = 0; i < count; ++i) {
      kelvo::CopyField(buffer + uint64_t(kNameBytes) * i,
                       entries + uint64_t(i) * kGroupInfoSize + kelvo::kGroupInfoName);
    }
    return 1;
  });
}

}  // extern "C"
