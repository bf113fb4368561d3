// JSON helpers of kelvo load: paths for messages, keys, numbers, hex,
// names, handles; and the size budget, the file's size as the document
// asks for it.
#include <cstdlib>

#include "store/format.h"

#include "commands.h"
#include "load/model.h"

namespace kelvo_tool {
namespace load {

// Does not return, which lets Require() dereference its pointer after the null check and Integer()
// end without a return value.
[[noreturn]] void Throw(const std::string& path, const std::string& message) {
  throw LoadError{path, message};
}

std::string Index(const std::string& path, std::size_t i) { return codec::PathIndex(path, i); }

std::string Member(const std::string& path, const std::string& key) {
  return codec::PathMember(path, key);
}

// A null value counts as missing, so callers handle both as one case. The pointer leads into the
// object and must not outlive it.
const Json* Find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& Require(const Json& object, const char* key, const std::string& path) {
  const Json* j = Find(object, key);
  if (j == nullptr) Throw(path, std::string("\"") + key + "\" is missing");
  return *j;
}

void RequireObject(const Json& j, const std::string& path) {
  if (!j.is_object()) Throw(path, "expected an object");
}

const Json& RequireArray(const Json& object, const char* key, const std::string& path,
                         bool optional) {
  // Shared by the calls that find an optional array missing or null; being static, it keeps the
  // returned reference valid after the function ends.
  static const Json empty = Json::array();
  const Json* j = Find(object, key);
  if (j == nullptr) {
    if (optional) return empty;
    Throw(path, std::string("\"") + key + "\" is missing");
  }
  if (!j->is_array()) Throw(Member(path, key), "expected an array");
  return *j;
}

// An integer within [lo, hi], given as a JSON number.
int64_t Integer(const Json& j, const std::string& path, int64_t lo, int64_t hi) {
  // Unsigned values are taken first because is_number_integer() holds for them too, and reading
  // one above INT64_MAX as int64_t would turn it negative. hi must not be negative, or its cast to
  // uint64_t would no longer bound v.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // The upper bound is tested before the cast, so v is known to fit int64_t when lo is compared.
    if (v <= uint64_t(hi) && int64_t(v) >= lo) return int64_t(v);
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  // Negative numbers arrive here. A number with a fraction part, even 1.0, is neither kind and
  // falls through to the last Throw.
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v >= lo && v <= hi) return v;
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  Throw(path, "expected an integer");
}

// lo must be 0 or more, since the cast would wrap a negative result; the upper bound keeps it from
// losing high bits.
uint32_t U32(const Json& j, const std::string& path, int64_t lo) {
  return static_cast<uint32_t>(Integer(j, path, lo, UINT32_MAX));
}

std::vector<uint8_t> Hex(const Json& j, const std::string& path) {
  if (!j.is_string()) Throw(path, "expected hex bytes as a string");
  // A parse failure becomes a LoadError, so that the message carries the path.
  try {
    return codec::ParseHex(j.get_ref<const std::string&>());
  } catch (const codec::Error& e) {
    Throw(path, e.what());
  }
}

// A name: "<key>Hex" holds its exact bytes when the dump had to escape
// some; otherwise "<key>" is taken as it stands.
std::string Name(const Json& object, const std::string& key, const std::string& path,
                 bool required) {
  std::string hexKey = key + "Hex";
  std::string name;
  // The hex form wins when both keys are present, and the plain one is then not looked at. With
  // neither, a name that is not required comes back empty.
  if (const Json* hex = Find(object, hexKey.c_str())) {
    std::vector<uint8_t> bytes = Hex(*hex, Member(path, hexKey));
    name.assign(bytes.begin(), bytes.end());
  } else if (const Json* text = Find(object, key.c_str())) {
    if (!text->is_string()) Throw(Member(path, key), "expected a string");
    name = text->get<std::string>();
  } else if (required) {
    Throw(path, "\"" + key + "\" is missing");
  }
  // size() counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (name.size() > kMaxNameLength) {
    Throw(Member(path, key), "\"" + Printable(name) + "\" is " + std::to_string(name.size()) +
                                 " characters long (at most 32)");
  }
  // Builder passes names on through c_str(), where a zero byte would end them early.
  if (name.find('\0') != std::string::npos) Throw(Member(path, key), "holds a zero byte");
  return name;
}

RecordHandle ParseHandle(const Json& j, const std::string& path) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The empty string needs its own test, because *end is zero there as after a good number.
    // Overflow makes strtoull return its largest value, which the range test rejects.
    if (s.empty() || *end != 0 || v > UINT32_MAX) Throw(path, "\"" + s + "\" is no handle");
    return static_cast<RecordHandle>(v);
  }
  return U32(j, path);
}

namespace {

// Edits between two short keys, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit distance table is enough: before round i, row[j] is the distance from the
  // first i - 1 characters of a to the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // row[j] is still the previous round's value, row[j - 1] is already this round's, and
      // diagonal saves the previous round's row[j - 1]. Swapped letters cost two edits: "nmae" to
      // "name" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

void CheckKey(const std::string& key, const std::string& path, const char* what,
              std::initializer_list<const char*> keys) {
  std::string near, all;
  for (const char* k : keys) {
    if (key == k) return;
    all += std::string(all.empty() ? "" : ", ") + k;
    // The first key within two edits is suggested, even if a later one is closer, so the list's
    // order matters. The loop goes on, since an exact match may still follow. The length limit
    // bounds the work on huge keys.
    if (near.empty() && key.size() < 64 && Distance(key, k) <= 2) near = k;
  }
  // A key of 64 bytes is shown whole; a longer one is cut before Printable() and gets dots.
  std::string shown = "\"" + Printable(key.substr(0, 64)) + (key.size() > 64 ? "...\"" : "\"");
  Throw(path, "unknown key " + shown +
                  (near.empty() ? " (" + std::string(what) + " takes " + all + ")"
                                : " (did you mean \"" + near + "\"?)"));
}

void OnlyKeys(const Json& object, const std::string& path, const char* what,
              std::initializer_list<const char*> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) CheckKey(it.key(), path, what, keys);
}

namespace {

// The parts of a file that are there however empty it is: the header, the
// headers of the three packed tables and of the group information table,
// and the trailer.
const uint64_t kEmptyFile = kelvo::kHeaderSize + 3 * kelvo::kTableHeaderSize +
                            kelvo::kGroupInfoHeaderSize + kelvo::kTrailerSize;
const uint64_t kIndexRecordHeader = 72;  // tag, count, key size
const uint64_t kIdEntry = 8;             // an ID and a handle

}  // namespace

// Nothing is checked yet; a limit below the empty file's size shows up at the first entry added.
SizeBudget::SizeBudget(uint64_t max) : max_(max), fixed_(kEmptyFile) {}

void SizeBudget::Add(uint64_t bytes, const std::string& path, const std::string& what) {
  // A sum smaller than before has wrapped around, so the total sticks at UINT64_MAX instead of
  // looking small.
  fixed_ = fixed_ + bytes < fixed_ ? UINT64_MAX : fixed_ + bytes;
  Check(path, what);
}

void SizeBudget::AddName(uint64_t keyLength, const std::string& path) {
  if (names_++ == 0) fixed_ += kIndexRecordHeader;
  // A longer key widens the slots of the earlier entries too, so names are kept as a count and a
  // width. Key lengths 4 and 4 take 2 * 9 = 18 bytes; adding one of 10 makes it 3 * 15 = 45.
  longest_ = std::max(longest_, keyLength);
  Check(path, "this name index entry (" + std::to_string(names_) + " entries, each as wide "
                  "as the longest key, " + std::to_string(longest_) + " bytes, and its zero)");
}

void SizeBudget::AddId(const std::string& path) {
  // The first ID pays for the index record's header as well, 72 + 8 = 80 bytes; later ones add 8.
  if (ids_++ == 0) fixed_ += kIndexRecordHeader;
  Add(kIdEntry, path, "this ID index entry");
}

uint64_t SizeBudget::Total() const {
  // Every slot of the name index holds the longest key and its zero byte.
  uint64_t slot = longest_ + 1 + 4;
  // Dividing the room left by names_ tests for overflow without multiplying first. The zero test
  // has to come first, as it guards the division.
  if (names_ != 0 && slot > (UINT64_MAX - fixed_) / names_) return UINT64_MAX;
  return fixed_ + names_ * slot;
}

void SizeBudget::Check(const std::string& path, const std::string& what) const {
  // A file of exactly max_ bytes is still allowed.
  if (Total() <= max_) return;
  Throw(path, what + " takes the file past --max-size (" + std::to_string(max_) +
                  " bytes); a larger --max-size allows it");
}

}  // namespace load
}  // namespace kelvo_tool
