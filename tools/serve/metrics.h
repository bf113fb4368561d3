// /metrics: the numeric fields of the selected records as gauges in the
// OpenMetrics text format (or Prometheus' older text format, for clients
// that do not ask for OpenMetrics), labelled with the database, group,
// record and field names, and the server's own counters.
//
// The selection (--metrics-groups, --metrics-fields) is worked out once per
// open of the file. A selection of more series than --metrics-limit shows
// none of them, and says so in the log and in /metrics itself: a million
// records never become a million series unless asked for.
#ifndef KELVO_TOOLS_SERVE_METRICS_H_
#define KELVO_TOOLS_SERVE_METRICS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "source.h"

namespace kelvo_tool {
namespace serve {

// What /metrics tells of the server itself.
struct ServerFigures {
  uint64_t requests = 0, unauthorized = 0, errors = 0, setsApplied = 0, setsRefused = 0;
  uint64_t streams = 0, streamsOpened = 0, streamsDropped = 0, events = 0, reopens = 0;
  uint64_t scrapes = 0;
  double scrapeSeconds = 0;
};

class Metrics {
 public:
  explicit Metrics(const Options& options) : options_(options) {}

  // Checks the selection options against an open: false with *error when
  // a group or field they name is in no record type. *note tells what the
  // selection holds.
  bool Select(const Live& live, std::string* note, std::string* error);
  // One scrape's text.
  std::string Render(const Live& live, bool openMetrics, const ServerFigures& figures);
  uint64_t series() const;

 private:
  struct Batch {
    const Field* field = nullptr;
    std::vector<RecordHandle> handles;
    std::vector<std::string> labels;  // per handle: {database=...,field=...}
  };

  const Options& options_;
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::vector<Batch> batches_;
  uint64_t series_ = 0, leftOut_ = 0;
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> sizes_;
  std::vector<RecordHandle> asked_;  // the handles of a batch not held
  std::vector<uint32_t> picked_;     // and where they are in the batch
};

// A label value as the text formats take it: \\, \" and \n escaped, bytes
// that are not UTF-8 replaced.
std::string LabelValue(const std::string& text);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_METRICS_H_
