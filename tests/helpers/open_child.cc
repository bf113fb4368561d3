// Opens a database file through kelvo::Database, as whatever user runs it,
// and prints what came of it: "opened", or the error's reason (a number)
// and its message.
#include <cstdio>

#include "kelvo/kelvo.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    kelvo::Database db(argv[1]);
    std::printf("opened\n");
  } catch (const kelvo::Error& e) {
    std::printf("%d %s\n", static_cast<int>(e.reason()), e.what());
  }
  return 0;
}
