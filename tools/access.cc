// kelvo get / kelvo set: fields of one record in the live record area, by
// number or by their names in the schema.
#include <iostream>
#include <optional>

#include "commands.h"
#include "kelvo/kelvo.hpp"
#include "live.h"

namespace kelvo_tool {

namespace {

const uint32_t kIdField = 1, kNameField = 2;

// One record as one snapshot showed it, with its type's name.
struct Located {
  RecordHandle handle = 0;
  std::optional<kelvo::Snapshot> snap;
  std::string typeName;
};

// One field of it: its number, code and format, and its bytes in the
// snapshot.
struct Target {
  uint32_t fieldId = 0;
  uint32_t type = 0;
  std::string label;  // the name given, or "field N"
  codec::FieldFormat format;  // how its bytes read, the schema applied
  std::optional<codec::FieldMeta> meta;
  std::vector<uint8_t> bytes;
};

bool Locate(DBHandle db, const std::string& file, const std::string& record, Located* at,
            std::string* error) {
  if (!FindRecord(db, record, &at->handle, error)) return false;
  try {
    at->snap = kelvo::Record(db, at->handle).snapshot();
  } catch (const kelvo::Error& e) {
    *error = std::string("record ") + record + ": " + e.what();
    return false;
  }
  char typeName[33];
  if (!Kelvo_GetTypeName(db, at->snap->type_number(), typeName, sizeof typeName)) {
    *error = "the name of record " + record + "'s type cannot be read, which the schema "
             "needs; kelvo check " + file;
    return false;
  }
  at->typeName = typeName;
  return true;
}

// FIELD as given: a number, or a name the schema gives a field of the
// record's type.
bool Resolve(const codec::Types& schema, const Located& at, const std::string& record,
             const std::string& field, Target* t, std::string* error) {
  if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
    if (!ParseFieldId(field, &t->fieldId, error)) return false;
    t->label = "field " + field;
  } else if (std::optional<uint32_t> id = schema.FieldNamed(at.typeName, field)) {
    t->fieldId = *id;
    t->label = field;
  } else {
    std::string names;
    for (const auto& n : schema.NamesOf(at.typeName)) {
      names += (names.empty() ? "" : ", ") + n.second;
    }
    *error = "\"" + Printable(field) + "\" is neither a field number nor the name of a field "
             "of " + Printable(at.typeName) + " in the schema" +
             (names.empty() ? std::string(" (which names none of them)")
                            : " (its names: " + names + ")");
    return false;
  }
  std::optional<kelvo::FieldLayout> layout = at.snap->layout(t->fieldId);
  if (!layout) {
    *error = "record " + record + " (" + HandleHex(at.handle) + ") has no field " +
             std::to_string(t->fieldId);
    return false;
  }
  t->type = layout->code;
  t->bytes = at.snap->bytes(t->fieldId);
  try {
    t->format = schema.Format(at.typeName, t->fieldId, t->type, layout->size);
  } catch (const codec::Error& e) {
    *error = std::string("schema: ") + e.what();
    return false;
  }
  t->meta = schema.Meta(at.typeName, t->fieldId, t->type);
  return true;
}

std::string PlainValue(const codec::FieldFormat& format, const std::vector<uint8_t>& bytes) {
  return codec::ToText(codec::Decode(format, bytes));
}

// The fields and values of `kelvo set`: FIELD VALUE as before, or any
// number of FIELD=VALUE.
bool Assignments(const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
  if (args.size() == 2 && args[0].find('=') == std::string::npos) {
    out->emplace_back(args[0], args[1]);
    return true;
  }
  for (const std::string& a : args) {
    std::size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "\"" + Printable(a) + "\" is no FIELD=VALUE (give FIELD VALUE for one field, "
               "or FIELD=VALUE for each)";
      return false;
    }
    out->emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  return true;
}

// Why fields 1 and 2 of a loaded file are not written.
std::string KeyRefusal(uint32_t fieldId, const std::string& label) {
  const bool id = fieldId == kIdField;
  return label + " is the record's " + (id ? "ID" : "name") + ", a key of the file's " +
         (id ? "ID" : "name") + " index, which keeps the saved one: the record would no "
         "longer be found by the new one. Change it in the model and load it again "
         "(kelvo dump --json --saved, kelvo load)";
}

}  // namespace

int RunGet(const GetOptions& options) {
  codec::Types schema;
  std::string error;
  // The file first: why it cannot be opened says more than its schema.
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  if (!LoadSchema(options.file, options.schemaFile, &schema, &error)) return Fail(error);
  // The open turned on the histories of the schema beside the file.
  if (!options.schemaFile.empty()) ApplySchemaHistory(db.get(), options.file, &schema);
  Located at;
  Target t;
  if (!Locate(db.get(), options.file, options.record, &at, &error) ||
      !Resolve(schema, at, options.record, options.field, &t, &error)) {
    return Fail(error);
  }
  if (options.json) {
    // The time of the write whose value is shown: a write in between moves
    // the version, and the field is read again.
    uint64_t version = 0, writeTime = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!Kelvo_GetRecordVersion(db.get(), at.handle, &version, &writeTime)) {
        return Fail("record " + options.record +
                    " stayed held by another writer for a second");
      }
      if (version == at.snap->version()) break;
      if (!Locate(db.get(), options.file, options.record, &at, &error) ||
          !Resolve(schema, at, options.record, options.field, &t, &error)) {
        return Fail(error);
      }
    }
    nlohmann::json j = codec::FieldJson(t.fieldId, t.type, t.format, t.bytes.data());
    if (t.meta && !t.meta->name.empty()) j["name"] = t.meta->name;
    if (t.meta && !t.meta->unit.empty()) j["unit"] = t.meta->unit;
    j["record"] = options.record;
    j["handle"] = HandleHex(at.handle);
    j["version"] = at.snap->version();
    j["writeTime"] = writeTime ? nlohmann::json(IsoTimeNs(writeTime)) : nlohmann::json();
    j["writeTimeNs"] = writeTime;
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << (options.hex ? codec::Hex(t.bytes) : PlainValue(t.format, t.bytes)) << "\n";
  }
  return 0;
}

int RunSet(const SetOptions& options) {
  codec::Types schema;
  std::string error;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!Assignments(options.assignments, &pairs, &error)) return Fail(error);
  // Asked before this process opens the file, which would load it itself.
  bool heldElsewhere = Kelvo_IsSharedDatabase(options.file.c_str()) != 0;
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  if (!LoadSchema(options.file, options.schemaFile, &schema, &error)) return Fail(error);
  // The open turned on the histories of the schema beside the file.
  if (!options.schemaFile.empty()) ApplySchemaHistory(db.get(), options.file, &schema);
  Located at;
  if (!Locate(db.get(), options.file, options.record, &at, &error)) return Fail(error);
  // Every value is checked before anything is written, and all of them go
  // in one write: a reader sees all or none.
  std::vector<Target> targets(pairs.size());
  std::vector<std::vector<uint8_t>> values(pairs.size());
  std::vector<KelvoFieldValue> writes;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Target& t = targets[i];
    if (!Resolve(schema, at, options.record, pairs[i].first, &t, &error)) return Fail(error);
    if (t.fieldId == kIdField || t.fieldId == kNameField) {
      return Fail("refused: " + KeyRefusal(t.fieldId, t.label));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (targets[j].fieldId == t.fieldId) {
        return Fail("refused: field " + std::to_string(t.fieldId) + " is given twice");
      }
    }
    try {
      values[i] = codec::Encode(t.format, codec::FromText(pairs[i].second, t.format, options.form));
    } catch (const codec::Error& e) {
      return Fail("refused: " + t.label + ": " + e.what());
    }
    writes.push_back(KelvoFieldValue{t.fieldId, t.type, static_cast<uint32_t>(values[i].size()),
                                     values[i].data()});
  }
  if (!Kelvo_WriteFields(db.get(), at.handle, writes.data(), static_cast<uint32_t>(writes.size()))) {
    return Fail("the library refused to write " + options.record +
                " (it stayed held by another writer for a second)");
  }
  if (!options.quiet) {
    Located now;
    bool read = Locate(db.get(), options.file, options.record, &now, &error);
    for (const Target& t : targets) {
      std::string unit = t.meta && !t.meta->unit.empty() ? " " + t.meta->unit : "";
      std::cout << options.record << " " << t.label << ": " << PlainValue(t.format, t.bytes)
                << " -> "
                << (read ? PlainValue(t.format, now.snap->bytes(t.fieldId)) : std::string("?"))
                << unit << "\n";
    }
  }
  if (!heldElsewhere) {
    std::cerr << "kelvo: note: no other process has the file open, so the value\n"
                 "      is gone when this command ends; a running kelvo watch keeps it\n";
  }
  return 0;
}

}  // namespace kelvo_tool
