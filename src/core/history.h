// A loaded database's history rings (core/history_layout.h): this
// process's view of the record area's table of histories, the ring
// sections it maps, and where each record's ring lies in them.
//
// Writers learn of histories other processes turned on after they opened
// through the table's generation word: a write loads it (one load of a
// word nobody writes but the rare process adding a history), and only when
// it is not 0 asks for the field's ring, which refreshes this process's
// view first when the generation moved. The view is a snapshot, published
// whole and kept until the database closes, so that threads look fields
// up without a lock while another maps a new section.
//
// Lifetime. A history's slot lives as long as the record area. Its ring
// section lives while some process maps it: every opener maps the rings
// the table lists at its open, and at its first write, history read or
// wait for writes after a history was added. When the last process
// holding a ring closes while the area lives on (say every holder of it
// opened before the history was turned on and has done none of those
// since), its entries go: the next process that needs the ring makes it
// again, empty, with what it lost told to readers (RingHead::evicted).
#ifndef KELVO_CORE_HISTORY_H_
#define KELVO_CORE_HISTORY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/area_view.h"
#include "core/history_layout.h"
#include "core/history_ring.h"

namespace kelvo {

namespace history {

extern const uint64_t kNoGeneration;
const uint32_t kNoRing = 0xFFFFFFFF;
const uint32_t kMixed = 0xFFFFFFFE;

// One history as this process sees it: its slot, its section and where
// each record's ring lies. Made whole before it is published, and never
// changed after.
struct RingSet {
  Slot slot{};
  void* view = nullptr;  // the section, registered with the module
  uint8_t* rings = nullptr;
  uint64_t ringBytes = 0;
  uint64_t ringCount = 0;
  // Per group (0-based): the ring of its first record (a uniform group of
  // the type), kNoRing (none of its records), or kMixed (see mixedAt).
  std::vector<uint32_t> first;
  std::vector<uint64_t> mixedAt;  // per group: where its records start in `mixed`
  std::vector<uint32_t> mixed;    // per record of a mixed group: its ring or kNoRing

  ~RingSet();  // releases the section
  // The ring of a record (both numbers 1-based and checked by the view).
  uint32_t RingOf(uint32_t group, uint32_t record) const {
    const uint32_t f = first[group - 1];
    if (f == kMixed) return mixed[mixedAt[group - 1] + record - 1];
    return f == kNoRing ? kNoRing : f + record - 1;
  }
  RingRef Ref(uint32_t ring) const {
    RingRef r;
    r.ring = rings + uint64_t(ring) * ringBytes;
    r.depth = slot.depth;
    r.fieldSize = slot.fieldSize;
    r.entryBytes = EntryBytes(slot.fieldSize);
    return r;
  }
};

// The sets of one field of a record type: one of every group, or one per
// group.
using FieldSets = std::vector<const RingSet*>;
struct Snapshot;

}  // namespace history

class HistoryRings {
 public:
  HistoryRings();
  ~HistoryRings();  // releases every ring section
  HistoryRings(const HistoryRings&) = delete;
  HistoryRings& operator=(const HistoryRings&) = delete;

  // Called by the open once the record area is placed and viewed:
  // `table` is the area's table of histories, `areaName` the area's
  // section name. Maps the rings the table lists.
  void Attach(const AreaView* area, uint8_t* table, std::string areaName);

  // The table's generation: 0 while the area has no history, or when the
  // database has no area. One load; the write path's only cost without
  // history.
  uint64_t Generation() const { return __atomic_load_n(m_generation, __ATOMIC_RELAXED); }

  // The ring of field `fieldId` of the record at `p`, as the table stands
  // at `generation` (the view refreshed first when that moved); an empty
  // ref when the field keeps no history there. May map sections: call it
  // outside any hold of a record. A field of which no history is known
  // costs a look at a private mark.
  history::RingRef RingFor(uint64_t generation, const RecordPlace& p, uint32_t fieldId) {
    if (!Current(generation)) return Lookup(generation, p, fieldId);
    return Find(p, fieldId);
  }

  // Whether this process's view is that of the table at `generation`, and
  // then the ring of field `fieldId` of record `record` of group `group`
  // (1-based, checked by the area's view) of type `typeIndex`, or an empty
  // ref: in line, for the write in line in the export.
  bool Current(uint64_t generation) const {
    return generation == m_seen.load(std::memory_order_acquire);
  }
  // Whether the field certainly keeps no history in any group, as the
  // table stands at `generation` (false when the view is older).
  bool Untouched(uint64_t generation, uint32_t typeIndex, uint32_t fieldId) const {
    return Current(generation) &&
           m_typeSets[typeIndex - 1][fieldId].load(std::memory_order_acquire) == nullptr;
  }
  history::RingRef Find(uint32_t typeIndex, uint32_t group, uint32_t record,
                        uint32_t fieldId) const {
    const history::FieldSets* sets =
        m_typeSets[typeIndex - 1][fieldId].load(std::memory_order_acquire);
    if (sets == nullptr) return history::RingRef();
    for (const history::RingSet* set : *sets) {
      if (set->slot.group != 0 && set->slot.group != group) continue;
      const uint32_t ring = set->RingOf(group, record);
      if (ring != history::kNoRing) return set->Ref(ring);
    }
    return history::RingRef();
  }

  // Refreshes the view when the generation moved since the last look.
  void Refresh();

  // Turns on the history of field `fieldId` of type `typeIndex` (1-based)
  // for group `group` (1-based; 0: every group) with `depth` entries a
  // record; depth 0 only asks. As Kelvo_EnableHistory (kelvo.h); the
  // caller has checked that the type defines the field.
  uint32_t Enable(uint32_t typeIndex, uint32_t fieldId, uint32_t group, uint32_t depth);

 private:
  history::RingRef Lookup(uint64_t generation, const RecordPlace& p, uint32_t fieldId);
  history::RingRef Find(const RecordPlace& p, uint32_t fieldId) const {
    return Find(p.typeIndex, p.group, p.record, fieldId);
  }
  const history::Snapshot* Refreshed(uint64_t generation);
  void RefreshLocked();
  void Publish();
  bool Due(uint64_t generation) const;
  std::unique_ptr<history::RingSet> MakeSet(uint32_t slot, const history::Slot& s, bool create,
                                            bool* pRetry);
  struct Cover {
    uint32_t depth = 0;
    bool whole = false;
  };
  Cover Covering(uint32_t typeIndex, uint32_t fieldId, uint32_t group, uint32_t depth) const;

  const uint64_t* m_generation = &history::kNoGeneration;
  const AreaView* m_area = nullptr;
  uint8_t* m_table = nullptr;
  std::string m_areaName;

  // Per record type (0-based), its fields' entries in m_fieldSets by id: a
  // field's entry holds the sets of it this process knows of, or null.
  std::vector<std::atomic<const history::FieldSets*>*> m_typeSets;
  std::vector<uint32_t> m_markBase;
  std::unique_ptr<std::atomic<const history::FieldSets*>[]> m_fieldSets;
  std::vector<uint32_t> m_marked;  // the entries set now (under m_mutex)

  // The generation the view was last refreshed at, and the view.
  std::atomic<uint64_t> m_seen{0};
  std::atomic<uint64_t> m_retryAt{0};  // no refresh before this time (ns)
  std::atomic<const history::Snapshot*> m_snapshot{nullptr};

  // Guards what follows. Sets and snapshots are kept until the database
  // closes: a thread may still use one another has replaced.
  std::mutex m_mutex;
  std::vector<history::RingSet*> m_bySlot;
  std::vector<std::unique_ptr<history::RingSet>> m_sets;
  std::vector<std::unique_ptr<history::Snapshot>> m_snapshots;
};

// The append of a write of `length` bytes of `data` that holds its record
// (`taken`) at `cell`: the field as it leaves it, the write's time and the
// version its release will give the record.
inline void AppendWrite(const history::RingRef& ring, const CellHeader* cell, const void* data,
                        uint32_t length, const guard::Taken& taken) {
  const uint64_t high = __atomic_load_n(&cell->versionHigh, __ATOMIC_RELAXED);
  history::Append(ring, data, length, taken.time, ((high << 32) | (taken.word >> 32)) + 1);
}

}  // namespace kelvo

#endif  // KELVO_CORE_HISTORY_H_
