// The index section and the group information table.
#include <cstdio>
#include <cstring>
#include <set>

#include "analyser.h"

namespace kelvo_tool {
namespace analyser {

// Checks the index section and the group info table and reports where they break the layout.
// ReadIndexSection takes the name index, then the ID index; ReadIndex checks one record's size and
// key order and returns the offset just past it, or end when it cannot go on.
// CheckIndexAgainstRecords then follows the handles through IndexedField and compares the keys
// with the fields the records hold, so the types, the groups and structureOk must be set
// beforehand. ReadGroupInfo depends on none of that.
uint64_t Analyser::ReadIndex(uint64_t at, uint64_t end, bool names, IndexInfo* index) {
  std::string label = names ? "name index" : "ID index";
  index->present = true;
  index->fileOffset = at;
  if (at + kIndexHeaderSize > end) {
    Report(at, label + ": record header runs past the index section's end " + N(end));
    // Returning end makes both later tests in ReadIndexSection fail, the next tag and at < end, so
    // a broken record is not reported again as leftover bytes.
    return end;
  }
  // Both values are stored before they are checked, so index can hold a bad count with present
  // set. Only entriesOk, set past the checks, tells that the entries fit.
  uint32_t count = index->count = U32(at + kIndexTagSize);
  uint32_t keySize = index->keySize = U32(at + kIndexTagSize + 4);
  if (count == 0 || keySize == 0) {
    Report(at + kIndexTagSize, label + ": count " + N(count) + ", keySize " +
                                   N(keySize) + " (expected both at least 1)");
    return end;
  }
  if (!names && keySize != 4) {
    Report(at + kIndexTagSize + 4, label + ": keySize is " + N(keySize) + " (expected 4)");
    return end;
  }
  // An entry is a key and a 4-byte handle: 3 names with 33-byte keys need 72 + 3 x 37 = 183 bytes.
  uint64_t length = kIndexHeaderSize + uint64_t(count) * (uint64_t(keySize) + 4);
  if (at + length > end) {
    Report(at + kIndexTagSize, label + ": " + N(count) + " entries of " + N(keySize) +
                                   "-byte keys need " + N(length) + " bytes, only " +
                                   N(end - at) + " lie before the group info table");
    return end;
  }
  // The keys come first as one array, then the handles. With at 1000 and 3 keys of 33 bytes, keys
  // start at 1072, handles at 1171, and the record ends at 1183. NameKey and IdKey below take no
  // index argument, so index must be the one held in im_.
  uint64_t keys = index->keysAt = at + kIndexHeaderSize;
  index->handlesAt = keys + uint64_t(count) * keySize;
  index->entriesOk = true;
  std::string previous, key;
  // Equal keys are legal, but a lookup finds only the first of them: keys
  // that lead to more than one record are told as warnings.
  uint32_t runStart = 0;
  auto hex = [](uint32_t h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", h);
    return std::string(buf);
  };
  auto shared = [&](uint64_t slot, uint32_t i, auto what) {
    // The comparison is with the first slot of the run, not the slot ahead, as that is the one a
    // lookup finds. Equal keys that lead to the same record pass silently.
    const uint32_t first = im_.IndexHandle(*index, runStart), h = im_.IndexHandle(*index, i);
    if (h == first) return;
    auto message = [&] {
      return label + ": " + what() + " in slot " + N(i) + " leads to record " + hex(h) +
             ", and to record " + hex(first) + " in slot " + N(runStart) +
             " (the file may hold both, but a lookup finds only " + hex(first) + ")";
    };
    // Names and IDs are kinds of their own: many of one hide none of the other.
    if (names) {
      // Report tells kinds apart by the line it is called from, so these two identical calls must
      // stay separate; merged, names and IDs would share one count.
      Report(slot, message, true);
    } else {
      Report(slot, message, true);
    }
  };
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t slot = keys + uint64_t(i) * keySize;
    if (names) {
      key = im_.NameKey(i);
      if (key.size() == keySize) {
        Report(slot, [&] {
          return label + ": key slot " + N(i) + " has no zero byte in its " + N(keySize) +
                 " bytes";
        });
      }
      // The 1 makes slot 0 start a run. Keys "a", "B", "b", "c" start runs at slots 0, 1 and 3;
      // slot 2 compares equal to slot 1 and goes to shared with runStart 1.
      const int order = i > 0 ? CompareNameKeys(previous, key) : 1;
      if (order > 0 && i > 0) {
        Report(slot, [&] {
          return label + ": key " + Quoted(key) + " in slot " + N(i) + " sorts before " +
                 Quoted(previous) +
                 " in the slot ahead of it (expected ascending keys, letters folded to "
                 "lower case)";
        });
      }
      if (order == 0) {
        shared(slot, i, [&] { return "the name " + Quoted(key) + " (ignoring case)"; });
      } else {
        runStart = i;
      }
      previous.swap(key);
    } else {
      // Only neighbours are compared, so IDs 5, 9, 7, 8 give one report, for 7. The 8 is in order
      // after the 7.
      if (i > 0 && im_.IdKey(i - 1) > im_.IdKey(i)) {
        Report(slot, [&] {
          return label + ": ID " + N(im_.IdKey(i)) + " in slot " + N(i) + " is below " +
                 N(im_.IdKey(i - 1)) + " in the slot ahead of it (expected ascending IDs)";
        });
      }
      if (i > 0 && im_.IdKey(i - 1) == im_.IdKey(i)) {
        shared(slot, i, [&] { return "the ID " + N(im_.IdKey(i)); });
      } else {
        runStart = i;
      }
    }
  }
  return at + length;
}

namespace {

// Whether a name key is the name stored in a field: the key's bytes start
// the field and a zero or the field's end follows. Never reads more bytes
// than the key slot holds, however large the field.
bool IsStoredName(const std::string& key, const uint8_t* bytes, uint32_t size) {
  // The size test must come first: it keeps memcmp and the look at bytes[key.size()] inside the
  // field. Key "abc" matches a 3-byte field "abc", but not a field that holds "abcd".
  return key.size() <= size && std::memcmp(bytes, key.data(), key.size()) == 0 &&
         (key.size() == size || bytes[key.size()] == 0);
}

}  // namespace

const uint8_t* Analyser::IndexedField(const IndexInfo& index, uint32_t i, bool names,
                                      const RecordInfo** record, uint32_t* size) const {
  *record = im_.Record(im_.IndexHandle(index, i));
  if (*record == nullptr) return nullptr;
  const TypeInfo* type = im_.TypeOf(**record);
  const FieldInfo* field = type ? type->Field(names ? kFieldName : kFieldId) : nullptr;
  // The bound is the record's own body size, not the type's recordSize, because ReadGroups lets
  // the two differ with a warning. A field at offset 4 of 32 bytes gives null in a 20-byte body,
  // while *record stays set.
  if (field == nullptr || uint64_t(field->offset) + field->size > (*record)->bodySize) {
    return nullptr;
  }
  *size = field->size;
  return im_.Body(**record) + field->offset;
}

void Analyser::CheckIndexAgainstRecords(const IndexInfo& index, bool names) {
  std::string label = names ? "name index" : "ID index";
  // A record named twice keeps its older name's entry beside the one for
  // the name it holds; such an entry is legal. Records with an entry for
  // their stored name, one bit each.
  std::vector<uint64_t> firstOfGroup;
  std::vector<bool> named;
  auto ordinal = [&](const RecordInfo* r) {
    // Turns a handle into a bit number. Groups of 3, 0 and 5 records give firstOfGroup 0, 3, 3, so
    // record 2 of group 3 is bit 3 + 2 - 1 = 4. This holds because ReadGroups keeps a block for
    // every group and stores records in number order without gaps.
    return firstOfGroup[HandleGroup(r->handle) - 1] + HandleRecord(r->handle) - 1;
  };
  if (names) {
    uint64_t n = 0;
    for (const GroupBlock& g : im_.groups) {
      firstOfGroup.push_back(n);
      n += g.records.size();
    }
    named.assign(n, false);
    // This pass must finish before the entries are judged: keys are sorted by name, so the entry
    // that matches a record's stored name may come after the outdated one.
    for (uint32_t i = 0; i < index.Entries(); ++i) {
      const RecordInfo* record;
      uint32_t size = 0;
      const uint8_t* bytes = IndexedField(index, i, names, &record, &size);
      if (bytes && IsStoredName(im_.NameKey(i), bytes, size)) named[ordinal(record)] = true;
    }
  }
  for (uint32_t i = 0; i < index.Entries(); ++i) {
    uint32_t h = im_.IndexHandle(index, i);
    uint64_t at = index.handlesAt + 4 * uint64_t(i);
    // Progress is told once per 65536 entries, starting with entry 0.
    if (im_.onProgress && (i & 0xffff) == 0) im_.onProgress(true, at);
    auto hex = [h] {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08x", h);
      return std::string(buf);
    };
    const RecordInfo* record;
    uint32_t size = 0;
    const uint8_t* bytes = IndexedField(index, i, names, &record, &size);
    if (record == nullptr) {
      Report(at, [&] {
        return label + ": entry " + N(i) + " has handle " + hex() +
               ", which names no record of this file";
      });
      continue;
    }
    if (bytes == nullptr) {
      Report(at, [&] {
        return label + ": entry " + N(i) + " leads to record " + hex() +
               ", which has no field " + (names ? "2 (name)" : "1 (ID)");
      });
      continue;
    }
    if (names) {
      std::string key = im_.NameKey(i);
      if (IsStoredName(key, bytes, size)) continue;
      const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, size));
      // The stored name ends at its first zero, or at the field's end if it fills the field. An
      // 8-byte field holding "Report20" is then a prefix of the key "Report2024", which counts as
      // written in part. An empty stored name is a prefix of any key.
      std::string stored(bytes, zero ? zero : bytes + size);
      // Named again since, or a name longer than what was written of it:
      // both legal. Anything else is an entry that leads astray.
      if (named[ordinal(record)] || key.compare(0, stored.size(), stored) == 0) {
        Report(at, [&] {
          return label + ": entry " + Quoted(key) + " leads to record " + hex() +
                 ", whose name is " + Quoted(stored) + " (named again since, or written "
                 "in part)";
        }, true);
      } else {
        // Reached when no entry matches the record's stored name and that name is no prefix of the
        // key, such as "Alpha" leading to a record that holds "Beta".
        Report(at, [&] {
          return label + ": entry " + Quoted(key) + " leads to record " + hex() +
                 ", whose name is " + Quoted(stored) + " (expected equal)";
        });
      }
    } else {
      uint32_t id = 0;
      // The ID is read low byte first from at most 4 bytes. A shorter field is filled up with
      // zeros: the two bytes 2c 01 give 300.
      for (uint32_t k = 0; k < size && k < 4; ++k) id |= uint32_t(bytes[k]) << (8 * k);
      if (id != im_.IdKey(i)) {
        Report(at, [&] {
          return label + ": entry " + N(im_.IdKey(i)) + " leads to record " + hex() +
                 ", whose ID is " + N(id) + " (expected equal)";
        });
      }
    }
  }
}

void Analyser::ReadIndexSection() {
  uint64_t at = im_.indexOffset, end = im_.groupInfoOffset;
  // Everything below reads between at and end, so both must be in order and before the trailer. On
  // return neither index is marked present.
  if (at > end || end > limit_) {
    Report(kHeaderIndexOffset, "index section runs from " + N(at) + " to " + N(end) +
                                   " (expected indexOffset <= groupInfoOffset <= " +
                                   N(limit_) + ")");
    return;
  }
  auto tagIs = [&](uint64_t pos, const char* tag) {
    // The range test guards the read. strncmp stops at the tag's zero byte, so the rest of the 64
    // bytes is not compared.
    return pos + kIndexTagSize <= end &&
           std::strncmp(reinterpret_cast<const char*>(b_ + pos), tag, kIndexTagSize) == 0;
  };
  // Each record is optional, but the order is fixed: at moves past a name index first, so one
  // placed after the ID index is left over and reported below.
  if (tagIs(at, kNameIndexTag)) at = ReadIndex(at, end, true, &im_.nameIndex);
  if (tagIs(at, kIdIndexTag)) at = ReadIndex(at, end, false, &im_.idIndex);
  if (at < end) {
    Report(at, N(end - at) + " bytes at " + N(at) + " are no index record" +
                   (tagIs(at, kNameIndexTag) ? " (a name index record after the ID index)"
                                             : "") +
                   " (expected the name index record, then the ID index record, "
                   "then the group info table at " + N(end) + ")");
  }
  // Without sound tables ReadGroups may have kept no records, and every handle would be reported
  // as naming none.
  if (im_.structureOk) {
    if (im_.nameIndex.present) CheckIndexAgainstRecords(im_.nameIndex, true);
    if (im_.idIndex.present) CheckIndexAgainstRecords(im_.idIndex, false);
    if (im_.recordCount != im_.nameIndex.count) {
      Report(im_.indexOffset, "the file holds " + N(im_.recordCount) + " records, its name "
                              "index " + N(im_.nameIndex.count) + " entries (a save "
                              "reports failure unless every record is named once)",
             true);
    }
  }
}

void Analyser::ReadGroupInfo() {
  uint64_t at = im_.groupInfoOffset;
  // Past this test limit_ - at - kGroupInfoHeaderSize cannot drop below zero, which the unsigned
  // division for fit relies on. The report points into the trailer, where groupInfoOffset is
  // stored.
  if (at + kGroupInfoHeaderSize > limit_) {
    Report(n_ - kTrailerSize, "trailer: groupInfoOffset " + N(at) + " leaves no room for "
                              "the 8-byte group info header before the trailer at " +
                              N(limit_));
    return;
  }
  uint32_t totalSize = U32(at), count = U32(at + 4);
  uint64_t expected = kGroupInfoHeaderSize + uint64_t(kGroupInfoSize) * count;
  if (totalSize != expected) {
    Report(at, "group info: totalSize is " + N(totalSize) + " for " + N(count) +
                   " entries (expected " + N(expected) + ")");
  }
  if (at + expected != limit_) {
    Report(at, "group info: " + N(count) + " entries end at " + N(at + expected) +
                   " (expected the trailer to follow at " + N(limit_) + ")");
  }
  uint64_t fit = (limit_ - at - kGroupInfoHeaderSize) / kGroupInfoSize;
  std::set<int32_t> ids;
  std::set<std::string> names;
  // A wrong totalSize or end does not stop the reading; fit keeps a too large count from running
  // into the trailer.
  for (uint64_t i = 0; i < count && i < fit; ++i) {
    uint64_t e = at + kGroupInfoHeaderSize + kGroupInfoSize * i;
    std::string label = "group info entry " + N(i + 1);
    GroupInfoEntry entry;
    entry.name = NameField(e + kGroupInfoName, label + " name");
    entry.text = NameField(e + kGroupInfoText, label + " text");
    entry.id = static_cast<int32_t>(U32(e + kGroupInfoId));
    entry.data = static_cast<int32_t>(U32(e + kGroupInfoData));
    if (b_[e + 66] != 0 || b_[e + 67] != 0) {
      Report(e + 66, label + ": reserved bytes are not zero");
    }
    if (!ids.insert(entry.id).second) {
      // Ids are signed, so std::to_string is used on the int32_t: N takes a uint64_t and would
      // print -1 as 18446744073709551615.
      Report(e + kGroupInfoId, label + ": id " + std::to_string(entry.id) +
                                   " is already taken (expected unique ids)");
    }
    if (!names.insert(entry.name).second) {
      Report(e, label + ": name " + Quoted(entry.name) +
                    " is already taken (expected unique names)");
    }
    im_.groupInfo.push_back(entry);
  }
}

}  // namespace analyser
}  // namespace kelvo_tool
