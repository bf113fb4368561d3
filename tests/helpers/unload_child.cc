// Runs the library's unload hook by hand while a database is open and
// advertised, then calls every export once more:
//   unload_child DIR   prints "refused" when every call gave 0 (and the
//                      record area is gone), else the calls that did not;
//                      at exit the hook runs again and must do nothing.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "frame/module.h"
#include "kelvo/containers.h"
#include "kelvo/kelvo.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string name = "unload" + std::to_string(::getpid());
  const std::string path = std::string(argv[1]) + "/unload.kelvo";
  DBHandle build = Kelvo_CreateDatabase(name.c_str());
  Kelvo_CreateField(build, "Item", 2, 2, 16);
  RecordHandle h = Kelvo_CreateRecord(build, "Item", "G");
  Kelvo_WriteRecord(build, h, 2, "Item", 2, 5);
  if (Kelvo_SaveDatabase(build, path.c_str()) != 1) return 3;
  DBHandle loaded = Kelvo_OpenDatabase(path.c_str());
  uint32_t stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
  if (loaded == nullptr || Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, path.c_str()) != 1) {
    return 4;
  }

  kelvo::Module().UnloadLibrary();  // what the unload hook runs

  std::string late;
  auto expectZero = [&](const char* call, uintptr_t result) {
    if (result != 0) late += std::string(" ") + call;
  };
  uint32_t type = 0, size = 16;
  char buffer[16];
  CMapPtrToPtr map;
  CDWordArray* own = new CDWordArray;
  map.SetAt(nullptr, own);
  DBHandle copy = loaded;
  expectZero("CreateDatabase", reinterpret_cast<uintptr_t>(Kelvo_CreateDatabase("late")));
  expectZero("OpenDatabase", reinterpret_cast<uintptr_t>(Kelvo_OpenDatabase(path.c_str())));
  expectZero("ReadRecord", Kelvo_ReadRecord(loaded, h, 2, buffer, &type, &size));
  expectZero("WriteRecord", Kelvo_WriteRecord(build, h, 2, "x", 2, 2));
  expectZero("SaveDatabase", Kelvo_SaveDatabase(build, path.c_str()));
  expectZero("CloseDatabase", Kelvo_CloseDatabase(&copy));
  expectZero("CloseDatabase changed the variable", reinterpret_cast<uintptr_t>(copy) != reinterpret_cast<uintptr_t>(loaded));
  expectZero("IsSharedDatabase", Kelvo_IsSharedDatabase(path.c_str()));
  expectZero("GetLastDBSaveTime", Kelvo_GetLastDBSaveTime(1, nullptr));
  expectZero("GetLastDBSaveTime(file)", Kelvo_GetLastDBSaveTime(0, path.c_str()));
  expectZero("CreateDBFileMappingInfo",
             Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, path.c_str()));
  expectZero("CreateDBFileFromMapping",
             Kelvo_CreateDBFileFromMapping(name.c_str(), (path + ".copy").c_str()));
  expectZero("EnumRecordHandleByGroup", Kelvo_EnumRecordHandleByGroup(loaded, &map));
  expectZero("EmptyRecordHandle", Kelvo_EmptyRecordHandle(&map));
  delete own;
  std::printf("%s\n", late.empty() ? "refused" : ("answered:" + late).c_str());
  std::fflush(stdout);
  return 0;
}
