// A C++ program whose object of static storage, constructed before the
// first call into the library, closes its database in its destructor:
//   exit_static DIR   prints the same line as exit_atexit, from the destructor.
#include "consumer_db.h"

namespace {

class Keeper {
 public:
  ~Keeper() { ConsumerUseAtExit(&db, "R0-1", path); }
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
