// Fuzzes the loaders of the name and ID index records from a memory stream,
// as the open feeds them: the name index's record, then the ID index's from
// wherever that load left the stream; and the ID loader from the start too.
//
// Beyond sanitizer reports, a broken contract aborts: a load that leaves the
// stream anywhere but where the loaders promise, a failed load that changes
// the index, a loaded index that does not store back to the bytes it was
// read from, or a sorted record whose keys the lookups do not find.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/streams.h"
#include "index/key_index.h"

namespace {

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz_index: check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

using kelvo::CArchive;
using kelvo::CMapIDToHandle;
using kelvo::CMapNameToHandle;
using kelvo::CMemFile;
using kelvo::LoadU32;
using kelvo::RecordHandle;

const uint64_t kTagField = 64;
const uint64_t kRecordHeader = 72;
const uint32_t kMaxChecked = 2000;

// Entries put in before every load, so that a failed load can be seen to
// have left them alone.
const char* const kPresetNames[] = {"preset-a", "PRESET-b"};
const uint32_t kPresetIds[] = {0x7E57, 3};

// Where a load may leave the stream: after the record on success; after the
// tag (64) or the whole header (72) on failure, or wherever a short stream
// ran out before that.
// A failed load stops after the tag or the header; a name record whose body
// fits the file but is refused (`skipsWhole`) is skipped whole.
void CheckPosition(bool loaded, uint64_t start, uint64_t end, uint64_t length,
                   uint64_t recordSize, bool skipsWhole = false) {
  if (loaded) {
    FUZZ_CHECK(end == start + recordSize);
    return;
  }
  uint64_t left = length - start;
  FUZZ_CHECK(end - start == std::min(left, kTagField) ||
             end - start == std::min(left, kRecordHeader) ||
             (skipsWhole && recordSize <= left && end - start == recordSize));
}

std::vector<uint8_t> Stored(CMemFile& stream, uint64_t from) {
  return std::vector<uint8_t>(stream.data() + from, stream.data() + stream.GetLength());
}

template <class Index>
std::vector<uint8_t> Store(Index& index) {
  CMemFile out;
  CArchive ar(&out, CArchive::store);
  FUZZ_CHECK(index.Serialize(ar) == 1);
  return Stored(out, 0);
}

// A stored record equals the loaded one from the count on; its tag field is
// the class's tag padded with zeros.
void CheckStoredBack(const std::vector<uint8_t>& stored, const uint8_t* record, uint64_t recordSize,
                     const char* tag) {
  FUZZ_CHECK(stored.size() == recordSize);
  std::vector<uint8_t> field(kTagField, 0);
  std::memcpy(field.data(), tag, std::strlen(tag) + 1);
  FUZZ_CHECK(std::memcmp(stored.data(), field.data(), kTagField) == 0);
  FUZZ_CHECK(std::memcmp(stored.data() + kTagField, record + kTagField, recordSize - kTagField) ==
             0);
}

void LoadNames(const uint8_t* data, std::size_t size, CMemFile& in, uint64_t start) {
  CMapNameToHandle index;
  for (uint32_t i = 0; i < 2; ++i) index.Add(kPresetNames[i], i + 1);
  // Half the time the presets are still waiting unsorted when the load comes.
  RecordHandle presetHandle = 0;
  if (size % 2) index.Lookup(kPresetNames[0], &presetHandle);

  in.Seek(start);
  CArchive ar(&in, CArchive::load);
  bool loaded = index.Serialize(ar) == 1;
  uint64_t end = in.GetPosition();
  uint32_t count = 0, keySize = 0;
  if (size - start >= kRecordHeader) {
    count = LoadU32(data + start + kTagField);
    keySize = LoadU32(data + start + kTagField + 4);
  }
  uint64_t recordSize = kRecordHeader + uint64_t(count) * (uint64_t(keySize) + 4);
  CheckPosition(loaded, start, end, size, recordSize, true);
  if (!loaded) {
    FUZZ_CHECK(index.GetCount() == 2);
    RecordHandle h = 0;
    FUZZ_CHECK(index.Lookup("PRESET-A", &h) == 1 && h == 1);
    return;
  }
  FUZZ_CHECK(index.GetCount() == count && index.GetKeySize() == keySize);
  const uint8_t* record = data + start;
  const char* keys = reinterpret_cast<const char*>(record + kRecordHeader);
  const uint8_t* handles = record + kRecordHeader + uint64_t(count) * keySize;
  CheckStoredBack(Store(index), record, recordSize, CMapNameToHandle::kTag);

  // Lookups promise something only over keys stored in index order.
  bool sorted = true;
  for (uint32_t i = 1; i < count && sorted; ++i) {
    sorted = kelvo::CompareNameKey(keys + uint64_t(i - 1) * keySize, keys + uint64_t(i) * keySize,
                                   keySize) <= 0;
  }
  uint32_t checked = std::min(count, kMaxChecked);
  for (uint32_t i = 0; i < checked; ++i) {
    const char* slot = keys + uint64_t(i) * keySize;
    std::string key(slot, strnlen(slot, keySize));
    RecordHandle h = 0;
    int found = index.Lookup(key.c_str(), &h);
    if (!sorted) continue;
    uint32_t first = i;
    while (first > 0 &&
           kelvo::CompareNameKey(key.c_str(), keys + uint64_t(first - 1) * keySize, keySize) == 0) {
      --first;
    }
    FUZZ_CHECK(found == 1 && h == LoadU32(handles + 4 * uint64_t(first)));
  }

  // Entries added to a loaded index merge with it, wider keys included.
  std::string wide(keySize + 3, 'w');
  index.Add(wide.c_str(), 0xABCD0001);
  index.Add("", 0xABCD0002);
  RecordHandle h = 0;
  int foundWide = index.Lookup(wide.c_str(), &h);
  if (sorted) FUZZ_CHECK(foundWide == 1);
  FUZZ_CHECK(index.GetCount() == count + 2);
  FUZZ_CHECK(index.GetKeySize() == std::max<uint32_t>(keySize, uint32_t(wide.size() + 1)));
  std::vector<uint8_t> again = Store(index);
  FUZZ_CHECK(again.size() == kRecordHeader + uint64_t(count + 2) * (index.GetKeySize() + 4));
}

void LoadIds(const uint8_t* data, std::size_t size, CMemFile& in, uint64_t start) {
  CMapIDToHandle index;
  for (uint32_t i = 0; i < 2; ++i) index.Add(kPresetIds[i], i + 1);
  RecordHandle presetHandle = 0;
  if (size % 2) index.Lookup(kPresetIds[0], &presetHandle);

  in.Seek(start);
  CArchive ar(&in, CArchive::load);
  bool loaded = index.Serialize(ar) == 1;
  uint64_t end = in.GetPosition();
  uint32_t count = 0;
  if (size - start >= kRecordHeader) count = LoadU32(data + start + kTagField);
  uint64_t recordSize = kRecordHeader + uint64_t(count) * 8;
  CheckPosition(loaded, start, end, size, recordSize);
  if (!loaded) {
    FUZZ_CHECK(index.GetCount() == 2);
    RecordHandle h = 0;
    FUZZ_CHECK(index.Lookup(kPresetIds[0], &h) == 1 && h == 1);
    return;
  }
  FUZZ_CHECK(index.GetCount() == count && index.GetKeySize() == 4);
  const uint8_t* record = data + start;
  const uint8_t* keys = record + kRecordHeader;
  const uint8_t* handles = keys + 4 * uint64_t(count);
  CheckStoredBack(Store(index), record, recordSize, CMapIDToHandle::kTag);

  bool sorted = true;
  for (uint32_t i = 1; i < count && sorted; ++i) {
    sorted = LoadU32(keys + 4 * uint64_t(i - 1)) <= LoadU32(keys + 4 * uint64_t(i));
  }
  uint32_t checked = std::min(count, kMaxChecked);
  for (uint32_t i = 0; i < checked; ++i) {
    uint32_t key = LoadU32(keys + 4 * uint64_t(i));
    RecordHandle h = 0;
    int found = index.Lookup(key, &h);
    if (!sorted) continue;
    uint32_t first = i;
    while (first > 0 && LoadU32(keys + 4 * uint64_t(first - 1)) == key) --first;
    FUZZ_CHECK(found == 1 && h == LoadU32(handles + 4 * uint64_t(first)));
  }

  index.Add(0, 0xABCD0001);
  index.Add(0xFFFFFFFF, 0xABCD0002);
  RecordHandle h = 0;
  int foundLast = index.Lookup(0xFFFFFFFF, &h);
  if (sorted) FUZZ_CHECK(foundLast == 1);
  FUZZ_CHECK(index.GetCount() == count + 2);
  FUZZ_CHECK(Store(index).size() == kRecordHeader + uint64_t(count + 2) * 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CMemFile in;
  if (size > 0 && !in.Write(data, size)) return 0;

  LoadNames(data, size, in, 0);
  // The ID record is read from where the name index's load stopped.
  in.Seek(0);
  {
    CMapNameToHandle names;
    CArchive ar(&in, CArchive::load);
    names.Serialize(ar);
  }
  LoadIds(data, size, in, in.GetPosition());
  LoadIds(data, size, in, 0);
  return 0;
}
