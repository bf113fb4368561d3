// A record's sequence word, found in the record area as this process maps
// it by what writes do to it, wherever the area's layout puts it: the word
// whose high half counts the record's finished writes and whose low half
// is 0 while nobody writes (core/record_guard.h). A test of the same user
// may set it before its writers start, as any process of the user could:
// to start a record's count just short of the 32-bit wrap, which writes
// would take 2^32 of themselves to reach.
#ifndef KELVO_TESTS_SUPPORT_SEQUENCE_WORD_H_
#define KELVO_TESTS_SUPPORT_SEQUENCE_WORD_H_

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"

namespace kelvo {
namespace testsupport {

struct SharedMapping {
  uint64_t* begin;
  uint64_t* end;
  std::string path;
  uint64_t offset;  // in the file
};

// This process's writable shared mappings of files in the user's section
// directory.
inline std::vector<SharedMapping> SectionMappings() {
  std::vector<SharedMapping> found;
  const std::string dir = platform::SectionDirectory() + "/";
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode;
    if (!(in >> range >> perms >> offset >> device >> inode) || perms != "rw-s") continue;
    std::string path;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    if (path.compare(0, dir.size(), dir) != 0) continue;
    const std::size_t dash = range.find('-');
    SharedMapping m;
    m.begin = reinterpret_cast<uint64_t*>(std::strtoull(range.substr(0, dash).c_str(), nullptr, 16));
    m.end = reinterpret_cast<uint64_t*>(std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16));
    m.path = path;
    m.offset = std::strtoull(offset.c_str(), nullptr, 16);
    found.push_back(m);
  }
  return found;
}

// The sequence word of `record`, which nobody else writes meanwhile; null
// with the reason in *pWhy. Writes the record's field `field` (of `size`
// bytes, type `type`) three times, each time with the bytes it holds.
inline uint64_t* FindSequenceWord(DBHandle db, RecordHandle record, uint32_t field,
                                  uint32_t type, uint32_t size, std::string* pWhy) {
  std::vector<uint8_t> bytes(size);
  uint32_t got = size;
  if (Kelvo_ReadRecord(db, record, field, bytes.data(), nullptr, &got) != 1) {
    *pWhy = "the field does not read";
    return nullptr;
  }
  auto write = [&] { return Kelvo_WriteRecord(db, record, field, bytes.data(), type, size) == 1; };
  auto count = [&](uint64_t* pCount) {
    uint64_t version = 0;
    if (Kelvo_GetRecordVersion(db, record, &version, nullptr) != 1) return false;
    *pCount = version & 0xFFFFFFFF;
    return true;
  };
  // Two writes first, so that the count stands apart from the other
  // records' (0 when they were never written).
  uint64_t n = 0;
  if (!write() || !write() || !count(&n)) {
    *pWhy = "the record does not write";
    return nullptr;
  }
  // Every word that looks like the word now; a mapping seen twice (one
  // section mapped at two addresses) counts once.
  std::map<std::pair<std::string, uint64_t>, uint64_t*> candidates;
  for (const SharedMapping& m : SectionMappings()) {
    for (uint64_t* w = m.begin; w < m.end; ++w) {
      if (__atomic_load_n(w, __ATOMIC_RELAXED) == n << 32) {
        const uint64_t at = m.offset + uint64_t(reinterpret_cast<uint8_t*>(w) -
                                                reinterpret_cast<uint8_t*>(m.begin));
        candidates.emplace(std::make_pair(m.path, at), w);
      }
    }
  }
  // Those that count the next write, and the one after.
  for (int step = 0; step < 2 && !candidates.empty(); ++step) {
    if (!write() || !count(&n)) {
      *pWhy = "the record does not write";
      return nullptr;
    }
    for (auto it = candidates.begin(); it != candidates.end();) {
      if (__atomic_load_n(it->second, __ATOMIC_RELAXED) == n << 32) {
        ++it;
      } else {
        it = candidates.erase(it);
      }
    }
  }
  if (candidates.size() != 1) {
    *pWhy = std::to_string(candidates.size()) +
            " words of the record area count the record's writes in their high half; the "
            "sequence word's form has changed";
    return nullptr;
  }
  return candidates.begin()->second;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_SEQUENCE_WORD_H_
