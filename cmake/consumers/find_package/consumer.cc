// Builds, saves and opens a database through an installed Kelvo, and lists
// a group's handles through the C++ containers.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <kelvo/containers.h>
#include <kelvo/kelvo.h>

// Returns 0 only if a record written in one database is found again in the saved file under the
// group it was put in. The first && chain stops at the first call that fails, so the save is
// reached only after the fields and the group information have been written.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string name = "FindPackage-" + std::to_string(getpid());
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  uint32_t id = 7;
  RecordHandle h = 0;
  bool ok = db && Kelvo_CreateField(db, "Pump", 1, 1, 4) &&
            Kelvo_CreateField(db, "Pump", 2, 2, 16) &&
            (h = Kelvo_CreateRecord(db, "Pump", "Station")) &&
            Kelvo_WriteRecord(db, h, 1, &id, 1, 4) && Kelvo_WriteRecord(db, h, 2, "P-7", 2, 4) &&
            Kelvo_WriteGroupInfo(db, 1, "Station", "", 0) && Kelvo_SaveDatabase(db, argv[1]);
  Kelvo_CloseDatabase(&db);
  if (!ok) return 1;

  DBHandle live = Kelvo_OpenDatabase(argv[1]);
  CMapPtrToPtr map;
  void* value = nullptr;
  // The key is the group ID 1 cast to a pointer, and the handle must equal the one from before the
  // save.
  ok = live && Kelvo_EnumRecordHandleByGroup(live, &map) &&
       map.Lookup(reinterpret_cast<void*>(static_cast<intptr_t>(1)), value) &&
       static_cast<CDWordArray*>(value)->GetSize() == 1 &&
       static_cast<CDWordArray*>(value)->GetAt(0) == h;
  Kelvo_EmptyRecordHandle(&map);
  Kelvo_CloseDatabase(&live);
  std::printf("find_package consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
