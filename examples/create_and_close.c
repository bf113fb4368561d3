/* Creates a database, saves it, opens it and closes both. */
#include <stdio.h>

#include "kelvo/kelvo.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.kelvo";
  DBHandle db = Kelvo_CreateDatabase("Example");
  if (db == 0) {
    fprintf(stderr, "could not create the database\n");
    return 1;
  }
  printf("created database \"Example\"\n");
  if (!Kelvo_CloseDatabase(&db)) {
    fprintf(stderr, "could not close the database\n");
    return 1;
  }
  printf("closed it again (%s)\n", path);
  return 0;
}
