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
//
// An opener whose file is the very file an earlier opener hashed, unchanged
// since, need not hash it again: the area keeps the stamp key of the last
// file found equal to it (core/record_area.h), recorded only when the
// file's change time lay kStampSettleNs behind the clock read before the
// file was opened, and its stamp was the same after everything was read. A
// change after that reading sets the change time past it (unless the
// system clock is set back), so the key then matches no file but the one
// hashed, as it was. An opener that finds its own key in the area reads
// without hashing, and starts again with the hash if its stamp moved
// meanwhile. (A program that writes the file through a shared mapping can
// change it without moving the change time at once; the library writes
// files only through write calls.)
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

// Group g's record offsets as the list holds them.
std::vector<uint32_t> ListOf(const OffsetTable& offsets, uint32_t g) {
  std::vector<uint32_t> list(offsets.count(g));
  for (uint32_t r = 0; r < list.size(); ++r) list[r] = offsets.at(g, r);
  return list;
}

// The group table's blocks, read in pieces of about this size (or one
// block, when it is larger), so that a table of many small groups takes
// few reads and no more memory than its largest block.
const uint64_t kBlockPiece = 1u << 20;

// The first opener's fill: the header, the group table's header and the
// change words, then each group's directory entry and cells from its block
// and the offset table, which must fit the groups (*pBadOffsets tells when
// it does not). The offset table stays in *offsets for the view.
bool FillArea(CFile& file, const PackedTable& table, const PackedTable& offsetHead,
              const AreaShape& shape, const AreaIdentity& identity, uint64_t stampKey,
              uint32_t types, void* base, OffsetTable* offsets, bool* pBadOffsets) {
  if (!LoadHeapTable(file, offsetHead, &offsets->area, &offsets->size, &offsets->lists)) {
    return false;
  }
  if (!OffsetsFitGroups(*offsets, table)) {
    *pBadOffsets = true;
    return false;
  }
  InitArea(base, shape, identity, stampKey, table.head);
  std::vector<uint8_t> piece;
  uint64_t pieceBegin = 0, pieceEnd = 0;  // table offsets `piece` holds
  uint64_t cellsAt = CellsOffset(shape);
  for (uint32_t g = 0; g < table.count; ++g) {
    const uint64_t begin = table.begin(g), end = table.end(g);
    if (begin < pieceBegin || end > pieceEnd) {
      pieceBegin = begin;
      pieceEnd = std::min<uint64_t>(table.totalSize, begin + std::max(end - begin, kBlockPiece));
      piece.resize(pieceEnd - pieceBegin);
      if (!file.ReadAt(table.fileOffset + pieceBegin, piece.data(), piece.size())) return false;
    }
    FillGroup(base, shape, g, cellsAt, piece.data() + (begin - pieceBegin), ListOf(*offsets, g),
              types);
    cellsAt += CellsBound(shape.group[g]);
  }
  return true;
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

enum class Placed { kPlaced, kNoGroups, kRefused, kRestart };

// What an open knows of its file's stamp.
struct StampState {
  uint64_t key = 0;        // StampKey of the file as opened; 0 when it has no stamp
  bool settled = false;    // its change time lay kStampSettleNs behind the clock
  bool unchanged = false;  // the same stamp after everything but the records was read
  // The key to record in an area this open found or made equal to its file.
  uint64_t recordable() const { return settled && unchanged ? key : 0; }
};

// One open's reading of its file. Everything but the group table's blocks
// goes through the hash in one order, whoever reads it: the header, the
// type table, the offset table's header and lists, the group table's
// header, the indexes and the group information. The open reads up to the
// group table's header before it places the record area, and the rest
// (Rest) once it knows whether the area's stamp key spares it the hash.
struct Reading {
  Reading(CFile& f, const FileHeader& h, CRecordDatabase* d) : file(f), header(h), db(d) {}
  CFile& file;
  const FileHeader& header;
  CRecordDatabase* db;
  CIdentityHash hash;
  PackedTable offsetHead, groups;
  bool groupsRead = false;
  platform::FileStamp opened;
  StampState stamp;

  // The offset lists into the hash (unless `trusted`: the stamp key vouched
  // for the file), the indexes and the group information, then the stamp
  // again. False when the lists cannot be read.
  bool Rest(bool trusted) {
    CHashingStream stream(file, trusted ? nullptr : &hash);
    // The lists only pass through the hash; the first opener reads them
    // again to fill the slots.
    if (!trusted && !stream.Skim(offsetHead.fileOffset + offsetHead.headerSize(),
                                 offsetHead.totalSize - offsetHead.headerSize())) {
      return false;
    }
    HashTableHead(groupsRead, groups, &hash);
    LoadIndexes(stream, header, db);
    LoadGroupInfo(stream, header, db);
    platform::FileStamp after;
    stamp.unchanged = stamp.key != 0 && file.Stamp(&after) && after == opened;
    return true;
  }
  AreaIdentity Identity() const { return AreaIdentity{header.fileLength, hash.Value()}; }
};

// Places the group table in the record area, reading the rest of the file
// on the way. The first opener creates the area and fills it in one step no
// other opener can see half done; later openers attach after checking that
// the area has this build's layout and was filled from this file (its
// shape, table header and identity, or with the stamp key of this very file
// in place of the identity), and then see the records as the processes
// have written them. An area of another layout gives a database without
// groups; one filled from another file, or none at all (its place refused,
// busy past the wait, no memory; or none live when `attachOnly`), refuses
// the open.
Placed PlaceGroupTable(Reading& r, bool attachOnly, bool mayTrustStamp) {
  CDBModule& module = Module();
  CRecordDatabase* db = r.db;
  const PackedTable& table = r.groups;
  const PackedTable& offsetHead = r.offsetHead;
  AreaShape shape;
  shape.tableSize = table.totalSize;
  shape.tableHead = table.head.size();
  shape.groups = table.count;
  // The lists' lengths, from the offset table's header alone: one list per
  // group, or the table does not describe the groups.
  if (offsetHead.count != table.count) return Placed::kRefused;
  shape.group.resize(table.count);
  for (uint32_t g = 0; g < table.count; ++g) {
    GroupShape& group = shape.group[g];
    group.blockSize = uint64_t(table.end(g)) - table.begin(g);
    group.records = (offsetHead.end(g) - offsetHead.begin(g)) / 4;
    shape.records += group.records;
    shape.blocks += BlocksFor(group.records);
  }
  const uint64_t size = AreaSize(shape);
  // Cells and change words take about 9 bytes per group table byte at
  // most; a table beyond about 400 MB of 4-byte records leaves no room for
  // them in a section.
  if (size > UINT32_MAX) return r.Rest(false) ? Placed::kNoGroups : Placed::kRefused;
  const std::string name = RecordAreaName(r.header.name, r.header.timeStamp);
  const uint32_t types = static_cast<uint32_t>(db->m_loadedTypes.size());
  AreaIdentity identity;
  OffsetTable offsets;  // the first opener's, read for its fill
  bool created = false;
  if (attachOnly) {
    if (!module.OpenSection(&db->m_pRecordArea, name)) return Placed::kRefused;
  } else {
    bool read = false, badOffsets = false;
    // The identity the area is filled with comes from reading the rest.
    auto fill = [&](void* base, std::size_t got) {
      read = r.Rest(false);
      identity = r.Identity();
      return read && got >= size &&
             FillArea(r.file, table, offsetHead, shape, identity, r.stamp.recordable(), types,
                      base, &offsets, &badOffsets);
    };
    if (!module.CreateSection(&db->m_pRecordArea, name, static_cast<uint32_t>(size), fill,
                              &created)) {
      return read && !badOffsets ? Placed::kNoGroups : Placed::kRefused;
    }
  }
  // A view that fails the checks stays mapped until the database goes.
  const std::size_t viewSize = module.ViewSize(db->m_pRecordArea);
  bool trusted = false;
  if (!created) {
    trusted = mayTrustStamp && r.stamp.key != 0 &&
              AreaStampKey(db->m_pRecordArea, viewSize) == r.stamp.key;
    if (!r.Rest(trusted)) return Placed::kRefused;
    if (trusted && !r.stamp.unchanged) return Placed::kRestart;
    identity = r.Identity();
  }
  switch (CheckArea(db->m_pRecordArea, viewSize, shape, trusted ? nullptr : &identity,
                    table.head)) {
    case AreaCheck::kMatches:
      break;
    case AreaCheck::kOtherLayout:
      return Placed::kNoGroups;
    case AreaCheck::kOtherFile:
      return Placed::kRefused;
  }
  // The offsets of groups whose records differ come from this opener's own
  // file: the filler's list if it filled the area, else read again here.
  auto offsetsOf = [&](uint32_t g, std::vector<uint32_t>* list) {
    if (created) {
      *list = ListOf(offsets, g);
      return true;
    }
    const uint64_t bytes = uint64_t(offsetHead.end(g)) - offsetHead.begin(g);
    std::vector<uint8_t> raw(bytes);
    if (!r.file.ReadAt(offsetHead.fileOffset + offsetHead.begin(g), raw.data(), bytes)) {
      return false;
    }
    list->resize(bytes / 4);
    for (std::size_t i = 0; i < list->size(); ++i) (*list)[i] = LoadU32(raw.data() + 4 * i);
    return true;
  };
  if (!db->m_area.Build(db->m_pRecordArea, viewSize, shape, db->m_loadedTypes, offsetsOf)) {
    return Placed::kRefused;
  }
  // The rings of histories other openers turned on are mapped now, so that
  // this database holds them from its open on (not by a mere look whether
  // the area is loaded).
  if (!attachOnly) {
    db->m_history.Attach(&db->m_area,
                         AreaAt<uint8_t>(db->m_pRecordArea, HistoryTableOffset(shape)), name);
  }
  // Found equal by its hash: the next opener of this very file is spared it.
  const uint64_t key = r.stamp.recordable();
  if (key != 0 && AreaStampKey(db->m_pRecordArea, viewSize) != key) {
    SetAreaStampKey(db->m_pRecordArea, key);
  }
  return Placed::kPlaced;
}

// One open of `path`; *pRestart tells that it took the area's stamp key
// for its file and the stamp moved while it read, so that it must be done
// again with the hash.
std::unique_ptr<CRecordDatabase> Open(const char* path, bool attachOnly, bool mayTrustStamp,
                                      bool* pRestart) {
  if (path == nullptr || !platform::RegisterWriter()) return nullptr;
  if (!attachOnly) platform::CleanUpAfterSaves(path);
  // Read before the stamp: a change after this moves the change time past it.
  const uint64_t clock = platform::CoarseRealTimeNs();
  CFile file;
  if (!file.Open(path, CFile::modeReadDenyWrite)) return nullptr;
  // Taken before the first byte is read, and again after the last.
  platform::FileStamp opened;
  const bool stamped = file.Stamp(&opened);
  FileHeader header;
  if (!ReadFileHeader(file, &header)) return nullptr;

  auto db = std::make_unique<CRecordDatabase>(header.name, CRecordDatabase::LoadMode{});
  db->m_origin.timeStamp = header.timeStamp;
  Reading r(file, header, db.get());
  if (stamped) {
    r.opened = opened;
    r.stamp.key = StampKey(opened);
    r.stamp.settled = clock >= kStampSettleNs && opened.changeNs <= clock - kStampSettleNs;
  }
  HashHeader(header, &r.hash);
  CHashingStream hashed(file, &r.hash);
  PackedTable types;
  const bool typesRead = ReadPackedTable(file, header, header.typeTableOffset, &types);
  HashTableHead(typesRead, types, &r.hash);
  const bool typesOk = typesRead && LoadHeapTable(hashed, types, &db->m_pTypeArea,
                                                  &db->m_nTypeAreaSize, &db->m_loadedTypes);
  const bool offsetsRead =
      ReadPackedTable(file, header, header.offsetTableOffset, &r.offsetHead);
  HashTableHead(offsetsRead, r.offsetHead, &r.hash);
  r.groupsRead = ReadPackedTable(file, header, header.groupTableOffset, &r.groups);
  if (!typesOk || !offsetsRead || !OffsetListsWhole(r.offsetHead)) return nullptr;

  if (!r.groupsRead) {
    if (attachOnly || !r.Rest(false)) return nullptr;
    return db;
  }
  switch (PlaceGroupTable(r, attachOnly, mayTrustStamp)) {
    case Placed::kPlaced:
      break;
    case Placed::kNoGroups:
      // A group table that cannot be placed gives a database without
      // groups (or, asked only whether the area is loaded, none).
      if (attachOnly) return nullptr;
      db->m_area.Clear();
      break;
    case Placed::kRefused:
      return nullptr;
    case Placed::kRestart:
      *pRestart = true;
      return nullptr;
  }
  return db;
}

std::unique_ptr<CRecordDatabase> Open(const char* path, bool attachOnly) {
  bool restart = false;
  std::unique_ptr<CRecordDatabase> db = Open(path, attachOnly, true, &restart);
  return restart ? Open(path, attachOnly, false, &restart) : std::move(db);
}

}  // namespace

CRecordDatabase* CDBModule::OpenDatabase(const char* path) {
  // The path's stamp, the same before the open and after it, names the
  // file the open read (for Kelvo_IsFileOfDatabase).
  platform::FileStamp before, after;
  const bool stamped = path != nullptr && platform::PathStamp(path, &before);
  std::unique_ptr<CRecordDatabase> db = Open(path, false);
  if (db && stamped && platform::PathStamp(path, &after) && after == before) {
    db->m_origin.stamped = true;
    db->m_origin.stamp = after;
  }
  if (!db || !Register(db.get())) return nullptr;
  return db.release();
}

bool FileAreaLoaded(const char* path) { return Open(path, true) != nullptr; }

}  // namespace kelvo

extern "C" DBHandle Kelvo_OpenDatabase(const char* path) {
  return kelvo::Guarded<DBHandle>(
      [&] { return kelvo::ToHandle(kelvo::Module().OpenDatabase(path)); });
}
