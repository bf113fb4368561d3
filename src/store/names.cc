/*
 * Formats the names by which processes find shared sections.
 */
#include <string>

#include "store/format.h"

namespace kelvo {

std::string RecordAreaName(const char* name, uint32_t timeStamp) {
  return "<" + std::string(name) + "@" + std::to_string(static_cast<int32_t>(timeStamp)) + ">";
}

std::string LocationSectionName(const char* dbName) {
  // 14 fixed bytes, 49 of name and the terminator make 64.
  return "DBFILE_<" + std::string(dbName) + ">_INFO";
}

}  // namespace kelvo
