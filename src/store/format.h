// The database file, section by section. All integers are u32
// little-endian; header and trailer offsets count from the start of the
// file, offsets inside a table from the start of that table.
//
//   header         0   name[33]
//                  33  timeStamp
//                  37  indexOffset        (first, although the indexes
//                  41  typeTableOffset     follow the three tables)
//                  45  groupTableOffset
//                  49  offsetTableOffset
//   type table     at 53                  packed table of type blocks
//   group table    at groupTableOffset    packed table of group blocks
//   offset table   at offsetTableOffset   packed table of record offset lists
//   index section  at indexOffset         name index record, then ID index
//                                         record; either may be absent
//   group info     at groupInfoOffset     totalSize, count, 76-byte entries
//   trailer        at fileLength - 8      groupInfoOffset, fileLength
//
//   packed table   0 totalSize  4 count  8 offsets[count]  then the blocks
//                  back to back, offsets[0] = 8 + 4 count
//
// There is no magic number: a file is a database file when its trailer's
// fileLength equals its length.
#ifndef KELVO_STORE_FORMAT_H_
#define KELVO_STORE_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/layout.h"

namespace kelvo {

const uint32_t kHeaderName = 0;
const uint32_t kHeaderTimeStamp = 33;
const uint32_t kHeaderIndexOffset = 37;
const uint32_t kHeaderTypeTableOffset = 41;
const uint32_t kHeaderGroupTableOffset = 45;
const uint32_t kHeaderOffsetTableOffset = 49;
const uint32_t kHeaderSize = 53;

const uint32_t kTableTotalSize = 0;
const uint32_t kTableCount = 4;
const uint32_t kTableHeaderSize = 8;  // then offsets[count]

const uint32_t kTrailerSize = 8;  // groupInfoOffset, fileLength

// Name of the shared record area of a file with this header name and time
// stamp: "<name@stamp>", the stamp as a signed decimal.
std::string RecordAreaName(const char* name, uint32_t timeStamp);

// Name of the section that advertises where database `dbName`'s file lies.
std::string LocationSectionName(const char* dbName);

}  // namespace kelvo

#endif  // KELVO_STORE_FORMAT_H_
