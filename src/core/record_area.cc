/*
 * Writes the header of a shared record area and checks it again when a view of it is opened.
 * InitArea stores the layout, the shape, the file's identity, a stamp key and the group table's
 * head, then sets the change words behind them to filled. CheckArea compares all of these but the
 * stamp key and the change words with values its caller supplies. The stamp key has its own atomic
 * load and store, since it can be replaced after the fill.
 */
#include "core/record_area.h"

#include <cstring>

#include "frame/streams.h"

namespace kelvo {

namespace {

const char kAreaMagic[8] = {'K', 'e', 'l', 'v', 'o', 'S', 'e', 'q'};
// Offsets follow the 8-byte magic: four 32-bit values from 8 to 23, then three 64-bit ones, ending
// at 48. Processes sharing an area must agree on them, so moving one calls for a new
// kAreaLayoutVersion.
const uint32_t kVersionAt = 8;
const uint32_t kRecordsAt = 12;
const uint32_t kGroupsAt = 16;
const uint32_t kTableSizeAt = 20;
const uint32_t kFileLengthAt = 24;
const uint32_t kIdentityAt = 32;
const uint32_t kStampKeyAt = 40;

// Low half first: 0x1122334455667788 puts 0x55667788 at p and 0x11223344 at p + 4.
void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, uint32_t(v));
  StoreU32(p + 4, uint32_t(v >> 32));
}

uint64_t LoadU64(const uint8_t* p) { return LoadU32(p) | uint64_t(LoadU32(p + 4)) << 32; }

}  // namespace

// These are plain stores and the magic goes in first, so its presence does not show that the fill
// is complete; no other process may use the area until this returns.
void InitArea(void* base, const AreaShape& shape, const AreaIdentity& identity,
              uint64_t stampKey, const std::vector<uint8_t>& tableHead) {
  uint8_t* header = static_cast<uint8_t*>(base);
  std::memcpy(header, kAreaMagic, sizeof kAreaMagic);
  StoreU32(header + kVersionAt, kAreaLayoutVersion);
  StoreU32(header + kRecordsAt, static_cast<uint32_t>(shape.records));
  StoreU32(header + kGroupsAt, shape.groups);
  StoreU32(header + kTableSizeAt, static_cast<uint32_t>(shape.tableSize));
  StoreU64(header + kFileLengthAt, identity.fileLength);
  StoreU64(header + kIdentityAt, identity.hash);
  StoreU64(header + kStampKeyAt, stampKey);
  std::memcpy(header + kGroupTableAt, tableHead.data(), tableHead.size());
  *AreaAt<uint64_t>(base, AreaWordOffset(shape)) = change::kFilled;
  uint64_t* groupWords = AreaAt<uint64_t>(base, GroupWordsOffset(shape));
  for (uint32_t g = 0; g < shape.groups; ++g) groupWords[g] = change::kFilled;
  uint64_t* blockWords = AreaAt<uint64_t>(base, BlockWordsOffset(shape));
  for (uint64_t b = 0; b < shape.blocks; ++b) blockWords[b] = change::kFilled;
}

// Returns 0 for a view that is too small or of another layout, without reading the key's offset.
uint64_t AreaStampKey(const void* view, std::size_t viewSize) {
  if (viewSize < kAreaHeaderSize) return 0;
  const uint8_t* header = static_cast<const uint8_t*>(view);
  uint8_t layout[kVersionAt + 4];
  guard::LoadBytes(layout, header, sizeof layout);
  if (std::memcmp(layout, kAreaMagic, sizeof kAreaMagic) != 0 ||
      LoadU32(layout + kVersionAt) != kAreaLayoutVersion) {
    return 0;
  }
  // Loaded as one word, so a concurrent SetAreaStampKey cannot show half of each key; relaxed, so
  // it orders no other access.
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(header + kStampKeyAt),
                         __ATOMIC_RELAXED);
}

void SetAreaStampKey(void* view, uint64_t stampKey) {
  __atomic_store_n(AreaAt<uint64_t>(view, kStampKeyAt), stampKey, __ATOMIC_RELAXED);
}

AreaCheck CheckArea(const void* view, std::size_t viewSize, const AreaShape& shape,
                    const AreaIdentity* identity, const std::vector<uint8_t>& tableHead) {
  if (viewSize < kAreaHeaderSize) return AreaCheck::kOtherLayout;
  // One private copy serves the header checks, so they all judge the same bytes.
  uint8_t header[kAreaHeaderSize];
  guard::LoadBytes(header, static_cast<const uint8_t*>(view), sizeof header);
  if (std::memcmp(header, kAreaMagic, sizeof kAreaMagic) != 0 ||
      LoadU32(header + kVersionAt) != kAreaLayoutVersion) {
    return AreaCheck::kOtherLayout;
  }
  // The sizes come from the caller's shape, not from the header. A null identity leaves out the
  // file comparison. The AreaSize test must come before the table comparison, which reads beyond
  // the header.
  if (LoadU32(header + kRecordsAt) != shape.records || LoadU32(header + kGroupsAt) != shape.groups ||
      LoadU32(header + kTableSizeAt) != shape.tableSize || AreaSize(shape) > viewSize ||
      (identity != nullptr &&
       !(AreaIdentity{LoadU64(header + kFileLengthAt), LoadU64(header + kIdentityAt)} ==
         *identity))) {
    return AreaCheck::kOtherFile;
  }
  // The table header is never written after the fill: a plain comparison.
  if (std::memcmp(static_cast<const uint8_t*>(view) + kGroupTableAt, tableHead.data(),
                  tableHead.size()) != 0) {
    return AreaCheck::kOtherFile;
  }
  return AreaCheck::kMatches;
}

}  // namespace kelvo
