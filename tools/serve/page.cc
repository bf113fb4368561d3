/*
 * Renders the whole page on the server as one string. RenderPage() picks a group, walks its
 * records in order, keeps those that match the filter and fall in the asked window, and gathers
 * them into one table per record type. The markup grows in a single body string, which goes into
 * the template together with the title and a JSON state. Text from the database or the request
 * passes through Html(), UrlComponent() or ScriptJson(), depending on where it lands.
 */
#include "page.h"

#include <algorithm>
#include <cstring>
#include <string_view>


namespace kelvo_tool {
namespace serve {

extern const char kPageHtml[];
extern const std::size_t kPageHtmlSize;

namespace {

// RenderPage() clamps the limit to this, so a limit of 5000 shows 1000 records at most and a limit
// of 0 shows one.
const uint32_t kMostShown = 1000;

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged. The filter, the
// labels it is matched against and the data-name attribute all go through here, so they share one
// folding.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The template's text between markers: the page has three slots.
void Fill(std::string* out, std::string_view slot, const std::string& with) {
  // Only the first occurrence is replaced; a template without the marker stays as it is, with no
  // error.
  const std::size_t at = out->find(slot);
  if (at != std::string::npos) out->replace(at, slot.size(), with);
}

// From 10 s on, ages are whole numbers in a unit that leaves at least two of it: 119 s stays "119
// s", 120 s becomes "2 min", 7200 s "2 h" and 172800 s "2 d". A write time of 0 stands for no
// write.
std::string AgeText(uint64_t writeNs, uint64_t nowNs) {
  if (writeNs == 0) return "never";
  // A write later than the page's clock reading counts as age 0; the unsigned subtraction would
  // otherwise wrap to centuries.
  const double s = writeNs > nowNs ? 0 : double(nowNs - writeNs) / 1e9;
  char buf[32];
  if (s < 10) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else if (s < 120) {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  } else if (s < 7200) {
    std::snprintf(buf, sizeof buf, "%.0f min", s / 60);
  } else if (s < 172800) {
    std::snprintf(buf, sizeof buf, "%.0f h", s / 3600);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f d", s / 86400);
  }
  return buf;
}

// The result is still unescaped, so the caller passes it through Html(). A string loses its JSON
// quotes, an object is shown by its "hex" member, and other values appear as JSON writes them.
std::string ShownValue(const Field& f, const uint8_t* data) {
  const nlohmann::json j = ValueJson(f, data);
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object()) return "hex " + j.value("hex", "");
  return j.dump();
}

// JSON inside <script>: "</" would end the element.
std::string ScriptJson(const nlohmann::json& j) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw and lose the
  // page.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      out += "\\u003c";
    } else {
      out += text[i];
    }
  }
  return out;
}

// One table of the page. `type` is borrowed from the catalog and compared by address, so it must
// not outlive the Live being rendered.
struct Shown {
  const Type* type;
  std::vector<RecordState> records;
};

}  // namespace

std::string Html(const std::string& text) {
  std::string out;
  for (char c : ValidUtf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for
        // control characters. The carriage return is among those replaced.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += "&#xFFFD;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Works on bytes, so "é" in UTF-8 becomes %C3%A9. A slash becomes %2F, which keeps a name that
// contains one a single path segment.
std::string UrlComponent(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RenderPage(const Live& live, const PageQuery& query, const std::string& lastId,
                       bool allowSet) {
  const Catalog& catalog = live.catalog;
  // One clock reading serves all ages and the state's nowNs, so they agree on one moment.
  const uint64_t now = NowNs();
  // `group` is null in two cases: an unknown name gets a message in the body, a database without
  // groups a note in the navigation.
  const Group* group = query.group.empty()
                           ? (catalog.groups().empty() ? nullptr : &catalog.groups().front())
                           : catalog.GroupNamed(query.group);
  std::string body = "<header><h1>" + Html(live.name) + "</h1><span class=\"file\">" +
                     Html(live.path) + "</span><span id=\"status\">static</span></header>\n<nav>";
  for (const Group& g : catalog.groups()) {
    body += "<a href=\"?group=" + UrlComponent(g.name) + "\"" +
            (&g == group ? " class=\"current\"" : "") + ">" + Html(g.name) +
            "</a> <span class=\"count\">" + std::to_string(g.count) + "</span>";
  }
  if (catalog.groups().empty()) body += "<span class=\"note\">The database has no groups.</span>";
  body += "</nav>\n";
  if (!query.group.empty() && group == nullptr) {
    body += "<main><p class=\"note\">There is no group named " + Html(query.group) +
            ".</p></main>";
  } else if (group != nullptr) {
    body += "<form class=\"filter\" method=\"get\"><input type=\"hidden\" name=\"group\" value=\"" +
            Html(group->name) + "\"><input type=\"search\" id=\"filter\" name=\"q\" value=\"" +
            Html(query.filter) +
            "\" placeholder=\"Filter records\" aria-label=\"Filter records\"> "
            "<button>Filter</button></form>\n<main><h2>" +
            Html(group->name) + "</h2>";
    // The records of this page, by their type in the order first met.
    std::vector<Shown> tables;
    const std::string needle = Lower(query.filter);
    const uint32_t limit = std::clamp<uint32_t>(query.limit, 1, kMostShown);
    uint32_t matched = 0;
    for (uint32_t r = 1; r <= group->count; ++r) {
      // Record numbers start at 1 and sit above the lower 16 bits, which hold the group: record 3
      // of group 5 is 0x30005.
      const RecordHandle h = (r << 16) | group->number;
      RecordState s;
      // The filter needs the label, so every record is read when there is one. Without it, only
      // records inside the window are read, further down.
      if (!needle.empty()) {
        s = catalog.Read(live.db, h);
        if (Lower(s.Label()).find(needle) == std::string::npos) continue;
      }
      const uint32_t index = matched++;
      if (index < query.offset || index >= uint64_t(query.offset) + limit) {
        // A filtered walk goes on past the window, as its total is known only at the end.
        // Unfiltered it can stop: with offset 200, limit 200 and 1000 records, record 401 has
        // index 400 and ends the loop.
        if (needle.empty() && index >= uint64_t(query.offset) + limit) {
          matched = group->count;  // without a filter every record matches
          break;
        }
        continue;
      }
      if (needle.empty()) s = catalog.Read(live.db, h);
      // Without a type there are no columns to show. The record still counts in `matched`, so a
      // page can have fewer rows than its limit.
      if (s.type == nullptr) continue;
      auto it = std::find_if(tables.begin(), tables.end(),
                             [&](const Shown& t) { return t.type == s.type; });
      if (it == tables.end()) it = tables.insert(tables.end(), Shown{s.type, {}});
      it->records.push_back(std::move(s));
    }
    const uint32_t first = std::min(query.offset, matched);
    const uint32_t last = std::min<uint64_t>(uint64_t(query.offset) + limit, matched);
    body += "<p class=\"pages\">" +
            (matched == 0 ? std::string("No records") + (needle.empty() ? "" : " match")
                          : "Records " + std::to_string(first + 1) + " to " +
                                std::to_string(last) + " of " + std::to_string(matched)) +
            (allowSet ? "; this server takes writes" : "");
    const std::string base = "?group=" + UrlComponent(group->name) +
                             (query.filter.empty() ? "" : "&q=" + UrlComponent(query.filter)) +
                             "&limit=" + std::to_string(limit) + "&offset=";
    // The difference stops at 0, as unsigned numbers would wrap: with limit 200, offset 50 leads
    // back to 0 and offset 300 to 100.
    if (first > 0) {
      body += "<a href=\"" + base + std::to_string(first > limit ? first - limit : 0) +
              "\">previous</a>";
    }
    if (last < matched) body += "<a href=\"" + base + std::to_string(last) + "\">next</a>";
    body += "</p>\n";
    for (const Shown& t : tables) {
      if (tables.size() > 1) body += "<h3>" + Html(t.type->name) + "</h3>";
      body += "<table data-type=\"" + Html(t.type->name) +
              "\"><thead><tr><th>record</th><th>ID</th><th>age</th>";
      // Gathered once per table, so that header and rows run in the same order. The ID and name
      // fields are left out because each row opens with the label and the ID.
      std::vector<const Field*> columns;
      for (const Field& f : t.type->fields) {
        if (f.id == kIdField || f.id == kNameField || f.size == 0) continue;
        columns.push_back(&f);
        body += "<th title=\"" +
                Html(f.meta.description.empty() ? "field " + std::to_string(f.id)
                                                : f.meta.description) +
                "\">" + Html(f.label) +
                (f.meta.unit.empty() ? "" : " <small>" + Html(f.meta.unit) + "</small>") +
                "</th>";
      }
      body += "</tr></thead><tbody>\n";
      for (const RecordState& s : t.records) {
        const std::string label = s.Label();
        const std::optional<uint32_t> id = s.Id();
        body += "<tr data-h=\"" + std::to_string(s.handle) + "\"" +
                (s.read ? "" : " class=\"held\"") + " data-v=\"" +
                std::to_string(s.version) + "\" data-t=\"" +
                (s.writeTimeNs ? std::to_string(s.writeTimeNs) : "") + "\" data-name=\"" +
                Html(Lower(label)) + "\"><td>" + Html(label) + "</td><td>" +
                (id ? std::to_string(*id) : "") + "</td><td class=\"age\">" +
                (s.read ? AgeText(s.writeTimeNs, now) : "held") + "</td>";
        for (const Field* f : columns) {
          if (!s.read) {
            // Held: its cells wait for the values the stream brings once it reads.
            body += "<td data-f=\"" + std::to_string(f->id) + "\"" +
                    (f->numeric ? " class=\"num\"" : "") + "><span class=\"v\"></span>" +
                    (f->meta.unit.empty() ? "" : " <small>" + Html(f->meta.unit) + "</small>") +
                    "<span class=\"age\"></span></td>";
            continue;
          }
          // Must come before the body is touched, since the field's offset counts only if the
          // record holds it. The empty cell keeps later columns aligned.
          if (!s.Holds(*f)) {
            body += "<td></td>";
            continue;
          }
          const std::string historyUrl =
              "api/v1/groups/" + UrlComponent(group->name) + "/records/" +
              UrlComponent("@" + HandleText(s.handle)) + "/fields/" + std::to_string(f->id) +
              "/history";
          body += "<td data-f=\"" + std::to_string(f->id) + "\" data-t=\"" +
                  (s.writeTimeNs ? std::to_string(s.writeTimeNs) : "") + "\"" +
                  (f->numeric ? " class=\"num\"" : "") +
                  (f->HistoryIn(group->name) ? " data-history=\"" + Html(historyUrl) + "\"" : "") +
                  "><span class=\"v\">" + Html(ShownValue(*f, s.body.data() + f->offset)) +
                  "</span>" + (f->meta.unit.empty() ? "" : " <small>" + Html(f->meta.unit) + "</small>") +
                  "<span class=\"age\">" + AgeText(s.writeTimeNs, now) + "</span>" +
                  (f->HistoryIn(group->name) ? "<svg class=\"trend\"></svg>" : "") + "</td>";
        }
        body += "</tr>\n";
      }
      body += "</tbody></table>\n";
    }
    body += "</main>";
  }
  nlohmann::json state = {{"database", live.name},
                          {"group", group ? group->name : ""},
                          {"lastId", lastId},
                          {"nowNs", now}};
  std::string page(kPageHtml, kPageHtmlSize);
  // Title and state cannot contain a marker, as both have "<" escaped, so the later searches find
  // the template's own slots. The body goes in last and is not searched.
  Fill(&page, "<!--KELVO:TITLE-->", Html(live.name) + (group ? " · " + Html(group->name) : ""));
  Fill(&page, "<!--KELVO:STATE-->", ScriptJson(state));
  Fill(&page, "<!--KELVO:BODY-->", body);
  return page;
}

}  // namespace serve
}  // namespace kelvo_tool
