// kelvo load reads the JSON with types, records, index entries and group
// information one at a time.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <streambuf>

#include "load/model.h"
#include "progress.h"

namespace kelvo_tool {
namespace load {

namespace {

// No part of a database nests deeper than a field's value object in a
// record (7 levels) or holds more than 65535 members (fields of a type or
// a record, groups, the records of a group); the arrays that may grow
// larger are streamed. Beyond these, a document is refused at once, before
// it costs memory that the database it describes would not.
const std::size_t kMaxDepth = 16;
const std::size_t kMaxMembers = 65535;

// The document as nlohmann's own parser builds it, but for the arrays that
// grow with the database (the types, the records of each group, the index
// entries, the group information): their elements are read into the
// Database one at a time and dropped, so a large dump costs its records'
// bytes, not a tree of JSON values for every one of them. Keys given twice
// and unknown keys at the top are refused as the parser meets them.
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
    Frame& top = frames_.back();
    // nlohmann::json would keep the last of two; the first one would be
    // lost without a word.
    if (top.value.contains(k)) {
      Throw(Path(frames_.size()), "\"" + Printable(k) + "\" is given twice");
    }
    if (frames_.size() == 1) CheckTopKey(k);
    if (++top.count > kMaxMembers) TooMany();
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    Throw("", std::string("not JSON: ") + e.what());
  }

 private:
  enum Stream { kNone, kTypes, kRecords, kNames, kIds, kInfo };
  struct Frame {
    Json value;
    std::string key;        // in the parent object
    std::size_t index = 0;  // in the parent array
    Stream stream = kNone;
    std::size_t count = 0;  // members so far
  };

  // The path of frames_[0, n): groups[2].records[5].
  std::string Path(std::size_t n) const {
    std::string path;
    for (std::size_t i = 1; i < n; ++i) {
      path = frames_[i - 1].value.is_object() ? Member(path, frames_[i].key)
                                               : Index(path, frames_[i].index);
    }
    return path;
  }

  [[noreturn]] void TooMany() const {
    Throw(Path(frames_.size()), "more than " + std::to_string(kMaxMembers) +
                                    " members: no part of a database has that many");
  }

  bool Open(Json value) {
    if (frames_.size() >= kMaxDepth) {
      Throw(Path(frames_.size()), "nested deeper than any part of a database");
    }
    Frame f;
    f.value = std::move(value);
    f.key = key_;
    if (!frames_.empty()) f.index = frames_.back().count;
    if (f.value.is_array() && frames_.size() == 1) {
      if (f.key == "types") {
        f.stream = kTypes;
        db_->typesStarted = true;
      }
      if (f.key == "nameIndex") f.stream = kNames;
      if (f.key == "idIndex") f.stream = kIds;
      if (f.key == "groupInfo") f.stream = kInfo;
    }
    if (f.value.is_array() && frames_.size() == 3 && f.key == "records" &&
        frames_[1].key == "groups" && frames_[1].value.is_array() &&
        frames_[2].value.is_object()) {
      f.stream = kRecords;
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
    // The schema decides how the values of the records after it read.
    if (frames_.size() == 1 && f.key == "schema") ReadSchema(f.value, db_);
    if (f.stream == kNames) db_->namesGiven = true;
    if (f.stream == kIds) db_->idsGiven = true;
    if (f.stream == kTypes) {
      // A record needs its type: those that came first are read now.
      db_->typesRead = true;
      ReadPending(db_);
    }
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
      case kTypes:
        ReadType(value, i, db_);
        break;
      case kRecords:
        ReadStreamedRecord(std::move(value), frames_[2].index, i, db_);
        break;
      case kNames:
        ReadNameEntry(value, i, db_);
        break;
      case kIds:
        ReadIdEntry(value, i, db_);
        break;
      case kInfo:
        ReadInfoEntry(value, i, db_);
        break;
      default:
        if (top.count > kMaxMembers) TooMany();
        top.value.push_back(std::move(value));
    }
    return true;
  }

  Database* db_;
  std::vector<Frame> frames_;
  std::string key_;
};

// The input in large reads, counted for the progress line.
class CountingBuffer : public std::streambuf {
 public:
  CountingBuffer(std::istream& in, Progress* progress) : in_(in), progress_(progress) {}
  bool failed() const { return in_.bad(); }

 protected:
  int_type underflow() override {
    in_.read(buffer_, sizeof buffer_);
    const std::streamsize got = in_.gcount();
    if (got <= 0) return traits_type::eof();
    read_ += static_cast<uint64_t>(got);
    progress_->Set(read_);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::istream& in_;
  Progress* progress_;
  uint64_t read_ = 0;
  char buffer_[1 << 16];
};

void Parse(std::istream& in, const std::string& source, Progress* progress,
           StreamingReader* reader) {
  CountingBuffer counted(in, progress);
  std::istream stream(&counted);
  Json::sax_parse(stream, reader);
  if (counted.failed()) Throw("", "cannot read " + source + ": " + std::strerror(errno));
}

}  // namespace

Json ParseInput(const std::string& source, Database* db, Progress* progress) {
  StreamingReader reader(db);
  if (source == "-") {
    progress->Stage("reading standard input", 0, Progress::Unit::kBytes);
    Parse(std::cin, "standard input", progress, &reader);
  } else {
    // Why a file cannot be read is asked before the stream hides it.
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) {
      Throw("", "cannot read " + source + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) Throw("", "cannot read " + source + ": it is a directory");
    std::ifstream in(source, std::ios::binary);
    if (!in) Throw("", "cannot read " + source + ": " + std::strerror(errno));
    progress->Stage("reading " + source, S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0,
                    Progress::Unit::kBytes);
    Parse(in, source, progress, &reader);
  }
  return std::move(reader.root);
}

}  // namespace load
}  // namespace kelvo_tool
