// kelvo info: what a database file holds, in a dozen lines.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "live.h"

namespace kelvo_tool {

int RunInfo(const InfoOptions& options) {
  FileImage image;
  std::string error;
  if (!LoadFileImage(options.file, &image, &error)) return Fail(error);
  if (!image.isDatabase) {
    return Fail(options.file + " is not a database file (" + image.problems.front().what +
                ")");
  }
  // Asked before this process opens the file, which would load it itself.
  bool loaded = Kelvo_IsSharedDatabase(options.file.c_str()) != 0;
  uint32_t stamp = Kelvo_GetLastDBSaveTime(0, options.file.c_str());
  if (stamp == 0) stamp = image.timeStamp;  // the file is busy this instant

  // The counts the library serves; the others only the file can tell.
  uint64_t nameEntries = image.nameIndex.count, groupInfo = image.groupInfo.size();
  bool opened = false;
  {
    OpenDatabase db(options.file);
    if (db) {
      opened = true;
      nameEntries = Kelvo_GetRecordCount(db.get());
      groupInfo = Kelvo_GetGroupCount(db.get());
    }
  }
  std::string area = RecordAreaName(image.name, image.timeStamp);

  if (options.json) {
    nlohmann::json j = {
        {"file", options.file},          {"size", image.Size()},
        {"database", Printable(image.name)}, {"timeStamp", stamp},
        {"saved", IsoTime(stamp)},       {"recordArea", Printable(area)},
        {"loaded", loaded},              {"opens", opened},
        {"types", image.types.size()},   {"groups", image.groups.size()},
        {"records", image.recordCount},  {"nameIndexEntries", nameEntries},
        {"idIndexEntries", image.idIndex.count}, {"groupInfoEntries", groupInfo},
        {"clean", image.Clean()}};
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  auto row = [](const char* label, const std::string& value) {
    std::printf("%-18s %s\n", label, value.c_str());
  };
  row("file", options.file + " (" + std::to_string(image.Size()) + " bytes)");
  row("database", Printable(image.name));
  row("saved", IsoTime(stamp) + " (stamp " + std::to_string(stamp) + ")");
  row("record types", std::to_string(image.types.size()));
  row("groups", std::to_string(image.groups.size()));
  row("records", std::to_string(image.recordCount));
  row("name index", std::to_string(nameEntries) + " entries");
  row("ID index", std::to_string(image.idIndex.count) + " entries");
  row("group info", std::to_string(groupInfo) + " entries");
  row("record area", Printable(area));
  row("loaded now", loaded ? "yes: some process has it open, its records are live"
                           : "no: the next open fills the record area from the file");
  if (!opened) {
    std::cout << "the library refuses to open this file; kelvo check " << options.file
              << " tells why\n";
  } else if (!image.Clean()) {
    std::cout << "the file has problems; kelvo check " << options.file << " lists them\n";
  }
  return 0;
}

}  // namespace kelvo_tool
