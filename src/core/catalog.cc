// What a database holds, asked by number: its groups, its record types and
// their fields, in either mode.
//
// A loaded database's group names lie in the shared record area, where any
// process of the user may change them at any moment: each is copied out
// once, and a copy without its zero byte names nothing. Its type blocks are
// this process's own image of the file, but came from the file, so each
// count and descriptor is checked against the block it must lie in.
#include <algorithm>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"

using kelvo::Block;
using kelvo::CRecordDatabase;
using kelvo::FromHandle;
using kelvo::Guarded;
using kelvo::kNameBytes;

namespace {

// Groups a handle can name: its low half holds the group number.
uint32_t NumberedGroups(const CRecordDatabase& db) {
  return std::min(db.GroupCount(), kelvo::kMaxGroups);
}

// Copies the name field of group g (0-based) into `out`; false when the
// block is too short for its header or the copy holds no zero byte.
bool CopyGroupName(const CRecordDatabase& db, uint32_t g, char out[kNameBytes]) {
  Block block = db.GroupBlock(g);
  if (block.size < kelvo::kGroupHeaderSize) return false;
  std::memcpy(out, block.data, kNameBytes);
  return std::memchr(out, 0, kNameBytes) != nullptr;
}

// The block of type `type` (1-based) when it holds at least its header.
bool TypeHeader(const CRecordDatabase& db, uint32_t type, Block* block) {
  if (type == 0 || type > db.TypeCount()) return false;
  *block = db.TypeBlock(type - 1);
  return block->size >= kelvo::kTypeHeaderSize;
}

// The highest field id whose descriptor lies inside the block: the stored
// count is believed only as far as the block bears it out.
uint32_t DescribedFields(const Block& type) {
  uint64_t slots = (type.size - kelvo::kTypeHeaderSize) / kelvo::kFieldDescSize;
  return static_cast<uint32_t>(
      std::min<uint64_t>(kelvo::LoadU32(type.data + kelvo::kTypeFieldCount), slots));
}

// Clears `name` (nameSize bytes), then copies in the zero-terminated
// `field` of at most 32 characters when it fits with its zero.
int CopyName(const char* field, char* name, uint32_t nameSize) {
  std::size_t length = strnlen(field, kNameBytes);
  if (length >= kNameBytes || length + 1 > nameSize) return 0;
  std::memcpy(name, field, length);
  return 1;
}

}  // namespace

extern "C" {

uint32_t Kelvo_GetGroupNumber(DBHandle db, const char* groupName) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    const CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || groupName == nullptr) return 0;
    std::size_t length = kelvo::BoundedLength(groupName, kelvo::kMaxNameLength);
    if (length > kelvo::kMaxNameLength) return 0;
    char name[kNameBytes];
    for (uint32_t g = 0, n = NumberedGroups(*d); g < n; ++g) {
      // The zero byte is compared too: a longer stored name is another name.
      if (CopyGroupName(*d, g, name) && std::memcmp(name, groupName, length + 1) == 0) {
        return g + 1;
      }
    }
    return 0;
  });
}

int Kelvo_GetGroupNameOf(DBHandle db, uint32_t group, char* name, uint32_t nameSize) {
  return Guarded<int>([&] {
    if (name == nullptr) return 0;
    std::memset(name, 0, nameSize);
    const CRecordDatabase* d = FromHandle(db);
    if (d == nullptr || group == 0 || group > NumberedGroups(*d)) return 0;
    char field[kNameBytes];
    if (!CopyGroupName(*d, group - 1, field)) return 0;
    return CopyName(field, name, nameSize);
  });
}

uint32_t Kelvo_GetTypeCount(DBHandle db) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    const CRecordDatabase* d = FromHandle(db);
    return d == nullptr ? 0 : d->TypeCount();
  });
}

int Kelvo_GetTypeName(DBHandle db, uint32_t type, char* name, uint32_t nameSize) {
  return Guarded<int>([&] {
    if (name == nullptr) return 0;
    std::memset(name, 0, nameSize);
    const CRecordDatabase* d = FromHandle(db);
    Block block;
    if (d == nullptr || !TypeHeader(*d, type, &block)) return 0;
    return CopyName(reinterpret_cast<const char*>(block.data), name, nameSize);
  });
}

uint32_t Kelvo_GetMaxFieldID(DBHandle db, uint32_t type) {
  return Guarded<uint32_t>([&]() -> uint32_t {
    const CRecordDatabase* d = FromHandle(db);
    Block block;
    if (d == nullptr || !TypeHeader(*d, type, &block)) return 0;
    return DescribedFields(block);
  });
}

int Kelvo_GetFieldInfo(DBHandle db, uint32_t type, uint32_t fieldId, uint32_t* pTypeCode,
                       uint32_t* pSize, uint32_t* pOffset) {
  return Guarded<int>([&] {
    for (uint32_t* out : {pTypeCode, pSize, pOffset}) {
      if (out != nullptr) *out = 0;
    }
    const CRecordDatabase* d = FromHandle(db);
    Block block;
    if (d == nullptr || !TypeHeader(*d, type, &block)) return 0;
    if (fieldId == 0 || fieldId > DescribedFields(block)) return 0;
    const uint8_t* desc = block.data + kelvo::FieldDescOffset(fieldId);
    // A slot whose id is not its own (0 included) defines no field.
    if (kelvo::LoadU32(desc + kelvo::kDescId) != fieldId) return 0;
    if (pTypeCode != nullptr) *pTypeCode = kelvo::LoadU32(desc + kelvo::kDescType);
    if (pSize != nullptr) *pSize = kelvo::LoadU32(desc + kelvo::kDescSize);
    if (pOffset != nullptr) *pOffset = kelvo::LoadU32(desc + kelvo::kDescOffset);
    return 1;
  });
}

}  // extern "C"
