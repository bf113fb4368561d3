// kelvo load warns of records that share a name or an ID: the library saves
// them, and a lookup by that name or ID finds only the first of them.
#include <algorithm>
#include <iostream>
#include <numeric>

#include "load/model.h"

namespace kelvo_tool {
namespace load {

namespace {

// Names and IDs told one by one; the rest are counted.
const std::size_t kShown = 10;

unsigned char Folded(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// The library's order of record names: ASCII letters folded to lower case.
int CompareFolded(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (Folded(a[i]) != Folded(b[i])) return Folded(a[i]) < Folded(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Entries in the order of their keys, ties in the order given, which is the
// library's: a lookup finds the first of equal keys. Entries given as a
// dump's index are in that order already.
template <typename Entries, typename Less>
std::vector<uint32_t> Ordered(const Entries& entries, Less less) {
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  auto byKey = [&](uint32_t a, uint32_t b) { return less(entries[a], entries[b]); };
  if (!std::is_sorted(order.begin(), order.end(), byKey)) {
    std::stable_sort(order.begin(), order.end(), byKey);
  }
  return order;
}

// Each run of equal keys that leads to more than one record, told once.
template <typename Entries, typename Equal, typename Describe>
void WarnOfRuns(const Entries& entries, const std::vector<uint32_t>& order, Equal equal,
                Describe describe, const char* what) {
  std::size_t runs = 0;
  for (std::size_t start = 0, end = 0; start < order.size(); start = end) {
    const auto& first = entries[order[start]];
    for (end = start + 1; end < order.size() && equal(first, entries[order[end]]); ++end) {
    }
    if (end - start < 2) continue;
    std::vector<RecordHandle> records;
    for (std::size_t i = start; i < end; ++i) {
      const RecordHandle h = entries[order[i]].handle;
      if (std::find(records.begin(), records.end(), h) == records.end()) records.push_back(h);
      if (records.size() > 3) break;  // enough to tell; `more` counts the rest below
    }
    if (records.size() < 2 || runs++ >= kShown) continue;
    std::string places;
    for (std::size_t i = 0; i < records.size() && i < 3; ++i) {
      places += (i ? ", " : "") + RecordPath(records[i]);
    }
    if (records.size() > 3) places += " and more";
    std::cerr << "kelvo: warning: " << describe(first) << " is given to "
              << (records.size() > 3 ? "more than 3" : std::to_string(records.size()))
              << " records (" << places << "): a lookup by " << what << " finds only "
              << RecordPath(records[0]) << "\n";
  }
  if (runs > kShown) {
    std::cerr << "kelvo: warning: ... and " << runs - kShown << " more " << what
              << "s given to more than one record\n";
  }
}

}  // namespace

void WarnOfDuplicates(const Database& db) {
  const std::vector<uint32_t> names = Ordered(db.names, [](const NameEntry& a, const NameEntry& b) {
    return CompareFolded(a.key, b.key) < 0;
  });
  WarnOfRuns(
      db.names, names,
      [](const NameEntry& a, const NameEntry& b) { return CompareFolded(a.key, b.key) == 0; },
      [](const NameEntry& e) { return "the name \"" + Printable(e.key) + "\" (ignoring case)"; },
      "name");
  const std::vector<uint32_t> ids =
      Ordered(db.ids, [](const IdEntry& a, const IdEntry& b) { return a.id < b.id; });
  WarnOfRuns(
      db.ids, ids, [](const IdEntry& a, const IdEntry& b) { return a.id == b.id; },
      [](const IdEntry& e) { return "the ID " + std::to_string(e.id); }, "ID");
}

}  // namespace load
}  // namespace kelvo_tool
