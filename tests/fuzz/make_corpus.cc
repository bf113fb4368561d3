// Writes the seed corpus of the fuzz targets: small database files saved by
// the library and index records stored by the index classes themselves, so
// that every seed starts the fuzzer inside the format rather than at the
// trailer check.
//
//   make_corpus DIR     writes DIR/open/*.kelvo and DIR/index/*.idx
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/streams.h"
#include "index/key_index.h"
#include "kelvo/kelvo.h"

namespace {

// Each field is created and written with the same code here, so DefineDevice and AddRecord must
// change together.
const uint32_t kIdType = 1, kNameType = 2, kValueType = 3, kTextType = 4;

std::string g_dir;
// Fail only counts, so one bad seed does not stop the others; main turns any count above zero into
// exit code 1.
int g_failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "make_corpus: %s\n", what.c_str());
  ++g_failures;
}

// The usual schema: ID, name, a value, class (6), and fields 7 and 8 whose
// loaded reads interact.
void DefineDevice(DBHandle db, const char* type, uint32_t nameSize) {
  // The field sizes add up to 26 bytes plus nameSize, so 50 for a name of 24. Ids 4 and 5 are
  // skipped, and field 7 is declared here but no record gets a value for it.
  Kelvo_CreateField(db, type, 1, kIdType, 4);
  Kelvo_CreateField(db, type, 2, kNameType, nameSize);
  Kelvo_CreateField(db, type, 3, kValueType, 4);
  Kelvo_CreateField(db, type, 6, kTextType, 12);
  Kelvo_CreateField(db, type, 7, kValueType, 2);
  Kelvo_CreateField(db, type, 8, kValueType, 4);
}

// An id of 0 or a null name or class means that field is not written at all, which is how the
// seeds without ids or without names are made. Fields 3 and 8 are written whatever the type
// declares, and the results of the writes are ignored, so a type lacking those fields can be
// passed too.
RecordHandle AddRecord(DBHandle db, const char* type, const char* group, const char* name,
                       uint32_t id, const char* cls = nullptr) {
  RecordHandle h = Kelvo_CreateRecord(db, type, group);
  if (h == 0) Fail(std::string("record ") + (name ? name : "?"));
  if (id != 0) Kelvo_WriteRecord(db, h, 1, &id, kIdType, 4);
  if (name != nullptr) {
    // The length counts the closing zero, so a name of 32 characters is handed over as 33 bytes
    // even where its field holds 32.
    Kelvo_WriteRecord(db, h, 2, name, kNameType, uint32_t(std::strlen(name) + 1));
  }
  // Unsigned arithmetic, so large ids wrap: id 100 gives 701 and id 0xFFFFFFFF gives 0xFFFFFFFA.
  uint32_t value = id * 7 + 1;
  Kelvo_WriteRecord(db, h, 3, &value, kValueType, 4);
  if (cls != nullptr) Kelvo_WriteRecord(db, h, 6, cls, kTextType, uint32_t(std::strlen(cls) + 1));
  uint32_t eight = 0x51;
  Kelvo_WriteRecord(db, h, 8, &eight, kValueType, 4);
  return h;
}

// A save that returns 0 for a name count that does not match still writes
// the file; those seeds are wanted too.
void Save(DBHandle db, const std::string& file) {
  std::string path = g_dir + "/open/" + file;
  ::chmod(path.c_str(), 0644);
  Kelvo_SaveDatabase(db, path.c_str());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Fail("not written: " + path);
  ::chmod(path.c_str(), 0644);
  // Closes the caller's database through a local copy of the handle. The caller's own variable is
  // stale afterwards, so DatabaseSeeds assigns a new database to it before using it again.
  Kelvo_CloseDatabase(&db);
}

void DatabaseSeeds() {
  Save(Kelvo_CreateDatabase("seed-empty"), "empty.kelvo");
  Save(Kelvo_CreateDatabase(""), "empty-name.kelvo");

  DBHandle db = Kelvo_CreateDatabase("seed-one");
  DefineDevice(db, "Pump", 24);
  AddRecord(db, "Pump", "Station", "P-1", 1, "pump");
  Save(db, "one-record.kelvo");

  db = Kelvo_CreateDatabase("seed-several");
  DefineDevice(db, "Pump", 24);
  DefineDevice(db, "Valve", 16);
  Kelvo_CreateField(db, "Sensor", 1, kIdType, 4);
  Kelvo_CreateField(db, "Sensor", 2, kNameType, 33);
  Kelvo_CreateField(db, "Sensor", 5, kValueType, 8);  // ids 3 and 4 unused
  const char* groups[] = {"North", "South", "East"};
  uint32_t id = 100;
  // Nine records, ids 100 to 108: every group gets one Pump, one Valve and one Sensor, so records
  // of one type are spread over all three groups. Sensor has no field 6, hence no class for it.
  for (const char* group : groups) {
    for (int i = 0; i < 3; ++i, ++id) {
      std::string name = std::string(group) + "-" + std::to_string(i);
      const char* type = i == 0 ? "Pump" : i == 1 ? "Valve" : "Sensor";
      AddRecord(db, type, group, name.c_str(), id, i == 2 ? nullptr : type);
    }
  }
  Kelvo_WriteGroupInfo(db, 1, "North", "northern plant", 10);
  Kelvo_WriteGroupInfo(db, 2, "South", "southern plant", 20);
  Kelvo_WriteGroupInfo(db, 0, "East", "", -1);
  Save(db, "several-types-and-groups.kelvo");

  db = Kelvo_CreateDatabase("seed-names");
  DefineDevice(db, "Tag", 24);
  AddRecord(db, "Tag", "G", "alpha", 0);
  AddRecord(db, "Tag", "G", "Beta", 0);
  AddRecord(db, "Tag", "H", "_gamma", 0);
  Save(db, "names-without-ids.kelvo");

  db = Kelvo_CreateDatabase("seed-ids");
  DefineDevice(db, "Tag", 24);
  AddRecord(db, "Tag", "G", nullptr, 5);
  AddRecord(db, "Tag", "G", nullptr, 0xFFFFFFFF);
  AddRecord(db, "Tag", "H", nullptr, 7);
  Save(db, "ids-without-names.kelvo");

  db = Kelvo_CreateDatabase("seed-info");
  for (int i = 0; i < 4; ++i) {
    std::string name = "info-" + std::to_string(i);
    // The ids come out as -2, 1, 4 and 7, so the table holds a negative id and gaps.
    Kelvo_WriteGroupInfo(db, i * 3 - 2, name.c_str(), "text", i);
  }
  Save(db, "group-info-only.kelvo");

  // Names that fill their field (no zero byte stored), duplicates that differ
  // in case only, and a record whose type grew after it was created.
  db = Kelvo_CreateDatabase("seed-edges-0123456789abcdefghijk");
  Kelvo_CreateField(db, "Wide", 1, kIdType, 4);
  Kelvo_CreateField(db, "Wide", 2, kNameType, 32);
  RecordHandle early = AddRecord(db, "Wide", "0123456789abcdef0123456789abcdef",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 9);
  AddRecord(db, "Wide", "", "abcdefghijklmnopqrstuvwxyz012345", 10);
  // Field 3 is declared only now: the two records above were created, and had their write to field
  // 3 attempted, while the type had two fields. Moving this line up would lose the case.
  Kelvo_CreateField(db, "Wide", 3, kValueType, 4);
  AddRecord(db, "Wide", "", "late", 11);
  Kelvo_WriteRecord(db, early, 2, "again", kNameType, 6);  // named twice
  Save(db, "edges.kelvo");
}

void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::string path = g_dir + "/index/" + file;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both the open
  // and the write.
  if (!out) Fail("not written: " + path);
}

std::vector<uint8_t> Take(kelvo::CMemFile& stream) {
  return std::vector<uint8_t>(stream.data(), stream.data() + stream.GetLength());
}

template <class Index>
void Store(Index& index, kelvo::CMemFile& stream) {
  // The archive ends with this call, before Take looks at the stream. Calling Store twice on one
  // stream is how the combined name and ID seed is made.
  kelvo::CArchive ar(&stream, kelvo::CArchive::store);
  if (!index.Serialize(ar)) Fail("index not stored");
}

void IndexSeeds() {
  kelvo::CMapNameToHandle names;
  const char* keys[] = {"alpha", "Beta", "_gamma", "delta-long-name-of-32-characters", "b"};
  // Gives the values 0x00010001 to 0x00050001. The ID index below uses 2 in the low half, so the
  // entries of the two indexes can be told apart in the combined seed.
  for (uint32_t i = 0; i < 5; ++i) names.Add(keys[i], (i + 1) << 16 | 1);
  kelvo::CMapIDToHandle ids;
  // Holds both ends of the unsigned range, and 7 twice with different handles, 0x00020002 and
  // 0x00050002.
  const uint32_t idKeys[] = {42, 7, 0xFFFFFFFF, 0, 7};
  for (uint32_t i = 0; i < 5; ++i) ids.Add(idKeys[i], (i + 1) << 16 | 2);

  kelvo::CMemFile nameOnly, idOnly, both;
  Store(names, nameOnly);
  Store(ids, idOnly);
  Store(names, both);
  Store(ids, both);
  WriteBytes("name.idx", Take(nameOnly));
  WriteBytes("id.idx", Take(idOnly));
  WriteBytes("name-then-id.idx", Take(both));

  kelvo::CMapNameToHandle one;
  one.Add("x", 0x00010001);
  kelvo::CMemFile single;
  Store(one, single);
  WriteBytes("name-single.idx", Take(single));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  g_dir = argv[1];
  ::mkdir(g_dir.c_str(), 0755);
  ::mkdir((g_dir + "/open").c_str(), 0755);
  ::mkdir((g_dir + "/index").c_str(), 0755);
  // Both seed writers build their paths from g_dir and do not create directories, so they have to
  // run after the lines above.
  DatabaseSeeds();
  IndexSeeds();
  return g_failures == 0 ? 0 : 1;
}
