// kelvo_opcua.node: the Node-API addon through which the OPC UA server
// reaches a loaded database. It uses the public interface only (kelvo.h,
// kelvo/changes.hpp) and the codec, so values follow the same rules as in
// every other face. One Database object per open database:
//
//   new Database(path, schemaPath)   opens; throws Error with the reason
//   .name, .schemaFile                the database's name, the schema read
//   .catalog()                        types, fields, groups, records
//   .read(i)                          [version, ms, ps, ...values] of record
//                                     i as one write left it; null if held
//   .version(i)                       its version; -1 while held
//   .write(i, ids, values)            one write of those fields of record i;
//                                     per field [status, message]
//   .watch(fn)                        fn(changed, held) from the change feed
//   .isCurrent()                      whether the path still names the
//                                     file whose records this serves
//   .close()
#include <napi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "feed.h"
#include "values.h"

namespace kelvo_opcua {

namespace {

// The write outcomes the server maps to status codes.
enum WriteStatus { kWritten = 0, kTypeMismatch = 1, kOutOfRange = 2, kNotWritten = 3 };

// One open database as JavaScript sees it. The constructor loads the schema, opens the file and
// builds the catalog. From then on a record is named by its index in catalog_.records, the same
// index in catalog(), read(), version(), write() and the arrays given to the watch callback. The
// methods run on the event loop's thread; the feed passes its notices there through a thread-safe
// function. After close() the object lives on, but methods that need the handle throw.
class Database : public Napi::ObjectWrap<Database> {
 public:
  // Guarded takes the method as a template argument, so each wrapped method becomes a separate
  // member function that InstanceMethod can bind without extra data. A new method that can throw a
  // C++ exception belongs behind it too.
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "Database",
                       {InstanceAccessor<&Database::Name>("name"),
                        InstanceAccessor<&Database::SchemaFile>("schemaFile"),
                        InstanceMethod<&Database::Guarded<&Database::CatalogJs>>("catalog"),
                        InstanceMethod<&Database::Guarded<&Database::Read>>("read"),
                        InstanceMethod<&Database::Guarded<&Database::Version>>("version"),
                        InstanceMethod<&Database::Guarded<&Database::Write>>("write"),
                        InstanceMethod<&Database::Guarded<&Database::Watch>>("watch"),
                        InstanceMethod<&Database::Guarded<&Database::IsCurrent>>("isCurrent"),
                        InstanceMethod<&Database::Guarded<&Database::Close>>("close")});
  }

  // The steps run in order of what they would leave behind: the schema is loaded before the
  // database is opened, so a bad schema throws while there is no handle to close.
  explicit Database(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Database>(info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString()) {
      throw Napi::TypeError::New(env, "Database(path, schemaPath): path is a string");
    }
    path_ = info[0].As<Napi::String>().Utf8Value();
    const std::string schemaPath =
        info.Length() > 1 && info[1].IsString() ? info[1].As<Napi::String>().Utf8Value() : "";
    try {
      types_ = codec::Types::LoadFor(path_, schemaPath, &schemaFile_);
    } catch (const std::exception& e) {
      throw Napi::Error::New(env, e.what());
    }
    db_ = Kelvo_OpenDatabase(path_.c_str());
    if (db_ == nullptr) {
      throw Napi::Error::New(env, path_ + ": cannot be opened as a Kelvo database (kelvo check "
                                          "tells what is wrong with it)");
    }
    char name[64] = {};
    // If the call fails, name_ stays empty and opening goes on.
    if (Kelvo_GetDatabaseName(db_, name, sizeof name)) name_ = name;
    try {
      catalog_ = Catalog::Build(db_, types_, schemaFile_);
    } catch (const std::exception& e) {
      // A constructor that throws does not get its own destructor run, so Shut() would not be
      // reached and the handle has to be closed here.
      Kelvo_CloseDatabase(&db_);
      throw Napi::Error::New(env, e.what());
    }
    // Sized for the largest body of the catalog's types, so that Read needs no allocation for the
    // body; at least one byte, so that data() points at real storage even when no type has fields.
    body_.resize(std::max<uint32_t>(catalog_.maxBody, 1));
  }

  ~Database() override { Shut(); }

 private:
  // Who a queued delivery is for; cleared when the database closes, so that
  // a delivery still queued then finds nobody.
  struct Target {
    // Read by queued deliveries and cleared by Shut(), both on the event loop's thread, so it
    // needs no lock.
    Database* db = nullptr;
  };

  // No C++ exception leaves a method: each becomes a JavaScript Error.
  template <Napi::Value (Database::*Method)(const Napi::CallbackInfo&)>
  Napi::Value Guarded(const Napi::CallbackInfo& info) {
    try {
      // Napi::Error is itself a std::exception, so its handler has to come first: the other one
      // would turn a TypeError into a plain Error.
      return (this->*Method)(info);
    } catch (const Napi::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Napi::Error::New(info.Env(), e.what());
    }
  }

  // Takes things down in the reverse order of their use: first the feed, which posts to the
  // function and was built on the handle, then the target and the function, and the handle last.
  // It runs from close() and again from the destructor, so each step first tests whether there is
  // anything left to do.
  void Shut() {
    if (feed_) feed_->Stop();
    feed_.reset();
    if (target_) target_->db = nullptr;
    if (tsfn_) {
      tsfn_.Release();
      // Release() leaves the wrapper as it was; the empty function put in its place makes a second
      // Shut() skip the release.
      tsfn_ = Napi::ThreadSafeFunction();
    }
    if (db_ != nullptr) Kelvo_CloseDatabase(&db_);
  }

  void NeedOpen(Napi::Env env) const {
    if (db_ == nullptr) throw Napi::Error::New(env, "the database is closed");
  }

  // Finds the record whose index is the first argument. A closed database throws; a missing or
  // non-numeric argument, an index out of range or a record without a type gives nullptr, and each
  // caller decides what that means. With 5 records, 0 to 4 are in range. The pointer stays valid
  // because the catalog is not changed after the constructor.
  const Record* RecordAt(const Napi::CallbackInfo& info) const {
    NeedOpen(info.Env());
    if (info.Length() < 1 || !info[0].IsNumber()) return nullptr;
    const int64_t i = info[0].As<Napi::Number>().Int64Value();
    if (i < 0 || static_cast<uint64_t>(i) >= catalog_.records.size()) return nullptr;
    const Record& r = catalog_.records[static_cast<std::size_t>(i)];
    // Records of type 0 are refused here, so callers may use type - 1 as an index into
    // catalog_.types without a test of their own.
    return r.type == 0 ? nullptr : &r;
  }

  // Whether the change feed found the record held by a writer that does
  // not go on: the event loop then does not ask the library, which would
  // wait its second.
  bool KnownHeld(const Record* r) const {
    // The distance from the start of the vector is the record's index, which is how the feed knows
    // it; r must therefore point into catalog_.records and not at a copy.
    return feed_ && feed_->Held(static_cast<uint32_t>(r - catalog_.records.data()));
  }

  Napi::Value Name(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), name_);
  }
  Napi::Value SchemaFile(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), schemaFile_);
  }

  // Builds fresh JavaScript objects from the catalog on each call and reads nothing from the
  // database. Records go out as parallel arrays instead of one object each: position i in each
  // array is the record that read(i) serves.
  Napi::Value CatalogJs(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NeedOpen(env);
    Napi::Object out = Napi::Object::New(env);
    Napi::Array types = Napi::Array::New(env, catalog_.types.size());
    for (uint32_t t = 0; t < catalog_.types.size(); ++t) {
      const Type& type = catalog_.types[t];
      Napi::Object o = Napi::Object::New(env);
      o.Set("name", type.name);
      o.Set("quality", type.quality);
      Napi::Array fields = Napi::Array::New(env, type.fields.size());
      for (uint32_t i = 0; i < type.fields.size(); ++i) {
        const Field& f = type.fields[i];
        Napi::Object fo = Napi::Object::New(env);
        fo.Set("id", f.id);
        fo.Set("code", f.code);
        fo.Set("size", f.size);
        fo.Set("offset", f.offset);
        fo.Set("kind", codec::KindName(f.shape.kind));
        fo.Set("textOrHex", f.shape.textOrHex);
        fo.Set("name", f.meta.name);
        fo.Set("unit", f.meta.unit);
        fo.Set("description", f.meta.description);
        // The limits are set only where the schema gives them, so an absent limit is undefined in
        // JavaScript and not a number that looks like a limit.
        if (f.meta.min) fo.Set("min", *f.meta.min);
        if (f.meta.max) fo.Set("max", *f.meta.max);
        fo.Set("quality", f.meta.quality);
        fields.Set(i, fo);
      }
      o.Set("fields", fields);
      types.Set(t, o);
    }
    out.Set("types", types);
    Napi::Array warnings = Napi::Array::New(env, catalog_.warnings.size());
    for (uint32_t i = 0; i < catalog_.warnings.size(); ++i) warnings.Set(i, catalog_.warnings[i]);
    out.Set("warnings", warnings);
    Napi::Array groups = Napi::Array::New(env, catalog_.groups.size());
    for (uint32_t g = 0; g < catalog_.groups.size(); ++g) {
      const Group& group = catalog_.groups[g];
      Napi::Object o = Napi::Object::New(env);
      o.Set("number", group.number);
      o.Set("name", group.name);
      o.Set("first", group.first);
      o.Set("count", group.count);
      groups.Set(g, o);
    }
    out.Set("groups", groups);
    const std::size_t n = catalog_.records.size();
    Napi::Uint32Array recordTypes = Napi::Uint32Array::New(env, n);
    Napi::Uint32Array ids = Napi::Uint32Array::New(env, n);
    Napi::Uint32Array bodies = Napi::Uint32Array::New(env, n);
    Napi::Array names = Napi::Array::New(env, n);
    Napi::Array classes = Napi::Array::New(env, n);
    for (std::size_t i = 0; i < n; ++i) {
      const Record& r = catalog_.records[i];
      // A record without a type keeps its place with type 0; leaving it out would shift the index
      // of each record after it.
      recordTypes[i] = r.type;
      ids[i] = r.id;
      bodies[i] = r.bodySize;
      names.Set(static_cast<uint32_t>(i), Napi::String::New(env, r.name));
      classes.Set(static_cast<uint32_t>(i), Napi::String::New(env, r.cls));
    }
    Napi::Object records = Napi::Object::New(env);
    records.Set("types", recordTypes);
    records.Set("ids", ids);
    records.Set("bodies", bodies);
    records.Set("names", names);
    records.Set("classes", classes);
    out.Set("records", records);
    return out;
  }

  // Gives undefined when there is no such record and null when it cannot be read now, so the
  // caller can tell a wrong index from a record that is held.
  Napi::Value Read(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const Record* r = RecordAt(info);
    if (r == nullptr) return env.Undefined();
    if (KnownHeld(r)) return env.Null();
    // Goes in as the room in body_ and is used below as the number of bytes the record really has,
    // which can be fewer than its type now describes.
    uint32_t size = static_cast<uint32_t>(body_.size());
    uint64_t version = 0, time = 0;
    if (!Kelvo_ReadRecordSnapshot(db_, r->handle, body_.data(), &size, &version) ||
        !Kelvo_GetRecordVersion(db_, r->handle, nullptr, &time)) {
      return env.Null();
    }
    // The time belongs to the snapshot's write only when no write came in
    // between; a later time is closer to the truth than none, and the next
    // change brings the right one.
    const Type& type = catalog_.types[r->type - 1];
    // Type numbers start at 1. Value i lands in slot 3 + i, in the order of the type's fields in
    // catalog().
    Napi::Array out = Napi::Array::New(env, 3 + type.fields.size());
    out.Set(0u, static_cast<double>(version));
    // The time counts nanoseconds, which may pass 2^53, the limit up to which a double holds each
    // integer. It is therefore split into milliseconds and the rest in picoseconds: 1234567890
    // gives 1234 ms and 567890 * 1000 = 567890000 ps.
    out.Set(1u, static_cast<double>(time / 1000000));
    out.Set(2u, static_cast<double>(time % 1000000 * 1000));
    for (uint32_t i = 0; i < type.fields.size(); ++i) {
      const Field& f = type.fields[i];
      // A field that ends past the body gives undefined and keeps its slot. In a body of 16 bytes,
      // 4 bytes at offset 12 are read; 4 bytes at offset 14 would end at 18 and are not.
      out.Set(3 + i, f.offset + f.size <= size ? FieldToJs(env, f, body_.data()) : env.Undefined());
    }
    return out;
  }

  // An unknown record, a held one and a failed call all give -1; only a closed database throws,
  // from RecordAt.
  Napi::Value Version(const Napi::CallbackInfo& info) {
    const Record* r = RecordAt(info);
    uint64_t version = 0;
    if (r == nullptr || KnownHeld(r) ||
        !Kelvo_GetRecordVersion(db_, r->handle, &version, nullptr)) {
      return Napi::Number::New(info.Env(), -1);
    }
    return Napi::Number::New(info.Env(), static_cast<double>(version));
  }

  // Works in two passes. The first encodes each value and notes a status for it, so one bad value
  // does not stop the others; the second hands what could be encoded to the library in a single
  // call. If that call fails, the statuses already noted as written are replaced.
  Napi::Value Write(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const Record* r = RecordAt(info);
    if (r == nullptr || info.Length() < 3 || !info[1].IsArray() || !info[2].IsArray()) {
      throw Napi::TypeError::New(env, "write(record, fieldIds, values)");
    }
    const Type& type = catalog_.types[r->type - 1];
    Napi::Array ids = info[1].As<Napi::Array>(), values = info[2].As<Napi::Array>();
    // With arrays of different lengths the extra entries are ignored, and the result has the
    // shorter length.
    const uint32_t n = std::min(ids.Length(), values.Length());
    Napi::Array out = Napi::Array::New(env, n);
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<KelvoFieldValue> fields;
    std::vector<uint32_t> written;
    for (uint32_t i = 0; i < n; ++i) {
      Napi::Value idValue = ids.Get(i);
      const Field* f = idValue.IsNumber() ? type.Find(idValue.As<Napi::Number>().Uint32Value())
                                          : nullptr;
      int status = kWritten;
      std::string message;
      // Tested against this record's own body size, not the type's, since the record may be
      // shorter than its type.
      if (f == nullptr || f->offset + f->size > r->bodySize) {
        status = kNotWritten;
        message = "the record has no such field";
      } else {
        try {
          std::vector<uint8_t> encoded = FieldFromJs(*f, values.Get(i));
          // bytes[k] always belongs to fields[k], so the position found in one serves for the
          // other. For ids 3, 5, 3 the fields are 3 and 5, the third value replaces bytes[0], and
          // all three entries share the outcome of the write.
          const auto same = std::find_if(fields.begin(), fields.end(),
                                         [&](const KelvoFieldValue& v) { return v.fieldId == f->id; });
          if (same != fields.end()) {
            // The same field again: the later value is the one written.
            bytes[static_cast<std::size_t>(same - fields.begin())] = std::move(encoded);
          } else {
            // Length and data stay empty until the loop is done: a later value for the same field
            // replaces the buffer, and a pointer taken now would then dangle.
            fields.push_back({f->id, f->code, 0, nullptr});
            bytes.push_back(std::move(encoded));
          }
          // Remembers the position in the arguments, not in fields, because that is where a failed
          // write has to change the status.
          written.push_back(i);
        } catch (const codec::Error& e) {
          status = e.reason() == codec::Reason::kOutOfRange ? kOutOfRange : kTypeMismatch;
          message = e.what();
        }
      }
      Napi::Array result = Napi::Array::New(env, 2);
      result.Set(0u, status);
      result.Set(1u, message);
      out.Set(i, result);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      fields[k].length = static_cast<uint32_t>(bytes[k].size());
      fields[k].data = bytes[k].data();
    }
    // Asked once and kept, so that the decision not to write and the message below agree.
    const bool held = KnownHeld(r);
    // With nothing encoded the library is not called, and the statuses from the first pass stand.
    if (!fields.empty() &&
        (held || !Kelvo_WriteFields(db_, r->handle, fields.data(),
                                    static_cast<uint32_t>(fields.size())))) {
      for (uint32_t i : written) {
        Napi::Array result = Napi::Array::New(env, 2);
        result.Set(0u, static_cast<int>(kNotWritten));
        result.Set(1u, held ? "the record is held by a writer that does not go on"
                            : "the record stayed held by another writer");
        out.Set(i, result);
      }
    }
    return out;
  }

  // Starts the change feed, once per object: a second call throws while the feed exists, and after
  // close() NeedOpen throws.
  Napi::Value Watch(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    NeedOpen(env);
    if (feed_ || info.Length() < 1 || !info[0].IsFunction()) {
      throw Napi::TypeError::New(env, "watch(callback), once");
    }
    // The 0 means a queue without a limit; the 1 is the one holder of the function, matched by the
    // single Release() in Shut().
    tsfn_ = Napi::ThreadSafeFunction::New(env, info[0].As<Napi::Function>(), "kelvo change feed",
                                          0, 1);
    // The feed's thread must not keep the event loop alive by itself.
    tsfn_.Unref(env);
    target_ = std::make_shared<Target>();
    target_->db = this;
    Napi::ThreadSafeFunction tsfn = tsfn_;
    std::shared_ptr<Target> target = target_;
    // The callback holds the function and the target but not this object, because a delivery may
    // still be queued when the object is gone. It only queues the work; the inner function runs
    // later on the event loop, after Watch has returned and feed_ is set.
    feed_ = std::make_unique<Feed>(db_, catalog_, [tsfn, target]() mutable {
      tsfn.NonBlockingCall([target](Napi::Env env, Napi::Function fn) {
        if (target->db != nullptr) target->db->Deliver(env, fn);
      });
    });
    return env.Undefined();
  }

  // Runs on the event loop and hands the callback new arrays of record indexes, so the script may
  // keep them while changed_ and held_ are filled again.
  void Deliver(Napi::Env env, Napi::Function fn) {
    if (!feed_) return;
    Napi::HandleScope scope(env);
    feed_->Take(&changed_, &held_);
    Napi::Uint32Array changed = Napi::Uint32Array::New(env, changed_.size());
    for (std::size_t i = 0; i < changed_.size(); ++i) changed[i] = changed_[i];
    Napi::Uint32Array held = Napi::Uint32Array::New(env, held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i) held[i] = held_[i];
    try {
      // Nothing of the feed is used after this call, so the callback may itself call close().
      fn.Call({changed, held});
    } catch (const Napi::Error& e) {
      // The server's handler catches its own faults; this one is reported
      // and the feed goes on.
      fprintf(stderr, "kelvo opcua: change feed: %s\n", e.Message().c_str());
    }
  }

  Napi::Value IsCurrent(const Napi::CallbackInfo& info) {
    NeedOpen(info.Env());
    return Napi::Boolean::New(info.Env(), Kelvo_IsFileOfDatabase(db_, path_.c_str()) != 0);
  }

  // May be called more than once. name and schemaFile still answer afterwards, as they read stored
  // strings.
  Napi::Value Close(const Napi::CallbackInfo& info) {
    Shut();
    return info.Env().Undefined();
  }

  std::string path_, name_, schemaFile_;
  codec::Types types_;
  DBHandle db_ = nullptr;
  // Fixed once the constructor is done; record pointers, the feed and the indexes JavaScript holds
  // all rely on that.
  Catalog catalog_;
  // Scratch space that each Read overwrites.
  std::vector<uint8_t> body_;
  std::unique_ptr<Feed> feed_;
  Napi::ThreadSafeFunction tsfn_;
  std::shared_ptr<Target> target_;
  std::vector<uint32_t> changed_, held_;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("Database", Database::Define(env));
  return exports;
}

}  // namespace

}  // namespace kelvo_opcua

// NODE_API_MODULE pastes the function's name into a new identifier, so it needs a plain name
// without a namespace.
static Napi::Object KelvoOpcuaInit(Napi::Env env, Napi::Object exports) {
  return kelvo_opcua::Init(env, exports);
}

NODE_API_MODULE(kelvo_opcua, KelvoOpcuaInit)
