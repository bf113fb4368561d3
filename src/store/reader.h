// Reading the parts of a database file that several readers need, with
// every stored size and offset checked against the file before use.
#ifndef KELVO_STORE_READER_H_
#define KELVO_STORE_READER_H_

#include <cstdint>
#include <vector>

#include "frame/streams.h"
#include "store/format.h"

namespace kelvo {

struct FileHeader {
  char name[kNameBytes + 1];  // always zero-terminated, even if the file's is not
  uint32_t timeStamp;
  uint32_t indexOffset;
  uint32_t typeTableOffset;
  uint32_t groupTableOffset;
  uint32_t offsetTableOffset;
  uint64_t fileLength;
  uint32_t groupInfoOffset;  // from the trailer
};

// Applies the trailer rule and reads the header. False for a file that is
// not a database file or too short to hold a header.
bool ReadFileHeader(CFile& file, FileHeader* header);

// A packed table whose header and offsets lie inside the file, whose
// offsets lie inside the table and ascend. Block i spans [begin(i), end(i)).
struct PackedTable {
  uint64_t fileOffset = 0;
  uint32_t totalSize = 0;
  uint32_t count = 0;
  std::vector<uint8_t> head;  // totalSize, count and offsets as stored
  uint32_t headerSize() const { return kTableHeaderSize + 4 * count; }
  uint32_t begin(uint32_t i) const { return LoadU32(head.data() + kTableHeaderSize + 4 * i); }
  uint32_t end(uint32_t i) const { return i + 1 < count ? begin(i + 1) : totalSize; }
};

bool ReadPackedTable(CFile& file, const FileHeader& header, uint32_t tableOffset,
                     PackedTable* table);

// Whether the record area of the database file at `path` is loaded in some
// process now and was filled from this file or a copy of it (store/open.cc).
bool FileAreaLoaded(const char* path);

}  // namespace kelvo

#endif  // KELVO_STORE_READER_H_
