// kelvo load reads the JSON with records and index entries one at a time.
#include <fstream>
#include <iostream>

#include "load/model.h"

namespace kelvo_tool {
namespace load {

// The document as nlohmann's own parser builds it, but for the arrays that
// grow with the database (the records of each group and the index
// entries): their elements are read into the Database one at a time and
// dropped, so a large dump costs its records' bytes, not a tree of JSON
// values for every one of them.
class StreamingReader : public nlohmann::json_sax<Json> {
 public:
  explicit StreamingReader(Database* db) : db_(db) {}
  Json root;

  bool null() override { return Add(Json()); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(Json(v)); }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    // A record needs its type: read the types as soon as the groups start.
    if (frames_.size() == 1 && key_ == "groups" && frames_[0].value.contains("types")) {
      ReadTypes(frames_[0].value, db_);
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    Throw("", std::string("not JSON: ") + e.what());
  }

 private:
  enum Stream { kNone, kRecords, kNames, kIds };
  struct Frame {
    Json value;
    std::string key;       // in the parent object
    std::size_t index = 0;  // in the parent array
    Stream stream = kNone;
    std::size_t count = 0;  // elements so far, of an array
  };

  bool Open(Json value) {
    Frame f;
    f.value = std::move(value);
    f.key = key_;
    if (!frames_.empty()) f.index = frames_.back().count;
    if (f.value.is_array()) {
      if (frames_.size() == 1 && f.key == "nameIndex") f.stream = kNames;
      if (frames_.size() == 1 && f.key == "idIndex") f.stream = kIds;
      if (frames_.size() == 3 && f.key == "records" && frames_[1].key == "groups" &&
          frames_[1].value.is_array() && frames_[2].value.is_object()) {
        f.stream = kRecords;
      }
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      root = std::move(f.value);
      return true;
    }
    key_ = f.key;
    if (f.stream == kNames) db_->namesGiven = true;
    if (f.stream == kIds) db_->idsGiven = true;
    return Add(std::move(f.value));
  }

  bool Add(Json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.value.is_object()) {
      top.value[key_] = std::move(value);
      return true;
    }
    std::size_t i = top.count++;
    switch (top.stream) {
      case kRecords:
        ReadStreamedRecord(std::move(value), frames_[2].index, i, db_);
        break;
      case kNames:
        ReadNameEntry(value, i, db_);
        break;
      case kIds:
        ReadIdEntry(value, i, db_);
        break;
      default:
        top.value.push_back(std::move(value));
    }
    return true;
  }

  Database* db_;
  std::vector<Frame> frames_;
  std::string key_;
};

// Reads the JSON into `db` and returns the rest of the document: its
// records and index entries are in `db` already.
Json ParseInput(const std::string& source, Database* db) {
  StreamingReader reader(db);
  if (source == "-") {
    Json::sax_parse(std::cin, &reader);
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) Throw("", "cannot read " + source);
    Json::sax_parse(in, &reader);
  }
  return std::move(reader.root);
}

}  // namespace load
}  // namespace kelvo_tool
