// The value kinds are the codec's (Kinds()); every other place that lists
// them (the codec's own header, the README, the Python module's messages and
// its KINDS) must list the same ones in the same order, so that adding a
// kind without telling them fails here.
#include <gtest/gtest.h>

#include <fstream>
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

// The words (kind names) of the text between each `open` and the `close`
// after it, in order, joined by spaces.
std::string Listed(const std::string& text, const std::string& open, const std::string& close) {
  std::string words, word;
  auto flush = [&] {
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') {
      words += (words.empty() ? "" : " ") + word;
    }
    word.clear();
  };
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    std::size_t start = at + open.size();
    std::size_t end = text.find(close, start);
    for (char c : text.substr(start, end == std::string::npos ? 0 : end - start)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        word += c;
      } else {
        flush();
      }
    }
    flush();
  }
  return words;
}

TEST(KindListingTest, EveryListingIsTheCodecs) {
  struct Listing {
    const char* file;
    const char* from;  // the part of the file the listing is in ("": all)
    const char* to;
    const char* open;  // what comes before each part of the listing
    const char* close;  // and after it
  } listings[] = {
      // Convention 2's table: the names that open its lines (the lines that
      // go on describing one start with more spaces).
      {"tools/codec/kelvo_codec/codec.h", "Kinds, in the order", "Every number is",
       "\n//       ", "  "},
      // The schema section's table of kinds.
      {"README.md", "### The schema", "\n### ", "\n| `", "`"},
      {"python/src/values.cc", "", "", "the kinds are ", "\""},
      {"python/kelvo/__init__.py", "", "", "KINDS = (", ")"},
      {"python/kelvo/__init__.py", "", "", "codes a kind (one of KINDS: ", ")"},
  };
  for (const Listing& l : listings) {
    SCOPED_TRACE(std::string(l.file) + " after \"" + l.open + "\"");
    std::string text = ReadSource(l.file);
    ASSERT_FALSE(text.empty()) << "cannot read it";
    if (*l.from) {
      std::size_t start = text.find(l.from);
      ASSERT_NE(start, std::string::npos) << "no \"" << l.from << "\"";
      std::size_t end = text.find(l.to, start + 1);
      text = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    EXPECT_EQ(Listed(text, l.open, l.close), KindNames());
  }
}

}  // namespace
