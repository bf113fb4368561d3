// Saving a build-mode database into one file.
//
// The new content goes through a platform replacement: written beside the
// old file and renamed over it, or, where a rename would lose what the
// file's users rely on, written over it with the old content kept aside
// until it is done. Either way a crash, a full disk or a failed write never
// costs the last good database.
#include <cstring>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"
#include "frame/module.h"
#include "store/format.h"

namespace kelvo {

namespace {

// Collects small writes into large ones; the file sees few system calls
// even for thousands of tiny blocks. Any failure sticks.
class FileWriter final : public CStream {
 public:
  explicit FileWriter(platform::File& file) : file_(file) { buffer_.reserve(kBuffer); }

  uint64_t Read(void*, uint64_t) override { return 0; }
  bool Seek(uint64_t) override { return false; }
  uint64_t GetPosition() const override { return position_; }
  uint64_t GetLength() const override { return position_; }

  bool Write(const void* data, uint64_t n) override {
    if (!ok_) return false;
    position_ += n;
    if (buffer_.size() + n > kBuffer) {
      ok_ = Drain();
      if (ok_ && n >= kBuffer) return ok_ = file_.Write(data, n);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    return ok_;
  }
  bool WriteU32(uint32_t v) {
    uint8_t b[4];
    StoreU32(b, v);
    return Write(b, sizeof b);
  }
  bool Finish() { return ok_ && (ok_ = Drain()); }

 private:
  static const std::size_t kBuffer = 1 << 20;
  bool Drain() {
    bool done = buffer_.empty() || file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return done;
  }
  platform::File& file_;
  std::vector<uint8_t> buffer_;
  uint64_t position_ = 0;
  bool ok_ = true;
};

// A packed table's header and block offsets, given its blocks' lengths.
struct TableLayout {
  std::vector<uint32_t> offsets;
  uint64_t totalSize = 0;

  explicit TableLayout(const std::vector<uint64_t>& lengths) {
    offsets.reserve(lengths.size());
    totalSize = kTableHeaderSize + 4 * uint64_t(lengths.size());
    for (uint64_t length : lengths) {
      offsets.push_back(static_cast<uint32_t>(totalSize));
      totalSize += length;
    }
  }
  bool WriteHeader(FileWriter& out) const {
    out.WriteU32(static_cast<uint32_t>(totalSize));
    out.WriteU32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t offset : offsets) out.WriteU32(offset);
    return true;
  }
};

std::vector<uint64_t> StreamLengths(const std::vector<std::unique_ptr<CMemFile>>& streams) {
  std::vector<uint64_t> lengths;
  lengths.reserve(streams.size());
  for (const auto& s : streams) lengths.push_back(s->GetLength());
  return lengths;
}

void WriteStreams(FileWriter& out, const std::vector<std::unique_ptr<CMemFile>>& streams) {
  for (const auto& s : streams) out.Write(s->data(), s->GetLength());
}

}  // namespace

int CDBModule::SaveDatabase(CRecordDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr || !db->m_bBuildMode || *path == 0) return 0;

  std::vector<uint64_t> offsetListLengths;
  uint64_t recordCount = 0;
  offsetListLengths.reserve(db->m_recordOffsets.size());
  for (const auto& list : db->m_recordOffsets) {
    offsetListLengths.push_back(4 * uint64_t(list.size()));
    recordCount += list.size();
  }
  TableLayout types(StreamLengths(db->m_types));
  TableLayout groups(StreamLengths(db->m_groups));
  TableLayout offsets(offsetListLengths);

  uint64_t typeTableOffset = kHeaderSize;
  uint64_t groupTableOffset = typeTableOffset + types.totalSize;
  uint64_t offsetTableOffset = groupTableOffset + groups.totalSize;
  uint64_t indexOffset = offsetTableOffset + offsets.totalSize;
  // Every offset in the file is a u32.
  if (indexOffset > UINT32_MAX) return 0;

  uint32_t timeStamp = platform::UnixTime();
  std::unique_ptr<platform::ReplacementFile> replacement =
      platform::CreateReplacement(path);
  if (!replacement) return 0;
  FileWriter out(replacement->file());

  uint8_t header[kHeaderSize] = {};
  std::memcpy(header + kHeaderName, db->m_strName.data(), db->m_strName.size());
  StoreU32(header + kHeaderTimeStamp, timeStamp);
  StoreU32(header + kHeaderIndexOffset, static_cast<uint32_t>(indexOffset));
  StoreU32(header + kHeaderTypeTableOffset, static_cast<uint32_t>(typeTableOffset));
  StoreU32(header + kHeaderGroupTableOffset, static_cast<uint32_t>(groupTableOffset));
  StoreU32(header + kHeaderOffsetTableOffset, static_cast<uint32_t>(offsetTableOffset));
  out.Write(header, sizeof header);

  types.WriteHeader(out);
  WriteStreams(out, db->m_types);
  groups.WriteHeader(out);
  WriteStreams(out, db->m_groups);
  offsets.WriteHeader(out);
  for (const auto& list : db->m_recordOffsets) {
    for (uint32_t offset : list) out.WriteU32(offset);
  }

  // An index without entries writes no record; that is not a failure.
  CArchive nameArchive(&out, CArchive::store);
  db->m_nameIndex.Serialize(nameArchive);
  CArchive idArchive(&out, CArchive::store);
  db->m_idIndex.Serialize(idArchive);

  uint64_t groupInfoOffset = out.GetPosition();
  uint64_t groupInfoLength = db->m_groupInfoStream.GetLength();
  uint64_t fileLength = groupInfoOffset + groupInfoLength + kTrailerSize;
  if (fileLength > UINT32_MAX) return 0;
  out.Write(db->m_groupInfoStream.data(), groupInfoLength);
  out.WriteU32(static_cast<uint32_t>(groupInfoOffset));
  out.WriteU32(static_cast<uint32_t>(fileLength));
  if (!out.Finish() || !replacement->Commit()) return 0;

  if (recordCount != db->m_nameIndex.GetCount()) return 0;
  std::string savedPath(path);
  SetLastSave(timeStamp, savedPath);
  return 1;
}

}  // namespace kelvo

extern "C" int Kelvo_SaveDatabase(DBHandle db, const char* path) {
  return kelvo::Guarded<int>(
      [&] { return kelvo::Module().SaveDatabase(kelvo::FromHandle(db), path); });
}
