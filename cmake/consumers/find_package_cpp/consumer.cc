// Builds, saves, opens and walks a database through an installed Kelvo's
// C++ header.
#include <unistd.h>

#include <cstdio>
#include <kelvo/kelvo.hpp>
#include <string>

// Takes the installed C++ interface through one full round and reports by exit code: 0 when all
// matches, 1 on a mismatch or exception, 2 for a wrong argument count. The builder has a scope of
// its own, so it is gone before the saved file is opened. The walk collects groups, names and
// values into one string, so a wrong order or a missing record also fails the comparison.
static_assert(KELVO_VERSION_MAJOR * 10000 + KELVO_VERSION_MINOR * 100 + KELVO_VERSION_PATCH ==
                  KELVO_VERSION,
              "the installed kelvo.h gives its version");

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  try {
    {
      kelvo::Builder db("CppConsumer-" + std::to_string(getpid()));
      db.create_field("Pump", 1, 1, 4).create_field("Pump", 2, 2, 16).create_field("Pump", 3, 3, 4);
      for (std::uint32_t id : {7u, 8u}) {
        kelvo::Record r = db.create_record("Pump", "Station");
        r.set(1, id);
        r.set(2, "P-" + std::to_string(id));
        r.set(3, static_cast<std::int32_t>(id * 100));
      }
      db.add_group_info(1, "Station", "", 0);
      db.save(path);
    }
    kelvo::Database live(path);
    std::string walked;
    for (const kelvo::Group& group : live.groups()) {
      // The added text can never match the expected string, so missing group information fails the
      // run.
      if (!group.info() || group.info()->id != 1) walked += "(no info) ";
      for (kelvo::Record r : group) {
        walked +=
            group.name() + ":" + r.name() + "=" + std::to_string(r.get<std::int32_t>(3)) + " ";
      }
    }
    bool refused = false;
    try {
      kelvo::Database missing(path + ".missing");
    } catch (const kelvo::Error& e) {
      // Compares the whole message, so rewording it in the library fails here.
      refused = e.reason() == kelvo::Reason::not_found &&
                std::string(e.what()) ==
                    "open(\"" + path + ".missing\") failed: no such file; check the path";
    }
    bool ok = walked == "Station:P-7=700 Station:P-8=800 " && live.at(8u).name() == "P-8" &&
              refused && kelvo::is_shared(path);
    std::printf("C++ find_package consumer: %s (%s)\n", ok ? "ok" : "FAILED", walked.c_str());
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("C++ find_package consumer: %s\n", e.what());
    return 1;
  }
}
