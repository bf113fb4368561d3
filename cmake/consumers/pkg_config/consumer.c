/* Builds, saves, opens and reads a database through an installed Kelvo
 * found with pkg-config. */
#include <stdio.h>
#include <unistd.h>

#include <kelvo/kelvo.h>

/* Returns 0 only if the handle from building still names the same record after saving and opening
   the file; a failed step in either && chain skips the rest of it. */
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char name[33];
  snprintf(name, sizeof name, "PkgConfig-%ld", (long)getpid());
  DBHandle db = Kelvo_CreateDatabase(name);
  uint32_t id = 9;
  RecordHandle h = 0;
  int ok = db && Kelvo_CreateField(db, "Valve", 1, 1, 4) &&
           Kelvo_CreateField(db, "Valve", 2, 2, 8) && (h = Kelvo_CreateRecord(db, "Valve", "Yard")) &&
           Kelvo_WriteRecord(db, h, 1, &id, 1, 4) &&
           Kelvo_WriteRecord(db, h, 2, "V-9", 2, 4) && Kelvo_SaveDatabase(db, argv[1]);
  Kelvo_CloseDatabase(&db);
  if (!ok) return 1;
  DBHandle live = Kelvo_OpenDatabase(argv[1]);
  char found[33];
  /* The record was stored as "V-9", so this finds it only if case is ignored. */
  ok = live && Kelvo_GetRecordHandle(live, "v-9", 0) == h &&
       Kelvo_GetRecordName(live, 9, found, sizeof found) && found[0] == 'V';
  Kelvo_CloseDatabase(&live);
  printf("pkg-config consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
