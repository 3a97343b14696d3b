# Turns the page, as cmake/InlinePage.cmake put it together, and its
# scripts into a C++ source that returns their bytes:
#   cmake -DIN=page.html -DDIR=src/web/page -DSCRIPTS=app.js,logic.js
#         -DOUT=page_data.cpp [-DLIBRARIES=qrcode.js=/path/to/qrcode.mjs] -P Embed.cmake
# Each script is served from /page/NAME.js byte for byte as it is in DIR.
# LIBRARIES: modules of other projects (from node_modules), each NAME=FILE,
# served from /page/NAME byte for byte as FILE is.
foreach(var DIR SCRIPTS OUT)
  if(NOT DEFINED ${var} OR NOT DEFINED IN)
    message(FATAL_ERROR "Embed.cmake: -DIN, -DDIR, -DSCRIPTS and -DOUT are all needed")
  endif()
endforeach()

# The bytes of file as the body of a C array (each followed by a comma,
# sixteen to a line, and a 0 at the end), and their count in sizevar.
function(pv_embed_bytes file outvar sizevar)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${outvar} "${bytes}0" PARENT_SCOPE)
  set(${sizevar} ${size} PARENT_SCOPE)
endfunction()

pv_embed_bytes("${IN}" bytes size)
set(arrays "const unsigned char page[] = {\n${bytes}};\n")
set(table "")
string(REPLACE "," ";" scripts "${SCRIPTS}")
set(i 0)
foreach(name IN LISTS scripts)
  if(NOT name MATCHES "^[a-z][a-z0-9_]*\\.js$")
    message(FATAL_ERROR "Embed.cmake: ${name} is not a script of the page")
  endif()
  pv_embed_bytes("${DIR}/${name}" script_bytes script_size)
  string(APPEND arrays "const unsigned char script${i}[] = {\n${script_bytes}};\n")
  string(APPEND table "    {\"/page/${name}\", {reinterpret_cast<const char*>(script${i}), ${script_size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(DEFINED LIBRARIES AND NOT LIBRARIES STREQUAL "")
  string(REPLACE "," ";" libraries "${LIBRARIES}")
  foreach(pair IN LISTS libraries)
    if(NOT pair MATCHES "^([a-z][a-z0-9_]*\\.js)=(.+)$")
      message(FATAL_ERROR "Embed.cmake: ${pair} is not NAME.js=FILE")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(file "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Embed.cmake: ${file} is missing (npm ci at the top of the tree installs it)")
    endif()
    pv_embed_bytes("${file}" script_bytes script_size)
    string(APPEND arrays "const unsigned char script${i}[] = {\n${script_bytes}};\n")
    string(APPEND table "    {\"/page/${name}\", {reinterpret_cast<const char*>(script${i}), ${script_size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
endif()

file(WRITE "${OUT}.tmp" "// Generated from the page's sources (src/web/page) at build time; do not edit.
#include \"web/page/page_data.hpp\"

namespace pv::web {

namespace {
${arrays}
const pageScript scripts[] = {
${table}};
}  // namespace

std::string_view appPage() { return {reinterpret_cast<const char*>(page), ${size}}; }

const pageScript* findPageScript(std::string_view path) {
  for (const pageScript& s : scripts)
    if (s.path == path) return &s;
  return nullptr;
}

}  // namespace pv::web
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
