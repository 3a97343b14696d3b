# Turns the page into a C++ source that returns its bytes:
#   cmake -DIN=app.html -DOUT=page_data.cpp -DVERSION=1.0.3 -DICON=icon.svg -P Embed.cmake
# On the way, @PV_VERSION@ becomes the project version and @PV_ICON@ the icon
# as a data: URL, so the page names its version and shows its icon without
# loading anything.
file(READ "${IN}" page)
file(READ "${ICON}" svg)
# Percent-encode what a URL in a double-quoted attribute cannot carry as is.
string(REGEX REPLACE "[\r\n]+ *" " " svg "${svg}")
string(STRIP "${svg}" svg)
foreach(pair "%;%25" "#;%23" "\";%22" "<;%3C" ">;%3E")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REPLACE "${from}" "${to}" svg "${svg}")
endforeach()
string(REPLACE "@PV_VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@PV_ICON@" "data:image/svg+xml,${svg}" page "${page}")
file(WRITE "${OUT}.page" "${page}")
file(READ "${OUT}.page" hex HEX)
file(REMOVE "${OUT}.page")
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from app.html at build time; do not edit.\n#include \"web/page/page_data.hpp\"\n\nnamespace pv::web {\n\nnamespace {\nconst unsigned char page[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view appPage() { return {reinterpret_cast<const char*>(page), ${size}}; }\n\n}  // namespace pv::web\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
