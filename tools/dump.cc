// kelvo dump: the schema, every group with its records and fields, and the
// group information table. The layout comes from the file; the values come
// from the library, so a file that some process has open shows live values.
//
// Output is written record by record, never held whole, and a record costs
// output in proportion to its own bytes: fields of 0 bytes appear in the
// schema only, and fields that lie beyond a record's body are counted, not
// listed.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unordered_map>

#include "batch_fields.h"
#include "commands.h"
#include "file_image.h"
#include "live.h"
#include "output.h"
#include "progress.h"

namespace kelvo_tool {

namespace {

const uint32_t kIdField = 1, kNameField = 2, kClassField = 6;

// Where field values come from: the live record area through the library,
// or the saved bytes.
class ValueSource {
 public:
  ValueSource(const FileImage& image, DBHandle db, const FieldKinds& kinds)
      : image_(image), db_(db), kinds_(kinds), live_(image, db) {}
  const FieldKinds& kinds() const { return kinds_; }
  bool Field(const RecordInfo& record, const FieldInfo& field,
             std::vector<uint8_t>* bytes) const {
    if (db_ != 0) return live_.Field(record, field, bytes);
    return image_.FieldBytes(record, field, bytes);
  }
  // False when the record has no such field, or its body does not hold it.
  bool Text(const RecordInfo& record, uint32_t id, std::string* text) const {
    const TypeInfo* type = image_.TypeOf(record);
    const FieldInfo* field = type ? type->Field(id) : nullptr;
    std::vector<uint8_t> bytes;
    if (field == nullptr || !Field(record, *field, &bytes)) return false;
    std::string s(bytes.begin(), bytes.end());
    *text = s.substr(0, s.find('\0'));
    return true;
  }
  std::string Text(const RecordInfo& record, uint32_t id) const {
    std::string text;
    Text(record, id, &text);
    return text;
  }
  bool Number(const RecordInfo& record, uint32_t id, uint64_t* value) const {
    const TypeInfo* type = image_.TypeOf(record);
    const FieldInfo* field = type ? type->Field(id) : nullptr;
    std::vector<uint8_t> bytes;
    if (field == nullptr || !Field(record, *field, &bytes)) return false;
    codec::FieldFormat format;
    format.id = id;
    format.size = static_cast<uint32_t>(bytes.size());
    codec::Value v = codec::Decode(format, bytes);
    *value = v.type() == codec::Value::Type::kSigned ? uint64_t(v.as_signed()) : v.as_unsigned();
    return v.type() == codec::Value::Type::kSigned || v.type() == codec::Value::Type::kUnsigned;
  }

 private:
  const FileImage& image_;
  DBHandle db_;
  const FieldKinds& kinds_;
  mutable BatchedFields live_;  // records are read in order, a window at a time
};

// The bytes of a record's body past its last shown field that fits: a body
// longer than its type's fields (the type shrank since), or the start of a
// field that does not fit whole.
std::vector<uint8_t> Rest(const FileImage& image, const RecordInfo& record,
                          const TypeInfo& type, std::size_t fitting) {
  uint64_t end = 0;
  if (fitting > 0) {
    const FieldInfo& last = type.fields[type.shown[fitting - 1]];
    end = uint64_t(last.offset) + last.size;
  }
  const uint8_t* body = image.Body(record);
  return std::vector<uint8_t>(body + end, body + record.bodySize);
}

// A name as people read it, and as hex beside it when Printable had to
// escape bytes, so that a reader of the JSON gets the exact bytes back.
void PutName(nlohmann::json* j, const std::string& key, const std::string& name) {
  std::string shown = Printable(name);
  (*j)[key] = shown;
  if (shown != name) {
    (*j)[key + "Hex"] = codec::Hex(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }
}

std::string Json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written by hand, field by field: a type may have 250,000 fields, and a
// JSON object for each would cost far more than the file.
void WriteTypeJson(const TypeInfo& t, std::size_t index, std::ostream& out) {
  std::string s = "{\"index\":" + std::to_string(index) + ",\"name\":";
  std::string shown = Printable(t.name);
  codec::AppendJsonString(&s, shown);
  if (shown != t.name) {
    s += ",\"nameHex\":\"" +
         codec::Hex(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size()) + "\"";
  }
  s += ",\"recordSize\":" + std::to_string(t.recordSize) +
       ",\"fieldCount\":" + std::to_string(t.fields.size());
  uint32_t highest = t.fields.empty() ? 0 : t.fields.back().id;
  if (highest != t.fields.size()) s += ",\"highestField\":" + std::to_string(highest);
  s += ",\"fields\":[";
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    s += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(f.id) +
         ",\"type\":" + std::to_string(f.type) + ",\"size\":" + std::to_string(f.size) +
         ",\"offset\":" + std::to_string(f.offset) + "}";
    if (s.size() > (1u << 16)) {
      out << s;
      s.clear();
    }
  }
  out << s << "]}";
}

// One record, compact, written by hand: a dump writes millions of them,
// and a record of thousands of fields would otherwise cost a JSON object
// for each.
std::string RecordJson(const FileImage& image, const ValueSource& values,
                       const RecordInfo& record) {
  const TypeInfo* type = image.TypeOf(record);
  std::string out = "{\"handle\":\"" + HandleHex(record.handle) + "\",\"type\":";
  if (type) {
    codec::AppendJsonString(&out, Printable(type->name));
  } else {
    out += "null";
  }
  // The readable forms of fields 1, 2 and 6 where the body holds them; a
  // field of 0 bytes holds no value to show.
  auto has = [&](uint32_t id) {
    const FieldInfo* f = type ? type->Field(id) : nullptr;
    return f && f->size > 0;
  };
  std::string text;
  if (has(kNameField) && values.Text(record, kNameField, &text)) {
    out += ",\"name\":";
    codec::AppendJsonString(&out, Printable(text));
  }
  if (has(kClassField) && values.Text(record, kClassField, &text)) {
    out += ",\"class\":";
    codec::AppendJsonString(&out, Printable(text));
  }
  uint64_t id = 0;
  if (has(kIdField) && values.Number(record, kIdField, &id)) {
    out += ",\"id\":" + std::to_string(id);
  }
  std::size_t fitting = 0;
  std::vector<uint8_t> rest(image.Body(record), image.Body(record) + record.bodySize);
  if (type) {
    fitting = type->ShownWithin(record.bodySize);
    rest = Rest(image, record, *type, fitting);
  }
  if (!type || record.bodySize != type->recordSize) {
    out += ",\"size\":" + std::to_string(record.bodySize);
  }
  if (type && fitting < type->shown.size()) {
    out += ",\"beyond\":" + std::to_string(type->shown.size() - fitting);
  }
  if (!rest.empty()) out += ",\"rest\":\"" + codec::Hex(rest) + "\"";
  out += ",\"fields\":[";
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < fitting; ++i) {
    const FieldInfo& f = type->fields[type->shown[i]];
    if (i) out += ',';
    if (values.Field(record, f, &bytes)) {
      codec::FieldFormat format = values.kinds().Format(record, *type, f, bytes.size());
      codec::AppendFieldJson(&out, f.id, f.type, format, bytes.data());
    } else {
      out += "{\"id\":" + std::to_string(f.id) + ",\"type\":" + std::to_string(f.type) +
             ",\"size\":" + std::to_string(f.size) + ",\"unreadable\":true}";
    }
  }
  return out + "]}";
}

void WriteJson(const FileImage& image, const DumpOptions& options, const ValueSource& values,
               bool live, const GroupBlock* only, std::ostream& out, Progress* progress) {
  nlohmann::json head = {{"file", options.file}};
  PutName(&head, "database", image.name);
  head["timeStamp"] = image.timeStamp;
  head["saved"] = IsoTime(image.timeStamp);
  head["values"] = live ? "live" : "file";
  std::string h = Json(head);
  out << "{\n  " << h.substr(1, h.size() - 2);
  // Before the types, where kelvo load needs it to read the values.
  if (!values.kinds().schema().is_null()) {
    out << ",\n  \"schema\": " << Json(values.kinds().schema());
  }
  out << ",\n  \"types\": [";
  for (std::size_t i = 0; i < image.types.size(); ++i) {
    out << (i ? ",\n    " : "\n    ");
    WriteTypeJson(image.types[i], i + 1, out);
  }
  out << "\n  ],\n  \"groups\": [";
  uint64_t written = 0, limit = options.limit;
  bool firstGroup = true;
  for (const GroupBlock& g : image.groups) {
    if (only && &g != only) continue;
    if (limit != 0 && written >= limit) break;
    nlohmann::json gj = {{"number", g.number}};
    PutName(&gj, "name", g.name);
    std::string gs = Json(gj);
    out << (firstGroup ? "\n    " : ",\n    ") << gs.substr(0, gs.size() - 1)
        << ", \"records\": [";
    firstGroup = false;
    bool firstRecord = true;
    for (const RecordInfo& r : g.records) {
      if (limit != 0 && written >= limit) break;
      out << (firstRecord ? "\n      " : ",\n      ") << RecordJson(image, values, r);
      firstRecord = false;
      ++written;
      if (progress) progress->Set(written);
    }
    out << "\n    ]}";
  }
  out << "\n  ],\n  \"groupInfo\": [";
  for (std::size_t i = 0; i < image.groupInfo.size(); ++i) {
    const GroupInfoEntry& e = image.groupInfo[i];
    nlohmann::json j = {{"id", e.id}};
    PutName(&j, "name", e.name);
    PutName(&j, "text", e.text);
    j["data"] = e.data;
    out << (i ? ",\n    " : "\n    ") << Json(j);
  }
  out << "\n  ]";
  if (!only && options.limit == 0) {
    // The index entries as stored: a record named twice, or a name longer
    // than its field, leaves entries that its fields do not show.
    out << ",\n  \"nameIndex\": [";
    for (uint32_t i = 0; i < image.nameIndex.Entries(); ++i) {
      nlohmann::json j;
      PutName(&j, "key", image.NameKey(i));
      j["handle"] = HandleHex(image.IndexHandle(image.nameIndex, i));
      out << (i ? ",\n    " : "\n    ") << Json(j);
    }
    out << "\n  ],\n  \"idIndex\": [";
    for (uint32_t i = 0; i < image.idIndex.Entries(); ++i) {
      nlohmann::json j = {{"id", image.IdKey(i)},
                          {"handle", HandleHex(image.IndexHandle(image.idIndex, i))}};
      out << (i ? ",\n    " : "\n    ") << Json(j);
    }
    out << "\n  ]";
  }
  out << "\n}\n";
}

// "i32 speed (rpm)": what the schema says of a field, for the text dump.
std::string Described(const FieldKinds& kinds, const TypeInfo& t, const FieldInfo& f) {
  std::string text;
  codec::Kind kind = kinds.KindOf(t, f);
  if (kind != codec::Kind::kAuto) text = codec::KindName(kind);
  if (const codec::FieldMeta* meta = kinds.Meta(t, f)) {
    if (!meta->name.empty()) text += (text.empty() ? "" : " ") + Printable(meta->name);
    if (!meta->unit.empty()) text += (text.empty() ? "(" : " (") + Printable(meta->unit) + ")";
  }
  return text;
}

void PrintSchema(const FileImage& image, const FieldKinds& kinds, std::ostream& out) {
  out << "record types\n";
  if (image.types.empty()) out << "  (none)\n";
  char line[128];
  for (std::size_t i = 0; i < image.types.size(); ++i) {
    const TypeInfo& t = image.types[i];
    uint32_t highest = t.fields.empty() ? 0 : t.fields.back().id;
    out << "  " << i + 1 << " " << Printable(t.name) << ": " << t.recordSize
        << "-byte records, " << t.fields.size() << " field" << (t.fields.size() == 1 ? "" : "s");
    if (highest != t.fields.size()) out << " (the highest is " << highest << ")";
    out << "\n";
    if (!t.fields.empty()) {
      std::snprintf(line, sizeof line, "      %5s %10s %6s %6s%s\n", "field", "type", "size",
                    "offset", kinds.empty() ? "" : "  schema");
      out << line;
    }
    for (const FieldInfo& f : t.fields) {
      std::snprintf(line, sizeof line, "      %5u %10u %6u %6u", f.id, f.type, f.size,
                    f.offset);
      std::string described = kinds.empty() ? "" : Described(kinds, t, f);
      out << line << (described.empty() ? "" : "  " + described) << "\n";
    }
    if (t.zeroSize) {
      out << "      " << t.zeroSize << " field" << (t.zeroSize == 1 ? "" : "s")
          << " of 0 bytes, shown here only\n";
    }
    if (t.overlapping) {
      out << "      " << t.overlapping << " field" << (t.overlapping == 1 ? "" : "s")
          << " overlapping the one before (a damaged type), shown here only\n";
    }
  }
}

void PrintRecord(const FileImage& image, const ValueSource& values, const RecordInfo& record,
                 std::ostream& out) {
  const TypeInfo* type = image.TypeOf(record);
  uint64_t id = 0;
  std::string line = "    " + HandleHex(record.handle);
  std::string name;
  line += "  " + (values.Text(record, kNameField, &name) && !name.empty() ? Printable(name)
                                                                          : "(no name)");
  if (values.Number(record, kIdField, &id)) line += "  #" + std::to_string(id);
  std::string cls = values.Text(record, kClassField);
  if (!cls.empty()) line += "  class " + Printable(cls);
  line += "  (" + (type ? Printable(type->name) : std::string("no type")) + ")";
  out << line << "\n";
  std::vector<uint8_t> bytes;
  if (type == nullptr) {
    bytes.assign(image.Body(record), image.Body(record) + record.bodySize);
    out << "      body of " << record.bodySize << " bytes: " << codec::Hex(bytes, 16) << "\n";
    return;
  }
  std::size_t fitting = type->ShownWithin(record.bodySize);
  char buf[96];
  for (std::size_t i = 0; i < fitting; ++i) {
    const FieldInfo& f = type->fields[type->shown[i]];
    if (!values.Field(record, f, &bytes)) {
      std::snprintf(buf, sizeof buf, "      %5u  type %-5u %4u B  (cannot be read)\n", f.id,
                    f.type, f.size);
      out << buf;
      continue;
    }
    // 16 bytes of hex keep a line within 80 columns; --json has them all.
    std::snprintf(buf, sizeof buf, "      %5u  type %-5u %4u B  %-35s ", f.id, f.type, f.size,
                  codec::Hex(bytes, 16).c_str());
    codec::FieldFormat format = values.kinds().Format(record, *type, f, bytes.size());
    const codec::FieldMeta* meta = values.kinds().Meta(*type, f);
    std::string value = Printable(ReadableString(format, bytes));
    if (meta && !meta->unit.empty() && !value.empty()) value += " " + Printable(meta->unit);
    if (meta && !meta->name.empty()) value = Printable(meta->name) + " = " + value;
    out << buf << value << "\n";
  }
  if (fitting < type->shown.size()) {
    std::size_t beyond = type->shown.size() - fitting;
    out << "      " << beyond << " field" << (beyond == 1 ? "" : "s") << " from "
        << type->fields[type->shown[fitting]].id << " beyond its " << record.bodySize
        << "-byte body\n";
  }
  std::vector<uint8_t> rest = Rest(image, record, *type, fitting);
  if (!rest.empty()) {
    out << "      " << rest.size() << " more byte" << (rest.size() == 1 ? "" : "s")
        << " in the body: " << codec::Hex(rest, 16) << "\n";
  }
}

void WriteText(const FileImage& image, const DumpOptions& options, const ValueSource& values,
               bool live, const GroupBlock* only, std::ostream& out, Progress* progress) {
  out << "database " << Printable(image.name) << ", saved " << IsoTime(image.timeStamp)
      << "; values " << (live ? "from the live record area" : "as saved in the file")
      << "\n\n";
  PrintSchema(image, values.kinds(), out);
  // One lookup per group: entries joined by name, the first of a name wins.
  std::unordered_map<std::string, const GroupInfoEntry*> info;
  for (const GroupInfoEntry& e : image.groupInfo) info.emplace(e.name, &e);
  out << "\ngroups\n";
  if (image.groups.empty()) out << "  (none)\n";
  uint64_t written = 0, limit = options.limit, left = 0;
  char buf[160];
  for (const GroupBlock& g : image.groups) {
    if (only && &g != only) continue;
    if (limit != 0 && written >= limit) {
      left += g.records.size();
      continue;
    }
    out << "  " << g.number << " " << Printable(g.name) << ": " << g.records.size()
        << " record" << (g.records.size() == 1 ? "" : "s");
    auto e = info.find(g.name);
    if (e != info.end()) {
      std::snprintf(buf, sizeof buf, "  (group info id %d, data %d: ", e->second->id,
                    e->second->data);
      out << buf << Printable(e->second->text) << ")";
    }
    out << "\n";
    for (const RecordInfo& r : g.records) {
      if (limit != 0 && written >= limit) {
        ++left;
        continue;
      }
      PrintRecord(image, values, r, out);
      ++written;
      if (progress) progress->Set(written);
    }
  }
  if (left) out << "  ... " << left << " more records (--limit " << limit << ")\n";
  out << "\ngroup information\n";
  if (image.groupInfo.empty()) {
    out << "  (none)\n";
  } else {
    std::snprintf(buf, sizeof buf, "  %11s %11s  %-33s %s\n", "id", "data", "name", "text");
    out << buf;
  }
  for (const GroupInfoEntry& e : image.groupInfo) {
    std::snprintf(buf, sizeof buf, "  %11d %11d  %-33s ", e.id, e.data,
                  Printable(e.name).c_str());
    out << buf << Printable(e.text) << "\n";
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

void WriteDump(const FileImage& image, const DumpOptions& options, DBHandle db,
               const GroupBlock* only, std::ostream& out, const FieldKinds& kinds,
               Progress* progress) {
  ValueSource values(image, db, kinds);
  if (options.json) {
    WriteJson(image, options, values, db != 0, only, out, progress);
  } else {
    WriteText(image, options, values, db != 0, only, out, progress);
  }
}

int RunDump(const DumpOptions& options) {
  codec::Types schema;
  std::string error, schemaPath;
  FileImage image;
  if (!LoadDatabaseImage(options.file, &image, &error)) return Fail(error);
  if (!LoadSchema(options.file, options.schemaFile, &schema, &error, &schemaPath)) {
    return Fail(error);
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
    db.reset(new OpenDatabase(options.file, true, &schema));
    if (!*db) {
      const FileVerdict verdict = Verdict(image);
      std::cerr << "kelvo: warning: " << OpenFailure(options.file, &verdict)
                << "; showing the saved values\n";
      db.reset();
    } else if (!GroupsReachable(image, db->get())) {
      std::cerr << "kelvo: warning: the library opened " << options.file
                << " without its groups (a file of the same name and save time\n"
                   "      has the record area); showing the saved values\n";
      db.reset();
    }
  }
  FieldKinds kinds(image, schema);
  for (const std::string& w : kinds.warnings()) {
    std::cerr << "kelvo: warning: schema " << schemaPath << ": " << w
              << "; shown without a kind\n";
  }
  if (kinds.mismatches() > FieldKinds::kWarningsKept) {
    std::cerr << "kelvo: warning: schema " << schemaPath << ": "
              << kinds.mismatches() - FieldKinds::kWarningsKept
              << " more fields whose kind does not fit them\n";
  }
  std::ios::sync_with_stdio(false);
  // Records of the dump, for the progress line while stdout is a file.
  Progress progress("dump", ProgressWanted(true));
  uint64_t records = only ? only->records.size() : image.recordCount;
  if (options.limit != 0) records = std::min<uint64_t>(records, options.limit);
  progress.Stage("writing " + options.file, records, Progress::Unit::kRecords);
  WriteDump(image, options, db ? db->get() : 0, only, std::cout, kinds, &progress);
  std::cout.flush();
  return 0;
}

}  // namespace kelvo_tool
