/* Loads the library with dlopen, opens a database and advertises it, and
 * unloads the library with both still open; then loads it afresh:
 *   exit_dlopen LIBRARY DIR   prints "before=1 unloaded=1 after=0 advert=0
 *                              fresh=1" when the unload released the record
 *                              area and the advertisement. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef struct KelvoDatabase* DBHandle;

struct Library {
  void* handle;
  DBHandle (*open)(const char*);
  DBHandle (*create)(const char*);
  int (*close)(DBHandle*);
  int (*isShared)(const char*);
  int (*advertise)(const char*, uint32_t, const char*);
  int (*copy)(const char*, const char*);
  uint32_t (*saveTime)(int, const char*);
};

static int Load(const char* path, struct Library* lib) {
  lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == NULL) return 0;
  *(void**)&lib->open = dlsym(lib->handle, "Kelvo_OpenDatabase");
  *(void**)&lib->create = dlsym(lib->handle, "Kelvo_CreateDatabase");
  *(void**)&lib->close = dlsym(lib->handle, "Kelvo_CloseDatabase");
  *(void**)&lib->isShared = dlsym(lib->handle, "Kelvo_IsSharedDatabase");
  *(void**)&lib->advertise = dlsym(lib->handle, "Kelvo_CreateDBFileMappingInfo");
  *(void**)&lib->copy = dlsym(lib->handle, "Kelvo_CreateDBFileFromMapping");
  *(void**)&lib->saveTime = dlsym(lib->handle, "Kelvo_GetLastDBSaveTime");
  return lib->open && lib->create && lib->close && lib->isShared && lib->advertise &&
         lib->copy && lib->saveTime;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  /* argv[2]: a saved database file; argv[3]: its database name. */
  const char* file = argv[2];
  const char* name = argv[3];
  char copy[300];
  snprintf(copy, sizeof copy, "%s.copy", file);

  struct Library first;
  if (!Load(argv[1], &first)) return 3;
  DBHandle db = first.open(file);
  if (db == 0) return 4;
  uint32_t stamp = first.saveTime(0, file);
  int before = first.isShared(file) && first.advertise(name, stamp, file);
  /* The database and the advertisement stay open across the unload. */
  if (dlclose(first.handle) != 0) return 5;
  int unloaded = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL;

  struct Library second;
  if (!Load(argv[1], &second)) return 6;
  int after = second.isShared(file);
  int advert = second.copy(name, copy);
  DBHandle fresh = second.create("fresh");
  int freshOk = fresh != 0 && second.close(&fresh) == 1;
  printf("before=%d unloaded=%d after=%d advert=%d fresh=%d\n", before, unloaded, after,
         advert, freshOk);
  fflush(stdout);
  dlclose(second.handle);
  return 0;
}
