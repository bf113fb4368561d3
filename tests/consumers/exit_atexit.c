/* A C program whose atexit handler, registered before its first call into
 * the library, still writes, reads and closes its database:
 *   exit_atexit DIR   prints one line "write=1 read=1 value=77 close=1
 *                     cleared=1 shared=0" from the handler. */
#include <stdlib.h>

#include "consumer_db.h"

static DBHandle g_db;
static char g_path[256];

static void Cleanup(void) { ConsumerUseAtExit(&g_db, "r0-0", g_path); }

int main(int argc, char** argv) {
  if (atexit(Cleanup) != 0 || argc != 2) return 2;
  char name[33];
  ConsumerNames(argv[1], "atexit", g_path, name);
  if (!ConsumerBuild(g_path, name, 1)) return 3;
  g_db = Kelvo_OpenDatabase(g_path);
  return g_db != 0 ? 0 : 4;
}
