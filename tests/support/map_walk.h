// Walking a CMapPtrToPtr as a caller would, for the tests of the map and of
// the enumerations that hand one out.
#ifndef KELVO_TESTS_SUPPORT_MAP_WALK_H_
#define KELVO_TESTS_SUPPORT_MAP_WALK_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "kelvo/containers.h"

namespace kelvo {
namespace testsupport {

// Every association in the order of the walk from the start. A walk that
// would never end fails the test and stops after more steps than the map
// has entries.
inline std::vector<std::pair<void*, void*>> Associations(const CMapPtrToPtr& map) {
  std::vector<std::pair<void*, void*>> out;
  CMapPtrToPtr::POSITION pos = map.GetStartPosition();
  for (std::size_t steps = 0; pos != nullptr; ++steps) {
    if (steps > map.GetCount()) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
    void* key = nullptr;
    void* value = nullptr;
    map.GetNextAssoc(pos, key, value);
    out.emplace_back(key, value);
  }
  return out;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_MAP_WALK_H_
