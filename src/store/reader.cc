/*
 * Decodes a database file's header and packed tables, treating each stored size as untrusted until
 * it is checked. ReadFileHeader comes first, because the real length it puts in fileLength is the
 * bound ReadPackedTable tests against. Block contents are not read here, only the offsets that
 * locate them.
 */
#include "store/reader.h"

#include <cstring>


namespace kelvo {

bool ReadFileHeader(CFile& file, FileHeader* h) {
  uint64_t length = file.GetLength();
  uint8_t trailer[kTrailerSize];
  if (length < kTrailerSize || !file.ReadAt(length - kTrailerSize, trailer, sizeof trailer)) {
    return false;
  }
  // The trailer's second word repeats the file length, so a file cut short or appended to fails
  // here.
  if (LoadU32(trailer + 4) != length) return false;
  uint8_t raw[kHeaderSize];
  if (length < kHeaderSize + kTrailerSize || !file.ReadAt(0, raw, sizeof raw)) return false;
  std::memset(h->name, 0, sizeof h->name);
  std::memcpy(h->name, raw + kHeaderName, kNameBytes);
  h->timeStamp = LoadU32(raw + kHeaderTimeStamp);
  h->indexOffset = LoadU32(raw + kHeaderIndexOffset);
  h->typeTableOffset = LoadU32(raw + kHeaderTypeTableOffset);
  h->groupTableOffset = LoadU32(raw + kHeaderGroupTableOffset);
  h->offsetTableOffset = LoadU32(raw + kHeaderOffsetTableOffset);
  h->fileLength = length;
  h->groupInfoOffset = LoadU32(trailer);
  return true;
}

bool ReadPackedTable(CFile& file, const FileHeader& h, uint32_t tableOffset,
                     PackedTable* t) {
  uint8_t fixed[kTableHeaderSize];
  if (uint64_t(tableOffset) + kTableHeaderSize > h.fileLength ||
      !file.ReadAt(tableOffset, fixed, sizeof fixed)) {
    return false;
  }
  uint32_t totalSize = LoadU32(fixed + kTableTotalSize);
  uint32_t count = LoadU32(fixed + kTableCount);
  // Needs 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32.
  uint64_t headerSize = kTableHeaderSize + 4 * uint64_t(count);
  // Checked before anything is allocated: a stored count cannot make the
  // reader allocate more than the file holds.
  if (headerSize > totalSize || uint64_t(tableOffset) + totalSize > h.fileLength) {
    return false;
  }
  // A failure past this point leaves *t partly filled.
  t->fileOffset = tableOffset;
  t->totalSize = totalSize;
  t->count = count;
  t->head.resize(headerSize);
  if (!file.ReadAt(tableOffset, t->head.data(), headerSize)) return false;
  // Starting at headerSize keeps block 0 clear of the offset list. Equal neighbours pass as empty
  // blocks.
  uint32_t previous = static_cast<uint32_t>(headerSize);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = t->begin(i);
    if (offset < previous || offset > totalSize) return false;
    previous = offset;
  }
  return true;
}

}  // namespace kelvo
