// Live field values of records read in order, fetched ahead in batches
// through the library's batch read (Kelvo_ReadFieldOfRecords): a window of
// the records that follow the one asked for costs one call per field id
// and size, each value one whole write, in place of two calls per field.
#ifndef KELVO_TOOLS_BATCH_FIELDS_H_
#define KELVO_TOOLS_BATCH_FIELDS_H_

#include <cstdint>
#include <vector>

#include "file_image.h"
#include "kelvo/kelvo.h"

namespace kelvo_tool {

class BatchedFields {
 public:
  BatchedFields(const FileImage& image, DBHandle db) : image_(image), db_(db) {}

  // Field `field` of `record` (one of the image's) as the library serves it
  // now: from the window that holds the record, read afresh when the
  // record lies outside it. False when the field cannot be read.
  bool Field(const RecordInfo& record, const FieldInfo& field, std::vector<uint8_t>* bytes);

 private:
  struct Slot {
    uint32_t record;  // in the window
    uint32_t id;
    uint32_t size;  // as read; 0: not read, ask the library singly
    uint64_t at;    // in buffer_
  };

  void Fill(const GroupBlock& group, std::size_t first);

  const FileImage& image_;
  DBHandle db_;
  const GroupBlock* group_ = nullptr;
  std::size_t first_ = 0, count_ = 0;  // the window: records of group_
  std::vector<Slot> slots_;            // by record, then field id
  std::vector<uint8_t> buffer_;
};

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_BATCH_FIELDS_H_
