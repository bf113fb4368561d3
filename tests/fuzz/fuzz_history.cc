// Fuzzes history rings over damaged shared bytes: a small database with two
// histories on, written a little, then the input's patches laid over the
// record area's table of histories and over the ring sections (their
// headers, heads and entries), as another process of the user could write
// them. Then both handles, and a third opened over the damage, write every
// field, read every history with ranges, counts and capacities the input
// gives, and turn histories on.
//
// Besides sanitizer reports, a broken contract aborts: a read storing more
// entries than its capacity or than the ring's depth, or reporting another
// value size than the field's; a section or database that outlives its
// close.
//
// Input: a count of patches (first byte, mod 16), each a target (0: the
// table, 1 and 2: the ring sections), a 4-byte offset (mod the target's
// size), a length byte and that many bytes; what follows gives the reads,
// 16 bytes each.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/history_layout.h"
#include "frame/module.h"
#include "frame/platform.h"
#include "kelvo/kelvo.h"

namespace {

#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "fuzz_history: check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)

const uint32_t kRecords = 4;   // per group; groups A (pumps and a valve) and B
const uint32_t kMaxReads = 64;

std::string g_path, g_name;

void RemoveFile() { ::unlink(g_path.c_str()); }

// The database, saved once per process under a name of its own: the name
// picks the record area, which two fuzzing processes must not share.
void MakeFile() {
  if (!g_path.empty()) return;
  const char* dir = std::getenv("TMPDIR");
  g_name = "fh" + std::to_string(::getpid());
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/kelvo-fuzz-history." +
           std::to_string(::getpid()) + ".kelvo";
  std::atexit(RemoveFile);
  DBHandle db = Kelvo_CreateDatabase(g_name.c_str());
  for (const char* type : {"Pump", "Valve"}) {
    Kelvo_CreateField(db, type, 1, 1, 4);
    Kelvo_CreateField(db, type, 2, 2, 8);
  }
  Kelvo_CreateField(db, "Pump", 3, 3, 4);
  Kelvo_CreateField(db, "Pump", 4, 4, 11);
  Kelvo_CreateField(db, "Valve", 3, 5, 1);
  uint32_t id = 0;
  for (const char* group : {"A", "B"}) {
    for (uint32_t r = 0; r < kRecords; ++r) {
      const char* type = group[0] == 'A' && r == 1 ? "Valve" : "Pump";
      RecordHandle h = Kelvo_CreateRecord(db, type, group);
      ++id;
      char name[8];
      std::snprintf(name, sizeof name, "r%u", id);
      Kelvo_WriteRecord(db, h, 1, &id, 1, 4);
      Kelvo_WriteRecord(db, h, 2, name, 2, uint32_t(std::strlen(name) + 1));
    }
  }
  FUZZ_CHECK(Kelvo_SaveDatabase(db, g_path.c_str()) == 1);
  Kelvo_CloseDatabase(&db);
}

RecordHandle Handle(uint32_t record, uint32_t group) { return (record << 16) | group; }

void WriteAll(DBHandle db, uint32_t salt) {
  for (uint32_t g = 1; g <= 2; ++g) {
    for (uint32_t r = 1; r <= kRecords; ++r) {
      const int32_t speed = int32_t(salt * 31 + r);
      char label[11] = "label";
      label[5] = char('a' + salt % 26);
      const uint8_t open = uint8_t(salt);
      Kelvo_WriteRecord(db, Handle(r, g), 3, &speed, 3, 4);
      Kelvo_WriteRecord(db, Handle(r, g), 4, label, 4, 7);
      Kelvo_WriteRecord(db, Handle(r, g), 3, &open, 5, 1);
    }
  }
}

struct Cursor {
  const uint8_t* data;
  std::size_t size, at = 0;
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  bool Done() const { return at >= size; }
};

// The table of histories at the area's end, and a ring section by its serial.
uint8_t* TableOf(DBHandle db) {
  const kelvo::CRecordDatabase& d = *kelvo::FromHandle(db);
  const std::size_t size = kelvo::Module().ViewSize(d.m_pRecordArea);
  return static_cast<uint8_t*>(d.m_pRecordArea) + size - kelvo::history::kTableSize;
}

std::string RingName(uint64_t serial) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(serial));
  const uint32_t stamp = Kelvo_GetLastDBSaveTime(0, g_path.c_str());
  return "<" + g_name + "@" + std::to_string(int32_t(stamp)) + ">~h" + hex;
}

void Patch(Cursor& in, uint8_t* table, const std::vector<kelvo::platform::SectionView*>& rings) {
  const uint32_t patches = in.Byte() % 16;
  for (uint32_t p = 0; p < patches && !in.Done(); ++p) {
    const uint32_t target = in.Byte() % 3;
    uint8_t* base = table;
    std::size_t size = kelvo::history::kTableSize;
    if (target > 0 && target <= rings.size()) {
      base = static_cast<uint8_t*>(rings[target - 1]->base());
      size = rings[target - 1]->size();
    }
    const std::size_t offset = in.U32() % size;
    const uint32_t length = in.Byte();
    for (uint32_t i = 0; i < length && offset + i < size; ++i) base[offset + i] = in.Byte();
  }
}

void ReadAll(DBHandle db, Cursor& in) {
  for (uint32_t n = 0; n < kMaxReads && !in.Done(); ++n) {
    const uint32_t pick = in.U32();
    const RecordHandle h = Handle(1 + pick % (kRecords + 1), 1 + (pick >> 8) % 3);
    const uint32_t field = 3 + (pick >> 16) % 2;
    const uint64_t from = in.Byte() % 2 ? 0 : uint64_t(in.U32()) << 24;
    const uint64_t to = in.Byte() % 2 ? UINT64_MAX : from + (uint64_t(in.U32()) << 20);
    const uint32_t last = in.Byte() % 2 ? 0 : in.Byte();
    const uint32_t capacity = in.Byte() % 40;
    uint32_t size = 0, type = 0;
    Kelvo_ReadRecord(db, h, field, nullptr, &type, &size);
    std::unique_ptr<uint64_t[]> times(new uint64_t[capacity + 1]), versions(new uint64_t[capacity + 1]);
    std::unique_ptr<uint8_t[]> values(new uint8_t[uint64_t(capacity) * size + 1]);
    KelvoHistoryInfo info;
    if (Kelvo_ReadHistory(db, h, field, from, to, last, times.get(), versions.get(), values.get(),
                          capacity, &info) == 1) {
      FUZZ_CHECK(info.count <= capacity);
      FUZZ_CHECK(uint64_t(info.count) + info.more <= info.depth);
      FUZZ_CHECK(info.valueSize == size);
      FUZZ_CHECK(info.depth >= 1 && info.depth <= KELVO_HISTORY_MAX_DEPTH);
    } else {
      FUZZ_CHECK(info.count == 0 && info.depth == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  MakeFile();
  kelvo::CDBModule& module = kelvo::Module();
  const std::size_t sectionsBefore = module.SectionCount();
  DBHandle db = Kelvo_OpenDatabase(g_path.c_str());
  FUZZ_CHECK(db != nullptr);
  FUZZ_CHECK(Kelvo_EnableHistory(db, "Pump", 0, nullptr, 3, 5) == 5);
  FUZZ_CHECK(Kelvo_EnableHistory(db, "Pump", 0, "B", 4, 3) == 3);
  WriteAll(db, 1);
  WriteAll(db, 2);

  uint8_t* table = TableOf(db);
  std::vector<std::unique_ptr<kelvo::platform::SectionView>> owned;
  std::vector<kelvo::platform::SectionView*> rings;
  for (uint32_t s = 0; s < 2; ++s) {
    const auto* slot =
        reinterpret_cast<const kelvo::history::Slot*>(table + sizeof(kelvo::history::TableHead)) + s;
    owned.push_back(kelvo::platform::OpenSection(RingName(slot->serial)));
    FUZZ_CHECK(owned.back() != nullptr);
    rings.push_back(owned.back().get());
  }
  Cursor in{data, size};
  Patch(in, table, rings);
  // Depths stay small, so that a ring made again from a damaged slot costs
  // each run little memory.
  for (uint32_t s = 0; s < kelvo::history::kSlots; ++s) {
    auto* slot = reinterpret_cast<kelvo::history::Slot*>(table + sizeof(kelvo::history::TableHead)) + s;
    if (slot->depth > 64) slot->depth %= 64;
  }

  DBHandle twin = Kelvo_OpenDatabase(g_path.c_str());
  FUZZ_CHECK(twin != nullptr);
  for (DBHandle handle : {db, twin}) {
    WriteAll(handle, 3);
    Cursor reads = in;
    ReadAll(handle, reads);
    Kelvo_EnableHistory(handle, "Pump", 0, "A", 4, 1 + in.Byte());
    Kelvo_EnableHistory(handle, "Valve", 0, nullptr, 3, 0);
    uint64_t seen = 0;
    Kelvo_WaitForWrite(handle, &seen, 0);
  }
  owned.clear();
  FUZZ_CHECK(Kelvo_CloseDatabase(&twin) == 1);
  FUZZ_CHECK(Kelvo_CloseDatabase(&db) == 1);
  FUZZ_CHECK(module.SectionCount() == sectionsBefore);
  FUZZ_CHECK(Kelvo_IsSharedDatabase(g_path.c_str()) == 0);
  return 0;
}
