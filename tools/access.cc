// kelvo get / kelvo set: one field of one record in the live record area.
#include <iostream>

#include "commands.h"
#include "file_image.h"
#include "live.h"

namespace kelvo_tool {

namespace {

const uint32_t kTypeProxyField = 7;  // a loaded read reports field 8 as its type

struct Target {
  RecordHandle handle = 0;
  uint32_t fieldId = 0;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  codec::FieldFormat format;  // how its bytes read, --types applied
};

// Finds the record and reads the field. The field's type code and the
// record's type name come from the file's schema: for field 7 the library
// reports another value, and no call gives a record's type name.
bool Locate(DBHandle db, const std::string& file, const std::string& record,
            const std::string& field, const codec::Types& types, Target* t,
            std::string* error) {
  if (!ParseFieldId(field, &t->fieldId, error) || !FindRecord(db, record, &t->handle, error)) {
    return false;
  }
  if (!ReadField(db, t->handle, t->fieldId, &t->bytes, &t->type)) {
    *error = "record " + record + " (" + HandleHex(t->handle) + ") has no field " + field;
    return false;
  }
  t->format.id = t->fieldId;
  t->format.size = static_cast<uint32_t>(t->bytes.size());
  FileImage image;
  std::string ignored;
  const RecordInfo* info = nullptr;
  const TypeInfo* type = nullptr;
  const FieldInfo* desc = nullptr;
  if (LoadFileImage(file, &image, &ignored) && (info = image.Record(t->handle)) &&
      (type = image.TypeOf(*info)) && (desc = type->Field(t->fieldId))) {
    t->type = desc->type;
  } else if (t->fieldId == kTypeProxyField) {
    *error = "the file does not tell field 7's type code; kelvo check " + file;
    return false;
  } else if (!types.empty()) {
    *error = "the file does not tell record " + record + "'s type, which --types needs; "
             "kelvo check " + file;
    return false;
  }
  if (!types.empty()) {
    try {
      t->format = types.Format(type->name, t->fieldId, t->type, t->format.size);
    } catch (const codec::Error& e) {
      *error = std::string("--types: ") + e.what();
      return false;
    }
  }
  return true;
}

std::string PlainValue(const codec::FieldFormat& format, const std::vector<uint8_t>& bytes) {
  return codec::ToText(codec::Decode(format, bytes));
}

}  // namespace

int RunGet(const GetOptions& options) {
  codec::Types types;
  std::string error;
  if (!LoadTypes(options.typesFile, &types, &error)) return Fail(error);
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  Target t;
  if (!Locate(db.get(), options.file, options.record, options.field, types, &t, &error)) {
    return Fail(error);
  }
  if (options.json) {
    nlohmann::json j = codec::FieldJson(t.fieldId, t.type, t.format, t.bytes.data());
    j["record"] = options.record;
    j["handle"] = HandleHex(t.handle);
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << (options.hex ? codec::Hex(t.bytes) : PlainValue(t.format, t.bytes)) << "\n";
  }
  return 0;
}

int RunSet(const SetOptions& options) {
  codec::Types types;
  std::string error;
  if (!LoadTypes(options.typesFile, &types, &error)) return Fail(error);
  // Asked before this process opens the file, which would load it itself.
  bool heldElsewhere = Kelvo_IsSharedDatabase(options.file.c_str()) != 0;
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));
  Target t;
  if (!Locate(db.get(), options.file, options.record, options.field, types, &t, &error)) {
    return Fail(error);
  }
  std::vector<uint8_t> value;
  try {
    value = codec::Encode(t.format, codec::FromText(options.value, t.format, options.form));
  } catch (const codec::Error& e) {
    return Fail(std::string("refused: ") + e.what());
  }
  if (!Kelvo_WriteRecord(db.get(), t.handle, t.fieldId, value.data(), t.type,
                         static_cast<uint32_t>(value.size()))) {
    return Fail("the library refused to write field " + options.field + " of " +
                options.record);
  }
  std::vector<uint8_t> now;
  ReadField(db.get(), t.handle, t.fieldId, &now);
  if (!options.quiet) {
    std::cout << options.record << " field " << options.field << ": "
              << PlainValue(t.format, t.bytes) << " -> " << PlainValue(t.format, now) << "\n";
  }
  if (!heldElsewhere) {
    std::cerr << "kelvo: note: no other process has the file open, so the value\n"
                 "      is gone when this command ends; a running kelvo watch keeps it\n";
  }
  return 0;
}

}  // namespace kelvo_tool
