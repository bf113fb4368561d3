// What each path answers, behind the token check:
//
//   GET  /                                    the page (?group=G&q=TEXT&offset=N&limit=N)
//   GET  /metrics                             OpenMetrics (or Prometheus text) gauges
//   GET  /api/v1/schema                       record types, fields, groups
//   GET  /api/v1/groups                       the groups
//   GET  /api/v1/groups/G                     a group's records (?offset=N&limit=N)
//   GET  /api/v1/groups/G/records/R           a record: fields with kind, name, unit, value,
//                                             version, time (?keys=names: under their names)
//   POST /api/v1/groups/G/records/R           {"fields": {...}}: one write (sets allowed only)
//   GET  /api/v1/groups/G/records/R/fields/F/history
//   GET  /api/v1/changes?group=G              the change stream (Server-Sent Events;
//                                             &keys=names as above)
//
// G is a group's exact name, R a record's name (any case), #ID or @HANDLE,
// F a field's name or number, each percent-encoded. Errors are JSON,
// {"ok": false, "error": "..."}, with a status that says what kind.
#ifndef KELVO_TOOLS_SERVE_ROUTES_H_
#define KELVO_TOOLS_SERVE_ROUTES_H_

#include <httplib.h>

#include <string>
#include <vector>

#include "feed.h"
#include "hub.h"
#include "log.h"
#include "metrics.h"
#include "options.h"
#include "source.h"
#include "stats.h"

namespace kelvo_tool {
namespace serve {

class Routes {
 public:
  Routes(const Options& options, Source& source, Hub& hub, Metrics& metrics, Stats& stats,
         const Feed& feed, Log& log)
      : options_(options),
        source_(source),
        hub_(hub),
        metrics_(metrics),
        stats_(stats),
        feed_(feed),
        log_(log) {}

  // Every request comes here first, before its body is read: GET requests
  // are answered here; a POST to a record's path is left to Set(), which
  // runs once the body is in, and any other request is refused.
  httplib::Server::HandlerResponse Route(const httplib::Request& req, httplib::Response& res);
  void Set(const httplib::Request& req, httplib::Response& res);
  // A JSON body for errors the HTTP library answers by itself (413, 400).
  void Error(const httplib::Request& req, httplib::Response& res);

  ServerFigures Figures() const;

 private:
  bool Authorized(const httplib::Request& req, httplib::Response& res, bool cookieOk);
  void Page(const httplib::Request& req, httplib::Response& res);
  void MetricsText(const httplib::Request& req, httplib::Response& res);
  void Schema(const Live& live, httplib::Response& res);
  void Groups(const Live& live, httplib::Response& res);
  void GroupRecords(const Live& live, const Group& group, const httplib::Request& req,
                    httplib::Response& res);
  void Record(const Live& live, RecordHandle h, bool names, httplib::Response& res);
  void Changes(const httplib::Request& req, httplib::Response& res);

  const Options& options_;
  Source& source_;
  Hub& hub_;
  Metrics& metrics_;
  Stats& stats_;
  const Feed& feed_;
  Log& log_;
};

// The path of a target, split at '/' and each segment percent-decoded;
// false for a target that is not a path or a segment that does not decode.
bool SplitPath(const std::string& target, std::vector<std::string>* segments);

// {"ok": false, "error": why} with `status`.
void Fail(httplib::Response& res, int status, const std::string& why);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_ROUTES_H_
