/* An authoring program: defines record types, creates records in groups,
 * writes their fields, adds group information and saves one file.
 *
 *   author FILE [DATABASE-NAME]
 */
#include <stdio.h>
#include <string.h>

#include "kelvo/kelvo.h"

/* Type codes are the application's own; Kelvo stores and compares them. */
enum { CODE_ID = 1, CODE_TEXT = 2, CODE_INT32 = 3 };

static int write_text(DBHandle db, RecordHandle h, uint32_t field, const char* text) {
  return Kelvo_WriteRecord(db, h, field, text, CODE_TEXT, (uint32_t)strlen(text) + 1);
}

/* Fields 1 (ID) and 2 (name) feed the indexes; 6 is the record's class. */
static RecordHandle add_record(DBHandle db, const char* type, const char* group,
                               uint32_t id, const char* name, const char* cls,
                               int32_t value) {
  RecordHandle h = Kelvo_CreateRecord(db, type, group);
  if (h == 0 || !Kelvo_WriteRecord(db, h, 1, &id, CODE_ID, sizeof id) ||
      !write_text(db, h, 2, name) || !write_text(db, h, 6, cls) ||
      !Kelvo_WriteRecord(db, h, 3, &value, CODE_INT32, sizeof value)) {
    return 0;
  }
  return h;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [DATABASE-NAME]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const char* name = argc > 2 ? argv[2] : "Plant";

  DBHandle db = Kelvo_CreateDatabase(name);
  if (db == 0) {
    fprintf(stderr, "cannot create database %s\n", name);
    return 1;
  }
  /* Every field of a type is defined before its first record is made. */
  const char* types[] = {"Pump", "Valve"};
  int ok = 1;
  for (int t = 0; t < 2; ++t) {
    ok = ok && Kelvo_CreateField(db, types[t], 1, CODE_ID, 4) == 1;
    ok = ok && Kelvo_CreateField(db, types[t], 2, CODE_TEXT, 24) == 2;
    ok = ok && Kelvo_CreateField(db, types[t], 3, CODE_INT32, 4) == 3;
    ok = ok && Kelvo_CreateField(db, types[t], 6, CODE_TEXT, 16) == 6;
  }
  ok = ok && add_record(db, "Pump", "Intake", 101, "P-101", "centrifugal", 1450);
  ok = ok && add_record(db, "Pump", "Intake", 102, "P-102", "centrifugal", 0);
  ok = ok && add_record(db, "Valve", "Intake", 111, "V-111", "butterfly", 100);
  ok = ok && add_record(db, "Valve", "Outlet", 211, "V-211", "gate", 35);
  ok = ok && Kelvo_WriteGroupInfo(db, 10, "Intake", "River intake", 1);
  ok = ok && Kelvo_WriteGroupInfo(db, 20, "Outlet", "To the town", 2);
  if (!ok) {
    fprintf(stderr, "building the database failed\n");
    Kelvo_CloseDatabase(&db);
    return 1;
  }
  /* 1 only when every record has been named exactly once. */
  int saved = Kelvo_SaveDatabase(db, path);
  Kelvo_CloseDatabase(&db);
  if (!saved) {
    fprintf(stderr, "cannot save %s\n", path);
    return 1;
  }
  printf("saved database %s with 4 records in 2 groups to %s (time stamp %u)\n", name, path,
         (unsigned)Kelvo_GetLastDBSaveTime(1, NULL));
  return 0;
}
