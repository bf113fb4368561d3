/* Compiled as C: the public header must be valid C and usable from it. */
#include <stddef.h>

#include "kelvo/kelvo.h"

int kelvo_c_header_check(void) {
  DBHandle db = Kelvo_CreateDatabase("from C");
  RecordHandle none = 0;
  int closed;
  uint32_t types;
  if (db == NULL) return 0;
  types = Kelvo_GetTypeCount(db);
  closed = Kelvo_CloseDatabase(&db);
  return closed == 1 && db == NULL && none == 0 && types == 0;
}
