/*
 * Answers the server's HTTP requests: the page, metrics, JSON reads, a change stream and writes.
 * Route() splits the path, checks authorization and answers, except for a POST to a record, which
 * it lets pass so that Set() can run with the body. Set() therefore relies on the path shape
 * Route() has checked, and does its own, stricter authorization. A request works on a shared_ptr
 * to the current Live, so that its groups, types and handles stay valid when the source moves on
 * to another file. Counters in stats_ are raised along the way and gathered by Figures().
 */
#include "routes.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "page.h"
#include "set.h"

namespace kelvo_tool {
namespace serve {

namespace {

using Json = nlohmann::ordered_json;
using Handled = httplib::Server::HandlerResponse;

// Measured on the path as sent, still percent-encoded and without its query.
const std::size_t kLongestPath = 2048;
const uint32_t kMostListed = 10000;
const char kCookie[] = "kelvo_token";

// ordered_json keeps insertion order, so replies show members in the order the handlers add them.
// Invalid UTF-8 is replaced, not thrown on.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Reply(httplib::Response& res, const Json& j, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(Dump(j) + "\n", "application/json");
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Comparing all of both, so that the time taken tells nothing of where
// they part.
bool SameSecret(const std::string& a, const std::string& b) {
  // A difference in length sets a bit that the later |= cannot clear; without it "abc" would equal
  // "abcd", since the loop runs over `a` alone. Callers pass the request's text as `a`, so the
  // number of rounds follows what was sent.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Returns the first value under that name, or "" when there is none. In "a=1; kelvo_token=xyz" the
// second part loses its leading space and gives "xyz".
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    // A part of blanks alone has no start, and substr() would throw on npos.
    const std::size_t start = part.find_first_not_of(' ');
    part = start == std::string::npos ? "" : part.substr(start);
    // The "=" belongs to the comparison, so a longer name such as kelvo_token2 does not match.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// Whether a Host header names this machine's loopback, so that a page of
// another site cannot reach the server under a name of its own (DNS
// rebinding).
bool LoopbackHost(const std::string& host) {
  if (host.empty()) return true;  // HTTP/1.0
  std::string name = host;
  // Takes the port off: "[::1]:8080" gives "::1" and "localhost:8080" gives "localhost". A bracket
  // left open gives an empty name.
  if (name[0] == '[') {
    const std::size_t close = name.find(']');
    name = close == std::string::npos ? "" : name.substr(1, close - 1);
  } else {
    const std::size_t colon = name.rfind(':');
    // Only a lone colon starts a port; a bare "::1" has more than one and is kept whole.
    if (colon != std::string::npos && name.find(':') == colon) name = name.substr(0, colon);
  }
  return IsLoopback(name);
}

// A missing or malformed number, "-1" included, silently gives the default. Nine digits at most,
// 999999999, fit uint32_t, so std::stoul cannot throw and the cast loses nothing.
uint32_t Param(const httplib::Request& req, const char* name, uint32_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return otherwise;
  }
  return static_cast<uint32_t>(std::stoul(v));
}

// A schema's bound as it was most likely written: 3000, not 3000.0.
Json Bound(double v) {
  // Below 2^53 each whole number is exact as a double and fits int64_t. A bound such as 2.5 stays
  // as it is.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return Json(int64_t(v));
  return Json(v);
}

// Shared by Schema() and by Record(), which adds the value. Members without content are left out,
// so a reader must treat them as optional; a bound of 0 is still written, since the test is
// whether one is set.
Json FieldSchema(const Field& f) {
  Json j;
  j["id"] = f.id;
  if (!f.meta.name.empty()) j["name"] = f.meta.name;
  j["type"] = f.code;
  j["size"] = f.size;
  j["kind"] = codec::KindName(f.reading.kind);
  if (!f.meta.unit.empty()) j["unit"] = f.meta.unit;
  if (!f.meta.description.empty()) j["description"] = f.meta.description;
  if (f.meta.min) j["min"] = Bound(*f.meta.min);
  if (f.meta.max) j["max"] = Bound(*f.meta.max);
  if (f.meta.quality) j["quality"] = true;
  if (f.historyDepth) {
    j["history"] = {{"depth", f.historyDepth}};
    if (!f.historyGroups.empty()) j["history"]["groups"] = f.historyGroups;
  }
  return j;
}

// A time of 0 means no write and is given as null, not as a date.
Json TimeJson(uint64_t ns) { return ns ? Json(IsoTimeNs(ns)) : Json(nullptr); }

// ?keys=names: fields under the schema's names where it gives them.
bool NameKeys(const httplib::Request& req) { return req.get_param_value("keys") == "names"; }

}  // namespace

// Splits at "/" before decoding, so that %2F becomes a slash inside a segment. "/" gives no
// segments, "/a/" just "a", and "/a//b" keeps the empty one in the middle. On false, `segments`
// may be partly filled and must not be used.
bool SplitPath(const std::string& target, std::vector<std::string>* segments) {
  segments->clear();
  const std::string path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/' || path.size() > kLongestPath) return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string segment;
    for (std::size_t i = at; i < end; ++i) {
      if (path[i] != '%') {
        segment += path[i];
        continue;
      }
      // Both digits must lie within this segment, so "%4" at its end is refused before anything
      // past it is read.
      if (i + 2 >= end) return false;
      const int hi = Hex(path[i + 1]), lo = Hex(path[i + 2]);
      if (hi < 0 || lo < 0) return false;
      segment += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!segment.empty() || end < path.size()) segments->push_back(std::move(segment));
    at = end + 1;
  }
  return true;
}

void Fail(httplib::Response& res, int status, const std::string& why) {
  Json j;
  j["ok"] = false;
  j["error"] = why;
  Reply(res, j, status);
}

void Routes::Error(const httplib::Request&, httplib::Response& res) {
  // An answer that already has its own body keeps it; only bare statuses are filled in here.
  if (!res.body.empty()) return;
  switch (res.status) {
    case 413:
      // The limit depends on the current catalog's maxBody(), so the figure is worked out for each
      // reply.
      Fail(res, 413,
           "the body is larger than the " + std::to_string(SetBodyLimit(source_.Current()->catalog.maxBody())) +
               " bytes a write may have");
      break;
    case 404:
      Fail(res, 404, "no such path");
      break;
    default:
      Fail(res, res.status, "the request was refused (" + std::to_string(res.status) + ")");
  }
}

// On false the reply is already written and the caller must just return. Without a token, the Host
// header is the only test, and only when options_.loopback is set. With one, the bearer header is
// tried first and the cookie only if `cookieOk`: reads accept it, while writes do not, since a
// browser sends cookies unasked.
bool Routes::Authorized(const httplib::Request& req, httplib::Response& res, bool cookieOk) {
  if (options_.token.empty()) {
    if (options_.loopback && !LoopbackHost(req.get_header_value("Host"))) {
      Fail(res, 421, "this server answers to loopback names only (Host: " +
                         codec::Printable(req.get_header_value("Host")) + ")");
      return false;
    }
    return true;
  }
  const std::string auth = req.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  // substr() runs only after the prefix has matched, so a header shorter than "Bearer " cannot
  // make it throw.
  bool ok = auth.compare(0, bearer.size(), bearer) == 0 &&
            SameSecret(auth.substr(bearer.size()), options_.token);
  if (!ok && cookieOk) {
    const std::string cookie = CookieValue(req, kCookie);
    ok = !cookie.empty() && SameSecret(cookie, options_.token);
  }
  if (ok) return true;
  ++stats_.unauthorized;
  res.set_header("WWW-Authenticate", "Bearer realm=\"kelvo\"");
  Fail(res, 401, auth.empty() ? "this server needs a token: Authorization: Bearer TOKEN"
                              : "the token is not this server's");
  return false;
}

// The figures are read one after another, so under load they may belong to slightly different
// moments.
ServerFigures Routes::Figures() const {
  ServerFigures f;
  f.requests = stats_.requests;
  f.unauthorized = stats_.unauthorized;
  f.errors = stats_.errors;
  f.setsApplied = stats_.setsApplied;
  f.setsRefused = stats_.setsRefused;
  f.streams = hub_.streams();
  f.streamsOpened = hub_.opened();
  f.streamsDropped = hub_.dropped();
  f.events = hub_.events();
  f.reopens = source_.reopens();
  f.scrapes = stats_.scrapes;
  f.scrapeSeconds = double(stats_.scrapeNs) / 1e9;
  return f;
}

// Gives Unhandled only for a POST to a record's path; otherwise the reply is complete. Path and
// method are settled first, so 400 and 405 go out without a token. The database is consulted only
// after authorization, so a refused request learns nothing of its groups or records.
Handled Routes::Route(const httplib::Request& req, httplib::Response& res) {
  ++stats_.requests;
  std::vector<std::string> path;
  if (!SplitPath(req.target, &path)) {
    Fail(res, 400, "the path is not a path, longer than 2048 bytes, or badly percent-encoded");
    return Handled::Handled;
  }
  const bool api = path.size() >= 2 && path[0] == "api" && path[1] == "v1";
  // Matches /api/v1/groups/G/records/R. Set() indexes path[3] and path[5] on the strength of this
  // test.
  const bool recordPath = api && path.size() == 6 && path[2] == "groups" && path[4] == "records";
  if (req.method == "POST") {
    if (recordPath) return Handled::Unhandled;  // Set() takes it once the body is in
    // The body has not been read yet; on a connection kept open its bytes would be taken for the
    // next request.
    res.set_header("Connection", "close");
    Fail(res, 404, "POST goes to /api/v1/groups/G/records/R");
    return Handled::Handled;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Connection", "close");
    res.set_header("Allow", recordPath ? "GET, POST" : "GET");
    Fail(res, 405, req.method + " is not served here");
    return Handled::Handled;
  }
  // The page's own link with ?token= stores the token in a cookie, so that
  // a browser can follow the page's links and stream without a header.
  if (path.empty() && !options_.token.empty() && req.has_param("token")) {
    // Comes before Authorized(), as a browser that follows the link has neither header nor cookie
    // yet.
    if (!SameSecret(req.get_param_value("token"), options_.token)) {
      ++stats_.unauthorized;
      Fail(res, 401, "the token is not this server's");
      return Handled::Handled;
    }
    // HttpOnly keeps the token from scripts, SameSite=Strict from requests that other sites start.
    // Secure is added only with a TLS certificate, as browsers withhold such a cookie from plain
    // HTTP.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + options_.token +
                                     "; Path=/; HttpOnly; SameSite=Strict" +
                                     (options_.tlsCert.empty() ? "" : "; Secure"));
    // The redirect drops the query, so the token does not stay in the address shown; other
    // parameters of the link go with it.
    res.set_redirect("/");
    return Handled::Handled;
  }
  if (!Authorized(req, res, true)) return Handled::Handled;
  if (path.empty()) {
    Page(req, res);
    return Handled::Handled;
  }
  if (path.size() == 1 && path[0] == "metrics") {
    MetricsText(req, res);
    return Handled::Handled;
  }
  if (path.size() == 1 && path[0] == "favicon.ico") {
    // Browsers ask for an icon on their own; 204 answers that without content and without an
    // error.
    res.status = 204;
    return Handled::Handled;
  }
  if (!api || path.size() < 3) {
    Fail(res, 404, "no such path; the page is at /, the JSON under /api/v1, metrics at /metrics");
    return Handled::Handled;
  }
  // Held until the request is done: the group, type and handle found below belong to this Live and
  // must not be used with another.
  const std::shared_ptr<const Live> live = source_.Current();
  if (path.size() == 3 && path[2] == "schema") {
    Schema(*live, res);
  } else if (path.size() == 3 && path[2] == "changes") {
    Changes(req, res);
  } else if (path.size() == 3 && path[2] == "groups") {
    Groups(*live, res);
  } else if (path[2] == "groups" && path.size() >= 4) {
    const Group* group = live->catalog.GroupNamed(path[3]);
    if (group == nullptr) {
      Fail(res, 404, "no group \"" + codec::Printable(path[3]) + "\" in this database");
      return Handled::Handled;
    }
    if (path.size() == 4) {
      GroupRecords(*live, *group, req, res);
      return Handled::Handled;
    }
    // `h` is also 0 when the path names no record, so the path's shape is tested before `h`, to
    // answer "no such path" instead of "no record".
    const RecordHandle h =
        path[4] == "records" && path.size() >= 6 ? live->catalog.Find(live->db, *group, path[5]) : 0;
    // Only six segments, a record, or nine, ending in fields/F/history, get past this test. That
    // makes path[6] and path[8] valid in the branches below.
    if (path[4] != "records" || path.size() == 5 || (path.size() > 6 && path.size() != 9)) {
      Fail(res, 404, "no such path under a group");
    } else if (h == 0) {
      Fail(res, 404, "no record \"" + codec::Printable(path[5]) + "\" in group \"" +
                         codec::Printable(group->name) + "\"");
    } else if (path.size() == 6) {
      Record(*live, h, NameKeys(req), res);
    } else if (path[6] != "fields" || path[8] != "history") {
      Fail(res, 404, "no such path under a record");
    } else {
      const Type* type = live->catalog.TypeOf(live->db, h);
      const Field* field = type ? type->Named(path[7]) : nullptr;
      if (field == nullptr) {
        Fail(res, 404, "the record has no field \"" + codec::Printable(path[7]) + "\"");
      } else {
        Fail(res, 404, "field " + field->label +
                           " has no history: this server keeps none yet (the schema's "
                           "\"history\" asks for it)");
      }
    }
  } else {
    Fail(res, 404, "no such path under /api/v1");
  }
  return Handled::Handled;
}

void Routes::Page(const httplib::Request& req, httplib::Response& res) {
  PageQuery q;
  q.group = req.get_param_value("group");
  q.filter = req.get_param_value("q");
  q.offset = Param(req, "offset", 0);
  // The default is PageQuery's own, and RenderPage() clamps whatever number arrives.
  q.limit = Param(req, "limit", q.limit);
  // The stream's position first: the values read after it are as new.
  const std::string lastId = hub_.LastId();
  hub_.NoteRender();
  const std::shared_ptr<const Live> live = source_.Current();
  res.set_header("Cache-Control", "no-store");
  // What is not named here is shut off by default-src 'none'. The page's inline script and styles
  // need 'unsafe-inline', the change stream needs connect-src, and the filter form needs
  // form-action. A resource from another host would have to be added here.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'self'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(RenderPage(*live, q, lastId, options_.allowSet), "text/html; charset=utf-8");
}

void Routes::MetricsText(const httplib::Request& req, httplib::Response& res) {
  // A plain substring test: an Accept header that names the OpenMetrics type gets that format,
  // whatever its q values. The content type set below must follow the same choice.
  const bool openMetrics =
      req.get_header_value("Accept").find("application/openmetrics-text") != std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<const Live> live = source_.Current();
  // Figures() runs before the counters are raised, so a scrape reports the ones finished before it
  // and the first shows 0.
  std::string text = metrics_.Render(*live, openMetrics, Figures());
  ++stats_.scrapes;
  stats_.scrapeNs += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  res.set_content(std::move(text), openMetrics
                                       ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                       : "text/plain; version=0.0.4; charset=utf-8");
}

// Uses only what the catalog holds and reads no record. Without a schema file the member is null,
// so the key is there either way.
void Routes::Schema(const Live& live, httplib::Response& res) {
  Json types = Json::array();
  for (const Type& t : live.catalog.types()) {
    Json fields = Json::array();
    for (const Field& f : t.fields) fields.push_back(FieldSchema(f));
    types.push_back({{"name", t.name}, {"fields", std::move(fields)}});
  }
  Json groups = Json::array();
  for (const Group& g : live.catalog.groups()) {
    groups.push_back({{"name", g.name}, {"records", g.count}});
  }
  Json j;
  j["database"] = live.name;
  j["file"] = live.path;
  j["schemaFile"] = live.schemaFile.empty() ? Json(nullptr) : Json(live.schemaFile);
  j["records"] = live.catalog.records();
  j["types"] = std::move(types);
  j["groups"] = std::move(groups);
  Reply(res, j);
}

void Routes::Groups(const Live& live, httplib::Response& res) {
  Json groups = Json::array();
  for (const Group& g : live.catalog.groups()) {
    groups.push_back({{"name", g.name}, {"number", g.number}, {"records", g.count}});
  }
  Reply(res, Json{{"database", live.name}, {"groups", std::move(groups)}});
}

// Lists records without their field values, those without a type included. An offset past the end
// is cut to the count and gives an empty list. With 2500 records, offset=2000 and the default
// limit, `r` runs from 2001 to 2500.
void Routes::GroupRecords(const Live& live, const Group& group, const httplib::Request& req,
                          httplib::Response& res) {
  const uint32_t offset = std::min(Param(req, "offset", 0), group.count);
  const uint32_t limit = std::clamp<uint32_t>(Param(req, "limit", 1000), 1, kMostListed);
  Json records = Json::array();
  for (uint32_t r = offset + 1; r <= group.count && r <= uint64_t(offset) + limit; ++r) {
    const RecordState s = live.catalog.Read(live.db, (r << 16) | group.number);
    Json j;
    j["record"] = s.Label();
    const std::optional<uint32_t> id = s.Id();
    j["id"] = id ? Json(*id) : Json(nullptr);
    j["type"] = s.type ? Json(s.type->name) : Json(nullptr);
    j["handle"] = HandleText(s.handle);
    j["version"] = s.version;
    j["writeTime"] = TimeJson(s.writeTimeNs);
    records.push_back(std::move(j));
  }
  Json j;
  j["group"] = group.name;
  // The group's total, not the length of the list; with the cut offset beside it a client can tell
  // whether more records follow.
  j["records"] = group.count;
  j["offset"] = offset;
  j["list"] = std::move(records);
  Reply(res, j);
}

void Routes::Record(const Live& live, RecordHandle h, bool names, httplib::Response& res) {
  const RecordState s = live.catalog.Read(live.db, h);
  // Without a body and a type there are no values to give. The record does exist, so the answer is
  // 503, to be tried again, and not 404.
  if (!s.read || s.type == nullptr) {
    Fail(res, 503, live.catalog.held().Is(h)
                       ? "the record is held by a writer that does not go on; try again later"
                       : "the record stayed held by a writer for a second; try again");
    return;
  }
  const Group* group = live.catalog.GroupOf(h);
  Json j;
  j["group"] = group->name;
  j["record"] = s.Label();
  const std::optional<uint32_t> id = s.Id();
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["type"] = s.type->name;
  j["handle"] = HandleText(h);
  j["version"] = s.version;
  j["writeTime"] = TimeJson(s.writeTimeNs);
  j["writeTimeNs"] = s.writeTimeNs;
  Json fields = Json::object();
  for (const Field& f : s.type->fields) {
    // Tested before f.offset is used, since the body need not hold each field of its type.
    if (!s.Holds(f)) continue;
    Json field = FieldSchema(f);
    // Goes through text to turn ValueJson()'s result into ordered_json, the type of this reply.
    field["value"] = Json::parse(ValueJson(f, s.body.data() + f.offset).dump());
    // The library keeps versions and write times by record: each field
    // shows its record's.
    field["version"] = s.version;
    field["writeTime"] = TimeJson(s.writeTimeNs);
    fields[Type::Key(f, names)] = std::move(field);
  }
  j["fields"] = std::move(fields);
  Reply(res, j);
}

// Sets the stream up and returns; the events are written later, by the provider. The Live serves
// only to turn the group's name into its number, which stays 0 when the request names none.
void Routes::Changes(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<const Live> live = source_.Current();
  uint32_t group = 0;
  if (req.has_param("group")) {
    const Group* g = live->catalog.GroupNamed(req.get_param_value("group"));
    if (g == nullptr) {
      Fail(res, 404, "no group \"" + codec::Printable(req.get_param_value("group")) +
                         "\" in this database");
      return;
    }
    group = g->number;
  }
  // A browser that reconnects sends Last-Event-ID itself, while its URL still carries the first
  // `after`, so the header is the newer position and wins.
  std::string after = req.get_header_value("Last-Event-ID");
  if (after.empty()) after = req.get_param_value("after");
  std::shared_ptr<Hub::Stream> stream = hub_.Join(group, NameKeys(req), after);
  if (!stream) {
    res.set_header("Retry-After", "5");
    Fail(res, 503, "this server has " + std::to_string(options_.maxClients) +
                       " change streams open, as many as --max-clients lets it");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  // Shared, because the provider cannot change a value it captured by copy, and copies of it must
  // see the same flag.
  auto first = std::make_shared<bool>(true);
  // The library calls the provider again and again until it returns false. It captures `this`, so
  // the Routes object must outlive open streams. The last callback runs when the response is over,
  // finished or broken off, and gives the stream back to the hub.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream, first](std::size_t, httplib::DataSink& sink) {
        std::string text;
        if (*first) {
          // Opens the stream at the client at once, and asks it to come
          // back after 2 s when the connection breaks.
          *first = false;
          text = "retry: 2000\n: kelvo change stream\n\n";
          return sink.write(text.data(), text.size());
        }
        if (!hub_.Next(*stream, std::chrono::seconds(60), &text)) return false;
        // Empty text is not an end: returning true without writing keeps the stream open for the
        // next call.
        return text.empty() || sink.write(text.data(), text.size());
      },
      [this, stream](bool) { hub_.Leave(stream); });
}

// Tests run from the request inwards: authorization, the write options, group, record, content
// type, body, then whether record and file can take a write now. Bytes change only in
// WriteFields(), so a refusal before it leaves the record as it was.
void Routes::Set(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res, false)) return;
  std::vector<std::string> path;
  // The result is not looked at, as Route() has already split this same target without error.
  SplitPath(req.target, &path);
  // Counts, logs and answers a refusal in Fail()'s shape, with `more` merged in last. A failed
  // authorization does not come here: Authorized() answers and counts it.
  auto refuse = [&](int status, const std::string& why, const Json& more = Json::object()) {
    ++stats_.setsRefused;
    log_.Info("set " + (path.size() == 6 ? path[3] + "/" + path[5] : req.path) +
              " refused: " + why);
    Json j;
    j["ok"] = false;
    j["error"] = why;
    j.update(more);
    Reply(res, j, status);
  };
  if (!options_.allowSet) {
    refuse(403, "this server takes no writes (start it with --allow-set)");
    return;
  }
  const std::shared_ptr<const Live> live = source_.Current();
  const Group* group = live->catalog.GroupNamed(path[3]);
  if (group == nullptr) {
    refuse(404, "no group \"" + codec::Printable(path[3]) + "\" in this database");
    return;
  }
  // An empty list puts no limit on the groups.
  if (!options_.allowSetGroups.empty() &&
      std::find(options_.allowSetGroups.begin(), options_.allowSetGroups.end(), group->name) ==
          options_.allowSetGroups.end()) {
    refuse(403, "group " + group->name + " takes no writes here (--allow-set-group)");
    return;
  }
  const RecordHandle h = live->catalog.Find(live->db, *group, path[5]);
  // No handle and no type end in the same 404, since the body cannot be parsed without the type.
  const Type* type = h ? live->catalog.TypeOf(live->db, h) : nullptr;
  if (type == nullptr) {
    refuse(404, "no record \"" + codec::Printable(path[5]) + "\" in group \"" +
                    codec::Printable(group->name) + "\"");
    return;
  }
  const std::string contentType = req.get_header_value("Content-Type");
  // Compares just the 16 characters of "application/json", so a parameter after them, as in
  // "application/json; charset=utf-8", is accepted.
  if (contentType.compare(0, 16, "application/json") != 0) {
    refuse(415, "a write's body is JSON: Content-Type: application/json");
    return;
  }
  uint32_t bodySize = 0;
  // Called only for the body's size, hence the null arguments; ParseSet() gets it along with the
  // type.
  Kelvo_ReadRecordSnapshot(live->db, h, nullptr, &bodySize, nullptr);
  std::vector<FieldBytes> writes;
  SetRefusal refusal;
  // The whole body is parsed before anything is written, so a fault in one field refuses them all.
  if (!ParseSet(req.body, *type, bodySize, &writes, &refusal)) {
    // The field at fault and the bounds that refused it, for programs.
    Json more = Json::object();
    if (!refusal.field.empty()) more["field"] = refusal.field;
    if (refusal.min) more["min"] = Bound(*refusal.min);
    if (refusal.max) more["max"] = Bound(*refusal.max);
    refuse(refusal.status, refusal.error, more);
    return;
  }
  // Asked first, so that a record known to be held is refused at once and WriteFields() is not
  // left to wait for it.
  if (live->catalog.held().Is(h)) {
    refuse(503, "the record is held by a writer that does not go on; nothing was written");
    return;
  }
  // A write into records that the file no longer names would be seen by
  // nobody: the file is looked at on both sides of it.
  if (live->stale || !live->identity.Same()) {
    // Marks this Live, so that later writes to it are refused by the first half of the test,
    // without looking at the file again.
    live->stale = true;
    refuse(503, options_.file + " was saved anew; the server is opening the new file, send the "
                                "write again");
    return;
  }
  if (!WriteFields(live->db, h, writes)) {
    refuse(503, "the record stayed held by another writer for a second; nothing was written");
    return;
  }
  // WriteFields() has succeeded here, but into records of the replaced file, so the client must
  // get an error and no version. The attempt counts as refused.
  if (!live->identity.Same()) {
    live->stale = true;
    refuse(503, options_.file + " was saved anew during the write, which went to the old "
                                "records; send it again");
    return;
  }
  uint64_t version = 0, time = 0;
  // Read after the write, so the version reported may already be that of another writer who came
  // right behind.
  Kelvo_GetRecordVersion(live->db, h, &version, &time);
  ++stats_.setsApplied;
  Json j;
  j["ok"] = true;
  j["version"] = version;
  j["writeTime"] = TimeJson(time);
  Reply(res, j);
}

}  // namespace serve
}  // namespace kelvo_tool
