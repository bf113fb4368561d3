#include "batch_fields.h"

#include <algorithm>
#include <tuple>

#include "live.h"

namespace kelvo_tool {

namespace {

// A window is long enough for the batch read to work ahead of itself, and
// short enough that its bytes stay a small part of what the command holds:
// at most this many records, and past the first record at most this many
// body bytes.
const std::size_t kWindowRecords = 256;
const uint64_t kWindowBytes = 1u << 20;

}  // namespace

void BatchedFields::Fill(const GroupBlock& group, std::size_t first) {
  group_ = &group;
  first_ = first;
  count_ = 0;
  slots_.clear();
  buffer_.clear();
  uint64_t bytes = 0;
  while (first_ + count_ < group.records.size() && count_ < kWindowRecords &&
         (count_ == 0 || bytes < kWindowBytes)) {
    const RecordInfo& record = group.records[first_ + count_];
    bytes += record.bodySize;
    if (const TypeInfo* type = image_.TypeOf(record)) {
      for (std::size_t k = 0, n = type->ShownWithin(record.bodySize); k < n; ++k) {
        const FieldInfo& f = type->fields[type->shown[k]];
        slots_.push_back(Slot{static_cast<uint32_t>(count_), f.id, f.size, 0});
      }
    }
    ++count_;
  }
  // One batch per field id and size: a group may mix types whose field of
  // one id differs in size.
  auto bySize = [](const Slot& a, const Slot& b) {
    return std::tie(a.id, a.size, a.record) < std::tie(b.id, b.size, b.record);
  };
  std::sort(slots_.begin(), slots_.end(), bySize);
  std::vector<RecordHandle> handles;
  std::vector<uint32_t> sizes;
  for (std::size_t run = 0, end = 0; run < slots_.size(); run = end) {
    const uint32_t id = slots_[run].id, size = slots_[run].size;
    for (end = run; end < slots_.size() && slots_[end].id == id && slots_[end].size == size;) {
      ++end;
    }
    const std::size_t n = end - run;
    handles.resize(n);
    sizes.assign(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
      handles[j] = group.records[first_ + slots_[run + j].record].handle;
    }
    const uint64_t at = buffer_.size();
    buffer_.resize(at + uint64_t(n) * size);
    Kelvo_ReadFieldOfRecords(db_, handles.data(), static_cast<uint32_t>(n), id, buffer_.data() + at,
                             size, sizes.data());
    for (std::size_t j = 0; j < n; ++j) {
      slots_[run + j].at = at + uint64_t(j) * size;
      slots_[run + j].size = sizes[j];
    }
  }
  std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
    return std::tie(a.record, a.id) < std::tie(b.record, b.id);
  });
}

bool BatchedFields::Field(const RecordInfo& record, const FieldInfo& field,
                          std::vector<uint8_t>* bytes) {
  const uint32_t g = record.handle & 0xffffu, r = record.handle >> 16;
  if (g >= 1 && g <= image_.groups.size() && r >= 1 && r <= image_.groups[g - 1].records.size() &&
      &image_.groups[g - 1].records[r - 1] == &record) {
    const GroupBlock& group = image_.groups[g - 1];
    if (group_ != &group || r - 1 < first_ || r - 1 >= first_ + count_) Fill(group, r - 1);
    const Slot key{static_cast<uint32_t>(r - 1 - first_), field.id, 0, 0};
    auto found =
        std::lower_bound(slots_.begin(), slots_.end(), key, [](const Slot& a, const Slot& b) {
          return std::tie(a.record, a.id) < std::tie(b.record, b.id);
        });
    if (found != slots_.end() && found->record == key.record && found->id == field.id &&
        found->size != 0) {
      bytes->assign(buffer_.begin() + found->at, buffer_.begin() + found->at + found->size);
      return true;
    }
  }
  // Not in a window, or the batch could not read it whole (a record held
  // past the call's second, a live layout that differs from the file's).
  return ReadField(db_, record.handle, field.id, bytes);
}

}  // namespace kelvo_tool
