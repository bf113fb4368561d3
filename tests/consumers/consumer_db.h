/* A small saved database the consumer programs of this folder build, open
 * and check, through the C interface only. */
#ifndef KELVO_TESTS_CONSUMERS_CONSUMER_DB_H_
#define KELVO_TESTS_CONSUMERS_CONSUMER_DB_H_

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kelvo/kelvo.h"

/* Field 3 of the first record: a live value. */
enum { kConsumerValueField = 3, kConsumerValueType = 30 };

/* `path` names a file in `dir`; `dbName` a database no other process shares.
 * Each is cut to fit its buffer of 256 and 33 bytes. */
static inline void ConsumerNames(const char* dir, const char* tag, char path[256],
                                 char dbName[33]) {
  snprintf(path, 256, "%s/%s.kelvo", dir, tag);
  snprintf(dbName, 33, "%s%ld", tag, (long)getpid());
}

/* Builds and saves a database of `groups` groups (G0, G1, ...) of two
 * records each (names Rg-0, Rg-1, IDs 100 g + r + 1), with one group
 * information entry per group (id g + 1, in reverse group order). 1 when
 * saved. */
static inline int ConsumerBuild(const char* path, const char* dbName, int groups) {
  DBHandle db = Kelvo_CreateDatabase(dbName);
  int ok = db != 0 && Kelvo_CreateField(db, "Item", 1, 1, 4) == 1 &&
           Kelvo_CreateField(db, "Item", 2, 2, 16) == 2 &&
           Kelvo_CreateField(db, "Item", kConsumerValueField, kConsumerValueType, 4) ==
               kConsumerValueField;
  for (int g = 0; ok && g < groups; ++g) {
    char group[33], record[16];
    snprintf(group, sizeof group, "G%d", g);
    for (int r = 0; ok && r < 2; ++r) {
      RecordHandle h = Kelvo_CreateRecord(db, "Item", group);
      uint32_t id = (uint32_t)(100 * g + r + 1);
      snprintf(record, sizeof record, "R%d-%d", g, r);
      ok = h != 0 && Kelvo_WriteRecord(db, h, 1, &id, 1, 4) == 1 &&
           Kelvo_WriteRecord(db, h, 2, record, 2, (uint32_t)strlen(record) + 1) == 1;
    }
  }
  for (int g = groups - 1; ok && g >= 0; --g) {
    char group[33];
    snprintf(group, sizeof group, "G%d", g);
    ok = Kelvo_WriteGroupInfo(db, g + 1, group, "text", g) == 1;
  }
  ok = ok && Kelvo_SaveDatabase(db, path) == 1;
  Kelvo_CloseDatabase(&db);
  return ok;
}

/* What the exit programs do while the program exits: write and read back
 * field 3 of record `record`, close the database and ask whether the file's
 * records are still loaded; prints one line of the results. */
static inline void ConsumerUseAtExit(DBHandle* db, const char* record, const char* path) {
  RecordHandle h = Kelvo_GetRecordHandle(*db, record, 0);
  uint32_t value = 77, type = 0, size = 4;
  int wrote = Kelvo_WriteRecord(*db, h, kConsumerValueField, &value, kConsumerValueType, 4);
  value = 0;
  int read = Kelvo_ReadRecord(*db, h, kConsumerValueField, &value, &type, &size);
  int closed = Kelvo_CloseDatabase(db);
  printf("write=%d read=%d value=%u close=%d cleared=%d shared=%d\n", wrote, read,
         (unsigned)value, closed, *db == 0, Kelvo_IsSharedDatabase(path));
  fflush(stdout);
}

#endif /* KELVO_TESTS_CONSUMERS_CONSUMER_DB_H_ */
