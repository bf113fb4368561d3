// Byte layouts of the blocks a database is made of. The same bytes stand in
// build-mode memory streams, in the file and in loaded memory, so these
// offsets are part of the file format.
//
//   type block   0 name[33]  33 recordSize  37 fieldCount  41 FieldDesc[fieldCount]
//   FieldDesc    0 id  4 type  8 size  12 offset          (16 bytes; slot of id k
//                                                          at 25 + 16 k)
//   group block  0 name[33]  33 recordCount  37 records back to back
//   record       0 type index (1-based)  4 body
//   GroupInfo    0 name[33]  33 text[33]  66 reserved[2]  68 id  72 data (76 bytes)
//   group info table  0 totalSize  4 count  8 GroupInfo[count]
#ifndef KELVO_CORE_LAYOUT_H_
#define KELVO_CORE_LAYOUT_H_

#include <cstdint>

namespace kelvo {

typedef uint32_t RecordHandle;

// A block of bytes a database is made of: a type block, a group block.
struct Block {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

const uint32_t kNameBytes = 33;  // a name field: 32 characters and a zero byte
const uint32_t kMaxNameLength = 32;

const uint32_t kTypeRecordSize = 33;
const uint32_t kTypeFieldCount = 37;
const uint32_t kTypeHeaderSize = 41;
const uint32_t kFieldDescSize = 16;
const uint32_t kDescId = 0, kDescType = 4, kDescSize = 8, kDescOffset = 12;
// Slot of field id k (k >= 1).
inline uint64_t FieldDescOffset(uint32_t k) {
  return kTypeHeaderSize - kFieldDescSize + uint64_t(kFieldDescSize) * k;
}

const uint32_t kGroupRecordCount = 33;
const uint32_t kGroupHeaderSize = 37;
const uint32_t kRecordTypeIndexSize = 4;

const uint32_t kMaxRecordsPerGroup = 0xFFFF;
const uint32_t kMaxGroups = 0xFFFF;
const uint32_t kMaxFieldId = 0xFFFF;

inline uint32_t HandleGroup(RecordHandle h) { return h & 0xFFFF; }
inline uint32_t HandleRecord(RecordHandle h) { return h >> 16; }
inline RecordHandle MakeHandle(uint32_t record, uint32_t group) {
  return ((record & 0xFFFF) << 16) | (group & 0xFFFF);
}

// Fields with a meaning for the library.
const uint32_t kFieldId = 1;
const uint32_t kFieldName = 2;
const uint32_t kFieldClass = 6;
const uint32_t kFieldTypeProxy = 7;  // loaded reads report field 8's value
const uint32_t kFieldTypeSource = 8;

const uint32_t kGroupInfoName = 0;
const uint32_t kGroupInfoText = 33;
const uint32_t kGroupInfoId = 68;
const uint32_t kGroupInfoData = 72;
const uint32_t kGroupInfoSize = 76;
const uint32_t kGroupInfoHeaderSize = 8;

}  // namespace kelvo

#endif  // KELVO_CORE_LAYOUT_H_
