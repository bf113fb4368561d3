// kelvo load plans how a record of a type without a carrier is written.
#include <algorithm>

#include "load/model.h"

namespace kelvo_tool {
namespace load {

std::size_t LastNonZero(const std::vector<uint8_t>& b, std::size_t from, std::size_t to) {
  while (to > from && b[to - 1] == 0) --to;
  return to - from;  // bytes from `from` up to the last that is not zero
}

// The entries of each record, records numbered in group order: one flat
// list, record n's entries at list[start[n]] up to list[start[n + 1]].
struct EntriesByRecord {
  std::vector<uint32_t> start, list;  // entries are fewer than kNoEntry
  template <typename Entries, typename Number>
  EntriesByRecord(std::size_t records, const Entries& entries, Number number)
      : start(records + 1, 0), list(entries.size()) {
    for (const auto& e : entries) ++start[number(e.handle) + 1];
    for (std::size_t n = 0; n < records; ++n) start[n + 1] += start[n];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      list[next[number(entries[i].handle)]++] = static_cast<uint32_t>(i);
    }
  }
  std::vector<uint32_t> Of(std::size_t n) const {
    return std::vector<uint32_t>(list.begin() + start[n], list.begin() + start[n + 1]);
  }
};

// For a type without a carrier: a split of the body between fields 1 and 2
// whose bytes the record's own entries can write, one entry per field.
void PlanCarrierless(Database* db) {
  // Most documents have none of them, and are spared the tables below.
  if (std::all_of(db->types.begin(), db->types.end(), [](const Type& t) { return t.carrier() != nullptr; })) {
    return;
  }
  std::size_t total = 0;
  for (const Group& g : db->groups) total += g.records.size();
  // Record numbers by group, so that each entry finds its record at once.
  std::vector<std::size_t> firstOfGroup;
  for (std::size_t g = 0, n = 0; g < db->groups.size(); n += db->groups[g++].records.size()) {
    firstOfGroup.push_back(n);
  }
  auto number = [&](RecordHandle h) {
    return firstOfGroup[kelvo::HandleGroup(h) - 1] + kelvo::HandleRecord(h) - 1;
  };
  EntriesByRecord nameEntries(total, db->names, number), idEntries(total, db->ids, number);
  std::size_t n = 0;
  for (std::size_t g = 0; g < db->groups.size(); ++g) {
    for (std::size_t r = 0; r < db->groups[g].records.size(); ++r) {
      Record& rec = db->groups[g].records[r];
      std::size_t ordinal = n++;
      const Type& type = db->types[rec.type];
      if (type.carrier()) continue;
      const std::vector<uint32_t> names = nameEntries.Of(ordinal);
      const std::vector<uint32_t> ids = idEntries.Of(ordinal);
      const Field* f1 = type.Get(kFieldId);
      const Field* f2 = type.Get(kFieldName);
      uint32_t size = static_cast<uint32_t>(rec.body.size());
      if (size > 0 && !f1 && !f2) {
        Throw(RecordPath(g, r), "a record of a type without fields has no body");
      }
      std::vector<uint32_t> splits;  // bytes of field 1
      if (!f2) splits = {size};
      else if (!f1) splits = {0};
      else splits = {std::min(f1->size, size), 0, size};
      bool planned = false;
      for (uint32_t s1 : splits) {
        std::size_t need1 = LastNonZero(rec.body, 0, s1);
        std::size_t need2 = LastNonZero(rec.body, s1, size);
        uint32_t writer1 = kNoEntry, writer2 = kNoEntry;
        if (need1) {
          for (uint32_t e : ids) {
            uint32_t id = db->ids[e].id;
            bool fits = true;
            for (std::size_t p = 0; p < need1 && p < 4; ++p) {
              fits = fits && rec.body[p] == uint8_t(id >> (8 * p));
            }
            if (fits) writer1 = e;
          }
          if (writer1 == kNoEntry) continue;
        }
        if (need2) {
          for (uint32_t e : names) {
            const std::string& key = db->names[e].key;
            bool fits = need2 <= key.size() || rec.body[s1 + key.size()] == 0;
            for (std::size_t p = 0; fits && p < need2 && p < key.size(); ++p) {
              fits = rec.body[s1 + p] == uint8_t(key[p]);
            }
            if (fits) writer2 = e;
          }
          if (writer2 == kNoEntry) continue;
        }
        rec.size1 = s1;
        rec.size2 = size - s1;
        rec.idWriter = writer1;
        rec.nameWriter = writer2;
        planned = true;
        break;
      }
      if (!planned) {
        Throw(RecordPath(g, r),
              "its bytes cannot be rebuilt: a type whose only fields are 1 and 2 is written "
              "through them, and no index entry of this record gives these bytes");
      }
    }
  }
}

}  // namespace load
}  // namespace kelvo_tool
