// The value kinds are the codec's (Kinds()); every other place that lists
// them (the codec's own header, the README, the Python module's messages and
// its KINDS) must list the same ones in the same order, so that adding a
// kind without telling them fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_codec/codec.h"

namespace {

using kelvo::codec::KindNames;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of each match's first group, in order, joined by spaces.
std::string Listed(const std::string& text, const std::string& pattern) {
  static const std::regex kWord("[a-z][a-z0-9]*");
  std::string words;
  std::regex matcher(pattern);
  for (auto m = std::sregex_iterator(text.begin(), text.end(), matcher);
       m != std::sregex_iterator(); ++m) {
    const std::string group = (*m)[1].str();
    for (auto w = std::sregex_iterator(group.begin(), group.end(), kWord);
         w != std::sregex_iterator(); ++w) {
      words += (words.empty() ? "" : " ") + w->str();
    }
  }
  return words;
}

TEST(KindListingTest, EveryListingIsTheCodecs) {
  struct Listing {
    const char* file;
    const char* from;  // the part of the file the listing is in
    const char* to;
    const char* pattern;  // each match's group 1 holds kind names
  } listings[] = {
      // Convention 2's table: the names that open its lines.
      {"tools/codec/kelvo_codec/codec.h", "Kinds, in the order", "Every number is",
       R"(\n//\s{7}([a-z][a-z0-9 ]*?)\s{2,})"},
      // The schema section's table of kinds.
      {"README.md", "### The schema", "\n### ", R"(\n\| `([a-z0-9]+)` \|)"},
      {"python/src/values.cc", "", "", R"(the kinds are ([a-z0-9 ]+)\")"},
      {"python/kelvo/__init__.py", "", "", R"(KINDS = \(([^)]*)\))"},
      {"python/kelvo/__init__.py", "", "", R"(codes a kind \((?:one of KINDS: )?([a-z0-9\s]+)\))"},
  };
  for (const Listing& l : listings) {
    SCOPED_TRACE(std::string(l.file) + ": " + l.pattern);
    std::string text = ReadSource(l.file);
    ASSERT_FALSE(text.empty()) << "cannot read it";
    if (*l.from) {
      std::size_t start = text.find(l.from);
      ASSERT_NE(start, std::string::npos) << "no \"" << l.from << "\"";
      std::size_t end = text.find(l.to, start + 1);
      text = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    EXPECT_EQ(Listed(text, l.pattern), KindNames());
  }
}

}  // namespace
