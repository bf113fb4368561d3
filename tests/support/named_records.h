// A small database file for tests of live records: one type whose fields
// 1 (the u32 ID, 1 up) and 2 (a 16-byte name) come with the fields a test
// adds, and one group of records named PREFIX + ID, in handle order.
#ifndef KELVO_TESTS_SUPPORT_NAMED_RECORDS_H_
#define KELVO_TESTS_SUPPORT_NAMED_RECORDS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/kelvo.h"
#include "owned_db.h"
#include "unique_name.h"

namespace kelvo {
namespace testsupport {

struct FieldSpec {
  uint32_t id, type, size;
};

// Saves it at `path`; false when any call was refused.
inline bool SaveNamedRecords(const std::string& path, const std::string& prefix,
                             const std::string& type, const std::vector<FieldSpec>& fields,
                             uint32_t records) {
  OwnedDb build(Kelvo_CreateDatabase(UniqueDatabaseName(prefix + "-").c_str()));
  if (!build) return false;
  std::vector<FieldSpec> all = {{1, 1, 4}, {2, 2, 16}};
  all.insert(all.end(), fields.begin(), fields.end());
  for (const FieldSpec& f : all) {
    if (Kelvo_CreateField(build.get(), type.c_str(), f.id, f.type, f.size) != f.id) return false;
  }
  for (uint32_t id = 1; id <= records; ++id) {
    const RecordHandle h = Kelvo_CreateRecord(build.get(), type.c_str(), "G");
    const std::string name = prefix + std::to_string(id);
    if (h != ((id << 16) | 1) || Kelvo_WriteRecord(build.get(), h, 1, &id, 1, 4) != 1 ||
        Kelvo_WriteRecord(build.get(), h, 2, name.c_str(), 2, uint32_t(name.size() + 1)) != 1) {
      return false;
    }
  }
  return Kelvo_SaveDatabase(build.get(), path.c_str()) == 1;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_NAMED_RECORDS_H_
