// kelvo dump: the schema, every group with its records and fields, and the
// group information table. The layout comes from the file; the values come
// from the library, so a file that some process has open shows live values.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "live.h"

namespace kelvo_tool {

namespace {

const uint32_t kIdField = 1, kNameField = 2, kClassField = 6;

// Where field values come from: the live record area through the library,
// or the saved bytes.
class ValueSource {
 public:
  ValueSource(const FileImage& image, DBHandle db) : image_(image), db_(db) {}
  bool Field(const RecordInfo& record, const FieldInfo& field,
             std::vector<uint8_t>* bytes) const {
    if (db_ != 0) return ReadField(db_, record.handle, field.id, bytes);
    return image_.FieldBytes(record, field, bytes);
  }
  std::string Text(const RecordInfo& record, uint32_t id) const {
    const TypeInfo* type = image_.TypeOf(record);
    const FieldInfo* field = type ? type->Field(id) : nullptr;
    std::vector<uint8_t> bytes;
    if (field == nullptr || !Field(record, *field, &bytes)) return "";
    std::string s(bytes.begin(), bytes.end());
    return s.substr(0, s.find('\0'));
  }
  bool Number(const RecordInfo& record, uint32_t id, uint64_t* value) const {
    const TypeInfo* type = image_.TypeOf(record);
    const FieldInfo* field = type ? type->Field(id) : nullptr;
    std::vector<uint8_t> bytes;
    if (field == nullptr || !Field(record, *field, &bytes)) return false;
    Readable r = Interpret(bytes, id);
    *value = r.number;
    return r.kind == Readable::kNumber;
  }

 private:
  const FileImage& image_;
  DBHandle db_;
};

const GroupInfoEntry* InfoFor(const FileImage& image, const std::string& group) {
  for (const GroupInfoEntry& e : image.groupInfo) {
    if (e.name == group) return &e;
  }
  return nullptr;
}

nlohmann::json SchemaJson(const FileImage& image) {
  nlohmann::json types = nlohmann::json::array();
  for (std::size_t i = 0; i < image.types.size(); ++i) {
    const TypeInfo& t = image.types[i];
    nlohmann::json fields = nlohmann::json::array();
    for (const FieldInfo& f : t.fields) {
      fields.push_back({{"id", f.id}, {"type", f.type}, {"size", f.size}, {"offset", f.offset}});
    }
    types.push_back({{"index", i + 1}, {"name", Printable(t.name)},
                     {"recordSize", t.recordSize}, {"fields", fields}});
  }
  return types;
}

nlohmann::json RecordJson(const FileImage& image, const ValueSource& values,
                          const RecordInfo& record) {
  const TypeInfo* type = image.TypeOf(record);
  nlohmann::json j = {{"handle", HandleHex(record.handle)},
                      {"type", type ? nlohmann::json(Printable(type->name)) : nlohmann::json()},
                      {"name", Printable(values.Text(record, kNameField))},
                      {"class", Printable(values.Text(record, kClassField))}};
  uint64_t id = 0;
  j["id"] = values.Number(record, kIdField, &id) ? nlohmann::json(id) : nlohmann::json();
  nlohmann::json fields = nlohmann::json::array();
  if (type) {
    for (const FieldInfo& f : type->fields) {
      std::vector<uint8_t> bytes;
      if (values.Field(record, f, &bytes)) {
        fields.push_back(FieldJson(f.id, f.type, bytes));
      } else {
        fields.push_back({{"id", f.id}, {"type", f.type}, {"size", f.size},
                          {"unreadable", true}});
      }
    }
  }
  j["fields"] = fields;
  return j;
}

void PrintSchema(const FileImage& image) {
  std::cout << "record types\n";
  if (image.types.empty()) std::cout << "  (none)\n";
  for (std::size_t i = 0; i < image.types.size(); ++i) {
    const TypeInfo& t = image.types[i];
    std::printf("  %zu %s: %u-byte records, %zu fields\n", i + 1, Printable(t.name).c_str(),
                t.recordSize, t.fields.size());
    if (!t.fields.empty()) {
      std::printf("      %5s %10s %6s %6s\n", "field", "type", "size", "offset");
    }
    for (const FieldInfo& f : t.fields) {
      std::printf("      %5u %10u %6u %6u\n", f.id, f.type, f.size, f.offset);
    }
  }
}

void PrintRecord(const FileImage& image, const ValueSource& values, const RecordInfo& record) {
  const TypeInfo* type = image.TypeOf(record);
  uint64_t id = 0;
  std::string line = "    " + HandleHex(record.handle);
  std::string name = values.Text(record, kNameField);
  line += "  " + (name.empty() ? std::string("(no name)") : Printable(name));
  if (values.Number(record, kIdField, &id)) line += "  #" + std::to_string(id);
  std::string cls = values.Text(record, kClassField);
  if (!cls.empty()) line += "  class " + Printable(cls);
  line += "  (" + (type ? Printable(type->name) : std::string("no type")) + ")";
  std::cout << line << "\n";
  if (type == nullptr) return;
  for (const FieldInfo& f : type->fields) {
    std::vector<uint8_t> bytes;
    if (!values.Field(record, f, &bytes)) {
      std::printf("      %5u  type %-5u %4u B  (cannot be read)\n", f.id, f.type,
                  f.size);
      continue;
    }
    // 16 bytes of hex keep a line within 80 columns; --json has them all.
    std::printf("      %5u  type %-5u %4u B  %-35s %s\n", f.id, f.type, f.size,
                HexBytes(bytes, 16).c_str(), Printable(ReadableString(bytes, f.id)).c_str());
  }
}

// An open whose record area holds another file's table gives a database
// without groups, whose every record read fails.
bool GroupsReachable(const FileImage& image, DBHandle db) {
  for (const GroupBlock& g : image.groups) {
    if (g.records.empty()) continue;
    return Kelvo_GetRecordCountOfGroup(db, g.name.c_str()) != 0;
  }
  return true;
}

}  // namespace

int RunDump(const DumpOptions& options) {
  FileImage image;
  std::string error;
  if (!LoadFileImage(options.file, &image, &error)) return Fail(error);
  if (!image.isDatabase) {
    return Fail(options.file + " is not a database file (" + image.problems.front().what +
                ")");
  }
  if (!image.structureOk) {
    std::cerr << "kelvo: warning: " << options.file
              << " is damaged; showing what can be read (kelvo check tells more)\n";
  }
  const GroupBlock* only = nullptr;
  if (!options.group.empty() && (only = image.Group(options.group)) == nullptr) {
    return Fail("no group named \"" + options.group + "\" (names are case-sensitive)");
  }
  std::unique_ptr<OpenDatabase> db;
  if (!options.fromFile) {
    db.reset(new OpenDatabase(options.file));
    if (!*db) {
      std::cerr << "kelvo: warning: the library refuses to open " << options.file
                << "; showing the saved values\n";
      db.reset();
    } else if (!GroupsReachable(image, db->get())) {
      std::cerr << "kelvo: warning: the library opened " << options.file
                << " without its groups (a file of the same name and save time\n"
                   "      has the record area); showing the saved values\n";
      db.reset();
    }
  }
  ValueSource values(image, db ? db->get() : 0);
  const char* source = db ? "from the live record area" : "as saved in the file";

  if (options.json) {
    nlohmann::json groups = nlohmann::json::array();
    for (const GroupBlock& g : image.groups) {
      if (only && &g != only) continue;
      nlohmann::json records = nlohmann::json::array();
      for (const RecordInfo& r : g.records) records.push_back(RecordJson(image, values, r));
      groups.push_back({{"number", g.number}, {"name", Printable(g.name)},
                        {"records", records}});
    }
    nlohmann::json info = nlohmann::json::array();
    for (const GroupInfoEntry& e : image.groupInfo) {
      info.push_back({{"id", e.id}, {"name", Printable(e.name)},
                      {"text", Printable(e.text)}, {"data", e.data}});
    }
    nlohmann::json j = {{"file", options.file},      {"database", Printable(image.name)},
                        {"timeStamp", image.timeStamp}, {"saved", IsoTime(image.timeStamp)},
                        {"values", db ? "live" : "file"}, {"types", SchemaJson(image)},
                        {"groups", groups},           {"groupInfo", info}};
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }

  std::cout << "database " << Printable(image.name) << ", saved " << IsoTime(image.timeStamp)
            << "; values " << source << "\n\n";
  PrintSchema(image);
  std::cout << "\ngroups\n";
  if (image.groups.empty()) std::cout << "  (none)\n";
  for (const GroupBlock& g : image.groups) {
    if (only && &g != only) continue;
    std::printf("  %u %s: %zu record%s", g.number, Printable(g.name).c_str(), g.records.size(),
                g.records.size() == 1 ? "" : "s");
    if (const GroupInfoEntry* e = InfoFor(image, g.name)) {
      std::printf("  (group info id %d, data %d: %s)", e->id, e->data,
                  Printable(e->text).c_str());
    }
    std::printf("\n");
    for (const RecordInfo& r : g.records) PrintRecord(image, values, r);
  }
  std::cout << "\ngroup information\n";
  if (image.groupInfo.empty()) std::cout << "  (none)\n";
  else std::printf("  %11s %11s  %-33s %s\n", "id", "data", "name", "text");
  for (const GroupInfoEntry& e : image.groupInfo) {
    std::printf("  %11d %11d  %-33s %s\n", e.id, e.data, Printable(e.name).c_str(),
                Printable(e.text).c_str());
  }
  return 0;
}

}  // namespace kelvo_tool
