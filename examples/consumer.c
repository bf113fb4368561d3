/* A consumer program: opens a saved file, finds records by name and by ID,
 * reads fields, writes a live value and enumerates what the file holds.
 * Every process that opens the same file sees the live value at once.
 *
 *   consumer FILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvo/kelvo.h"

enum { CODE_INT32 = 3 };

static int fail(DBHandle* db, const char* what) {
  fprintf(stderr, "consumer: %s\n", what);
  Kelvo_CloseDatabase(db);
  return 1;
}

/* Prints the names in an enumeration's slots of `width` bytes each. */
static void print_slots(const char* title, const char* slots, uint32_t count,
                        uint32_t width) {
  printf("%s:", title);
  for (uint32_t i = 0; i < count; ++i) printf(" %s", slots + (size_t)i * width);
  printf("\n");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  DBHandle db = Kelvo_OpenDatabase(argv[1]);
  if (db == 0) {
    fprintf(stderr, "consumer: cannot open %s\n", argv[1]);
    return 1;
  }

  /* Names are found ignoring case; IDs through the ID index. */
  RecordHandle pump = Kelvo_GetRecordHandle(db, "p-101", 0);
  RecordHandle valve = Kelvo_GetRecordHandle(db, NULL, 211);
  if (pump == 0 || valve == 0) return fail(&db, "P-101 or #211 not found");
  char name[33];
  if (!Kelvo_GetRecordName(db, 211, name, sizeof name)) return fail(&db, "no name for #211");
  printf("p-101 is handle 0x%08x, ID %u; #211 is %s (0x%08x)\n", (unsigned)pump,
         (unsigned)Kelvo_GetRecordID(db, "P-101"), name, (unsigned)valve);

  int32_t speed = 0;
  uint32_t size = sizeof speed, type = 0;
  if (!Kelvo_ReadRecord(db, pump, 3, &speed, &type, &size)) return fail(&db, "read failed");
  printf("P-101 field 3 (type %u, %u bytes) holds %d\n", (unsigned)type, (unsigned)size,
         (int)speed);

  /* A loaded-mode write goes to the shared record area, never to the file. */
  int32_t live = speed + 30;
  if (!Kelvo_WriteRecord(db, pump, 3, &live, CODE_INT32, sizeof live)) {
    return fail(&db, "write refused");
  }
  size = sizeof speed;
  Kelvo_ReadRecord(db, pump, 3, &speed, NULL, &size);
  printf("wrote %d, reads back %d\n", (int)live, (int)speed);
  if (speed != live) return fail(&db, "the live value did not stick");

  /* Enumerations: ask for the count and slot width, allocate, ask again. */
  uint32_t count = 0, width = 0;
  char probe[1];
  Kelvo_EnumRecordName(db, probe, 0, &count, &width);
  char* names = calloc(count ? count : 1, width ? width : 1);
  if (names == NULL || !Kelvo_EnumRecordName(db, names, count * width, &count, &width)) {
    free(names);
    return fail(&db, "cannot list the records");
  }
  print_slots("records", names, count, width);
  free(names);

  Kelvo_EnumRecordClass(db, NULL, 0, &count, &width);
  char* classes = calloc(count ? count : 1, width ? width : 1);
  if (classes == NULL || !Kelvo_EnumRecordClass(db, classes, count * width, &count, &width)) {
    free(classes);
    return fail(&db, "cannot list the classes");
  }
  print_slots("classes", classes, count, width);
  free(classes);

  uint32_t groups = Kelvo_GetGroupCount(db);
  char* groupNames = calloc(groups ? groups : 1, 33);
  if (groupNames == NULL ||
      !Kelvo_EnumGroupName(db, groupNames, groups * 33, &count, &width)) {
    free(groupNames);
    return fail(&db, "cannot list the groups");
  }
  for (uint32_t g = 0; g < count; ++g) {
    const char* group = groupNames + (size_t)g * width;
    printf("group %s (id %d): %u records\n", group, (int)Kelvo_GetGroupID(db, group),
           (unsigned)Kelvo_GetRecordCountOfGroup(db, group));
  }
  free(groupNames);

  Kelvo_CloseDatabase(&db);
  return 0;
}
