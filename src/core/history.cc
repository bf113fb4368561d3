#include "core/history.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "frame/module.h"
#include "frame/platform.h"

namespace kelvo {

namespace history {

const uint64_t kNoGeneration = 0;

namespace {

// Sets one database may make in all: more than the table can list at once
// only when the table is rewritten under it, which must cost bounded
// memory.
const std::size_t kMaxSets = 4 * kSlots;

// How long a process that could not map a ring waits before it tries again.
const uint64_t kRetryNs = 1000000000;

// How long an enabler waits for another process adding a history.
const int64_t kLockWaitNs = 2000000000;
const int64_t kLockPauseNs = 100000;

uint32_t Load32(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
uint64_t Load64(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void Store32(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
void Store64(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TableHead* TableHeadOf(uint8_t* table) { return reinterpret_cast<TableHead*>(table); }
Slot* SlotAt(uint8_t* table, uint32_t s) {
  return reinterpret_cast<Slot*>(table + sizeof(TableHead)) + s;
}

// A slot as it stands, each member read once; state 0 unless it is ready.
Slot ReadSlot(uint8_t* table, uint32_t s) {
  Slot* at = SlotAt(table, s);
  Slot copy{};
  copy.state = __atomic_load_n(&at->state, __ATOMIC_ACQUIRE);
  if (copy.state != kSlotReady) {
    copy.state = 0;
    return copy;
  }
  copy.typeIndex = Load32(&at->typeIndex);
  copy.fieldId = Load32(&at->fieldId);
  copy.group = Load32(&at->group);
  copy.depth = Load32(&at->depth);
  copy.fieldSize = Load32(&at->fieldSize);
  copy.serial = Load64(&at->serial);
  return copy;
}

bool SameSlot(const Slot& a, const Slot& b) {
  return a.typeIndex == b.typeIndex && a.fieldId == b.fieldId && a.group == b.group &&
         a.depth == b.depth && a.fieldSize == b.fieldSize && a.serial == b.serial;
}

// A serial no other history of any area is likely to have had: the name
// of a ring section must not be one that a closing process of an earlier
// area of the same name still maps.
uint64_t NewSerial(const void* table) {
  static std::atomic<uint64_t> counter{0};
  uint64_t z = uint64_t(SteadyNs()) ^ (uint64_t(platform::CurrentProcessId()) << 40) ^
               reinterpret_cast<uintptr_t>(table) ^ (counter.fetch_add(1) << 20) ^
               platform::CoarseRealTimeNs();
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z != 0 ? z : 1;
}

std::string SectionName(const std::string& areaName, uint64_t serial) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name = areaName + "~h";
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(serial >> shift) & 15];
  return name;
}

// The table's lock, taken by a process adding a history: a process id, so
// that a holder killed inside is told from a slow one and taken over.
class TableLock {
 public:
  explicit TableLock(uint8_t* table) : m_word(&TableHeadOf(table)->lock) {
    const uint64_t self = platform::CurrentProcessId();
    const int64_t deadline = SteadyNs() + kLockWaitNs;
    for (;;) {
      uint64_t seen = 0;
      if (__atomic_compare_exchange_n(m_word, &seen, self, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        break;
      }
      // A holder that died left its slot unready: whatever it wrote there
      // is written again by whoever takes that slot.
      if (seen != self && (seen > UINT32_MAX || !platform::WriterAlive(uint32_t(seen))) &&
          __atomic_compare_exchange_n(m_word, &seen, self, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        break;
      }
      if (SteadyNs() > deadline) return;
      std::this_thread::sleep_for(std::chrono::nanoseconds(kLockPauseNs));
    }
    m_held = true;
  }
  ~TableLock() {
    if (m_held) __atomic_store_n(m_word, uint64_t(0), __ATOMIC_RELEASE);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool held() const { return m_held; }

 private:
  uint64_t* m_word;
  bool m_held = false;
};

}  // namespace

RingSet::~RingSet() {
  if (view != nullptr) Module().ReleaseSection(&view);
}

// What this process knows of the table at one generation: for each field
// of which it knows a history, the sets of it.
struct Snapshot {
  std::vector<std::pair<uint32_t, FieldSets>> byMark;
};

}  // namespace history

using namespace history;

HistoryRings::HistoryRings() = default;
HistoryRings::~HistoryRings() = default;

void HistoryRings::Attach(const AreaView* area, uint8_t* table, std::string areaName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_area = area;
  m_table = table;
  m_areaName = std::move(areaName);
  m_bySlot.assign(kSlots, nullptr);
  uint64_t marks = 0;
  m_markBase.resize(area->TypeCount());
  for (uint32_t t = 0; t < area->TypeCount(); ++t) {
    m_markBase[t] = static_cast<uint32_t>(marks);
    marks += uint64_t(area->Type(t).highest()) + 1;
  }
  m_fieldSets.reset(new std::atomic<const FieldSets*>[marks]);
  for (uint64_t i = 0; i < marks; ++i) m_fieldSets[i].store(nullptr, std::memory_order_relaxed);
  m_typeSets.resize(area->TypeCount());
  for (uint32_t t = 0; t < area->TypeCount(); ++t) m_typeSets[t] = &m_fieldSets[m_markBase[t]];
  m_generation = &TableHeadOf(table)->generation;
  if (Generation() != 0) RefreshLocked();
}

bool HistoryRings::Due(uint64_t generation) const {
  return generation != m_seen.load(std::memory_order_acquire) &&
         platform::CoarseRealTimeNs() >= m_retryAt.load(std::memory_order_relaxed);
}

void HistoryRings::Refresh() {
  if (!Due(Generation())) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  RefreshLocked();
}

const Snapshot* HistoryRings::Refreshed(uint64_t generation) {
  if (Due(generation)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
  }
  return m_snapshot.load(std::memory_order_acquire);
}

RingRef HistoryRings::Lookup(uint64_t generation, const RecordPlace& p, uint32_t fieldId) {
  Refreshed(generation);
  return Find(p, fieldId);
}

void HistoryRings::RefreshLocked() {
  if (m_table == nullptr) return;
  const uint64_t generation = __atomic_load_n(m_generation, __ATOMIC_ACQUIRE);
  bool changed = false, retry = false;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const Slot slot = ReadSlot(m_table, s);
    RingSet*& mine = m_bySlot[s];
    if (slot.state != kSlotReady) {
      changed |= mine != nullptr;
      mine = nullptr;
      continue;
    }
    if (mine != nullptr && SameSlot(mine->slot, slot)) continue;
    changed |= mine != nullptr;
    mine = nullptr;
    if (m_sets.size() >= kMaxSets) continue;
    std::unique_ptr<RingSet> set = MakeSet(s, slot, false, &retry);
    if (!set) continue;
    mine = set.get();
    m_sets.push_back(std::move(set));
    changed = true;
  }
  if (changed || m_snapshot.load(std::memory_order_relaxed) == nullptr) Publish();
  // A section that could not be had (busy, squatted, no memory) is tried
  // again a second later, by whichever call comes then.
  if (retry) {
    m_retryAt.store(platform::CoarseRealTimeNs() + kRetryNs, std::memory_order_relaxed);
  } else {
    m_seen.store(generation, std::memory_order_release);
  }
}

void HistoryRings::Publish() {
  auto snapshot = std::make_unique<Snapshot>();
  for (const RingSet* set : m_bySlot) {
    if (set == nullptr) continue;
    const uint32_t mark = m_markBase[set->slot.typeIndex - 1] + set->slot.fieldId;
    auto at = std::find_if(snapshot->byMark.begin(), snapshot->byMark.end(),
                           [&](const std::pair<uint32_t, FieldSets>& m) { return m.first == mark; });
    if (at == snapshot->byMark.end()) {
      snapshot->byMark.emplace_back(mark, FieldSets());
      at = snapshot->byMark.end() - 1;
    }
    at->second.push_back(set);
  }
  // Fields that lost every set first, then the new lists: a writer finds
  // either list whole.
  for (uint32_t mark : m_marked) m_fieldSets[mark].store(nullptr, std::memory_order_release);
  m_marked.clear();
  for (const auto& m : snapshot->byMark) {
    m_fieldSets[m.first].store(&m.second, std::memory_order_release);
    m_marked.push_back(m.first);
  }
  m_snapshots.push_back(std::move(snapshot));
  m_snapshot.store(m_snapshots.back().get(), std::memory_order_release);
}

// The set of slot `s`, or null when this process cannot take it: a slot
// its file does not bear out (another file's type or field, another size),
// a section that does not match it, or none to be had (*pRetry then set:
// that may pass). `create`: the slot
// is being added and its section is new; otherwise a section whose holders
// have all gone is made again, empty, and says so.
std::unique_ptr<RingSet> HistoryRings::MakeSet(uint32_t s, const Slot& slot, bool create,
                                               bool* pRetry) {
  const AreaView& area = *m_area;
  if (slot.typeIndex == 0 || slot.typeIndex > area.TypeCount() || slot.depth == 0 ||
      slot.depth > kMaxDepth || slot.serial == 0 || slot.group > area.GroupCount()) {
    return nullptr;
  }
  const TypeView& type = area.Type(slot.typeIndex - 1);
  if (slot.fieldId == 0 || slot.fieldId > type.highest() ||
      type.fields[slot.fieldId].size != slot.fieldSize) {
    return nullptr;
  }
  auto set = std::make_unique<RingSet>();
  set->slot = slot;
  set->first.assign(area.GroupCount(), kNoRing);
  set->mixedAt.assign(area.GroupCount(), 0);
  uint64_t rings = 0;
  for (uint32_t g = 0; g < area.GroupCount(); ++g) {
    if (slot.group != 0 && slot.group != g + 1) continue;
    const GroupView& group = area.Group(g);
    // Ring numbers past what a section can hold are refused below, before
    // any of them is used.
    if (group.stride != 0) {
      if (group.typeIndex != slot.typeIndex) continue;
      set->first[g] = static_cast<uint32_t>(rings);
      rings += group.count;
    } else if (group.count > 0) {
      set->first[g] = kMixed;
      set->mixedAt[g] = set->mixed.size();
      for (uint32_t r = 0; r < group.count; ++r) {
        const bool ofType = group.records[r].type == &type;
        set->mixed.push_back(ofType ? static_cast<uint32_t>(rings++) : kNoRing);
      }
    }
  }
  if (rings >= kMixed) return nullptr;
  const uint64_t bytes = SectionBytes(static_cast<uint32_t>(rings), slot.depth, slot.fieldSize);
  if (bytes > UINT32_MAX) return nullptr;
  set->ringCount = rings;
  set->ringBytes = RingBytes(slot.depth, slot.fieldSize);

  const std::string name = SectionName(m_areaName, slot.serial);
  const uint64_t now = platform::CoarseRealTimeNs();
  auto fill = [&](void* base, std::size_t size) {
    if (size < bytes) return false;
    SectionHeader* h = static_cast<SectionHeader*>(base);
    std::memcpy(h->magic, kSectionMagic, sizeof h->magic);
    h->version = kSectionVersion;
    h->slot = s;
    h->serial = slot.serial;
    h->typeIndex = slot.typeIndex;
    h->fieldId = slot.fieldId;
    h->group = slot.group;
    h->depth = slot.depth;
    h->fieldSize = slot.fieldSize;
    h->rings = static_cast<uint32_t>(rings);
    h->created = now;
    h->restarted = create ? 0 : 1;
    if (!create) {
      // Whatever the rings held before is gone: readers asking for times
      // before now are told so.
      uint8_t* ring = static_cast<uint8_t*>(base) + sizeof(SectionHeader);
      for (uint64_t i = 0; i < rings; ++i, ring += set->ringBytes) {
        RingHead* head = reinterpret_cast<RingHead*>(ring);
        head->lastTime = now;
        head->evicted = now;
      }
    }
    return true;
  };
  CDBModule& module = Module();
  if (create || !module.OpenSection(&set->view, name)) {
    if (!module.CreateSection(&set->view, name, static_cast<uint32_t>(bytes), fill)) {
      *pRetry = true;
      return nullptr;
    }
  }
  // The ring is placed by this process's own sums; the header, which any
  // process of the user may have written, must agree with them.
  SectionHeader h;
  if (module.ViewSize(set->view) < bytes) return nullptr;
  guard::LoadBytes(&h, static_cast<const uint8_t*>(set->view), sizeof h);
  if (std::memcmp(h.magic, kSectionMagic, sizeof h.magic) != 0 || h.version != kSectionVersion ||
      h.slot != s || h.serial != slot.serial || h.typeIndex != slot.typeIndex ||
      h.fieldId != slot.fieldId || h.group != slot.group || h.depth != slot.depth ||
      h.fieldSize != slot.fieldSize || h.rings != rings) {
    return nullptr;
  }
  set->rings = static_cast<uint8_t*>(set->view) + sizeof(SectionHeader);
  return set;
}

// The history of the field that already covers records of `group` (0:
// every group): one on the same group or on every group (`whole`: it
// covers all of them), else, when every group is asked, one on a single
// group, preferring one of another depth than `depth`. Depth 0: none.
HistoryRings::Cover HistoryRings::Covering(uint32_t typeIndex, uint32_t fieldId, uint32_t group,
                                           uint32_t depth) const {
  Cover part;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const Slot slot = ReadSlot(m_table, s);
    if (slot.state != kSlotReady || slot.typeIndex != typeIndex || slot.fieldId != fieldId) {
      continue;
    }
    if (slot.group == group || slot.group == 0) return Cover{slot.depth, true};
    if (group == 0 && (part.depth == 0 || part.depth == depth)) part.depth = slot.depth;
  }
  return part;
}

uint32_t HistoryRings::Enable(uint32_t typeIndex, uint32_t fieldId, uint32_t group,
                              uint32_t depth) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_table == nullptr || depth > kMaxDepth) return 0;
  if (depth == 0) return Covering(typeIndex, fieldId, group, 0).depth;
  TableLock table(m_table);
  if (!table.held()) return 0;
  // Under the lock nobody else adds a history, so what covers these
  // records now stays so. Every group asked while one group keeps its own
  // history is refused: with that history's depth when it differs, else
  // with 0, since `depth` would say that all of them keep one.
  const Cover cover = Covering(typeIndex, fieldId, group, depth);
  if (cover.whole) return cover.depth;
  if (cover.depth != 0) return cover.depth == depth ? 0 : cover.depth;
  uint32_t free = kSlots;
  for (uint32_t s = 0; s < kSlots && free == kSlots; ++s) {
    if (ReadSlot(m_table, s).state != kSlotReady) free = s;
  }
  if (free == kSlots || m_sets.size() >= kMaxSets) return 0;
  Slot slot{};
  slot.typeIndex = typeIndex;
  slot.fieldId = fieldId;
  slot.group = group;
  slot.depth = depth;
  slot.fieldSize = m_area->Type(typeIndex - 1).fields[fieldId].size;
  slot.serial = NewSerial(m_table);
  bool retry = false;
  std::unique_ptr<RingSet> set = MakeSet(free, slot, true, &retry);
  if (!set) return 0;
  Slot* at = SlotAt(m_table, free);
  Store32(&at->typeIndex, slot.typeIndex);
  Store32(&at->fieldId, slot.fieldId);
  Store32(&at->group, slot.group);
  Store32(&at->depth, slot.depth);
  Store32(&at->fieldSize, slot.fieldSize);
  Store64(&at->serial, slot.serial);
  __atomic_store_n(&at->state, kSlotReady, __ATOMIC_RELEASE);
  __atomic_fetch_add(&TableHeadOf(m_table)->generation, uint64_t(1), __ATOMIC_RELEASE);
  set->slot.state = kSlotReady;
  m_bySlot[free] = set.get();
  m_sets.push_back(std::move(set));
  Publish();
  return depth;
}

}  // namespace kelvo
