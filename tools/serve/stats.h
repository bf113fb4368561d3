// The server's own counters, shown by /metrics and the summary line.
#ifndef KELVO_TOOLS_SERVE_STATS_H_
#define KELVO_TOOLS_SERVE_STATS_H_

#include <atomic>
#include <cstdint>

namespace kelvo_tool {
namespace serve {

struct Stats {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> unauthorized{0};  // refused for a missing or wrong token
  std::atomic<uint64_t> errors{0};        // answered with a 4xx or 5xx status
  std::atomic<uint64_t> setsApplied{0}, setsRefused{0};
  std::atomic<uint64_t> scrapes{0};
  std::atomic<uint64_t> scrapeNs{0};  // time spent rendering /metrics
};

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_STATS_H_
