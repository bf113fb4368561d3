# Writes the page as a C++ array of its bytes (a raw string could meet its
# own delimiter in the page).
file(READ ${IN} bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${bytes}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Made at build time from page.html; do not edit.\n"
  "#include <cstddef>\n"
  "namespace kelvo_tool { namespace serve {\n"
  "extern const char kPageHtml[] = {\n${body}};\n"
  "extern const std::size_t kPageHtmlSize = ${size};\n"
  "}  // namespace serve\n}  // namespace kelvo_tool\n")
