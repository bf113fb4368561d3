// A caller of the container interface, built in several ways against one
// library (debug modes of the standard library, clang, libc++):
//   container_consumer DIR   prints "ok" and exits 0, or prints what failed
//                            and exits 1.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "consumer_db.h"
#include "kelvo/containers.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::printf("failed: %s\n", what);
  ++failures;
}

void* Key(intptr_t id) { return reinterpret_cast<void*>(id); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char path[256], name[33];
  ConsumerNames(argv[1], "containers", path, name);
  const int kGroups = 90;  // above 78 entries the library sizes the buckets
  if (!ConsumerBuild(path, name, kGroups)) {
    std::printf("failed: build\n");
    return 1;
  }
  DBHandle db = Kelvo_OpenDatabase(path);
  Check(db != nullptr, "open");

  CMapPtrToPtr* map = new CMapPtrToPtr;  // freed by the caller's delete
  map->SetAt(Key(-5), nullptr);          // emptied by the call
  Check(Kelvo_EnumRecordHandleByGroup(db, map) == 1, "enumerate");
  Check(map->GetCount() == std::size_t(kGroups), "one key per entry");
  Check(map->GetHashTableSize() == 23u * kGroups / 100, "bucket count");
  for (int g = 0; g < kGroups; ++g) {
    void* value = nullptr;
    if (!map->Lookup(Key(g + 1), value) || value == nullptr) {
      Check(false, "lookup of a group id");
      continue;
    }
    const CDWordArray& handles = *static_cast<CDWordArray*>(value);
    Check(handles.GetSize() == 2, "two handles per group");
    for (uint32_t r = 0; r < 2 && r < handles.GetSize(); ++r) {
      Check(handles[r] == ((r + 1) << 16 | uint32_t(g + 1)), "handle value");
    }
  }
  std::size_t walked = 0;
  CMapPtrToPtr::POSITION pos = map->GetStartPosition();
  while (pos != nullptr) {
    void* key = nullptr;
    void* value = nullptr;
    map->GetNextAssoc(pos, key, value);
    ++walked;
  }
  Check(walked == std::size_t(kGroups), "walk");

  // Memory crosses both ways: the caller grows an array the library made,
  // deletes another itself, and hands the library an array of its own.
  void* value = nullptr;
  map->Lookup(Key(1), value);
  CDWordArray* grown = static_cast<CDWordArray*>(value);
  for (uint32_t i = 0; i < 5000; ++i) grown->Add(i);
  grown->SetSize(6000, 100);
  grown->SetAtGrow(7000, 9);
  Check(grown->GetSize() == 7001 && grown->GetAt(6999) == 0 && grown->GetAt(7000) == 9,
        "growing a library array");
  map->Lookup(Key(2), value);
  delete static_cast<CDWordArray*>(value);
  map->RemoveKey(Key(2));
  CDWordArray* own = new CDWordArray;
  own->SetAtGrow(3, 42);
  map->SetAt(Key(1000), own);
  Check(Kelvo_EmptyRecordHandle(map) == 1, "empty");
  Check(map->IsEmpty() && map->GetStartPosition() == nullptr, "emptied");
  Check(Kelvo_EmptyRecordHandle(map) == 0, "empty twice");

  // A map on the stack, filled twice: the second fill replaces the first.
  {
    CMapPtrToPtr local;
    Check(Kelvo_EnumRecordHandleByGroup(db, &local) == 1, "first fill");
    Check(Kelvo_EmptyRecordHandle(&local) == 1, "first empty");
    Check(Kelvo_EnumRecordHandleByGroup(db, &local) == 1, "second fill");
    Check(local.GetCount() == std::size_t(kGroups), "second fill count");
    Check(Kelvo_EmptyRecordHandle(&local) == 1, "second empty");
  }
  delete map;
  Check(Kelvo_CloseDatabase(&db) == 1, "close");
  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
