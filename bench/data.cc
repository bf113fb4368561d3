// The data set and the helpers every measured system shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <unordered_set>

#include "bench.h"

namespace bench {

// Builds reproducible benchmark input from a seed and supplies the median, failure and file
// helpers around it. One random generator feeds names, classes, values, query order and misses in
// turn, so adding, dropping or reordering a draw changes the data drawn after it. Strings are
// collected first and frozen into pointer lists once complete; a set of case-folded names keeps
// record names unique and misses truly absent. The sizes in the field table must match the packed
// structs: the first eight add up to 76 bytes, all nine to 196.
const FieldDef kFields[9] = {
    {1, 1, 4},   {2, 2, 32}, {3, 3, 4}, {4, 4, 4},    {5, 5, 8},
    {6, 6, 16},  {7, 7, 4},  {8, 8, 4}, {9, 9, 120},
};

volatile uint64_t g_sink = 0;

void StringList::Add(const std::string& s) {
  // Offsets are kept rather than pointers because a growing buffer may move; Freeze turns them
  // into pointers once it has stopped growing.
  at_.push_back(buf_.size());
  buf_.append(s);
  buf_.push_back('\0');
}

void StringList::Freeze() {
  ptrs_.resize(at_.size());
  for (std::size_t i = 0; i < at_.size(); ++i) ptrs_[i] = buf_.data() + at_[i];
}

void FoldCase(const char* in, char* out) {
  for (;; ++in, ++out) {
    char c = *in;
    *out = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    if (c == 0) return;
  }
}

std::string Folded(const std::string& s) {
  std::string out(s.size(), '\0');
  // FoldCase also writes the zero, which lands on the string's own terminator.
  FoldCase(s.c_str(), &out[0]);
  return out;
}

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
const char* const kClassNames[] = {"Pump",   "Valve",  "Motor",  "Sensor",
                                   "Tank",   "Breaker", "Meter", "Drive",
                                   "Heater", "Fan",    "Relay",  "Switch"};

std::string RandomName(Rng& rng) {
  uint32_t length = 8 + rng.Below(17);  // 8..24
  std::string s(length, ' ');
  s[0] = kAlphabet[rng.Below(52)];  // a letter first
  for (uint32_t i = 1; i < length; ++i) s[i] = kAlphabet[rng.Below(64)];
  return s;
}

// A bijection of 32-bit words that keeps 0 at 0: distinct nonzero IDs that
// look random and do not follow record order.
uint32_t MixId(uint32_t x) {
  // Each step can be undone (a shift-xor, or a product with an odd constant modulo 2^32), so
  // distinct inputs stay distinct.
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

std::string ScrambleCase(const char* s, Rng& rng) {
  std::string out(s);
  for (char& c : out) {
    if (!(rng.Next() & 1)) continue;
    if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
    else if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

Dataset MakeDataset(uint32_t n, std::size_t queries, uint64_t seed) {
  Dataset ds;
  ds.n = n;
  Rng rng(seed);
  std::unordered_set<std::string> folded;
  folded.reserve(n * 2);
  ds.ids.resize(n);
  ds.values.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    do {
      name = RandomName(rng);
    } while (!folded.insert(Folded(name)).second);
    ds.names.Add(name);
    ds.classes.Add(kClassNames[rng.Below(12)]);
    ds.ids[i] = MixId(i + 1);
    ds.values[i] = static_cast<int32_t>(rng.Next());
  }
  ds.names.Freeze();
  ds.classes.Freeze();
  // Rounds up: 50,001 records need two groups, 10,000 need one.
  uint32_t groups = (n + kRecordsPerGroup - 1) / kRecordsPerGroup;
  for (uint32_t g = 0; g < groups; ++g) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "G%04u", g);
    ds.groupNames.push_back(buf);
  }

  // Whole permutations back to back: each record once before any twice.
  std::vector<uint32_t> perm(n);
  ds.qIndex.reserve(queries);
  while (ds.qIndex.size() < queries) {
    for (uint32_t i = 0; i < n; ++i) perm[i] = i;
    // Fisher-Yates shuffle: position i - 1 swaps with one of 0 to i - 1, itself included.
    for (uint32_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[rng.Below(i)]);
    // With 10,000 records, 200,000 queries take 20 full permutations; with a million records, the
    // first 200,000 entries of one.
    std::size_t take = std::min<std::size_t>(n, queries - ds.qIndex.size());
    ds.qIndex.insert(ds.qIndex.end(), perm.begin(), perm.begin() + take);
  }
  for (uint32_t k : ds.qIndex) ds.qHit.Add(ScrambleCase(ds.names[k], rng));
  for (std::size_t k = 0; k < queries; ++k) {
    std::string name;
    do {
      name = RandomName(rng);
    } while (folded.count(Folded(name)));
    ds.qMiss.Add(name);
  }
  ds.qHit.Freeze();
  ds.qMiss.Freeze();
  return ds;
}

std::vector<uint32_t> ParseSizes(const char* list) {
  std::vector<uint32_t> sizes;
  for (const char* p = list; *p;) {
    char* end = nullptr;
    sizes.push_back(uint32_t(std::strtoul(p, &end, 10)));
    p = end;
    // Where strtoul finds no digits, end stays at p, so a stray character reaches Fail instead of
    // looping forever.
    if (*p == ',') ++p;
    else if (*p) Fail("bad list of sizes %s", list);
  }
  return sizes;
}

std::size_t Description(const Dataset& ds, uint32_t i, char out[120]) {
  static const char kFiller[] =
      " -- fixed-size text that pads the record to about two hundred bytes, the way"
      " a tag description, a unit text or an alarm message would fill it in a real"
      " plant database";
  int n = std::snprintf(out, 120, "%s (%s):", ds.names[i], ds.classes[i]);
  // Record 45 gets 105 characters. The longest prefix is 35 (a 24-character name, a 7-character
  // class, 4 of punctuation), so it is never cut and filler always follows.
  std::size_t length = 100 + i % 20;
  std::size_t at = std::size_t(n);
  for (std::size_t k = 0; at < length; ++k, ++at) out[at] = kFiller[k % (sizeof kFiller - 1)];
  out[length] = 0;
  return length;
}

void FillImage(const Dataset& ds, uint32_t i, RecordImage* image) {
  // Clears the fields not set below and the last byte of both strings, which strncpy is kept from
  // reaching.
  std::memset(image, 0, sizeof *image);
  image->id = ds.ids[i];
  std::strncpy(image->name, ds.names[i], sizeof image->name - 1);
  std::strncpy(image->cls, ds.classes[i], sizeof image->cls - 1);
  image->value = ds.values[i];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  // Sorts the by-value copy, so the caller's order survives; 1, 2, 3, 10 gives 2.5.
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void Fail(const char* fmt, ...) {
  std::fflush(stdout);
  std::fprintf(stderr, "kelvo_bench: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n");
  // Exits without unwinding the stack, so cleanup later in the callers, such as RemoveTree, does
  // not run.
  std::exit(2);
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link is itself unlinked and its target left alone;
  // a missing path is no error.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    // Saved Kelvo files are read-only; unlinking needs only the directory.
    ::unlink(path.c_str());
  }
}

void SyncFile(const std::string& path) {
  // Read-only access is enough for fsync and also works on saved files without write permission.
  int fd = ::open(path.c_str(), O_RDONLY);
  BENCH_CHECK(fd >= 0, "cannot open %s to sync it", path.c_str());
  BENCH_CHECK(::fsync(fd) == 0, "fsync %s failed", path.c_str());
  ::close(fd);
}

}  // namespace bench
