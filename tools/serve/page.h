// The page at /: the groups, and the records of one group in tables (one
// per record type, a column per field with its name and unit), rendered by
// the server so that it reads without JavaScript; its script then follows
// the group's change stream and updates values and ages in place.
#ifndef KELVO_TOOLS_SERVE_PAGE_H_
#define KELVO_TOOLS_SERVE_PAGE_H_

#include <cstdint>
#include <string>

#include "source.h"

namespace kelvo_tool {
namespace serve {

struct PageQuery {
  std::string group;   // "" : the first group
  std::string filter;  // records whose label holds it, ignoring ASCII case
  uint32_t offset = 0;
  uint32_t limit = 200;  // records shown at most (1 to 1000)
};

// `lastId`: the change stream's position the page's values are at least as
// new as.
std::string RenderPage(const Live& live, const PageQuery& query, const std::string& lastId,
                       bool allowSet);

// Text for HTML: &, <, >, " and ' escaped, bytes that are not UTF-8 replaced.
std::string Html(const std::string& text);
// A URL's query component.
std::string UrlComponent(const std::string& text);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_PAGE_H_
