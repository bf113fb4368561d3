// The kelvo tool's readers on any bytes: the file analysis behind check,
// info and dump, and every output of those subcommands, text and JSON,
// from the saved bytes (with and without kinds for the fields) and from
// the records the library serves after opening them. Beside the
// sanitizers, the output is counted: more than a fixed multiple of the
// input is a finding, as is a run out of memory or time (scripts/fuzz.sh
// sets -rss_limit_mb and -timeout).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include "file_image.h"
#include "output.h"

namespace {

class CountingBuffer : public std::streambuf {
 public:
  uint64_t count = 0;

 protected:
  int_type overflow(int_type c) override {
    ++count;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<uint64_t>(n);
    return n;
  }
};

// Every kind for some type code, so that every decoder meets any bytes,
// and names and units for the fields of the seeds' types, so that the
// dump shows them and the schema's checks meet any types.
const kelvo::codec::Types& AllKinds() {
  static const kelvo::codec::Types types = kelvo::codec::Types::ParseText(
      R"({"types": {"1": "u32", "2": "text", "3": "f32", "4": "i16", "5": "bool", "6": "text",
                    "7": "bytes", "8": "f64", "9": "i8", "10": "u64", "11": "i64", "12": "u8",
                    "13": {"kind": "u16", "unit": "%"}, "14": "i32"},
          "fields": {"Valve": {"3": {"name": "value", "unit": "bar", "min": 0},
                                "7": {"name": "seven", "quality": true}},
                     "Pump": {"3": {"kind": "i32", "name": "speed"}}},
          "history": {"Valve": {"value": 10}}})");
  return types;
}

std::string ScratchPath() {
  static const std::string path =
      "/tmp/kelvo-fuzz-tool-" + std::to_string(::getpid()) + ".kelvo";
  return path;
}

void WriteScratch(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo_tool;
  FileImage image;
  image.path = "input";
  image.bytes.assign(data, data + size);
  AnalyseImage(&image);

  CountingBuffer counter;
  std::ostream out(&counter);
  for (bool json : {false, true}) {
    CheckOptions check;
    check.file = "input";
    check.json = json;
    WriteCheck(image, check, out);
    SchemaReport schema;
    schema.path = "input.schema.json";
    schema.problems = AllKinds().Check(FileTypesOf(image), 20, &schema.more);
    WriteCheck(image, check, out, &schema);
    if (!image.isDatabase) continue;
    InfoOptions info;
    info.file = "input";
    info.json = json;
    WriteInfo(image, info, SavedFacts(image), out);
    DumpOptions dump;
    dump.file = "input";
    dump.json = json;
    WriteDump(image, dump, 0, nullptr, out);
    WriteDump(image, dump, 0, nullptr, out, FieldKinds(image, AllKinds()));
  }
  if (image.isDatabase) {
    // The live path: values read back through the library.
    WriteScratch(data, size);
    DBHandle db = Kelvo_OpenDatabase(ScratchPath().c_str());
    if (db != 0) {
      for (bool json : {false, true}) {
        DumpOptions dump;
        dump.file = "input";
        dump.json = json;
        WriteDump(image, dump, db, nullptr, out);
      }
      Kelvo_CloseDatabase(&db);
    }
    ::unlink(ScratchPath().c_str());
  }
  // Eight dumps of a record print its bytes in hex and a line or two
  // around them: well inside this for any input.
  if (counter.count > 400 * uint64_t(size) + (1u << 20)) {
    std::fprintf(stderr, "fuzz_tool: %llu bytes of output for %zu bytes of input\n",
                 static_cast<unsigned long long>(counter.count), size);
    std::abort();
  }
  return 0;
}
