// The raw-memory floor: a plain array of the same 200-byte records, and
// hash maps from case-folded names and from IDs to array positions. It does
// no checking and shares nothing; no record store can beat it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "bench.h"

namespace bench {

namespace {

// Keeps records in a vector and finds them through two hash maps whose values are positions in
// that vector. A narrow BuildAndSave fills all three and writes the vector's bytes to a file; Load
// then only copies the query order, so the read, write and find workloads run on the arrays left
// by the build, not on the file. OpenFirst alone reads the file back. A narrow build and a Load
// must therefore come before those workloads, and Unload drops the records, the maps and the file.
struct FloorRecord {
  uint32_t type;
  RecordImage body;
};
struct WideFloorRecord {
  uint32_t type;
  WideRecordImage body;
};
// Save writes the structs as they lie in memory, so these sizes are also the bytes per record in
// the file: 1000 wide records make 200,000 bytes.
static_assert(sizeof(FloorRecord) == 80 && sizeof(WideFloorRecord) == 200,
              "as wide as Kelvo's records");

class FloorSystem final : public System {
 public:
  explicit FloorSystem(std::string dir) : dir_(std::move(dir)) {}
  const char* Name() const override { return "floor"; }

  void BuildAndSave(const Dataset& ds, int rep, bool wide) override {
    path_ = Path(rep);
    if (wide) {
      // Only the open workload reads these: the file is all that is needed.
      std::vector<WideFloorRecord> records(ds.n, WideFloorRecord());
      for (uint32_t i = 0; i < ds.n; ++i) {
        records[i].type = 1;
        FillImage(ds, i, &records[i].body.base);
        Description(ds, i, records[i].body.descr);
      }
      Save(records.data(), records.size() * sizeof records[0]);
      fileBytes_ = records.size() * sizeof records[0];
      return;
    }
    // Starts over from value-initialised records and empty maps, so nothing of an earlier
    // repetition remains.
    records_.assign(ds.n, FloorRecord());
    byName_.clear();
    byId_.clear();
    // Room for all entries up front, so the maps need no rehash while they fill.
    byName_.reserve(ds.n);
    byId_.reserve(ds.n);
    for (uint32_t i = 0; i < ds.n; ++i) {
      records_[i].type = 1;
      FillImage(ds, i, &records_[i].body);
      // Names are stored folded because FindByName folds its query before the search. emplace
      // keeps the first position if a key comes twice.
      byName_.emplace(Folded(ds.names[i]), i);
      byId_.emplace(ds.ids[i], i);
    }
    Save(records_.data(), records_.size() * sizeof records_[0]);
    fileBytes_ = records_.size() * sizeof records_[0];
  }

  void DiscardBuild(int rep) override { RemoveTree(Path(rep)); }

  // Reading the file's bytes into fresh memory: what any first open costs.
  bool OpenFirst(int reps, std::vector<double>* times) override {
    std::size_t bytes = fileBytes_;
    for (int r = 0; r < reps; ++r) {
      Clock::time_point t0 = Clock::now();
      // malloc(0) may return null, which the check below would take for a failure, hence at least
      // one byte.
      void* copy = std::malloc(bytes ? bytes : 1);
      int fd = ::open(path_.c_str(), O_RDONLY);
      BENCH_CHECK(fd >= 0 && copy, "cannot open %s", path_.c_str());
      std::size_t got = 0;
      // read may deliver less than asked, so the loop goes on from where it stopped. An early end
      // of file gives 0 and fails the check instead of looping for ever.
      while (got < bytes) {
        ssize_t k = ::read(fd, static_cast<char*>(copy) + got, bytes - got);
        BENCH_CHECK(k > 0, "read failed");
        got += std::size_t(k);
      }
      ::close(fd);
      Escape(copy);
      Clock::time_point t1 = Clock::now();
      times->push_back(Seconds(t0, t1));
      std::free(copy);
    }
    return true;
  }

  // There is no shared copy to attach to; false reports that nothing was measured and times stays
  // untouched.
  bool OpenAttached(int, std::vector<double>*) override { return false; }

  // Puts the IDs in query order, so FindById walks one array. The workloads' count must not exceed
  // the length of qIndex.
  void Load(const Dataset& ds) override {
    index_ = ds.qIndex;
    ids_.clear();
    for (uint32_t k : ds.qIndex) ids_.push_back(ds.ids[k]);
  }

  uint64_t ReadField(std::size_t count) override {
    uint64_t sum = 0;
    const uint32_t* q = index_.data();
    const FloorRecord* r = records_.data();
    // Negative values are added as their 32-bit pattern, -1 as 4294967295, the same way
    // KelvoSystem sums the values it reads.
    for (std::size_t k = 0; k < count; ++k) sum += uint32_t(r[q[k]].body.value);
    return sum;
  }

  uint64_t WriteField(std::size_t count, uint32_t salt) override {
    const uint32_t* q = index_.data();
    FloorRecord* r = records_.data();
    for (std::size_t k = 0; k < count; ++k) r[q[k]].body.value = int32_t(uint32_t(k) ^ salt);
    Escape(r);
    return count;
  }

  LookupResult FindByName(const char* const* names, std::size_t count) override {
    LookupResult r;
    std::string key;
    // One buffer serves all queries, so names of up to 64 characters cause no allocation within
    // the loop.
    key.reserve(64);
    for (std::size_t k = 0; k < count; ++k) {
      const char* s = names[k];
      key.clear();
      for (; *s; ++s) key.push_back((*s >= 'A' && *s <= 'Z') ? char(*s + ('a' - 'A')) : *s);
      auto it = byName_.find(key);
      if (it != byName_.end()) {
        ++r.found;
        r.checksum += it->second;
      }
    }
    return r;
  }

  LookupResult FindById(std::size_t count) override {
    LookupResult r;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      auto it = byId_.find(ids[k]);
      if (it != byId_.end()) {
        ++r.found;
        r.checksum += it->second;
      }
    }
    return r;
  }

  void Unload() override {
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // vector's capacity.
    std::vector<FloorRecord>().swap(records_);
    std::unordered_map<std::string, uint32_t>().swap(byName_);
    std::unordered_map<uint32_t, uint32_t>().swap(byId_);
    RemoveTree(path_);
  }

 private:
  std::string Path(int rep) const { return dir_ + "/floor-" + std::to_string(rep) + ".bin"; }

  void Save(const void* data, std::size_t bytes) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    BENCH_CHECK(fd >= 0, "cannot create %s", path_.c_str());
    BENCH_CHECK(::write(fd, data, bytes) == ssize_t(bytes), "write failed");
    // Waits until the data has reached the disk, so that writing back does not run on into a later
    // measurement.
    BENCH_CHECK(::fsync(fd) == 0, "fsync failed");
    ::close(fd);
  }

  std::string dir_;
  std::string path_;
  std::size_t fileBytes_ = 0;
  std::vector<FloorRecord> records_;
  std::unordered_map<std::string, uint32_t> byName_;
  std::unordered_map<uint32_t, uint32_t> byId_;
  std::vector<uint32_t> index_;
  std::vector<uint32_t> ids_;
};

}  // namespace

std::unique_ptr<System> MakeFloor(const std::string& dir) {
  return std::unique_ptr<System>(new FloorSystem(dir));
}

}  // namespace bench
