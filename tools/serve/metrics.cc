/*
 * Builds the text of a scrape in two stages, so that the costly choice of series is not repeated
 * each time. Select matches the options against the catalog and fills batches_, one batch for each
 * pair of group and field, with record handles and finished label strings side by side. Render
 * runs Select again when the generation of the open differs from the stored one, then reads each
 * batch with one call and appends a line for each value it could decode, followed by the server's
 * own figures. The mutex guards the batches, the totals and the reused buffers; Select takes it
 * itself, so it must be called without it.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <map>

namespace kelvo_tool {
namespace serve {

namespace {

// Integers are printed as integers, since a double is exact only up to 2^53: 9007199254740993
// would come out as 9007199254740992. The default branch takes every other type for a float, so
// callers must pass the value through Numeric first.
void AppendNumber(std::string* out, const codec::Value& v) {
  char buf[40];
  switch (v.type()) {
    case codec::Value::Type::kSigned:
      *out += std::to_string(v.as_signed());
      return;
    case codec::Value::Type::kUnsigned:
      *out += std::to_string(v.as_unsigned());
      return;
    case codec::Value::Type::kBool:
      *out += v.as_bool() ? "1" : "0";
      return;
    default:
      break;
  }
  const double d = v.as_float();
  if (std::isnan(d)) {
    *out += "NaN";
  } else if (std::isinf(d)) {
    *out += d > 0 ? "+Inf" : "-Inf";
  } else {
    // A single-precision value is printed as a float to get its shortest digits: 0.1f widened to
    // double would read 0.10000000149011612 instead of 0.1. std::to_chars writes no terminating
    // zero, so r.ptr marks the end.
    const auto r = v.single() ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                              : std::to_chars(buf, buf + sizeof buf, d);
    out->append(buf, r.ptr);
  }
}

bool Numeric(const codec::Value& v) {
  return v.type() == codec::Value::Type::kSigned || v.type() == codec::Value::Type::kUnsigned ||
         v.type() == codec::Value::Type::kFloat || v.type() == codec::Value::Type::kBool;
}

// A family: its TYPE and HELP lines and its one sample. Counters are named
// FAMILY_total in both formats; OpenMetrics names the family without it.
void Family(std::string* out, bool openMetrics, const std::string& name, const char* type,
            const char* help, double value) {
  const bool counter = std::string(type) == "counter";
  // For the counter kelvo_serve_requests the older format's TYPE and HELP lines say
  // kelvo_serve_requests_total, those of OpenMetrics kelvo_serve_requests; the sample line has
  // _total in both.
  const std::string family = counter && !openMetrics ? name + "_total" : name;
  *out += "# TYPE " + family + " " + type + "\n# HELP " + family + " " + help + "\n";
  *out += counter ? name + "_total " : name + " ";
  char buf[40];
  // The shortest form may be an exponent, so a count of 1000000 is written 1e+06, which both
  // formats accept as a number.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
  *out += '\n';
}

}  // namespace

std::string LabelValue(const std::string& text) {
  // Once the text is valid UTF-8, going byte by byte is enough: the three escaped characters are
  // ASCII and cannot occur inside a multi-byte sequence.
  const std::string utf8 = ValidUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// An unknown group or field returns false before any member is changed, so the earlier selection
// stays in place. A selection over the limit is no error: it returns true with no batches and a
// note that says why.
bool Metrics::Select(const Live& live, std::string* note, std::string* error) {
  const Catalog& catalog = live.catalog;
  std::vector<const Group*> groups;
  for (const std::string& name : options_.metricsGroups) {
    const Group* g = catalog.GroupNamed(name);
    if (g == nullptr) {
      *error = "--metrics-groups: the database has no group \"" + codec::Printable(name) + "\"";
      return false;
    }
    groups.push_back(g);
  }
  if (options_.metricsGroups.empty()) {
    for (const Group& g : catalog.groups()) groups.push_back(&g);
  }
  // Per type, the fields shown.
  std::vector<std::vector<const Field*>> shown(catalog.types().size());
  // Marks each --metrics-fields entry that matched a numeric field in at least one type; an entry
  // still unmarked after the loop is an error.
  std::vector<bool> named(options_.metricsFields.size(), false);
  for (const Type& t : catalog.types()) {
    for (const Field& f : t.fields) {
      // Skipped before names are compared, so an entry that names only non-numeric fields counts
      // as unmatched and is reported.
      if (!f.numeric) continue;
      bool take = options_.metricsFields.empty();
      // There is no early exit: when a name and a number both mean this field, both entries must
      // be marked, while the field is still added once.
      for (std::size_t i = 0; i < options_.metricsFields.size(); ++i) {
        if (t.Named(options_.metricsFields[i]) == &f) take = named[i] = true;
      }
      // Type numbers start at 1, so type 1 has slot 0. The same shift is why the loops below test
      // for type 0 before they index.
      if (take) shown[t.number - 1].push_back(&f);
    }
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (!named[i]) {
      *error = "--metrics-fields: no record type has a numeric field \"" +
               codec::Printable(options_.metricsFields[i]) + "\"";
      return false;
    }
  }
  // Counted first, so that a selection too large costs no names.
  uint64_t count = 0;
  for (const Group* g : groups) {
    // Records count from 1, and a handle holds the record number above the low 16 bits and the
    // group number in them: record 2 of group 3 is (2 << 16) | 3 = 131075.
    for (uint32_t r = 1; r <= g->count; ++r) {
      const uint32_t t = Kelvo_GetRecordType(live.db, (r << 16) | g->number);
      if (t != 0 && t <= shown.size()) count += shown[t - 1].size();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the limit is tested, so that a selection that is too large is also settled for
  // this open and not counted again at each scrape.
  generation_ = live.generation;
  batches_.clear();
  series_ = leftOut_ = 0;
  // A count equal to the limit still passes: with 10000 allowed, 10000 series are shown and 10001
  // show none. The count may exceed the final series_, because fields missing from short records
  // are dropped only further down.
  if (count > options_.metricsLimit) {
    leftOut_ = count;
    *note = "/metrics shows no fields: the selection has " + std::to_string(count) +
            " series, more than --metrics-limit " + std::to_string(options_.metricsLimit) +
            "; narrow it with --metrics-groups and --metrics-fields, or raise the limit";
    return true;
  }
  const std::string database = "database=\"" + LabelValue(live.name) + "\"";
  // The records with a field shown, then their labels in one go: a record
  // held meanwhile costs the whole selection a second, not one each.
  std::vector<RecordHandle> chosen;
  for (const Group* g : groups) {
    for (uint32_t r = 1; r <= g->count; ++r) {
      const RecordHandle h = (r << 16) | g->number;
      const uint32_t t = Kelvo_GetRecordType(live.db, h);
      if (t != 0 && t <= shown.size() && !shown[t - 1].empty()) chosen.push_back(h);
    }
  }
  const std::vector<std::string> recordLabels = catalog.Labels(live.db, chosen);
  // Holds positions in batches_ rather than pointers, which would dangle when the vector grows.
  // Batches keep the order in which they were first met, so the map's ordering by pointer does not
  // reach the output.
  std::map<std::pair<uint32_t, const Field*>, std::size_t> batchOf;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const RecordHandle h = chosen[k];
    const Group* g = catalog.GroupOf(h);
    const uint32_t t = Kelvo_GetRecordType(live.db, h);
    uint32_t bodySize = 0;  // an older record may lack later fields
    Kelvo_ReadRecordSnapshot(live.db, h, nullptr, &bodySize, nullptr);
    const std::string record = "{" + database + ",group=\"" + LabelValue(g->name) +
                               "\",record=\"" + LabelValue(recordLabels[k]) + "\"";
    for (const Field* f : shown[t - 1]) {
      // A field at offset 8 with size 4 needs a body of 12 bytes; a record of 8 bytes gets no
      // series for it.
      if (f->offset + f->size > bodySize) continue;
      auto [it, made] = batchOf.emplace(std::make_pair(g->number, f), batches_.size());
      if (made) batches_.push_back(Batch{f, {}, {}});
      Batch& b = batches_[it->second];
      b.handles.push_back(h);
      std::string labels = record + ",field=\"" + LabelValue(f->label) + "\"";
      if (!f->meta.unit.empty()) labels += ",unit=\"" + LabelValue(f->meta.unit) + "\"";
      // The closing brace and the space are part of the stored label, so Render can append the
      // number directly. Handles and labels must be pushed together, as they share one index.
      b.labels.push_back(labels + "} ");
      ++series_;
    }
  }
  *note = "/metrics shows " + std::to_string(series_) + " series";
  return true;
}

uint64_t Metrics::series() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return series_;
}

std::string Metrics::Render(const Live& live, bool openMetrics, const ServerFigures& figures) {
  bool stale;
  {
    // The lock ends with this block because Select locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    stale = generation_ != live.generation;
  }
  if (stale) {
    std::string note, error;
    // The newly opened file may lack a group or field the options name. The generation is stored
    // with an empty selection, so that the failing search is not repeated at each scrape; the
    // server's own figures are still shown.
    if (!Select(live, &note, &error)) {
      std::lock_guard<std::mutex> lock(mutex_);
      generation_ = live.generation;
      batches_.clear();
      series_ = leftOut_ = 0;
    }
  }
  // Held to the end, since the loop below fills the buffers that are members.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  out.reserve(64 * series_ + 4096);
  out += "# TYPE kelvo_field_value gauge\n"
         "# HELP kelvo_field_value A numeric field's live value.\n";
  const HeldRecords& held = live.catalog.held();
  for (const Batch& b : batches_) {
    // A record held by a writer that does not go on is left out of the
    // scrape: asked, it would cost the scrape its second. The feed tells of
    // those it found; one it has not found yet costs one scrape.
    const std::vector<RecordHandle>* handles = &b.handles;
    // An empty picked_ means that nothing was filtered and k indexes the labels directly.
    // Otherwise it maps back: with handles A, B, C and B held, asked_ is A, C and picked_ is 0, 2,
    // so k = 1 takes label 2.
    picked_.clear();
    if (held.count() != 0) {
      asked_.clear();
      for (uint32_t i = 0; i < b.handles.size(); ++i) {
        if (held.Is(b.handles[i])) continue;
        asked_.push_back(b.handles[i]);
        picked_.push_back(i);
      }
      handles = &asked_;
    }
    const uint32_t n = static_cast<uint32_t>(handles->size());
    // Reached with nothing left when each record of the batch is held; the empty picked_ is then
    // not misread as unfiltered.
    if (n == 0) continue;
    const uint32_t stride = std::max<uint32_t>(b.field->size, 1);
    // The product is made in size_t, because 70000 records of 65536 bytes would overflow 32 bits.
    // Assigning keeps the capacity for the next batch or scrape.
    scratch_.assign(std::size_t(n) * stride, 0);
    sizes_.assign(n, 0);
    Kelvo_ReadFieldOfRecords(live.db, handles->data(), n, b.field->id, scratch_.data(), stride,
                             sizes_.data());
    for (uint32_t k = 0; k < n; ++k) {
      if (sizes_[k] != b.field->size) continue;  // held for the call's second
      codec::Value v;
      try {
        v = codec::Decode(b.field->reading, scratch_.data() + std::size_t(k) * stride);
      } catch (const codec::Error&) {
        // A value that cannot be decoded costs its own line, not the whole scrape.
        continue;
      }
      // Tested before the metric name is written, so that no half line is left behind.
      if (!Numeric(v)) continue;
      out += "kelvo_field_value";
      out += b.labels[picked_.empty() ? k : picked_[k]];
      AppendNumber(&out, v);
      out += '\n';
    }
  }
  // Together with the next figure this tells an empty selection (both 0) from one over the limit
  // (0 here, the full count there).
  Family(&out, openMetrics, "kelvo_serve_metrics_series", "gauge",
         "Field series this endpoint shows.", double(series_));
  Family(&out, openMetrics, "kelvo_serve_metrics_left_out", "gauge",
         "Series the selection holds beyond --metrics-limit (then none is shown).",
         double(leftOut_));
  Family(&out, openMetrics, "kelvo_serve_requests", "counter", "HTTP requests taken.",
         double(figures.requests));
  Family(&out, openMetrics, "kelvo_serve_unauthorized", "counter",
         "Requests refused for a missing or wrong token.", double(figures.unauthorized));
  Family(&out, openMetrics, "kelvo_serve_errors", "counter",
         "Requests answered with an error status.", double(figures.errors));
  Family(&out, openMetrics, "kelvo_serve_sets_applied", "counter", "Writes applied.",
         double(figures.setsApplied));
  Family(&out, openMetrics, "kelvo_serve_sets_refused", "counter", "Writes refused.",
         double(figures.setsRefused));
  Family(&out, openMetrics, "kelvo_serve_streams", "gauge", "Change streams open now.",
         double(figures.streams));
  Family(&out, openMetrics, "kelvo_serve_streams_opened", "counter", "Change streams opened.",
         double(figures.streamsOpened));
  Family(&out, openMetrics, "kelvo_serve_streams_dropped", "counter",
         "Change streams dropped for not reading fast enough.", double(figures.streamsDropped));
  Family(&out, openMetrics, "kelvo_serve_events", "counter", "Record events published.",
         double(figures.events));
  Family(&out, openMetrics, "kelvo_serve_reopens", "counter",
         "Times the file was saved anew and opened again.", double(figures.reopens));
  Family(&out, openMetrics, "kelvo_serve_scrapes", "counter", "Scrapes of /metrics before this.",
         double(figures.scrapes));
  Family(&out, openMetrics, "kelvo_serve_scrape_seconds", "counter",
         "Time spent making /metrics before this scrape.", figures.scrapeSeconds);
  // OpenMetrics demands this as the last line, so new families must be added above it.
  if (openMetrics) out += "# EOF\n";
  return out;
}

}  // namespace serve
}  // namespace kelvo_tool
