// A C++ program whose object of static storage, constructed before the
// first call into the library, closes its database in its destructor:
//   exit_static DIR   prints the same line as exit_atexit, from the destructor.
#include <cstdio>

#include "consumer_db.h"

namespace {

class Keeper {
 public:
  ~Keeper() {
    RecordHandle h = Kelvo_GetRecordHandle(db, "R0-1", 0);
    uint32_t value = 77, type = 0, size = 4;
    int wrote = Kelvo_WriteRecord(db, h, kConsumerValueField, &value, kConsumerValueType, 4);
    value = 0;
    int read = Kelvo_ReadRecord(db, h, kConsumerValueField, &value, &type, &size);
    int closed = Kelvo_CloseDatabase(&db);
    std::printf("write=%d read=%d value=%u close=%d cleared=%d shared=%d\n", wrote, read,
                unsigned(value), closed, db == nullptr, Kelvo_IsSharedDatabase(path));
    std::fflush(stdout);
  }
  DBHandle db = nullptr;
  char path[256] = {};
};

Keeper keeper;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char name[33];
  ConsumerNames(argv[1], "static", keeper.path, name);
  if (!ConsumerBuild(keeper.path, name, 1)) return 3;
  keeper.db = Kelvo_OpenDatabase(keeper.path);
  return keeper.db != nullptr ? 0 : 4;
}
