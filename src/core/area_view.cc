/*
 * Copies a group's records from its file block into spaced cells of the shared area, and builds
 * the private tables that find those cells again. FillGroup writes a group's directory entry and
 * cells; Build expects them filled, and checks what it reads there before making pointers of it.
 * Both place mixed records through PlaceCells, so a reader working from its own file arrives at
 * the cell positions the filler used. The groups' tables point into the type tables, which Build
 * therefore completes first.
 */
#include "core/area_view.h"

#include <algorithm>
#include <cstring>

#include "frame/streams.h"

namespace kelvo {

namespace {

// A group's records as its offsets place them: each one's body length and
// its cell's offset from the group's first cell, cells back to back. False
// when the offsets do not describe the block: ascending, the first after
// the header, each type word inside the block.
bool PlaceCells(const std::vector<uint32_t>& offsets, uint64_t blockSize,
                std::vector<uint64_t>* cells, std::vector<uint32_t>* bodies) {
  cells->resize(offsets.size());
  bodies->resize(offsets.size());
  uint64_t next = kGroupHeaderSize, at = 0;
  for (std::size_t r = 0; r < offsets.size(); ++r) {
    const uint64_t start = offsets[r];
    if (start < next) return false;
    next = start + kRecordTypeIndexSize;
    // A body has no stored length: it runs to the next record's offset, the last one to the end of
    // the block. Two type words back to back give a body of 0 bytes, which is accepted.
    const uint64_t end = r + 1 < offsets.size() ? offsets[r + 1] : blockSize;
    if (end < next || end > blockSize) return false;
    (*bodies)[r] = static_cast<uint32_t>(end - next);
    (*cells)[r] = at;
    at += PackedCell(end - next);
  }
  return true;
}

// A uniform group's one type and body length, or false.
bool Uniform(const uint8_t* block, const std::vector<uint32_t>& offsets,
             const std::vector<uint32_t>& bodies, uint32_t types, uint32_t* pType) {
  // Must come first, as offsets[0] and bodies[0] are read below.
  if (offsets.empty()) return false;
  const uint32_t type = LoadU32(block + offsets[0]);
  if (type == 0 || type > types) return false;
  for (std::size_t r = 1; r < offsets.size(); ++r) {
    if (bodies[r] != bodies[0] || LoadU32(block + offsets[r]) != type) return false;
  }
  *pType = type;
  return true;
}

// One relaxed load, so the value that was checked is the value used even if another process stores
// meanwhile. It orders no other memory.
uint32_t LoadShared(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

}  // namespace

// The fourth value, end, makes FitsBody refuse the slot for bodies shorter than 0xFFFFFFFF bytes,
// and inWord 0 makes InWordFits refuse it.
const FieldSlot kNoField = {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0};

FieldSlot MakeFieldSlot(uint32_t offset, uint32_t size, uint32_t code) {
  FieldSlot f = kNoField;
  f.offset = offset;
  f.size = size;
  f.code = code;
  // Summed in 64 bits so that it cannot wrap to a small end that would fit: offset 0xFFFFFFF0 with
  // size 0x20 gives 0xFFFFFFFF, not 0x10.
  const uint64_t end = uint64_t(offset) + size;
  f.end = end < 0xFFFFFFFF ? static_cast<uint32_t>(end) : 0xFFFFFFFF;
  // Offset 12, size 4: 12 & 7 is 4 and 4 + 4 fits in 8, so the word is the one at body offset 8
  // and the shift is 32 bits. Offset 6, size 4 crosses into the next word, and inWord stays 0.
  if (size != 0 && size <= 8 && (offset & 7) + size <= 8) {
    f.inWord = size;
    f.wordAt = static_cast<uint32_t>(sizeof(CellHeader)) + (offset & ~uint32_t(7));
    f.shift = static_cast<uint8_t>(8 * (offset & 7));
  }
  if ((size == 1 || size == 2 || size == 4 || size == 8) && offset % size == 0) f.reach = kAligned;
  return f;
}

TypeView MakeTypeView(const Block& type) {
  TypeView view;
  uint64_t highest = 0;
  if (type.size >= kTypeHeaderSize) {
    const uint64_t slots = (type.size - kTypeHeaderSize) / kFieldDescSize;
    highest = std::min<uint64_t>(LoadU32(type.data + kTypeFieldCount), slots);
  }
  // One entry more than the highest id, so an id indexes directly. Even a block too short for its
  // header gets entry 0, without which highest() would wrap round.
  view.fields.assign(highest + 1, kNoField);
  for (uint32_t k = 1; k <= highest; ++k) {
    const uint8_t* desc = type.data + FieldDescOffset(k);
    // A descriptor whose id is not its own (0 included) defines no field.
    if (LoadU32(desc + kDescId) != k) continue;
    view.fields[k] =
        MakeFieldSlot(LoadU32(desc + kDescOffset), LoadU32(desc + kDescSize), LoadU32(desc + kDescType));
  }
  if (highest >= kFieldTypeSource) {
    const uint8_t* desc = type.data + FieldDescOffset(kFieldTypeSource);
    view.sourceOffset = LoadU32(desc + kDescOffset);
    view.sourceSize = std::min<uint32_t>(LoadU32(desc + kDescSize), 4);
  }
  return view;
}

void FillGroup(void* base, const AreaShape& shape, uint32_t g, uint64_t cellsAt,
               const uint8_t* block, const std::vector<uint32_t>& offsets, uint32_t types) {
  const uint64_t blockSize = shape.group[g].blockSize;
  GroupEntry* entry = AreaAt<GroupEntry>(base, DirectoryOffset(shape)) + g;
  std::memcpy(entry->head, block, std::min<uint64_t>(blockSize, kGroupHeaderSize));
  std::vector<uint64_t> cells;
  std::vector<uint32_t> bodies;
  if (!PlaceCells(offsets, blockSize, &cells, &bodies)) return;  // checked by the caller
  uint32_t type = 0;
  // A nonzero stride is how Build knows a uniform group. For a mixed group these words are not
  // written, so the stride must already be 0.
  if (Uniform(block, offsets, bodies, types, &type)) {
    entry->stride = static_cast<uint32_t>(CellStride(bodies[0]));
    entry->typeIndex = type;
    entry->bodyLength = bodies[0];
    // Replaces the packed positions: Find reaches a uniform record by multiplying, not by a table.
    for (std::size_t r = 0; r < offsets.size(); ++r) cells[r] = r * entry->stride;
  }
  uint8_t* first = AreaAt<uint8_t>(base, cellsAt);
  for (std::size_t r = 0; r < offsets.size(); ++r) {
    CellHeader* cell = reinterpret_cast<CellHeader*>(first + cells[r]);
    const uint8_t* record = block + offsets[r];
    cell->typeIndex = LoadU32(record);
    std::memcpy(cell + 1, record + kRecordTypeIndexSize, bodies[r]);
  }
}

void AreaView::Clear() {
  // These pointers lead into the vectors emptied below; with the count at 0, Find refuses each
  // handle before using them.
  m_groupViews = nullptr;
  m_groupCount = 0;
  m_types.clear();
  m_groups.clear();
  m_mixed.clear();
  m_areaWord = nullptr;
  m_groupWords = nullptr;
}

bool AreaView::Build(void* base, std::size_t viewSize, const AreaShape& shape,
                     const std::vector<Block>& typeBlocks, const OffsetsOf& offsetsOf) {
  Clear();
  // Comes before the first read of the area, since the offsets taken from the shape below hold
  // only if the whole area is mapped.
  if (AreaSize(shape) > viewSize) return false;
  m_types.reserve(typeBlocks.size());
  for (const Block& type : typeBlocks) m_types.push_back(MakeTypeView(type));
  const uint32_t types = static_cast<uint32_t>(m_types.size());
  m_areaWord = AreaAt<uint64_t>(base, AreaWordOffset(shape));
  m_groupWords = AreaAt<uint64_t>(base, GroupWordsOffset(shape));
  GroupEntry* entries = AreaAt<GroupEntry>(base, DirectoryOffset(shape));
  uint64_t* blocks = AreaAt<uint64_t>(base, BlockWordsOffset(shape));
  uint64_t cellsAt = CellsOffset(shape);
  m_groups.resize(shape.groups);
  std::vector<uint32_t> offsets;
  std::vector<uint64_t> cells;
  std::vector<uint32_t> bodies;
  for (uint32_t g = 0; g < shape.groups; ++g) {
    const GroupShape& gs = shape.group[g];
    GroupView& group = m_groups[g];
    GroupEntry* entry = entries + g;
    group.entry = entry;
    group.headSize = static_cast<uint32_t>(std::min<uint64_t>(gs.blockSize, kGroupHeaderSize));
    group.cells = AreaAt<uint8_t>(base, cellsAt);
    group.blocks = blocks;
    // The stored count, read once: the area may say fewer records than the
    // offset list, never more.
    uint8_t count[4] = {};
    // A block too short for its header leaves the count 0, so no record of the group can be
    // located.
    if (gs.blockSize >= kGroupHeaderSize) {
      guard::LoadBytes(count, entry->head + kGroupRecordCount, sizeof count);
    }
    group.count = std::min(LoadU32(count), gs.records);
    const uint32_t stride = LoadShared(&entry->stride);
    if (stride != 0) {
      // What the first opener found in the file, checked against this
      // file: the spacing its rule gives, a type this file has, bodies the
      // block can hold.
      const uint32_t type = LoadShared(&entry->typeIndex);
      const uint32_t body = LoadShared(&entry->bodyLength);
      // Tested with the file's own record count, not the possibly smaller group.count. The
      // products need 64 bits: 70000 records at stride 65536 make 4587520000, which 32 bits would
      // cut to 292552704.
      if (stride != CellStride(body) || type == 0 || type > types ||
          uint64_t(gs.records) * stride > CellsBound(gs) ||
          kGroupHeaderSize + uint64_t(gs.records) * (kRecordTypeIndexSize + uint64_t(body)) >
              gs.blockSize) {
        Clear();
        return false;
      }
      group.stride = stride;
      group.bodyLength = body;
      group.typeIndex = type;
      group.fields = m_types[type - 1].fields.data();
      group.highestField = m_types[type - 1].highest();
    } else if (gs.records > 0) {
      offsets.clear();
      // The order matters: the size test against a nonzero record count makes back() valid, and
      // PlaceCells must have filled the lists. Cells ascend, so the last one's end bounds them
      // all.
      if (!offsetsOf(g, &offsets) || offsets.size() != gs.records ||
          !PlaceCells(offsets, gs.blockSize, &cells, &bodies) ||
          cells.back() + PackedCell(bodies.back()) > CellsBound(gs)) {
        Clear();
        return false;
      }
      // Growing m_mixed moves the inner vectors without moving their elements, so the records
      // pointers of earlier groups stay valid.
      m_mixed.emplace_back(group.count);
      std::vector<RecordView>& records = m_mixed.back();
      for (uint32_t r = 0; r < group.count; ++r) {
        // The type word is read once: a record whose word names no type of
        // this file is not there.
        const uint32_t type =
            LoadShared(&reinterpret_cast<CellHeader*>(group.cells + cells[r])->typeIndex);
        records[r] = RecordView{static_cast<uint32_t>(cells[r]), bodies[r],
                                type >= 1 && type <= types ? &m_types[type - 1] : nullptr};
      }
      group.records = records.data();
    }
    // Both steps follow the shape, not the directory's claims, and are taken for empty groups too,
    // so one group's entry cannot shift the next group's region.
    cellsAt += CellsBound(gs);
    blocks += BlocksFor(gs.records);
  }
  // Set last: until here the count is 0 and lookups fail. m_groups must not be resized afterwards,
  // or this pointer would dangle.
  m_groupViews = m_groups.data();
  m_groupCount = shape.groups;
  return true;
}

}  // namespace kelvo
