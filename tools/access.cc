// kelvo get / kelvo set: one field of one record in the live record area.
#include <iostream>
#include <optional>

#include "commands.h"
#include "kelvo/kelvo.hpp"
#include "live.h"

namespace kelvo_tool {

namespace {

struct Target {
  RecordHandle handle = 0;
  uint32_t fieldId = 0;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  uint64_t version = 0;   // the one the bytes show
  codec::FieldFormat format;  // how its bytes read, --types applied
};

// Finds the record and reads the field out of a snapshot of it, with the
// version it shows. The field's type code and the record's type name come
// from the library's schema (a loaded read of field 7 would report field
// 8's value as its code).
bool Locate(DBHandle db, const std::string& file, const std::string& record,
            const std::string& field, const codec::Types& types, Target* t,
            std::string* error) {
  if (!ParseFieldId(field, &t->fieldId, error) || !FindRecord(db, record, &t->handle, error)) {
    return false;
  }
  std::optional<kelvo::FieldLayout> layout;
  std::optional<kelvo::Snapshot> snap;
  try {
    snap = kelvo::Record(db, t->handle).snapshot();
    layout = snap->layout(t->fieldId);
  } catch (const kelvo::Error& e) {
    *error = std::string("record ") + record + ": " + e.what();
    return false;
  }
  if (!layout) {
    *error = "record " + record + " (" + HandleHex(t->handle) + ") has no field " + field;
    return false;
  }
  t->bytes = snap->bytes(t->fieldId);
  t->type = layout->code;
  t->version = snap->version();
  t->format.id = t->fieldId;
  t->format.size = layout->size;
  if (!types.empty()) {
    char typeName[33];
    if (!Kelvo_GetTypeName(db, snap->type_number(), typeName, sizeof typeName)) {
      *error = "the name of record " + record + "'s type cannot be read, which --types needs; "
               "kelvo check " + file;
      return false;
    }
    try {
      t->format = types.Format(typeName, t->fieldId, t->type, t->format.size);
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
    // The time of the write whose value is shown: a write in between moves
    // the version, and the field is read again.
    uint64_t version = 0, writeTime = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!Kelvo_GetRecordVersion(db.get(), t.handle, &version, &writeTime)) {
        return Fail("record " + options.record +
                    " stayed held by another writer for a second");
      }
      if (version == t.version) break;
      if (!Locate(db.get(), options.file, options.record, options.field, types, &t, &error)) {
        return Fail(error);
      }
    }
    nlohmann::json j = codec::FieldJson(t.fieldId, t.type, t.format, t.bytes.data());
    j["record"] = options.record;
    j["handle"] = HandleHex(t.handle);
    j["version"] = t.version;
    j["writeTime"] = writeTime ? nlohmann::json(IsoTimeNs(writeTime)) : nlohmann::json();
    j["writeTimeNs"] = writeTime;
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
