// `kelvo serve FILE`: a live web page, a JSON interface and Prometheus
// metrics over one loaded database. Runs until SIGINT or SIGTERM, or until
// a fault it cannot mend; returns the exit code.
#ifndef KELVO_TOOLS_SERVE_SERVE_H_
#define KELVO_TOOLS_SERVE_SERVE_H_

#include "options.h"

namespace kelvo_tool {
namespace serve {

int Run(Options options);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_SERVE_H_
