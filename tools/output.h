// What check, info and dump print for a file already analysed, written to
// any stream: the subcommands write to stdout, the fuzz target to a counter.
#ifndef KELVO_TOOLS_OUTPUT_H_
#define KELVO_TOOLS_OUTPUT_H_

#include <cstdint>
#include <ostream>

#include "commands.h"
#include "file_image.h"
#include "history.h"
#include "kelvo/kelvo.h"

namespace kelvo_tool {

// The file's record types as the schema's checks take them.
std::vector<codec::Types::FileType> FileTypesOf(const FileImage& image);

// What check says of the schema beside the file (or named by --schema).
struct SchemaReport {
  std::string path;   // "" when there is none
  std::string error;  // it could not be read, or is no schema
  std::vector<codec::Types::Problem> problems;
  uint64_t more = 0;  // problems not listed
  bool Clean() const;
};

// Exit code as RunCheck's: 0 clean, 1 problems (of the file, or errors of
// its schema).
int WriteCheck(const FileImage& image, const CheckOptions& options, std::ostream& out,
               const SchemaReport* schema = nullptr);

// What info learns from the library rather than from the bytes.
struct LiveFacts {
  bool loaded = false;  // some process has the record area
  bool opens = false;   // the library opens the file
  std::string whyNot;   // when it does not: why (OpenFailure)
  uint32_t stamp = 0;
  uint64_t nameEntries = 0, groupInfo = 0;
  std::string schema, schemaError;  // the schema read (its path), or why none could be
  std::vector<RingReport> rings;  // the history rings of the live area
};
// The facts of a file that nothing has opened: the bytes' own.
LiveFacts SavedFacts(const FileImage& image);

// What info shows of a file's bytes: the counts, which outlive the file's
// image, so that the image is let go of before the library opens the file
// (the two at once would cost both).
struct FileSummary {
  uint64_t size = 0, types = 0, groups = 0, records = 0, idEntries = 0;
  std::string name;
  bool clean = false;
  uint64_t errors = 0, warnings = 0;
};
FileSummary Summarise(const FileImage& image);
void WriteInfo(const FileSummary& file, const InfoOptions& options, const LiveFacts& facts,
               std::ostream& out);
inline void WriteInfo(const FileImage& image, const InfoOptions& options,
                      const LiveFacts& facts, std::ostream& out) {
  WriteInfo(Summarise(image), options, facts, out);
}

// What a schema gives each field of the file's types (kind, name, unit),
// worked out once: a dump looks one up per field of every record. A kind
// that does not fit its field is left out (the field reads without one),
// with a warning; the first few warnings are kept, the rest counted.
class FieldKinds {
 public:
  static constexpr uint64_t kWarningsKept = 20;
  FieldKinds() = default;  // no kinds
  FieldKinds(const FileImage& image, const codec::Types& schema);
  // `field` is one of type.fields, `type` the record's type, and `size`
  // the size of the bytes read for the field.
  codec::FieldFormat Format(const RecordInfo& record, const TypeInfo& type, const FieldInfo& field,
                        std::size_t size) const;
  // What the schema says of the field beyond its kind, or null.
  const codec::FieldMeta* Meta(const TypeInfo& type, const FieldInfo& field) const;
  // A field's kind as the schema gives it (kAuto where none fits).
  codec::Kind KindOf(const TypeInfo& type, const FieldInfo& field) const;
  const std::vector<std::string>& warnings() const { return warnings_; }
  uint64_t mismatches() const { return mismatches_; }
  bool empty() const { return kinds_.empty(); }
  // The schema as dump --json carries it; null without one.
  const nlohmann::json& schema() const { return schema_; }

 private:
  // [type index - 1][field position]. Metas are kept once each: a unit
  // given by type code applies to every field of that code.
  std::vector<std::vector<codec::Kind>> kinds_;
  std::vector<std::vector<uint32_t>> metaOf_;  // 0: none, else metas_[n - 1]
  std::vector<codec::FieldMeta> metas_;
  const TypeInfo* types_ = nullptr;  // the image's, which index the vectors above
  nlohmann::json schema_;
  std::vector<std::string> warnings_;
  uint64_t mismatches_ = 0;
};

class Progress;

// `db` gives live values, 0 the saved ones. `only`: one group, or null.
// `progress`, when given, is told the records written.
void WriteDump(const FileImage& image, const DumpOptions& options, DBHandle db,
               const GroupBlock* only, std::ostream& out,
               const FieldKinds& kinds = FieldKinds(), Progress* progress = nullptr);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_OUTPUT_H_
