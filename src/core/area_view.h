// A loaded database's private view of its record area (core/record_area.h),
// built once at open (core/area_view.cc) from the area's directory and the
// opener's own file, so that a field access finds its bytes by arithmetic
// and private tables and reads nothing shared on the way but the record's
// sequence word and the field itself.
//
// What it holds: per record type, a table of its fields by id (offset,
// size, type code), made from this process's own type blocks; per group,
// where its cells lie, and for a uniform group (records of one type and
// body length) the spacing of its cells and its type's table, for the
// others one entry per record. Everything taken from the area (the
// directory's claims, the record counts, the types of a mixed group's
// records) is read once and checked against the opener's file and mapping
// before it goes in, so every pointer the view gives stays inside the
// mapping however the area is written afterwards.
#ifndef KELVO_CORE_AREA_VIEW_H_
#define KELVO_CORE_AREA_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/change_words.h"
#include "core/layout.h"
#include "core/record_area.h"
#include "core/record_guard.h"

namespace kelvo {

// One field of a record type, with what a field access needs of it worked
// out once: every body begins on an 8-byte boundary, so a field's place in
// its aligned words is known from its offset alone.
struct FieldSlot {
  uint32_t offset;  // in the record's body
  uint32_t size;
  uint32_t code;    // the field's type code
  uint32_t end;     // offset + size, or UINT32_MAX where that does not fit 32 bits
  // The size of a field of at most 8 bytes that lies within one aligned
  // 8-byte word (so read with one load), 0 for any other; and that word's
  // offset from the start of the record's cell, and the field's bits' place
  // in it.
  uint32_t inWord;
  uint32_t wordAt;
  uint8_t shift;
  // kAligned: a field of 1, 2, 4 or 8 bytes on a boundary of its size,
  // written with one store.
  uint8_t reach;
  // What a finished write of the field must do besides storing it; 0:
  // nothing (every field today), so that such work, once there is some,
  // costs the other fields one test of a word already loaded.
  uint16_t flags;
  uint32_t reserved;
};
static_assert(sizeof(FieldSlot) == 32, "a field's slot is half a line");
const uint8_t kAligned = 1;

// The slot of a field at `offset` of `size` bytes, and of an id the type
// does not define (it fits no body).
FieldSlot MakeFieldSlot(uint32_t offset, uint32_t size, uint32_t code);
extern const FieldSlot kNoField;

inline bool FitsBody(const FieldSlot& f, uint64_t bodyLength) { return f.end <= bodyLength; }

// Whether a field of `inWord` bytes fits a caller's buffer of `capacity`:
// false for 0 (no field within one word) whatever the capacity.
inline bool InWordFits(uint32_t inWord, uint32_t capacity) { return inWord - 1 < capacity; }

struct TypeView {
  std::vector<FieldSlot> fields;  // by id; [0] is kNoField
  // Where loaded reads of field 7 find the value they report as its type:
  // the first 4 bytes (fewer if it is narrower) at field 8's descriptor,
  // whatever id it holds; size 0 when the type has no slot 8.
  uint32_t sourceOffset = 0, sourceSize = 0;
  uint32_t highest() const { return static_cast<uint32_t>(fields.size() - 1); }
};

// A record of a group whose records differ in type or body length.
struct RecordView {
  uint32_t cell;        // its cell's offset from the group's first cell
  uint32_t bodyLength;
  const TypeView* type;  // null: no record of a known type there
};

struct GroupView {
  uint8_t* cells = nullptr;         // the group's first cell
  const FieldSlot* fields = nullptr;  // uniform: its type's slots by id
  const RecordView* records = nullptr;  // not uniform: one per record
  uint64_t* blocks = nullptr;       // its first change block's word
  uint32_t stride = 0;              // uniform: bytes from one cell to the next; else 0
  uint32_t count = 0;               // records, numbered 1 to count
  uint32_t highestField = 0;        // uniform: the highest id `fields` has
  uint32_t bodyLength = 0;          // uniform
  uint32_t typeIndex = 0;           // uniform: 1-based
  uint32_t headSize = 0;            // bytes of the block's header in the entry
  GroupEntry* entry = nullptr;      // its directory entry (its name and count)
};

// A record as the view finds it.
struct RecordPlace {
  CellHeader* cell;
  uint8_t* body;
  uint32_t bodyLength;
  uint32_t typeIndex;  // 1-based
  uint32_t group;      // 1-based
  uint32_t record;     // 1-based
};

struct FieldPlace : RecordPlace {
  FieldSlot field;
};

class AreaView {
 public:
  // The record `handle` names; false when the view holds none there.
  __attribute__((always_inline)) bool Locate(RecordHandle handle, RecordPlace* p) const {
    const FieldSlot* fields;
    uint32_t highest;
    return Find(handle, p, &fields, &highest);
  }

  // Field `fieldId` of that record; false when its type does not define
  // it or it lies beyond the record's body (a record keeps the body its
  // type had when it was created).
  __attribute__((always_inline)) bool Locate(RecordHandle handle, uint32_t fieldId,
                                             FieldPlace* p) const {
    const FieldSlot* fields;
    uint32_t highest;
    if (!Find(handle, p, &fields, &highest) || fieldId - 1 >= highest) return false;
    p->field = fields[fieldId];
    return FitsBody(p->field, p->bodyLength);
  }

  // The access to a located record: its cell, the change words its writes
  // mark, the call's budget.
  guard::Access AccessOf(const RecordPlace& p, guard::CallBudget* budget) const {
    const GroupView& group = m_groups[p.group - 1];
    return guard::Access{
        p.cell,
        change::Words{group.blocks + (p.record - 1) / kRecordsPerBlock,
                      m_groupWords + (p.group - 1), m_areaWord},
        budget};
  }

  uint32_t GroupCount() const { return m_groupCount; }
  const GroupView& Group(uint32_t i) const { return m_groupViews[i]; }  // 0-based
  const TypeView& Type(uint32_t i) const { return m_types[i]; }     // 0-based
  uint32_t TypeCount() const { return static_cast<uint32_t>(m_types.size()); }
  uint64_t* AreaWord() const { return m_areaWord; }
  uint64_t* GroupWord(uint32_t i) const { return m_groupWords + i; }  // 0-based

  // Builds the view of the area mapped at `base` (`viewSize` bytes) that
  // CheckArea found to match `shape`, with the types of this process's
  // `typeBlocks`. `offsetsOf(g, &list)` gives group g's record offsets from
  // the opener's own file (asked only for groups whose records differ).
  // False, with the view empty, when the directory does not fit the file
  // and the mapping (a damaged or hostile area) or memory runs out.
  using OffsetsOf = std::function<bool(uint32_t g, std::vector<uint32_t>* offsets)>;
  bool Build(void* base, std::size_t viewSize, const AreaShape& shape,
             const std::vector<Block>& typeBlocks, const OffsetsOf& offsetsOf);
  void Clear();

 private:
  // The record, and its type's fields by id with the highest id.
  __attribute__((always_inline)) bool Find(RecordHandle handle, RecordPlace* p,
                                           const FieldSlot** fields, uint32_t* highest) const {
    const uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
    // 0 wraps round to the largest value: one test for each half.
    if (g - 1 >= m_groupCount) return false;
    const GroupView& group = m_groupViews[g - 1];
    if (r - 1 >= group.count) return false;
    if (__builtin_expect(group.stride != 0, 1)) {
      p->cell = reinterpret_cast<CellHeader*>(group.cells + uint64_t(r - 1) * group.stride);
      p->bodyLength = group.bodyLength;
      p->typeIndex = group.typeIndex;
      *fields = group.fields;
      *highest = group.highestField;
    } else {
      const RecordView& record = group.records[r - 1];
      if (record.type == nullptr) return false;
      p->cell = reinterpret_cast<CellHeader*>(group.cells + record.cell);
      p->bodyLength = record.bodyLength;
      p->typeIndex = static_cast<uint32_t>(record.type - m_types.data()) + 1;
      *fields = record.type->fields.data();
      *highest = record.type->highest();
    }
    p->body = reinterpret_cast<uint8_t*>(p->cell + 1);
    p->group = g;
    p->record = r;
    return true;
  }

  // The groups' views as a pointer and a count, so that a field access
  // loads each once.
  const GroupView* m_groupViews = nullptr;
  uint32_t m_groupCount = 0;
  std::vector<TypeView> m_types;
  std::vector<GroupView> m_groups;
  std::vector<std::vector<RecordView>> m_mixed;  // the per-record entries
  uint64_t* m_areaWord = nullptr;
  uint64_t* m_groupWords = nullptr;
};

// The fields of a type block, by id: each id the block describes (its
// stored count, as far as the block bears it out) whose descriptor names it.
TypeView MakeTypeView(const Block& type);

// The first opener's fill of the directory and the cells from the file's
// group blocks. `block` is group g's block, `offsets` its record offsets
// (ascending, each at least the header and with its type word inside the
// block), `types` the number of record types. Writes the entry and the
// cells within the group's region.
void FillGroup(void* base, const AreaShape& shape, uint32_t g, uint64_t cellsAt,
               const uint8_t* block, const std::vector<uint32_t>& offsets, uint32_t types);

}  // namespace kelvo

#endif  // KELVO_CORE_AREA_VIEW_H_
