// Opening a database file in loaded mode: private heap images of the type,
// offset and group information tables, and the group table in the shared
// record area that every process opening the same saved file attaches to.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_guard.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "store/reader.h"

namespace kelvo {

namespace {

// A heap image of a table's data part, with one Block per stored block.
bool LoadHeapTable(CFile& file, const PackedTable& table, uint8_t** pArea,
                   uint64_t* pAreaSize, std::vector<Block>* blocks) {
  uint64_t dataSize = table.totalSize - table.headerSize();
  uint8_t* area = static_cast<uint8_t*>(std::malloc(dataSize ? dataSize : 1));
  if (area == nullptr) return false;
  *pArea = area;  // owned by the database from here on
  *pAreaSize = dataSize;
  if (!file.ReadAt(table.fileOffset + table.headerSize(), area, dataSize)) return false;
  blocks->resize(table.count);
  for (uint32_t i = 0; i < table.count; ++i) {
    (*blocks)[i] = Block{area + (table.begin(i) - table.headerSize()),
                         uint64_t(table.end(i)) - table.begin(i)};
  }
  return true;
}

bool LoadTypeTable(CFile& file, const PackedTable& table, CRecordDatabase* db) {
  return LoadHeapTable(file, table, &db->m_pTypeArea, &db->m_nTypeAreaSize,
                       &db->m_loadedTypes);
}

bool LoadOffsetTable(CFile& file, const PackedTable& table, CRecordDatabase* db) {
  if ((table.totalSize - table.headerSize()) % 4 != 0) return false;
  for (uint32_t i = 0; i < table.count; ++i) {
    if ((table.end(i) - table.begin(i)) % 4 != 0) return false;
  }
  std::vector<Block> lists;
  if (!LoadHeapTable(file, table, &db->m_pOffsetArea, &db->m_nOffsetAreaSize, &lists)) {
    return false;
  }
  db->m_loadedOffsets.resize(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    db->m_loadedOffsets[i] = OffsetList{lists[i].data, static_cast<uint32_t>(lists[i].size / 4)};
  }
  return true;
}

// Records each group's sequence words cover: its offset list's length, or
// less where the list could not fit the group block (such a file is refused
// once the lists are loaded), so that a damaged offset table cannot make the
// area larger than its group table allows. 0 when the tables disagree.
std::vector<uint32_t> GuardedRecords(const PackedTable& groups, const PackedTable& offsets) {
  std::vector<uint32_t> records(groups.count, 0);
  for (uint32_t i = 0; i < groups.count && i < offsets.count; ++i) {
    uint32_t listed = (offsets.end(i) - offsets.begin(i)) / 4;
    records[i] = std::min(listed, (groups.end(i) - groups.begin(i)) / kRecordTypeIndexSize);
  }
  return records;
}

// Places the group table in the record area. The first opener creates the
// area and fills it from the file in one step no other opener can see half
// done; later openers attach after checking that the area holds this file's
// table layout and a guard region of this build's layout for as many
// records, and then see the records as the processes have written them.
// *pNoArea tells that no record area could be had at all (its place refused,
// busy past the wait, no memory), as opposed to one that does not fit.
bool LoadGroupTable(CFile& file, const FileHeader& header, const PackedTable& table,
                    const std::vector<uint32_t>& records, CRecordDatabase* db,
                    bool* pNoArea) {
  CDBModule& module = Module();
  std::string name = RecordAreaName(header.name, header.timeStamp);
  uint64_t total = 0;
  for (uint32_t n : records) total += n;
  const uint64_t size = GuardedAreaSize(table.totalSize, total);
  // The guard region takes at most 2 bytes per group table byte; a table
  // beyond about 1.4 GB leaves no room for it in a section.
  if (size > UINT32_MAX) return false;
  bool filling = false;
  auto fill = [&](void* base, std::size_t got) {
    filling = true;
    if (got < size || !file.ReadAt(table.fileOffset, base, table.totalSize)) return false;
    InitGuardRegion(base, table.totalSize, static_cast<uint32_t>(total));
    return true;
  };
  bool created = false;
  if (!module.CreateSection(&db->m_pRecordArea, name, static_cast<uint32_t>(size), fill,
                            &created)) {
    *pNoArea = !filling;
    return false;
  }
  // A view that fails the checks stays mapped until the database goes.
  std::size_t viewSize = module.ViewSize(db->m_pRecordArea);
  uint32_t guarded = 0;
  if (!AreaMatches(db->m_pRecordArea, viewSize, table, &guarded) || guarded != total) {
    return false;
  }
  db->m_nRecordAreaSize = table.totalSize;
  uint8_t* base = static_cast<uint8_t*>(db->m_pRecordArea);
  uint64_t* words = GuardWords(base, table.totalSize);
  db->m_loadedGroups.resize(table.count);
  db->m_loadedGuards.resize(table.count);
  for (uint32_t i = 0; i < table.count; ++i) {
    db->m_loadedGroups[i] = Block{base + table.begin(i), uint64_t(table.end(i)) - table.begin(i)};
    db->m_loadedGuards[i] = words;
    words += records[i];
  }
  return true;
}

// Every offset list must describe its group: one list per group, records
// starting after the group's header, ascending, each record's type index
// inside the group block.
bool OffsetsFitGroups(const CRecordDatabase& db) {
  if (db.m_loadedOffsets.size() != db.m_loadedGroups.size()) return false;
  for (std::size_t g = 0; g < db.m_loadedGroups.size(); ++g) {
    const OffsetList& list = db.m_loadedOffsets[g];
    uint64_t next = kGroupHeaderSize;
    for (uint32_t r = 0; r < list.count; ++r) {
      uint64_t offset = list.at(r);
      if (offset < next) return false;
      next = offset + kRecordTypeIndexSize;
    }
    if (next > db.m_loadedGroups[g].size) return false;
  }
  return true;
}

// The group information table, or none when its size does not match its
// count or it does not fit before the trailer.
void LoadGroupInfo(CFile& file, const FileHeader& header, CRecordDatabase* db) {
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

void LoadIndexes(CFile& file, const FileHeader& header, CRecordDatabase* db) {
  if (header.indexOffset > header.fileLength || !file.Seek(header.indexOffset)) return;
  // A missing or damaged record leaves its index empty. The ID index's
  // record is read from wherever the name index's load left the file.
  CArchive nameArchive(&file, CArchive::load);
  db->m_nameIndex.Serialize(nameArchive);
  CArchive idArchive(&file, CArchive::load);
  db->m_idIndex.Serialize(idArchive);
}

}  // namespace

CRecordDatabase* CDBModule::OpenDatabase(const char* path) {
  if (path == nullptr || !platform::RegisterWriter()) return nullptr;
  platform::CleanUpAfterSaves(path);
  CFile file;
  if (!file.Open(path, CFile::modeReadDenyWrite)) return nullptr;
  FileHeader header;
  if (!ReadFileHeader(file, &header)) return nullptr;

  auto db = std::make_unique<CRecordDatabase>(header.name, CRecordDatabase::LoadMode{});
  PackedTable types, groups, offsets;
  // The offset table's layout sizes the record area's guard region, so it
  // is read before the group table is placed; a file whose offset table
  // cannot be read is refused anyway.
  bool offsetsRead = ReadPackedTable(file, header, header.offsetTableOffset, &offsets);
  bool typesOk = ReadPackedTable(file, header, header.typeTableOffset, &types) &&
                 LoadTypeTable(file, types, db.get());
  bool noArea = false;
  bool groupsOk = offsetsRead &&
                  ReadPackedTable(file, header, header.groupTableOffset, &groups) &&
                  LoadGroupTable(file, header, groups, GuardedRecords(groups, offsets), db.get(),
                                 &noArea);
  bool offsetsOk = offsetsRead && LoadOffsetTable(file, offsets, db.get());
  // Without any record area the database would look empty, not broken.
  if (!typesOk || !offsetsOk || noArea) return nullptr;
  if (!groupsOk) {
    // A group table that cannot be placed gives a database without groups.
    db->m_loadedGroups.clear();
    db->m_loadedGuards.clear();
  } else if (!OffsetsFitGroups(*db)) {
    return nullptr;
  } else {
    for (std::size_t g = 0; g < db->m_loadedOffsets.size(); ++g) {
      db->m_loadedOffsets[g].guards = db->m_loadedGuards[g];
    }
  }
  LoadIndexes(file, header, db.get());
  LoadGroupInfo(file, header, db.get());
  if (!Register(db.get())) return nullptr;
  return db.release();
}

}  // namespace kelvo

extern "C" DBHandle Kelvo_OpenDatabase(const char* path) {
  return kelvo::Guarded<DBHandle>(
      [&] { return kelvo::ToHandle(kelvo::Module().OpenDatabase(path)); });
}
