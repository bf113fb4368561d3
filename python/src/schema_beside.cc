// The schema file beside a database file, written when the file is saved
// or copied: first, by rename, so that whoever finds the new file finds its
// schema, and put back as it was when the save then fails.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "owners.h"

namespace kelvo_py {

SchemaBefore::SchemaBefore(const std::string& file) : path_(codec::Types::PathBeside(file)) {
  std::ifstream in(path_, std::ios::binary);
  existed_ = bool(in);
  if (existed_) text_.assign(std::istreambuf_iterator<char>(in), {});
}

void SchemaBefore::PutBack() const {
  if (!existed_) {
    std::remove(path_.c_str());
    return;
  }
  const std::string temporary =
      path_ + ".restore-" + py::str(py::module_::import("os").attr("getpid")()).cast<std::string>();
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text_;
  out.close();
  if (!out || std::rename(temporary.c_str(), path_.c_str()) != 0) std::remove(temporary.c_str());
}

std::unique_ptr<SchemaBefore> WriteSchemaBeside(const codec::Types& schema, const std::string& file,
                                                const std::string& call) {
  auto before = std::make_unique<SchemaBefore>(file);
  try {
    schema.SaveBeside(file);
  } catch (const codec::Error& e) {
    Raise(Fault::kError, "refused", call,
          std::string("the schema could not be written beside it: ") + e.what() +
              "; nothing was written");
  }
  return before;
}

}  // namespace kelvo_py
