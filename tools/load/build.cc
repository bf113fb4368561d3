// kelvo load's library calls, in the order load.cc describes.
#include <algorithm>

#include "commands.h"
#include "load/model.h"
#include "progress.h"

namespace kelvo_tool {
namespace load {

// The database, built through the library and saved.
class Builder {
 public:
  // Keeps a reference to db, so db must outlive the builder; Records() also empties record bodies
  // in it.
  Builder(Database& db, DBHandle handle, Progress* progress)
      : db_(db), h_(handle), progress_(progress) {
    sizes_.resize(db.types.size());
  }

  // Makes each field with size 0 and notes that 0 in sizes_, the starting point Resize() compares
  // against. The real sizes come later, record by record.
  void Types() {
    for (std::size_t t = 0; t < db_.types.size(); ++t) {
      const Type& type = db_.types[t];
      if (type.fields.empty()) {
        Kelvo_CreateField(h_, type.name.c_str(), 0, 0, 0);  // 0, but the type is made
        continue;
      }
      for (const Field& f : type.fields) {
        sizes_[t][f.id] = 0;
        Call(Kelvo_CreateField(h_, type.name.c_str(), f.id, f.type, 0) == f.id, Index("types", t),
             "the library refuses field " + std::to_string(f.id));
      }
    }
  }

  // Makes the records in model order. Before each one, the type's fields are resized to what that
  // record needs, since one type's records can differ in size.
  void Records() {
    for (std::size_t g = 0; g < db_.groups.size(); ++g) {
      Group& group = db_.groups[g];
      for (std::size_t r = 0; r < group.records.size(); ++r) {
        Record& rec = group.records[r];
        const Type& type = db_.types[rec.type];
        uint32_t size = static_cast<uint32_t>(rec.body.size());
        // The handle is worked out before the record exists: both parts count from 1, so r = 0 in
        // g = 0 gives MakeHandle(1, 1). Index entries refer to records by handle, so a library
        // that numbers them differently must stop the build.
        const RecordHandle place = kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1));
        if (type.carrier()) {
          Resize(rec.type, *type.carrier(), size, [place] { return RecordPath(place); });
        } else {
          Split(place, rec.size1, rec.size2);
        }
        RecordHandle h = Kelvo_CreateRecord(h_, type.name.c_str(), group.name.c_str());
        Call(h == place, RecordPath(g, r), "the library refuses to make this record");
        // True for an empty body too, so neither an empty nor an all-zero body is written.
        bool zero = std::all_of(rec.body.begin(), rec.body.end(), [](uint8_t b) { return !b; });
        if (type.carrier() && !zero) {
          Call(Kelvo_WriteRecord(h_, h, type.carrier()->id, rec.body.data(), type.carrier()->type,
                                 size) == 1,
               RecordPath(g, r), "the library refuses to write the record's bytes");
        }
        // The library holds the bytes now; only a record without a
        // carrier needs them again, for its index entries.
        if (type.carrier()) {
          freed_ += rec.body.capacity();
          // Swapping with an empty vector gives up the capacity; clear() would keep it.
          std::vector<uint8_t>().swap(rec.body);
        }
        progress_->Set(++built_);
      }
      // The library's copy grows into what the model let go of.
      if (freed_ >= (64u << 20)) {
        ReturnFreedMemory();
        freed_ = 0;
      }
    }
  }

  // Adds names, then IDs. In a type without a carrier, one entry per index, the record's
  // nameWriter or idWriter, also brings that field's bytes from the body; the other entries are
  // written with length 0.
  void Indexes() {
    for (std::size_t i = 0; i < db_.names.size(); ++i) {
      const NameEntry& e = db_.names[i];
      const Record& rec = Rec(e.handle);
      const Type& type = db_.types[rec.type];
      const Field* f = type.Get(kFieldName);
      if (!type.carrier() && rec.nameWriter == i) {
        Split(e.handle, rec.size1, rec.size2);
        // In the body, field 1 takes the first size1 bytes and the name field the rest. With a key
        // of 8 characters, n = 5 passes the key with length 5, while n = 12 passes 12 body bytes
        // starting at size1.
        std::size_t n = LastNonZero(rec.body, rec.size1, rec.body.size());
        std::string data = n <= e.key.size()
                               ? e.key
                               : std::string(rec.body.begin() + rec.size1,
                                             rec.body.begin() + rec.size1 + n);
        Call(Kelvo_WriteRecord(h_, e.handle, kFieldName, data.c_str(), f->type,
                               static_cast<uint32_t>(n)) == 1,
             NamePath(db_, i), "the library refuses to write the name");
        continue;
      }
      if (!type.carrier()) Split(e.handle, 0, 0);
      Call(Kelvo_WriteRecord(h_, e.handle, kFieldName, e.key.c_str(), f->type, 0) == 1,
           NamePath(db_, i), "the library refuses to add the name");
    }
    for (std::size_t i = 0; i < db_.ids.size(); ++i) {
      const IdEntry& e = db_.ids[i];
      const Record& rec = Rec(e.handle);
      const Type& type = db_.types[rec.type];
      const Field* f = type.Get(kFieldId);
      // Lowest byte first: ID 0x01020304 becomes 04 03 02 01.
      uint8_t data[4] = {uint8_t(e.id), uint8_t(e.id >> 8), uint8_t(e.id >> 16),
                         uint8_t(e.id >> 24)};
      uint32_t length = 0;
      std::vector<uint8_t> bytes(data, data + 4);
      if (!type.carrier() && rec.idWriter == i) {
        Split(e.handle, rec.size1, rec.size2);
        length = static_cast<uint32_t>(LastNonZero(rec.body, 0, rec.size1));
        // The buffer never drops below the ID's 4 bytes. Length 6 grows it to 6, all from the
        // body; length 2 replaces two bytes and leaves the ID's upper two.
        if (length > 4) bytes.resize(length);
        std::copy(rec.body.begin(), rec.body.begin() + length, bytes.begin());
      } else if (!type.carrier()) {
        Split(e.handle, 0, 0);
      }
      Call(Kelvo_WriteRecord(h_, e.handle, kFieldId, bytes.data(), f->type, length) == 1,
           IdPath(db_, i), "the library refuses to add the ID");
    }
  }

  // Must come last among the steps that resize: it replaces whatever sizes the last records and
  // index entries left with the sizes the model declares.
  void FinalSizes() {
    for (std::size_t t = 0; t < db_.types.size(); ++t) {
      for (const Field& f : db_.types[t].fields) {
        Resize(t, f, f.size, [t] { return Index("types", t); });
      }
    }
  }

  void GroupInfo() {
    for (const Info& e : db_.info) {
      Call(Kelvo_WriteGroupInfo(h_, e.id, e.name.c_str(), e.text.c_str(), e.data) == 1, e.path,
           "the library refuses it: the id or the name is taken by an entry before it");
    }
  }

 private:
  void Call(bool ok, const std::string& path, const std::string& message) {
    if (!ok) Throw(path, message);
  }
  // Undoes the 1-based numbering of MakeHandle(), so h must name a record in the model.
  const Record& Rec(RecordHandle h) const {
    return db_.groups[kelvo::HandleGroup(h) - 1].records[kelvo::HandleRecord(h) - 1];
  }
  // `path` gives the message's path: made only when the library refuses.
  template <typename Path>
  void Resize(std::size_t t, const Field& f, uint32_t size, const Path& path) {
    // A reference into the map, updated only once the library has accepted the new size.
    uint32_t& now = sizes_[t][f.id];
    if (now == size) return;
    if (Kelvo_CreateField(h_, db_.types[t].name.c_str(), f.id, f.type, size) != f.id) {
      Throw(path(), "the library refuses field " + std::to_string(f.id) + " of " +
                        std::to_string(size) + " bytes");
    }
    now = size;
  }
  // Fields 1 and 2 of a type without a carrier, as record h needs them.
  void Split(RecordHandle h, uint32_t size1, uint32_t size2) {
    // Reads the model, not the library, so Records() can call this before the record is made.
    const Record& rec = Rec(h);
    const Type& type = db_.types[rec.type];
    auto path = [h] { return RecordPath(h); };
    if (const Field* f = type.Get(kFieldId)) Resize(rec.type, *f, size1, path);
    if (const Field* f = type.Get(kFieldName)) Resize(rec.type, *f, size2, path);
  }

  Database& db_;
  DBHandle h_;
  Progress* progress_;
  uint64_t built_ = 0, freed_ = 0;  // records built, body bytes freed since the last return
  std::vector<std::map<uint32_t, uint32_t>> sizes_;  // the library's sizes now
};

void Build(Database& db, DBHandle handle, Progress* progress) {
  Builder build(db, handle, progress);
  build.Types();
  uint64_t records = 0;
  for (const Group& g : db.groups) records += g.records.size();
  progress->Stage("building", records, Progress::Unit::kRecords);
  build.Records();
  build.Indexes();
  build.FinalSizes();
  build.GroupInfo();
}

}  // namespace load
}  // namespace kelvo_tool
