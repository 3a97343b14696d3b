# Turns the page, as cmake/InlinePage.cmake put it together, into a C++
# source that returns its bytes:
#   cmake -DIN=page.html -DOUT=page_data.cpp -P Embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from the page's sources (src/web/page) at build time; do not edit.\n#include \"web/page/page_data.hpp\"\n\nnamespace pv::web {\n\nnamespace {\nconst unsigned char page[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view appPage() { return {reinterpret_cast<const char*>(page), ${size}}; }\n\n}  // namespace pv::web\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
