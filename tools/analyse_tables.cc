// The header, the three packed tables, type blocks, group blocks and
// record offset lists.
#include <cstring>
#include <set>

#include "analyser.h"

namespace kelvo_tool {
namespace analyser {

// Checks a file from its trailer and header down to single records, filling im_ and reporting each
// mismatch. Run drives it all: it accepts the file by its length, sets limit_, and has ReadTable
// check the type, group and record offset tables before any block in them is touched. ReadTypes
// then fills im_.types, which ReadGroups needs to judge the type index and body size of each
// record. A table that fails leaves the others to be read, but clears structureOk, which Run sets
// before it goes on to the indexes and the group info.
std::string Analyser::NameField(uint64_t off, const std::string& what) {
  const char* p = reinterpret_cast<const char*>(b_ + off);
  const void* zero = std::memchr(p, 0, kNameBytes);
  if (zero == nullptr) {
    Report(off, what + ": the 33-byte name field has no zero byte "
                       "(expected at most 32 characters and a zero)");
    return std::string(p, kNameBytes);
  }
  return std::string(p, static_cast<const char*>(zero) - p);
}

bool Analyser::ReadTable(const char* label, uint32_t offset, Table* t) {
  t->label = label;
  t->at = offset;
  std::string name = label;
  // The sum is made in 64 bits, so an offset near 2^32 cannot wrap round and pass.
  if (uint64_t(offset) + kTableHeaderSize > limit_) {
    Report(offset, name + " at " + N(offset) + " lies outside the file (its 8-byte "
                   "header would end at " + N(uint64_t(offset) + 8) +
                   ", expected at most " + N(limit_) + ", where the trailer starts)");
    return false;
  }
  t->totalSize = U32(offset + kTableTotalSize);
  t->count = U32(offset + kTableCount);
  // The offsets are part of totalSize: with 3 blocks the header takes 8 + 4 x 3 = 20 bytes, so a
  // totalSize of 16 is refused.
  if (t->headerSize() > t->totalSize) {
    Report(offset, name + ": totalSize " + N(t->totalSize) + " cannot hold its " +
                   N(t->count) + " block offsets (expected at least " +
                   N(t->headerSize()) + ")");
    return false;
  }
  if (offset + uint64_t(t->totalSize) > limit_) {
    Report(offset, name + ": totalSize " + N(t->totalSize) + " runs to " +
                   N(offset + uint64_t(t->totalSize)) +
                   ", past the trailer at " + N(limit_) + " (expected inside the file)");
    return false;
  }
  // The two checks above bound count by the file's size, so a damaged count cannot ask for a huge
  // vector here.
  t->offsets.resize(t->count);
  bool ok = true;
  uint64_t previous = t->headerSize();
  for (uint32_t i = 0; i < t->count; ++i) {
    uint64_t at = offset + kTableHeaderSize + 4 * uint64_t(i);
    uint32_t v = t->offsets[i] = U32(at);
    // Slot 0 has its own test, so the message with offsets[i - 1] below is made only from slot 1
    // on.
    if (i == 0 && v != t->headerSize()) {
      Report(at, name + ": offsets[0] is " + N(v) + " (expected " +
                     N(t->headerSize()) + ", right after the offsets)");
      ok = false;
    } else if (v < previous) {
      Report(at, name + ": offsets[" + N(i) + "] is " + N(v) + ", below offsets[" +
                     N(i - 1) + "] " + N(previous) + " (expected ascending offsets)");
      ok = false;
    } else if (v > t->totalSize) {
      Report(at, name + ": offsets[" + N(i) + "] is " + N(v) + ", past the table's "
                     "end " + N(t->totalSize) + " (expected inside the table)");
      ok = false;
    }
    // Only an offset in range moves the mark. With headerSize 20 and totalSize 100, offsets 20,
    // 500, 60 give one report, for 500; had 500 become previous, 60 would be reported too. Equal
    // offsets pass and describe an empty block.
    if (v >= previous && v <= t->totalSize) previous = v;
  }
  // Begin and End do not check anything themselves: with offsets out of order, End(i) - Begin(i)
  // would wrap to a huge length. Run therefore uses the blocks of a table only when this is true.
  t->ok = ok;
  return ok;
}

void Analyser::CheckRelation(uint64_t fieldOffset, const char* field, uint64_t stored,
                             uint64_t expected, const std::string& because) {
  // A mismatch is only reported. The tables are still read where the header says they are, and
  // structureOk does not change.
  if (stored != expected) {
    Report(fieldOffset, std::string("header: ") + field + " is " + N(stored) +
                            " (expected " + N(expected) + ", " + because + ")");
  }
}

void Analyser::ReadTypes(const Table& t) {
  std::set<std::string> names;
  for (uint32_t i = 0; i < t.count; ++i) {
    uint64_t at = t.Begin(i), length = t.End(i) - at;
    std::string label = "type " + N(i + 1);
    TypeInfo type;
    if (length < kTypeHeaderSize) {
      Report(at, label + ": block is " + N(length) + " bytes (expected at least " +
                     N(kTypeHeaderSize) + ")");
      im_.types.push_back(type);  // keeps the numbering of the later types
      continue;
    }
    type.name = NameField(at, label);
    label += " " + Quoted(type.name);
    if (!names.insert(type.name).second) {
      Report(at, label + ": a second type of this name (expected unique type names)");
    }
    type.recordSize = U32(at + kTypeRecordSize);
    type.fieldCount = U32(at + kTypeFieldCount);
    // 3 fields need 41 + 16 x 3 = 89 bytes.
    uint64_t expected = kTypeHeaderSize + uint64_t(kFieldDescSize) * type.fieldCount;
    if (expected != length) {
      Report(at + kTypeFieldCount,
             label + ": fieldCount " + N(type.fieldCount) + " needs a block of " +
                 N(expected) + " bytes, the block is " + N(length) +
                 " (expected 41 + 16 x fieldCount)");
    }
    // Takes the smaller of the claimed slots and those that fit, so fieldCount 10 in an 89-byte
    // block reads 3. The subtraction cannot wrap, as blocks shorter than the header were left
    // above.
    uint64_t slots = std::min<uint64_t>(type.fieldCount,
                                        (length - kTypeHeaderSize) / kFieldDescSize);
    uint64_t running = 0;
    for (uint64_t k = 1; k <= slots; ++k) {
      uint64_t d = at + FieldDescOffset(static_cast<uint32_t>(k));
      FieldInfo f{U32(d + kDescId), U32(d + kDescType), U32(d + kDescSize),
                  U32(d + kDescOffset)};
      // Slot k belongs to field id k, and id 0 marks a slot without a field. It adds nothing to
      // running, so the next field is expected at the same offset.
      if (f.id == 0) {
        if (f.type != 0 || f.size != 0 || f.offset != 0) {
          Report(d, label + ": empty slot " + N(k) + " is not all zero bytes");
        }
        continue;
      }
      if (f.id != k) {
        Report(d, label + ": slot " + N(k) + " holds field id " + N(f.id) +
                      " (expected " + N(k) + " or an empty slot)");
        // The size of a misnumbered field is not added to running, so later offsets and recordSize
        // may be reported as well.
        continue;
      }
      if (f.offset != running) {
        Report(d + kDescOffset,
               label + ": field " + N(k) + " lies at offset " + N(f.offset) +
                   " (expected " + N(running) + ": fields packed in id order)");
      }
      // The sum grows by the sizes, not from the stored offset, so one misplaced field does not
      // spoil the rest. Sizes 4, 32, 8 expect offsets 0, 4, 36; if the second says 8, only that
      // one is reported.
      running += f.size;
      type.fields.push_back(f);
    }
    type.Index();
    if (running != type.recordSize) {
      Report(at + kTypeRecordSize, label + ": recordSize is " + N(type.recordSize) +
                                       " (expected " + N(running) +
                                       ", the sum of its field sizes)");
    }
    // The type is kept whatever was reported, so that type index i always finds its type at
    // im_.types[i - 1].
    im_.types.push_back(type);
  }
}

void Analyser::ReadGroups(const Table& groups, const Table& lists, bool listsOk) {
  std::set<std::string> names;
  for (uint32_t g = 0; g < groups.count; ++g) {
    uint64_t at = groups.Begin(g), length = groups.End(g) - at;
    if (im_.onProgress) im_.onProgress(true, at);
    std::string label = "group " + N(g + 1);
    GroupBlock group;
    group.number = g + 1;
    group.fileOffset = at;
    group.size = length;
    if (length < kGroupHeaderSize) {
      Report(at, label + ": block is " + N(length) + " bytes (expected at least " +
                     N(kGroupHeaderSize) + ")");
      // A block too short to read still takes its place, since group numbers in handles count the
      // blocks.
      im_.groups.push_back(group);
      continue;
    }
    group.name = NameField(at, label);
    label += " " + Quoted(group.name);
    if (!names.insert(group.name).second) {
      Report(at, label + ": a second group of this name (expected unique group names)");
    }
    uint32_t recordCount = U32(at + kGroupRecordCount);
    if (g + 1 > kMaxGroups) {
      Report(at, label + ": beyond group 65535 no handle can name its records");
    }
    // Without usable lists the group keeps its name and size but gets no records.
    if (!listsOk || g >= lists.count) {
      im_.groups.push_back(group);
      continue;
    }
    uint64_t listAt = lists.Begin(g);
    uint64_t listCount = (lists.End(g) - listAt) / 4;
    if (listCount != recordCount) {
      Report(at + kGroupRecordCount,
             label + ": recordCount is " + N(recordCount) + ", its record offset list "
                     "holds " + N(listCount) + " offsets (expected equal)");
    }
    // When the two counts differ, the smaller one is used, so no offset is read from beyond this
    // group's list.
    uint64_t count = std::min<uint64_t>(listCount, recordCount);
    uint64_t next = kGroupHeaderSize;
    for (uint64_t r = 0; r < count; ++r) {
      uint64_t entry = listAt + 4 * r;
      uint64_t offset = U32(entry);
      // Made only for a problem to keep: this runs once per record.
      auto what = [&] { return label + ": record " + N(r + 1); };
      if (r == 0 && offset != kGroupHeaderSize) {
        Report(entry, what() + " lies at offset " + N(offset) + " (expected " +
                          N(kGroupHeaderSize) + ", right after the group's header)");
      }
      if (offset < next) {
        Report(entry, what() + " lies at offset " + N(offset) + ", before the end " +
                          N(next) + " of the record ahead of it (expected ascending "
                          "record offsets)");
        // Leaves the group here rather than skipping one record: records must stay without gaps,
        // with record r + 1 at index r, because CheckIndexAgainstRecords works out positions from
        // handle numbers. The records already read are kept.
        break;
      }
      if (offset + kRecordTypeIndexSize > length) {
        Report(entry, what() + " lies at offset " + N(offset) + ", outside its " +
                          N(length) + "-byte group block");
        break;
      }
      // A record ends where the next begins, the last one at the block's end. With a 4-byte type
      // index, offsets 100 and 160 give a body of 56 bytes. If the next offset is unusable, this
      // record is given the rest of the block, and the next turn reports that offset.
      uint64_t end = r + 1 < count ? U32(entry + 4) : length;
      if (end < offset + kRecordTypeIndexSize || end > length) end = length;
      RecordInfo record;
      record.handle = MakeHandle(static_cast<uint32_t>(r + 1), g + 1);
      // The narrowing loses nothing: Run goes on only if the file's length equals its 32-bit
      // fileLength.
      record.fileOffset = static_cast<uint32_t>(at + offset);
      record.bodySize = static_cast<uint32_t>(end - offset - kRecordTypeIndexSize);
      uint32_t typeIndex = U32(at + offset);
      // Type indexes count from 1. A record with a bad one is still kept, with typeIndex left
      // unset, so that its handle can be found.
      if (typeIndex == 0 || typeIndex > im_.types.size()) {
        Report(at + offset, [&] {
          return what() + ": type index " + N(typeIndex) + " names no type (expected 1 to " +
                 N(im_.types.size()) + ")";
        });
      } else {
        record.typeIndex = typeIndex;
        const TypeInfo& type = im_.types[typeIndex - 1];
        if (record.bodySize != type.recordSize) {
          Report(at + offset, [&] {
            return what() + ": body is " + N(record.bodySize) + " bytes, its type " +
                   Quoted(type.name) + " describes " + N(type.recordSize) +
                   " (fields changed after the record was made)";
          }, true);
        }
      }
      if (r + 1 > kMaxRecordsPerGroup) {
        Report(entry, [&] { return what() + ": beyond record 65535 no handle can name it"; });
      } else {
        group.records.push_back(record);
      }
      // The mark is the least offset the next record may have, just past this one's type index; a
      // body may be empty.
      next = offset + kRecordTypeIndexSize;
      // Records past 65535 are counted here too, though they are not kept in group.records.
      im_.recordCount++;
    }
    im_.groups.push_back(group);
  }
}

void Analyser::Run() {
  if (n_ < kTrailerSize) {
    Report(0, "the file is " + N(n_) + " bytes, shorter than the 8-byte trailer "
              "(not a database file)");
    return;
  }
  // The last 4 bytes hold the file's length, and this match is what tells a database file from any
  // other.
  uint32_t fileLength = U32(n_ - 4);
  if (fileLength != n_) {
    Report(n_ - 4, "trailer: fileLength is " + N(fileLength) + " (expected " + N(n_) +
                       ", the file's length: not a database file, or cut short or "
                       "extended)");
    return;
  }
  // The length test alone lets very short files through: 8 bytes whose last four hold the number 8
  // pass it and stop here.
  if (n_ < kHeaderSize + kTrailerSize) {
    Report(0, "the file is " + N(n_) + " bytes, too short for the 53-byte header and "
              "the trailer (expected at least 61)");
    return;
  }
  im_.isDatabase = true;
  // Must be set before ReadTable, ReadIndexSection and ReadGroupInfo run, as they all measure
  // against it.
  limit_ = n_ - kTrailerSize;
  im_.name = NameField(kHeaderName, "header");
  im_.timeStamp = U32(kHeaderTimeStamp);
  im_.indexOffset = U32(kHeaderIndexOffset);
  im_.typeTableOffset = U32(kHeaderTypeTableOffset);
  im_.groupTableOffset = U32(kHeaderGroupTableOffset);
  im_.offsetTableOffset = U32(kHeaderOffsetTableOffset);
  im_.groupInfoOffset = U32(n_ - kTrailerSize);

  CheckRelation(kHeaderTypeTableOffset, "typeTableOffset", im_.typeTableOffset,
                kHeaderSize, "right after the header");
  Table types, groups, lists;
  bool typesOk = ReadTable("type table", im_.typeTableOffset, &types);
  // Where the next table should start follows from this one's totalSize, so the relation is
  // checked only when this table was found good. The next table is read in either case.
  if (typesOk) {
    CheckRelation(kHeaderGroupTableOffset, "groupTableOffset", im_.groupTableOffset,
                  types.at + types.totalSize, "right after the type table");
  }
  bool groupsOk = ReadTable("group table", im_.groupTableOffset, &groups);
  if (groupsOk) {
    CheckRelation(kHeaderOffsetTableOffset, "offsetTableOffset", im_.offsetTableOffset,
                  groups.at + groups.totalSize, "right after the group table");
  }
  bool listsOk = ReadTable("record offset table", im_.offsetTableOffset, &lists);
  if (listsOk) {
    CheckRelation(kHeaderIndexOffset, "indexOffset", im_.indexOffset,
                  lists.at + lists.totalSize, "right after the record offset table");
    for (uint32_t i = 0; i < lists.count; ++i) {
      // ReadGroups divides the list's length by 4, so a remainder would drop bytes unseen.
      // Clearing listsOk makes it keep no records at all.
      if ((lists.End(i) - lists.Begin(i)) % 4 != 0) {
        Report(lists.at + kTableHeaderSize + 4 * uint64_t(i),
               "record offset table: list " + N(i) + " is " +
                   N(lists.End(i) - lists.Begin(i)) +
                   " bytes (expected a multiple of 4)");
        listsOk = false;
      }
    }
    if (groupsOk && lists.count != groups.count) {
      Report(lists.at + kTableCount, "record offset table: count is " + N(lists.count) +
                                         " (expected " + N(groups.count) +
                                         ", one list per group)");
      listsOk = false;
    }
  }
  if (typesOk) ReadTypes(types);
  if (groupsOk) ReadGroups(groups, lists, listsOk);
  // Covers the tables' own layout only. Problems that ReadTypes and ReadGroups report inside
  // blocks leave it true, so the indexes are still compared with the records.
  im_.structureOk = typesOk && groupsOk && listsOk;
  ReadIndexSection();
  ReadGroupInfo();
}

}  // namespace analyser
}  // namespace kelvo_tool
