// Shared pieces of the benchmark: the data set every system is fed, the
// timing helpers and the interface each measured system implements.
#ifndef KELVO_BENCH_BENCH_H_
#define KELVO_BENCH_BENCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// The body of one record, byte for byte what Kelvo stores behind a record's
// type word and what LMDB stores as the value: the fields packed in id order.
#pragma pack(push, 1)
struct RecordImage {
  uint32_t id;         // field 1
  char name[32];       // field 2
  int32_t value;       // field 3
  int32_t quality;     // field 4
  double scaled;       // field 5
  char cls[16];        // field 6
  uint32_t unit;       // field 7
  uint32_t kind;       // field 8
};
// The record of the open workload: about 200 bytes with its type word.
struct WideRecordImage {
  RecordImage base;
  char descr[120];     // field 9
};
#pragma pack(pop)
static_assert(sizeof(RecordImage) == 76, "80 bytes with Kelvo's type word");
static_assert(sizeof(WideRecordImage) == 196, "200 bytes with Kelvo's type word");

struct FieldDef {
  uint32_t id, type, size;
};
// The record type, as Kelvo_CreateField is told it: the first eight fields,
// or all nine for the wide records. Type codes equal ids.
extern const FieldDef kFields[9];
const uint32_t kNarrowFields = 8;
const uint32_t kWideFields = 9;
const uint32_t kValueField = 3;
const uint32_t kRecordsPerGroup = 50000;

// Fast, seeded and the same everywhere, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) * n >> 32); }

 private:
  uint64_t s_;
};

// Strings kept back to back, so that a query list of a million names costs
// one allocation and the timed loops walk plain pointers.
class StringList {
 public:
  void Add(const std::string& s);
  const char* operator[](std::size_t i) const { return buf_.data() + at_[i]; }
  std::size_t size() const { return at_.size(); }
  void Freeze();  // call once after the last Add: fixes the pointers
  const char* const* ptrs() const { return ptrs_.data(); }

 private:
  std::string buf_;
  std::vector<std::size_t> at_;
  std::vector<const char*> ptrs_;
};

void FoldCase(const char* in, char* out);  // ASCII A-Z to a-z, with the zero
std::string Folded(const std::string& s);

struct Dataset {
  uint32_t n = 0;
  std::vector<uint32_t> ids;     // unique, nonzero
  StringList names;              // unique ignoring case, 8-24 characters
  StringList classes;
  std::vector<int32_t> values;
  std::vector<std::string> groupNames;  // record i lies in group i / kRecordsPerGroup
  // Query sequences, built outside every timed region.
  std::vector<uint32_t> qIndex;  // record numbers, a seeded random order
  StringList qHit;               // names of qIndex records, letter case scrambled
  StringList qMiss;              // names of no record
};

Dataset MakeDataset(uint32_t n, std::size_t queries, uint64_t seed);
// "10000,1000000" as a list of sizes.
std::vector<uint32_t> ParseSizes(const char* list);
// The description of a wide record (100 to 119 characters and a zero, made
// from its name and class); returns its length.
std::size_t Description(const Dataset& ds, uint32_t i, char out[120]);
// A narrow record image as every system stores it.
void FillImage(const Dataset& ds, uint32_t i, RecordImage* image);

// Everything a timed loop computes goes into this, so nothing is elided.
extern volatile uint64_t g_sink;
inline void Consume(uint64_t v) { g_sink = g_sink + v; }
template <class T>
inline void Escape(T* p) {
  asm volatile("" : : "g"(p) : "memory");
}

using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
double Median(std::vector<double> v);

[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define BENCH_CHECK(cond, ...) \
  do {                         \
    if (!(cond)) ::bench::Fail(__VA_ARGS__); \
  } while (0)

void RemoveTree(const std::string& path);
void SyncFile(const std::string& path);

// Result of a lookup batch: how many were found, and their folded results.
struct LookupResult {
  uint64_t found = 0;
  uint64_t checksum = 0;
};

// Field access while another process writes (Kelvo only): ns per
// operation.
struct ContendedTimes {
  double readOtherRecords = 0;   // reads while it writes other records of the group
  double writeOtherRecords = 0;  // writes likewise
  double readSameRecord = 0;     // reads of the record it writes
};

// One measured system. Timed calls run whole batches, so that no virtual
// call sits inside a measured operation.
class System {
 public:
  virtual ~System() = default;
  virtual const char* Name() const = 0;
  // Builds the data set from nothing and saves it durably: the timed build
  // (narrow records), or the untimed one of the open workload (wide).
  // `rep` tells builds apart; the last one is what the opens and loads use.
  virtual void BuildAndSave(const Dataset& ds, int rep, bool wide) = 0;
  // Removes what a repetition other than the kept one left behind.
  virtual void DiscardBuild(int rep) = 0;
  // Opens of the saved data with nothing else holding it, closed again
  // between repetitions; seconds per open into *times. False when the
  // system has no such thing.
  virtual bool OpenFirst(int reps, std::vector<double>* times) = 0;
  // Opens while another handle of this process holds the data open.
  virtual bool OpenAttached(int reps, std::vector<double>* times) = 0;
  // Opens the kept build for the per-operation workloads.
  virtual void Load(const Dataset& ds) = 0;
  virtual uint64_t ReadField(std::size_t count) = 0;
  virtual uint64_t WriteField(std::size_t count, uint32_t salt) = 0;
  virtual LookupResult FindByName(const char* const* names, std::size_t count) = 0;
  virtual LookupResult FindById(std::size_t count) = 0;
  // Measures ContendedTimes on the loaded data; false when the system has no
  // shared records.
  virtual bool Contended(std::size_t count, int reps, ContendedTimes* times) {
    (void)count, (void)reps, (void)times;
    return false;
  }
  virtual void Unload() = 0;  // also deletes the files
};

// The data set's narrow records in this build's library (bench/narrow.cc):
// record i's handle (groups of kRecordsPerGroup in order), and a file of
// them saved under a database name of `tag`, the process id and N, whose
// path is returned.
uint32_t NarrowHandle(uint32_t i);
std::string SaveNarrow(const Dataset& ds, const std::string& dir, const char* tag);
// Each of `processes` processes writes field 3 of its own record of group 1
// of the file at `path` (N records) for `seconds`: the writes per second of
// them all.
double NarrowWriterRate(const std::string& path, uint32_t n, int processes, double seconds);

std::unique_ptr<System> MakeFloor(const std::string& dir);
std::unique_ptr<System> MakeKelvo(const std::string& dir);
std::unique_ptr<System> MakeLmdb(const std::string& dir);
std::unique_ptr<System> MakeSqlite(const std::string& dir, bool inMemory);

struct ScalingOptions {
  uint32_t records = 1000000;
  uint32_t manyGroups = 10000;
  uint32_t alternations = 100000;
  uint32_t groupInfos = 10000;
  int reps = 5;
  bool smoke = false;  // tiny sizes: targets are counted, not judged
};

// Said after a count of targets not met in a smoke run.
inline const char* SmokeNote(bool smoke) {
  return smoke ? " (a smoke run: at its tiny sizes the targets are not judged; the full run "
                 "judges them)"
               : "";
}
// Prints the build-mode scaling section; returns the number of its targets
// that were not met.
int RunScaling(const ScalingOptions& opt, const std::string& dir);

}  // namespace bench

#endif  // KELVO_BENCH_BENCH_H_
