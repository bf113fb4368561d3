// Fuzzes opening a database file and everything a consumer does with the
// loaded database: every field of every reachable record read and written,
// the change feed, batch reads and snapshots,
// every indexed name and ID looked up, every enumeration run with buffers
// too small and large enough, the group information read, groups, types and
// fields asked by number, and the sharing queries asked about the same file
// once it is closed.
//
// Besides sanitizer reports, a broken contract aborts: a read that reports a
// size and then fails with a buffer of that size, a write that is not read
// back (also through a second open of the same file, which must attach to
// the same record area, and through a binding of the field), a section or
// database that outlives its close. After the area is scribbled on, a third
// open reads it as a later process would.
//
// Each process uses its own file, and the first bytes of the database name
// are replaced by the process id: the name picks the shared record area, and
// two fuzzing processes writing into one area would make runs irreproducible.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_area.h"
#include "frame/module.h"
#include "kelvo/containers.h"
#include "kelvo/kelvo.h"
#include "store/file_identity.h"
#include "store/format.h"

namespace {

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "fuzz_open: check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

using kelvo::CRecordDatabase;
using kelvo::FromHandle;

// Keeps one run of the target bounded on large inputs.
const uint32_t kMaxFieldCalls = 20000;
const uint32_t kMaxLookups = 4000;
const uint64_t kMaxEnumBytes = 16u << 20;

std::string g_path;

void RemoveInput() { ::unlink(g_path.c_str()); }

const std::string& InputPath() {
  if (g_path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/kelvo-fuzz-open." +
             std::to_string(::getpid()) + ".kelvo";
    std::atexit(RemoveInput);
  }
  return g_path;
}

bool WriteInput(const uint8_t* data, std::size_t size) {
  int fd = ::open(InputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return done == size;
}

// Heap buffers of exactly the size the library is told, so that a write
// one byte past it is an AddressSanitizer report.
struct Exact {
  explicit Exact(uint64_t n) : bytes(new uint8_t[n ? n : 1]()), size(uint32_t(n)) {}
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size;
  char* chars() { return reinterpret_cast<char*>(bytes.get()); }
};

uint32_t RecordsOf(const CRecordDatabase& d, uint32_t g) { return d.RecordCount(g); }

// The field ids worth trying: no type block can describe more than fit in it.
uint32_t FieldIdLimit(const CRecordDatabase& d) {
  uint64_t limit = 0;
  for (uint32_t t = 0; t < d.TypeCount(); ++t) {
    kelvo::Block type = d.TypeBlock(t);
    if (type.size >= kelvo::kTypeHeaderSize) {
      limit =
          std::max<uint64_t>(limit, (type.size - kelvo::kTypeHeaderSize) / kelvo::kFieldDescSize);
    }
  }
  return uint32_t(std::min<uint64_t>(limit + 1, kelvo::kMaxFieldId));
}

struct Budget {
  uint32_t fieldCalls = 0;
  bool Spend() { return ++fieldCalls <= kMaxFieldCalls; }
};

// Reads one field and, when `writes` is set, writes it with another value,
// reads that back through both handles and restores it.
void ExerciseField(DBHandle db, DBHandle twin, RecordHandle h, uint32_t f, bool writes) {
  uint32_t type = 0, size = 0xFFFFFFFF;
  FUZZ_CHECK(Kelvo_ReadRecord(db, h, f, nullptr, &type, &size) == 0);
  if (size == 0xFFFFFFFF) {
    // Not a field of this record: refused for every buffer.
    uint8_t small[8];
    uint32_t capacity = sizeof small;
    FUZZ_CHECK(Kelvo_ReadRecord(db, h, f, small, nullptr, &capacity) == 0);
    FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, small, type, 0) == 0);
    return;
  }
  Exact value(size);
  uint32_t got = size, gotType = 0;
  FUZZ_CHECK(Kelvo_ReadRecord(db, h, f, value.bytes.get(), &gotType, &got) == 1);
  FUZZ_CHECK(got == size && gotType == type);
  if (size > 0) {
    uint32_t shortCapacity = size - 1;
    FUZZ_CHECK(Kelvo_ReadRecord(db, h, f, value.bytes.get(), nullptr, &shortCapacity) == 0);
    FUZZ_CHECK(shortCapacity == size);
  }
  if (twin != nullptr) {
    Exact seen(size);
    uint32_t capacity = size;
    FUZZ_CHECK(Kelvo_ReadRecord(twin, h, f, seen.bytes.get(), nullptr, &capacity) == 1);
    FUZZ_CHECK(std::memcmp(seen.bytes.get(), value.bytes.get(), size) == 0);
  }
  // A binding of the field reads what the call reads, in line or not.
  KelvoBinding binding;
  const bool bound = Kelvo_BindField(db, h, f, &binding) == 1;
  FUZZ_CHECK(bound == (FromHandle(db)->m_bBuildMode == 0 && f <= 0xFFFF));
  if (bound) {
    FUZZ_CHECK(binding.size == size && (f == kelvo::kFieldTypeProxy || binding.type == type));
    Exact through(size);
    FUZZ_CHECK(Kelvo_ReadBound(&binding, through.bytes.get()) == 1);
    FUZZ_CHECK(std::memcmp(through.bytes.get(), value.bytes.get(), size) == 0);
  }
  // Field 7 reports field 8's value in place of its type, so only the other
  // fields have a type to write with.
  if (!writes || f == kelvo::kFieldTypeProxy) return;

  Exact longer(uint64_t(size) + 1);
  FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, longer.bytes.get(), type, size + 1) == 0);
  FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, value.bytes.get(), type + 1, size) == 0);

  Exact changed(size);
  for (uint32_t i = 0; i < size; ++i) changed.bytes[i] = uint8_t(value.bytes[i] ^ 0xA5 ^ i);
  FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, changed.bytes.get(), type, size) == 1);
  DBHandle readers[] = {db, twin};
  for (DBHandle reader : readers) {
    if (reader == nullptr) continue;
    Exact back(size);
    uint32_t capacity = size;
    FUZZ_CHECK(Kelvo_ReadRecord(reader, h, f, back.bytes.get(), nullptr, &capacity) == 1);
    FUZZ_CHECK(std::memcmp(back.bytes.get(), changed.bytes.get(), size) == 0);
  }
  // A shorter write zeroes the rest of the field in loaded mode.
  if (size > 1) {
    FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, changed.bytes.get(), type, 1) == 1);
    Exact back(size);
    uint32_t capacity = size;
    FUZZ_CHECK(Kelvo_ReadRecord(db, h, f, back.bytes.get(), nullptr, &capacity) == 1);
    FUZZ_CHECK(back.bytes[0] == changed.bytes[0]);
    for (uint32_t i = 1; i < size; ++i) FUZZ_CHECK(back.bytes[i] == 0);
  }
  FUZZ_CHECK(Kelvo_WriteRecord(db, h, f, value.bytes.get(), type, size) == 1);
}

void ExerciseRecords(DBHandle db, DBHandle twin, bool writes, Budget* budget) {
  const CRecordDatabase& d = *FromHandle(db);
  uint32_t groups = d.GroupCount();
  uint32_t fields = FieldIdLimit(d);
  for (uint32_t g = 1; g <= groups; ++g) {
    uint32_t records = RecordsOf(d, g - 1);
    for (uint32_t r = 1; r <= records; ++r) {
      RecordHandle h = kelvo::MakeHandle(r, g);
      for (uint32_t f = 0; f <= fields + 1; ++f) {
        if (!budget->Spend()) return;
        ExerciseField(db, twin, h, f, writes);
      }
    }
    // Just past the group's last record, and the record number alone.
    uint8_t probe[16];
    uint32_t capacity = sizeof probe;
    FUZZ_CHECK(
        Kelvo_ReadRecord(db, kelvo::MakeHandle(records + 1, g), 1, probe, nullptr, &capacity) == 0);
    FUZZ_CHECK(Kelvo_ReadRecord(db, kelvo::MakeHandle(g, 0), 1, probe, nullptr, &capacity) == 0);
  }
  uint8_t probe[16];
  uint32_t capacity = sizeof probe;
  FUZZ_CHECK(Kelvo_ReadRecord(db, kelvo::MakeHandle(1, groups + 1), 1, probe, nullptr, &capacity) ==
             0);
  FUZZ_CHECK(Kelvo_ReadRecord(db, kelvo::MakeHandle(0, 1), 1, probe, nullptr, &capacity) == 0);
}

std::string Folded(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

void LookUpName(DBHandle db, const std::string& name) {
  RecordHandle h = Kelvo_GetRecordHandle(db, name.c_str(), 0);
  // Letter case never matters to the name index.
  FUZZ_CHECK(Kelvo_GetRecordHandle(db, Folded(name, true).c_str(), 0) == h);
  FUZZ_CHECK(Kelvo_GetRecordHandle(db, Folded(name, false).c_str(), 0) == h);
  Kelvo_GetRecordHandle(db, name.c_str(), 12345);
  Kelvo_GetRecordID(db, name.c_str());
}

void LookUpId(DBHandle db, uint32_t id) {
  Kelvo_GetRecordHandle(db, nullptr, id);
  const uint32_t sizes[] = {0, 1, 2, 33, 64};
  for (uint32_t n : sizes) {
    Exact name(n);
    if (Kelvo_GetRecordName(db, id, name.chars(), n) == 1) {
      FUZZ_CHECK(n > 0 && std::memchr(name.chars(), 0, n) != nullptr);
    } else {
      for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(name.bytes[i] == 0);
    }
  }
}

void ExerciseLookups(DBHandle db) {
  CRecordDatabase& d = *FromHandle(db);
  // Copied out first: a lookup may sort, and sorting may move the buffers.
  std::vector<std::string> names;
  if (const char* keys = d.m_nameIndex.SortedKeys()) {
    uint32_t width = d.m_nameIndex.GetKeySize();
    uint32_t n = std::min(d.m_nameIndex.GetCount(), kMaxLookups);
    for (uint32_t i = 0; i < n; ++i) {
      const char* slot = keys + uint64_t(i) * width;
      names.emplace_back(slot, strnlen(slot, width));
    }
  }
  std::vector<uint32_t> ids;
  if (const uint32_t* keys = d.m_idIndex.SortedKeys()) {
    uint32_t n = std::min(d.m_idIndex.GetCount(), kMaxLookups);
    ids.assign(keys, keys + n);
  }
  for (const std::string& name : names) LookUpName(db, name);
  for (uint32_t id : ids) LookUpId(db, id);

  LookUpName(db, "");
  LookUpName(db, std::string(10000, 'q'));
  LookUpId(db, 0);
  Kelvo_GetRecordHandle(db, nullptr, 0);
  Kelvo_GetRecordCount(db);
}

// The enumeration protocol: learn count and width from an empty buffer, be
// refused one byte short, succeed with the exact size (or learn a larger
// count and try again).
template <class Call>
void Enumerate(Call call) {
  uint32_t count = 0, width = 0;
  Exact none(0);
  call(none.chars(), 0, &count, &width);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t bytes = uint64_t(count) * width;
    if (bytes == 0 || bytes > kMaxEnumBytes) return;
    Exact shortBuffer(bytes - 1);
    uint32_t c = 0, w = 0;
    FUZZ_CHECK(call(shortBuffer.chars(), uint32_t(bytes - 1), &c, &w) == 0);
    Exact exact(bytes);
    if (call(exact.chars(), uint32_t(bytes), &count, &width) == 1) return;
  }
}

std::string GroupName(const CRecordDatabase& d, uint32_t g) {
  kelvo::Block block = d.GroupBlock(g);
  const char* name = reinterpret_cast<const char*>(block.data);
  return std::string(name, strnlen(name, std::min<uint64_t>(block.size, kelvo::kNameBytes)));
}

void ExerciseEnumerations(DBHandle db) {
  const CRecordDatabase& d = *FromHandle(db);
  Enumerate([&](char* b, uint32_t n, uint32_t* c, uint32_t* w) {
    return Kelvo_EnumRecordName(db, b, n, c, w);
  });
  Enumerate([&](char* b, uint32_t n, uint32_t* c, uint32_t* w) {
    return Kelvo_EnumRecordClass(db, b, n, c, w);
  });
  uint32_t count = 0, width = 0;
  Kelvo_EnumRecordClass(db, nullptr, 0, &count, &width);

  uint32_t groups = std::min(d.GroupCount(), kMaxLookups);
  for (uint32_t g = 0; g < groups; ++g) {
    std::string name = GroupName(d, g);
    Kelvo_GetRecordCountOfGroup(db, name.c_str());
    Enumerate([&](char* b, uint32_t n, uint32_t* c, uint32_t* w) {
      return Kelvo_EnumRecordNameOfGroup(db, name.c_str(), b, n, c, w);
    });
  }
  CMapPtrToPtr map;
  Kelvo_EnumRecordHandleByGroup(db, &map);
  Kelvo_EmptyRecordHandle(&map);
  FUZZ_CHECK(map.IsEmpty());
}

void ExerciseGroupInfo(DBHandle db) {
  uint32_t entries = Kelvo_GetGroupCount(db);
  Enumerate([&](char* b, uint32_t n, uint32_t* c, uint32_t* w) {
    return Kelvo_EnumGroupName(db, b, n, c, w);
  });
  uint32_t n = std::min(entries, kMaxLookups);
  Exact names(uint64_t(n) * kelvo::kNameBytes);
  uint32_t count = 0, width = 0;
  if (n == 0 || Kelvo_EnumGroupName(db, names.chars(), names.size, &count, &width) != 1) return;
  for (uint32_t i = 0; i < n; ++i) {
    const char* slotName = names.chars() + uint64_t(i) * kelvo::kNameBytes;
    int32_t id = Kelvo_GetGroupID(db, slotName);
    Exact name(kelvo::kNameBytes), text(kelvo::kNameBytes);
    std::memcpy(name.bytes.get(), slotName, kelvo::kNameBytes);
    int32_t queryId = id ^ 0x40000000, data = 0;
    if (Kelvo_ReadGroupInfo(db, &queryId, name.chars(), name.size, text.chars(), text.size,
                            &data) == 1) {
      FUZZ_CHECK(std::memchr(name.chars(), 0, name.size) &&
                 std::memchr(text.chars(), 0, text.size));
    }
    Exact byId(kelvo::kNameBytes);
    Kelvo_GetGroupName(db, id, byId.chars(), byId.size);
    FUZZ_CHECK(std::memchr(byId.chars(), 0, byId.size) != nullptr);
  }
}

// A name call's answer: 1 with a terminated name inside the buffer, or 0
// with the whole buffer cleared.
void CheckNameAnswer(int result, Exact& buffer) {
  if (result == 1) {
    FUZZ_CHECK(std::memchr(buffer.chars(), 0, buffer.size) != nullptr);
  } else {
    for (uint32_t i = 0; i < buffer.size; ++i) FUZZ_CHECK(buffer.bytes[i] == 0);
  }
}

// Groups by number and types with their fields. Each group named is the
// first of its name; each field a read reports is one its type defines,
// with the same size and (but for field 7's stand-in) the same code.
void ExerciseCatalog(DBHandle db, Budget* budget) {
  const CRecordDatabase& d = *FromHandle(db);
  const uint32_t sizes[] = {0, 1, 8, kelvo::kNameBytes};
  uint32_t groups = std::min(d.GroupCount(), kMaxLookups);
  for (uint32_t g = 0; g <= groups + 1; ++g) {
    for (uint32_t n : sizes) {
      Exact name(n);
      CheckNameAnswer(Kelvo_GetGroupNameOf(db, g, name.chars(), n), name);
    }
    Exact name(kelvo::kNameBytes);
    if (Kelvo_GetGroupNameOf(db, g, name.chars(), name.size) == 1) {
      uint32_t first = Kelvo_GetGroupNumber(db, name.chars());
      FUZZ_CHECK(first >= 1 && first <= g);
    }
    if (g < d.GroupCount()) Kelvo_GetGroupNumber(db, GroupName(d, g).c_str());
  }
  Kelvo_GetGroupNumber(db, "");

  uint32_t types = Kelvo_GetTypeCount(db);
  FUZZ_CHECK(types == d.TypeCount());
  for (uint32_t t = 0; t <= std::min(types, kMaxLookups) + 1; ++t) {
    for (uint32_t n : sizes) {
      Exact name(n);
      CheckNameAnswer(Kelvo_GetTypeName(db, t, name.chars(), n), name);
    }
    uint32_t limit = Kelvo_GetMaxFieldID(db, t);
    uint64_t slots = 0;
    if (t != 0 && t <= types && d.TypeBlock(t - 1).size >= kelvo::kTypeHeaderSize) {
      slots = (d.TypeBlock(t - 1).size - kelvo::kTypeHeaderSize) / kelvo::kFieldDescSize;
    }
    FUZZ_CHECK(limit <= slots);
    for (uint32_t f = 0; f <= limit + 1 && budget->Spend(); ++f) {
      uint32_t code = 1, size = 1, offset = 1;
      if (!Kelvo_GetFieldInfo(db, t, f, &code, &size, &offset)) {
        FUZZ_CHECK(code == 0 && size == 0 && offset == 0);
      }
    }
  }

  const uint32_t fields = FieldIdLimit(d);
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t r = 1; r <= RecordsOf(d, g); ++r) {
      // The type field reads go by: the record's own, as the area says.
      const uint32_t type = Kelvo_GetRecordType(db, kelvo::MakeHandle(r, g + 1));
      if (type == 0) continue;
      for (uint32_t f = 1; f <= fields; ++f) {
        if (!budget->Spend()) return;
        uint32_t readCode = 0, readSize = 0xFFFFFFFF;
        Kelvo_ReadRecord(db, kelvo::MakeHandle(r, g + 1), f, nullptr, &readCode, &readSize);
        if (readSize == 0xFFFFFFFF) continue;
        uint32_t code = 0, size = 0;
        FUZZ_CHECK(Kelvo_GetFieldInfo(db, type, f, &code, &size, nullptr) == 1);
        FUZZ_CHECK(size == readSize && (f == kelvo::kFieldTypeProxy || code == readCode));
      }
    }
  }
}

void ExerciseBuildOnly(DBHandle db) {
  FUZZ_CHECK(Kelvo_CreateField(db, "T", 1, 1, 4) == 0);
  FUZZ_CHECK(Kelvo_CreateRecord(db, "T", "G") == 0);
  FUZZ_CHECK(Kelvo_WriteGroupInfo(db, 77, "n", "t", 1) == 0);
  FUZZ_CHECK(Kelvo_SaveDatabase(db, InputPath().c_str()) == 0);
}

// What a hostile process could do to the record area once it is attached:
// rewrite each group's directory entry (its name, its record count, how
// its cells lie), each record's cell header (type word, version, write
// time) and the change words, all of which the library reads from shared
// memory: the database it is done through goes on with what it read at
// open, and the next opener reads what is there now. (Sequence words are
// left alone: a record held by a live process only costs calls their wait.)
void Scribble(DBHandle db, const uint8_t* data, std::size_t size) {
  const CRecordDatabase& d = *FromHandle(db);
  if (size < 4) return;
  std::size_t at = 0;
  auto next = [&]() {
    uint32_t v = kelvo::LoadU32(data + at);
    at = (at + 5) % (size - 3);
    return v;
  };
  for (uint32_t g = 0; g < d.GroupCount(); ++g) {
    const kelvo::GroupView& group = d.m_area.Group(g);
    kelvo::GroupEntry* entry = group.entry;
    // Every third group's name: any bytes, a zero among them or not.
    for (uint32_t i = 0; g % 3 == 2 && i + 4 <= kelvo::kNameBytes; i += 4) {
      kelvo::StoreU32(entry->head + i, next());
    }
    kelvo::StoreU32(entry->head + kelvo::kGroupRecordCount, g % 2 ? 0xFFFFFFFF : next());
    const uint32_t pick = next();
    if (pick % 3 == 0) entry->stride = pick % 2 ? next() : 0;
    if (pick % 5 == 0) entry->typeIndex = next() % 4 == 0 ? next() : 1 + next() % (d.TypeCount() + 2);
    if (pick % 7 == 0) entry->bodyLength = next() % 4 == 0 ? next() : entry->bodyLength + next() % 16;
    for (uint32_t r = 1; r <= group.count; ++r) {
      kelvo::RecordPlace p;
      if (!d.m_area.Locate(kelvo::MakeHandle(r, g + 1), &p)) continue;
      const uint32_t which = next();
      if (which % 3 == 0) {
        p.cell->typeIndex = next() % 4 == 0 ? next() : 1 + next() % (d.TypeCount() + 2);
      }
      p.cell->versionHigh = next();
      p.cell->writeTime = uint64_t(next()) << 32 | next();
    }
    *d.m_area.GroupWord(g) = uint64_t(next()) << 32 | next();
    for (uint32_t b = 0; b * KELVO_RECORDS_PER_BLOCK < group.count; ++b) {
      group.blocks[b] = uint64_t(next()) << 32 | next();
    }
  }
  if (d.m_area.AreaWord() != nullptr) *d.m_area.AreaWord() = uint64_t(next()) << 32 | next();
}

// The change feed and the reads of many fields on every reachable record:
// buffers of exactly the size reported, so that a write past it is a
// sanitizer report, and results that agree with single reads.
void ExerciseFeed(DBHandle db, Budget* budget) {
  const CRecordDatabase& d = *FromHandle(db);
  std::vector<RecordHandle> handles;
  for (uint32_t g = 1; g <= d.GroupCount(); ++g) {
    uint64_t version = 0, blocks[4];
    FUZZ_CHECK(Kelvo_GetGroupVersion(db, g, &version) == 1);
    const uint32_t blockCount = (RecordsOf(d, g - 1) + KELVO_RECORDS_PER_BLOCK - 1) / KELVO_RECORDS_PER_BLOCK;
    for (uint32_t first = 0; first <= blockCount; first += 4) {
      const uint32_t got = Kelvo_GetBlockVersions(db, g, first, blocks, 4);
      FUZZ_CHECK(got == std::min<uint32_t>(4, blockCount - first));
    }
    for (uint32_t r = 1; r <= RecordsOf(d, g - 1) + 1 && handles.size() < kMaxLookups; ++r) {
      handles.push_back(kelvo::MakeHandle(r, g));
    }
  }
  uint64_t version = 0;
  FUZZ_CHECK(Kelvo_GetGroupVersion(db, d.GroupCount() + 1, &version) == 0);
  uint64_t seen = 0;
  FUZZ_CHECK(Kelvo_WaitForWrite(db, &seen, 0) == (d.m_area.AreaWord() != nullptr ? 1 : 0));
  handles.push_back(0);
  for (RecordHandle h : handles) {
    if (!budget->Spend()) return;
    uint64_t time = 0;
    Kelvo_GetRecordVersion(db, h, &version, &time);
    const uint32_t type = Kelvo_GetRecordType(db, h);
    FUZZ_CHECK(type <= d.TypeCount());
    uint32_t size = 0;
    Kelvo_ReadRecordSnapshot(db, h, nullptr, &size, nullptr);
    if (size == 0 || size > kMaxEnumBytes) continue;
    Exact body(size);
    uint32_t capacity = size;
    if (Kelvo_ReadRecordSnapshot(db, h, body.bytes.get(), &capacity, &version) == 1) {
      FUZZ_CHECK(capacity == size);
    }
  }
  const uint32_t count = uint32_t(handles.size());
  std::vector<uint64_t> versions(count), times(count);
  FUZZ_CHECK(Kelvo_GetRecordVersions(db, handles.data(), count, versions.data(), times.data()) <
             count);  // the last handle, 0, names no record
  for (uint32_t f : {1u, 2u, 3u, 7u}) {
    if (!budget->Spend()) return;
    for (uint32_t stride : {1u, 4u, 33u}) {
      Exact out(uint64_t(count) * stride);
      std::vector<uint32_t> sizes(count, 0xFFFFFFFF);
      const uint32_t whole =
          Kelvo_ReadFieldOfRecords(db, handles.data(), count, f, out.bytes.get(), stride, sizes.data());
      // Records copied whole include fields of 0 bytes.
      uint32_t sized = 0;
      for (uint32_t size : sizes) {
        FUZZ_CHECK(size <= stride);
        sized += size > 0;
      }
      FUZZ_CHECK(sized <= whole && whole <= count);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> file(data, data + size);
  if (size >= kelvo::kHeaderSize + kelvo::kTrailerSize) {
    char pid[9];
    std::snprintf(pid, sizeof pid, "%08x", unsigned(::getpid()));
    std::memcpy(file.data() + kelvo::kHeaderName, pid, 8);
  }
  if (!WriteInput(file.data(), file.size())) return 0;
  const char* path = InputPath().c_str();
  kelvo::CDBModule& module = kelvo::Module();
  const std::size_t sectionsBefore = module.SectionCount();

  DBHandle db = Kelvo_OpenDatabase(path);
  if (db != nullptr) {
    // For inputs of odd length the twin attaches by the file's stamp, as an
    // opener of a file settled since its first open would, without the hash.
    void* area = FromHandle(db)->m_pRecordArea;
    kelvo::CFile stamped;
    kelvo::platform::FileStamp stamp;
    if (size % 2 == 1 && area != nullptr && module.ViewSize(area) >= kelvo::kAreaHeaderSize &&
        stamped.Open(path, kelvo::CFile::modeReadDenyWrite) && stamped.Stamp(&stamp)) {
      kelvo::SetAreaStampKey(area, kelvo::StampKey(stamp));
    }
    stamped.Close();
    DBHandle twin = Kelvo_OpenDatabase(path);
    FUZZ_CHECK(twin != nullptr);
    uint32_t groups = FromHandle(db)->GroupCount();
    FUZZ_CHECK(FromHandle(twin)->GroupCount() == groups);
    if (groups > 0) FUZZ_CHECK(Kelvo_IsSharedDatabase(path) == 1);

    Budget budget;
    ExerciseRecords(db, twin, true, &budget);
    ExerciseFeed(db, &budget);
    ExerciseLookups(db);
    ExerciseEnumerations(db);
    ExerciseGroupInfo(db);
    Budget schema;
    ExerciseCatalog(db, &schema);
    ExerciseBuildOnly(db);

    Scribble(db, file.data(), file.size());
    // An opener after the scribbling reads the area as it is now: refused,
    // or working within its own mapping.
    DBHandle late = Kelvo_OpenDatabase(path);
    if (late != nullptr) {
      Budget lateBudget;
      ExerciseRecords(late, nullptr, false, &lateBudget);
      ExerciseFeed(late, &lateBudget);
      FUZZ_CHECK(Kelvo_CloseDatabase(&late) == 1);
    }
    Budget hostile;
    ExerciseRecords(db, nullptr, false, &hostile);
    ExerciseFeed(twin, &hostile);
    ExerciseLookups(twin);
    ExerciseEnumerations(twin);
    Budget hostileSchema;
    ExerciseCatalog(twin, &hostileSchema);

    FUZZ_CHECK(Kelvo_CloseDatabase(&twin) == 1 && twin == nullptr);
    FUZZ_CHECK(Kelvo_CloseDatabase(&db) == 1 && db == nullptr);
  }
  // Nothing of the open may outlive it: no view, no registered database,
  // and no record area for another process to find.
  FUZZ_CHECK(module.SectionCount() == sectionsBefore);
  FUZZ_CHECK(module.m_openDatabases.empty());
  FUZZ_CHECK(Kelvo_IsSharedDatabase(path) == 0);

  uint32_t stamp = 0;
  if (size >= kelvo::kHeaderSize + kelvo::kTrailerSize &&
      kelvo::LoadU32(file.data() + size - 4) == size) {
    stamp = kelvo::LoadU32(file.data() + kelvo::kHeaderTimeStamp);
  }
  FUZZ_CHECK(Kelvo_GetLastDBSaveTime(0, path) == stamp);
  FUZZ_CHECK(Kelvo_GetLastDBSaveTime(1, path) == 0);
  return 0;
}
