// The history exports: turning a history on, reading a ring. The rings
// themselves are core/history.h's; the write path appends to them
// (core/fields.cc).
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"

namespace kelvo {

// The public header spells these limits apart from the constants the rings are built with, so a
// change to one side alone stops the build.
static_assert(history::kMaxDepth == KELVO_HISTORY_MAX_DEPTH, "the header's depth");
static_assert(history::kSlots == KELVO_HISTORY_MAX_COUNT, "the header's count");
// One sample stands for the whole formula: 13 bytes pad to 16, an entry takes 24 + 16 = 40, and 64
// + 1000 * 40 gives 40064, already a multiple of 64.
static_assert(history::RingBytes(1000, 13) == KELVO_HISTORY_RING_BYTES(1000, 13),
              "the header's ring size");

namespace {

// The 1-based number of the type named exactly `name`, or 0.
uint32_t TypeNamed(const CRecordDatabase& db, const char* name) {
  const std::size_t length = BoundedLength(name, kMaxNameLength);
  if (length > kMaxNameLength) return 0;
  for (uint32_t t = 0; t < db.TypeCount(); ++t) {
    const Block block = db.TypeBlock(t);
    // Comparing the ending zero as well makes the match exact: "Unit" does not find "Unit2". The
    // length test above keeps length + 1 within kNameBytes.
    if (block.size >= kNameBytes && std::memcmp(block.data, name, length + 1) == 0) return t + 1;
  }
  return 0;
}

// The 1-based number of the first group named exactly `name`, or 0. Group
// names lie in the shared area: each is copied out once.
uint32_t GroupNamed(const CRecordDatabase& db, const char* name) {
  const std::size_t length = BoundedLength(name, kMaxNameLength);
  if (length > kMaxNameLength) return 0;
  for (uint32_t g = 0; g < db.GroupCount(); ++g) {
    const Block block = db.GroupBlock(g);
    char stored[kNameBytes];
    // A block too short for a name is passed over but still counts, so later groups keep their
    // numbers.
    if (block.size < kNameBytes) continue;
    guard::LoadBytes(stored, block.data, kNameBytes);
    if (std::memcmp(stored, name, length + 1) == 0) return g + 1;
  }
  return 0;
}

}  // namespace

}  // namespace kelvo

extern "C" {

uint32_t Kelvo_EnableHistory(DBHandle db, const char* typeName, uint32_t type,
                             const char* groupName, uint32_t fieldId, uint32_t depth) {
  return kelvo::Guarded<uint32_t>([&]() -> uint32_t {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_bBuildMode) return 0;
    // A type name wins over the number passed in; one that is not found gives 0, which the range
    // check below refuses.
    if (typeName != nullptr) type = kelvo::TypeNamed(*d, typeName);
    uint32_t group = 0;
    // Group 0 means every group, so an unknown name must fail here: passed on, its 0 would turn
    // the history on for all of them.
    if (groupName != nullptr && (group = kelvo::GroupNamed(*d, groupName)) == 0) return 0;
    const kelvo::AreaView& area = d->m_area;
    if (type == 0 || type > area.TypeCount()) return 0;
    const kelvo::TypeView& view = area.Type(type - 1);
    // The id is bounded by highest() before it indexes fields; an entry ending at kNoField.end is
    // an id the type does not define.
    if (fieldId == 0 || fieldId > view.highest() || view.fields[fieldId].end == kelvo::kNoField.end) {
      return 0;
    }
    return d->m_history.Enable(type, fieldId, group, depth);
  });
}

int Kelvo_ReadHistory(DBHandle db, RecordHandle record, uint32_t fieldId, uint64_t fromNs,
                      uint64_t toNs, uint32_t last, uint64_t* times, uint64_t* versions,
                      void* values, uint32_t capacity, KelvoHistoryInfo* pInfo) {
  return kelvo::Guarded<int>([&] {
    if (pInfo == nullptr) return 0;
    // Cleared before the other checks, so that each later failure leaves zeros in the caller's
    // struct.
    std::memset(pInfo, 0, sizeof *pInfo);
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    kelvo::FieldPlace p;
    if (d == nullptr || d->m_bBuildMode || fromNs > toNs || !d->m_area.Locate(record, fieldId, &p)) {
      return 0;
    }
    const kelvo::history::RingRef ring =
        d->m_history.RingFor(d->m_history.Generation(), p, fieldId);
    // A field without a history fails, while a ring with no entry in the range succeeds with count
    // 0.
    if (ring.ring == nullptr) return 0;
    kelvo::history::ReadRequest request;
    request.from = fromNs;
    request.to = toNs;
    request.last = last;
    request.capacity = capacity;
    request.times = times;
    request.versions = versions;
    // The caller provides capacity * valueSize bytes here. With capacity 0 nothing is stored, yet
    // more, depth and valueSize are still reported, enough to size the arrays for another call.
    request.values = static_cast<uint8_t*>(values);
    kelvo::history::ReadResult result;
    if (!kelvo::history::Read(ring, request, &result)) return 0;
    pInfo->count = result.count;
    pInfo->more = result.more;
    pInfo->lost = result.lost ? 1 : 0;
    pInfo->depth = ring.depth;
    pInfo->valueSize = ring.fieldSize;
    return 1;
  });
}

}  // extern "C"
