// Opening a database file in loaded mode: private heap images of the type
// and group information tables and the indexes, and the record area
// (core/record_area.h) that every process opening the same saved file
// attaches to.
//
// Everything read from the file but the group table's blocks goes through
// one hash, the file's identity (store/file_identity.h): the first opener
// records it in the area, and later openers attach only to an area filled
// from a file with the same identity, so that no open mixes one file's
// indexes with another file's records.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_area.h"
#include "core/record_guard.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "store/file_identity.h"
#include "store/reader.h"

namespace kelvo {

namespace {

// A heap image of a table's data part, with one Block per stored block.
template <class Stream>
bool LoadHeapTable(Stream& file, const PackedTable& table, uint8_t** pArea,
                   uint64_t* pAreaSize, std::vector<Block>* blocks) {
  uint64_t dataSize = table.totalSize - table.headerSize();
  uint8_t* area = static_cast<uint8_t*>(std::malloc(dataSize ? dataSize : 1));
  if (area == nullptr) return false;
  *pArea = area;  // owned by the caller from here on
  *pAreaSize = dataSize;
  if (!file.ReadAt(table.fileOffset + table.headerSize(), area, dataSize)) return false;
  blocks->resize(table.count);
  for (uint32_t i = 0; i < table.count; ++i) {
    (*blocks)[i] = Block{area + (table.begin(i) - table.headerSize()),
                         uint64_t(table.end(i)) - table.begin(i)};
  }
  return true;
}

// The record offset table's lists: u32 values, so each a multiple of 4
// bytes. Only the first opener reads them whole, to fill the slots.
bool OffsetListsWhole(const PackedTable& table) {
  if ((table.totalSize - table.headerSize()) % 4 != 0) return false;
  for (uint32_t i = 0; i < table.count; ++i) {
    if ((table.end(i) - table.begin(i)) % 4 != 0) return false;
  }
  return true;
}

struct OffsetTable {
  uint8_t* area = nullptr;
  uint64_t size = 0;
  std::vector<Block> lists;
  ~OffsetTable() { std::free(area); }
  uint32_t count(uint32_t g) const { return static_cast<uint32_t>(lists[g].size / 4); }
  uint32_t at(uint32_t g, uint32_t r) const { return LoadU32(lists[g].data + 4 * uint64_t(r)); }
};

// Every offset list must describe its group: one list per group, records
// starting after the group's header, ascending, each record's type index
// inside the group block.
bool OffsetsFitGroups(const OffsetTable& offsets, const PackedTable& groups) {
  if (offsets.lists.size() != groups.count) return false;
  for (uint32_t g = 0; g < groups.count; ++g) {
    uint64_t next = kGroupHeaderSize;
    for (uint32_t r = 0; r < offsets.count(g); ++r) {
      uint64_t offset = offsets.at(g, r);
      if (offset < next) return false;
      next = offset + kRecordTypeIndexSize;
    }
    if (next > uint64_t(groups.end(g)) - groups.begin(g)) return false;
  }
  return true;
}

// The first opener's fill: the group table as the file holds it, the
// region header, and each record's slot from the offset table, which must
// fit the groups (*pBadOffsets tells when it does not).
bool FillArea(CFile& file, const PackedTable& table, const PackedTable& offsetHead,
              const AreaShape& shape, const AreaIdentity& identity, void* base,
              bool* pBadOffsets) {
  OffsetTable offsets;
  if (!LoadHeapTable(file, offsetHead, &offsets.area, &offsets.size, &offsets.lists)) {
    return false;
  }
  if (!OffsetsFitGroups(offsets, table)) {
    *pBadOffsets = true;
    return false;
  }
  if (!file.ReadAt(table.fileOffset, AreaAt<uint8_t>(base, kGroupTableAt), table.totalSize)) {
    return false;
  }
  InitArea(base, shape, identity);
  RecordSlot* slot = AreaAt<RecordSlot>(base, SlotsOffset(shape));
  const uint8_t* bytes = AreaAt<uint8_t>(base, kGroupTableAt);
  for (uint32_t g = 0; g < table.count; ++g) {
    const uint32_t size = table.end(g) - table.begin(g);
    const uint8_t* group = bytes + table.begin(g);
    for (uint32_t r = 0; r < offsets.count(g); ++r, ++slot) {
      slot->offset = offsets.at(g, r);
      slot->end = r + 1 < offsets.count(g) ? offsets.at(g, r + 1) : size;
      slot->typeIndex = LoadU32(group + slot->offset);
    }
  }
  return true;
}

enum class Placed { kPlaced, kNoGroups, kRefused };

// Places the group table in the record area. The first opener creates the
// area and fills it in one step no other opener can see half done; later
// openers attach after checking that the area has this build's layout and
// was filled from this file (its shape, table header and identity), and then
// see the records as the processes have written them. An area of another
// layout gives a database without groups; one filled from another file, or
// none at all (its place refused, busy past the wait, no memory; or none
// live when `attachOnly`), refuses the open.
Placed PlaceGroupTable(CFile& file, const FileHeader& header, const PackedTable& table,
                       const PackedTable& offsetHead, const AreaIdentity& identity,
                       bool attachOnly, CRecordDatabase* db) {
  CDBModule& module = Module();
  const std::string name = RecordAreaName(header.name, header.timeStamp);
  AreaShape shape;
  shape.tableSize = table.totalSize;
  shape.groups = table.count;
  // The lists' lengths, from the offset table's header alone: one list per
  // group, or the table does not describe the groups.
  if (offsetHead.count != table.count) return Placed::kRefused;
  std::vector<uint32_t> listed(table.count);
  for (uint32_t g = 0; g < table.count; ++g) {
    listed[g] = (offsetHead.end(g) - offsetHead.begin(g)) / 4;
    shape.records += listed[g];
    shape.blocks += BlocksFor(listed[g]);
  }
  const uint64_t size = AreaSize(shape);
  // Slots and block words take about 8 bytes per group table byte at most;
  // a table beyond about 470 MB of 4-byte records leaves no room for them
  // in a section.
  if (size > UINT32_MAX) return Placed::kNoGroups;
  if (attachOnly) {
    if (!module.OpenSection(&db->m_pRecordArea, name)) return Placed::kRefused;
  } else {
    bool filling = false, badOffsets = false;
    auto fill = [&](void* base, std::size_t got) {
      filling = true;
      return got >= size &&
             FillArea(file, table, offsetHead, shape, identity, base, &badOffsets);
    };
    bool created = false;
    if (!module.CreateSection(&db->m_pRecordArea, name, static_cast<uint32_t>(size), fill,
                              &created)) {
      return filling && !badOffsets ? Placed::kNoGroups : Placed::kRefused;
    }
  }
  // A view that fails the checks stays mapped until the database goes.
  const std::size_t viewSize = module.ViewSize(db->m_pRecordArea);
  switch (CheckArea(db->m_pRecordArea, viewSize, shape, identity, table.head)) {
    case AreaCheck::kMatches:
      break;
    case AreaCheck::kOtherLayout:
      return Placed::kNoGroups;
    case AreaCheck::kOtherFile:
      return Placed::kRefused;
  }
  uint8_t* base = static_cast<uint8_t*>(db->m_pRecordArea);
  uint8_t* groupTable = AreaAt<uint8_t>(base, kGroupTableAt);
  db->m_pGroupTable = groupTable;
  db->m_nRecordAreaSize = table.totalSize;
  db->m_pAreaWord = AreaAt<uint64_t>(base, AreaWordOffset(shape));
  db->m_pGroupWords = AreaAt<uint64_t>(base, GroupWordsOffset(shape));
  RecordSlot* slots = AreaAt<RecordSlot>(base, SlotsOffset(shape));
  uint64_t* blocks = AreaAt<uint64_t>(base, BlockWordsOffset(shape));
  db->m_loadedGroups.resize(table.count);
  for (uint32_t g = 0; g < table.count; ++g) {
    LoadedGroup& group = db->m_loadedGroups[g];
    group.data = groupTable + table.begin(g);
    group.size = uint64_t(table.end(g)) - table.begin(g);
    group.slots = slots;
    group.blocks = blocks;
    // The stored count, read once here: the area may say fewer records
    // than the offset list, never more.
    uint8_t count[4] = {};
    if (group.size >= kGroupHeaderSize) {
      guard::LoadBytes(count, group.data + kGroupRecordCount, sizeof count);
    }
    group.records = std::min(LoadU32(count), listed[g]);
    slots += listed[g];
    blocks += BlocksFor(listed[g]);
  }
  return Placed::kPlaced;
}

// The group information table, or none when its size does not match its
// count or it does not fit before the trailer.
void LoadGroupInfo(CHashingStream& file, const FileHeader& header, CRecordDatabase* db) {
  uint64_t limit = header.fileLength - kTrailerSize;
  uint8_t fixed[kGroupInfoHeaderSize];
  if (uint64_t(header.groupInfoOffset) + sizeof fixed > limit ||
      !file.ReadAt(header.groupInfoOffset, fixed, sizeof fixed)) {
    return;
  }
  uint64_t totalSize = LoadU32(fixed);
  uint64_t count = LoadU32(fixed + 4);
  if (totalSize != kGroupInfoHeaderSize + kGroupInfoSize * count ||
      header.groupInfoOffset + totalSize > limit) {
    return;
  }
  uint8_t* area = static_cast<uint8_t*>(std::malloc(totalSize));
  if (area == nullptr) return;
  if (!file.ReadAt(header.groupInfoOffset, area, totalSize)) {
    std::free(area);
    return;
  }
  db->m_pGroupInfoArea = area;
  db->m_nGroupInfoAreaSize = totalSize;
}

void LoadIndexes(CHashingStream& file, const FileHeader& header, CRecordDatabase* db) {
  if (header.indexOffset > header.fileLength || !file.Seek(header.indexOffset)) return;
  // A missing or damaged record leaves its index empty. The ID index's
  // record is read from wherever the name index's load left the file.
  CArchive nameArchive(&file, CArchive::load);
  db->m_nameIndex.Serialize(nameArchive);
  CArchive idArchive(&file, CArchive::load);
  db->m_idIndex.Serialize(idArchive);
}

void HashHeader(const FileHeader& h, CIdentityHash* hash) {
  hash->Add(h.name, sizeof h.name);
  const uint64_t fields[] = {h.timeStamp,        h.indexOffset,       h.typeTableOffset,
                             h.groupTableOffset, h.offsetTableOffset, h.fileLength,
                             h.groupInfoOffset};
  for (uint64_t f : fields) hash->AddU64(f);
}

// What a table's header says, in the hash: whether it was read, and its
// stored size, count and offsets.
void HashTableHead(bool read, const PackedTable& table, CIdentityHash* hash) {
  hash->AddU64(read ? table.head.size() : ~uint64_t(0));
  if (read) hash->Add(table.head.data(), table.head.size());
}

std::unique_ptr<CRecordDatabase> Open(const char* path, bool attachOnly) {
  if (path == nullptr || !platform::RegisterWriter()) return nullptr;
  if (!attachOnly) platform::CleanUpAfterSaves(path);
  CFile file;
  if (!file.Open(path, CFile::modeReadDenyWrite)) return nullptr;
  FileHeader header;
  if (!ReadFileHeader(file, &header)) return nullptr;
  CIdentityHash hash;
  CHashingStream hashed(file, hash);
  HashHeader(header, &hash);

  auto db = std::make_unique<CRecordDatabase>(header.name, CRecordDatabase::LoadMode{});
  PackedTable types, groups, offsetHead;
  // Every part but the group table's blocks is read before the record area
  // is placed, for all of it makes the identity the area is checked by.
  const bool typesRead = ReadPackedTable(file, header, header.typeTableOffset, &types);
  HashTableHead(typesRead, types, &hash);
  const bool typesOk = typesRead && LoadHeapTable(hashed, types, &db->m_pTypeArea,
                                                  &db->m_nTypeAreaSize, &db->m_loadedTypes);
  const bool offsetsRead = ReadPackedTable(file, header, header.offsetTableOffset, &offsetHead);
  HashTableHead(offsetsRead, offsetHead, &hash);
  // The lists themselves only pass through the hash here; the first opener
  // reads them again to fill the slots.
  const bool offsetsOk = offsetsRead && OffsetListsWhole(offsetHead) &&
                         hashed.Skim(offsetHead.fileOffset + offsetHead.headerSize(),
                                     offsetHead.totalSize - offsetHead.headerSize());
  const bool groupsRead = ReadPackedTable(file, header, header.groupTableOffset, &groups);
  HashTableHead(groupsRead, groups, &hash);
  if (!typesOk || !offsetsOk) return nullptr;
  LoadIndexes(hashed, header, db.get());
  LoadGroupInfo(hashed, header, db.get());
  const AreaIdentity identity{header.fileLength, hash.Value()};

  if (groupsRead) {
    switch (PlaceGroupTable(file, header, groups, offsetHead, identity, attachOnly, db.get())) {
      case Placed::kPlaced:
        break;
      case Placed::kNoGroups:
        // A group table that cannot be placed gives a database without
        // groups (or, asked only whether the area is loaded, none).
        if (attachOnly) return nullptr;
        db->m_loadedGroups.clear();
        break;
      case Placed::kRefused:
        return nullptr;
    }
  } else if (attachOnly) {
    return nullptr;
  }
  return db;
}

}  // namespace

CRecordDatabase* CDBModule::OpenDatabase(const char* path) {
  std::unique_ptr<CRecordDatabase> db = Open(path, false);
  if (!db || !Register(db.get())) return nullptr;
  return db.release();
}

bool FileAreaLoaded(const char* path) { return Open(path, true) != nullptr; }

}  // namespace kelvo

extern "C" DBHandle Kelvo_OpenDatabase(const char* path) {
  return kelvo::Guarded<DBHandle>(
      [&] { return kelvo::ToHandle(kelvo::Module().OpenDatabase(path)); });
}
