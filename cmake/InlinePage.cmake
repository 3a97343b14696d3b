# Puts the page's document together from its sources and checks its
# scripts:
#   cmake -DDIR=src/web/page -DSOURCES=index.html,style.css,texts.js,logic.js,app.js
#         -DOUT=page.html -DVERSION=<version> -DICON=icon.svg -P InlinePage.cmake
#
# index.html is the page as a browser would load it from the sources. Two
# lines of it, each a tag standing alone on its line, are replaced:
#   <link rel="stylesheet" href="NAME.css">        by <style> with NAME.css
#   <script type="module" src="NAME.js"></script>  by the same tag with
#       src="/page/NAME.js", where the program serves its scripts
# and @PV_VERSION@ becomes the project version and @PV_ICON@ the icon as a
# data: URL, so the page names its version and shows its icon without
# loading anything.
#
# The scripts are ES modules, served each from its own path as it stands
# (cmake/Embed.cmake): no script is inline, so the page's policy allows
# none. The browser loads NAME.js and every module it imports, from beside
# it; the build reads the same ones to fail at once where the page would
# fail in the browser, or load a file the build does not serve. A module
# may hold only these two forms of import and export, and anything else of
# the kind fails the build rather than being guessed at:
#   import { a, b } from "./name.js";     (its names may run over several lines)
#   export function|async function|const|let|var|class name ...  (at a line's start)
# Also failing: import() and import.meta, a renaming ("a as b"), a name
# imported that its module does not export, a module that is not a .js file
# beside index.html, "</style" in a style sheet, an unknown @PV_...@, and a
# file read that SOURCES does not list or one listed that is not read
# (SOURCES is what the build watches and embeds). Modules may import each
# other in a cycle, as the browser allows: their top level then only
# declares, and what runs at the start runs from the module index.html loads.
cmake_minimum_required(VERSION 3.25)

foreach(var DIR SOURCES OUT VERSION ICON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InlinePage.cmake: -D${var}=... is missing")
  endif()
endforeach()
string(REPLACE "," ";" listed "${SOURCES}")
set_property(GLOBAL PROPERTY pv_page_read "")
set_property(GLOBAL PROPERTY pv_page_done "")
set_property(GLOBAL PROPERTY pv_page_imports "")

function(pv_page_fail file message)
  message(FATAL_ERROR "page source ${file}: ${message}")
endfunction()

# Reads one source of the page, which must be listed in SOURCES.
function(pv_page_read name outvar)
  if(NOT name IN_LIST listed)
    pv_page_fail(${name} "not listed in SOURCES (src/web/CMakeLists.txt), so the build would not see it change")
  endif()
  file(READ "${DIR}/${name}" text)
  set_property(GLOBAL APPEND PROPERTY pv_page_read ${name})
  set(${outvar} "${text}" PARENT_SCOPE)
endfunction()

# Calls the macro named callback for each line of the variable textvar, with
# the line in line (and without its CR, if any, in bare). Lines are cut with
# FIND and SUBSTRING, never as a CMake list, which would split them at ";".
macro(pv_page_lines textvar callback)
  set(pv_rest "${${textvar}}")
  while(NOT pv_rest STREQUAL "")
    string(FIND "${pv_rest}" "\n" pv_end)
    if(pv_end EQUAL -1)
      set(line "${pv_rest}")
      set(pv_rest "")
    else()
      string(SUBSTRING "${pv_rest}" 0 ${pv_end} line)
      math(EXPR pv_end "${pv_end} + 1")
      string(SUBSTRING "${pv_rest}" ${pv_end} -1 pv_rest)
    endif()
    string(REGEX REPLACE "\r$" "" bare "${line}")
    cmake_language(CALL ${callback})
  endwhile()
endmacro()

set(pv_ident "[A-Za-z_$][A-Za-z0-9_$]*")
set(pv_kinds "(async function\\*? |function\\*? |const |let |var |class )")

# One import statement of module: the module it names is read too, and
# must export every name asked for (checked once every module is read).
function(pv_page_import module number statement)
  if(NOT statement MATCHES "^import {([^}]*)} from \"\\./([^\"]*)\";$")
    pv_page_fail(${module} "line ${number}: an import of a form this build does not take: ${statement}")
  endif()
  set(from "${CMAKE_MATCH_2}")
  # The names between the braces, each cut free of the blanks around it; a
  # comma may end the list. Whatever is not a plain name ("a as b") has no
  # place here.
  string(REGEX REPLACE ",[ \n]*$" "" names "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" names "${names}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    if(NOT name MATCHES "^${pv_ident}$")
      pv_page_fail(${module} "line ${number}: an import of a form this build does not take: ${statement}")
    endif()
    set_property(GLOBAL APPEND PROPERTY pv_page_imports "${module}|${number}|${from}|${name}")
  endforeach()
  pv_page_module(${from})
endfunction()

# One line of module (in pv_page_module's scope).
macro(pv_page_module_line)
  math(EXPR number "${number} + 1")
  if(NOT pending STREQUAL "")
    # The rest of an import whose names run over several lines.
    string(APPEND pending "\n${bare}")
    if(bare MATCHES "}")
      pv_page_import(${module} ${pending_from} "${pending}")
      set(pending "")
    endif()
  elseif(bare MATCHES "^import {[^}]*$")
    set(pending "${bare}")
    set(pending_from ${number})
  elseif(bare MATCHES "^import[ {]")
    pv_page_import(${module} ${number} "${bare}")
  elseif(bare MATCHES "^export ")
    if(NOT bare MATCHES "^export ${pv_kinds}(${pv_ident})")
      pv_page_fail(${module} "line ${number}: an export of a form this build does not take: ${bare}")
    endif()
    set_property(GLOBAL APPEND PROPERTY pv_page_exports_${module} "${CMAKE_MATCH_2}")
  elseif(bare MATCHES "^[ \t]*(import|export)([ {*]|$)" OR bare MATCHES "(^|[^A-Za-z0-9_$.])import *[(.]")
    pv_page_fail(${module} "line ${number}: an import or export of a form this build does not take: ${bare}")
  endif()
endmacro()

# Reads module, and every module it imports, each once.
function(pv_page_module module)
  get_property(done GLOBAL PROPERTY pv_page_done)
  if(module IN_LIST done)
    return()
  endif()
  if(NOT module MATCHES "^[a-z][a-z0-9_]*\\.js$")
    pv_page_fail(${module} "a module is a .js file beside index.html")
  endif()
  set_property(GLOBAL APPEND PROPERTY pv_page_done ${module})
  set_property(GLOBAL PROPERTY pv_page_exports_${module} "")
  pv_page_read(${module} text)
  set(pending "")
  set(number 0)
  pv_page_lines(text pv_page_module_line)
  if(NOT pending STREQUAL "")
    pv_page_fail(${module} "line ${pending_from}: an import that does not end")
  endif()
endfunction()

file(READ "${ICON}" svg)
# Percent-encode what a URL in a double-quoted attribute cannot carry as is.
string(REGEX REPLACE "[\r\n]+ *" " " svg "${svg}")
string(STRIP "${svg}" svg)
foreach(pair "%;%25" "#;%23" "\";%22" "<;%3C" ">;%3E")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REPLACE "${from}" "${to}" svg "${svg}")
endforeach()

pv_page_read(index.html index)
string(REPLACE "@PV_VERSION@" "${VERSION}" index "${index}")
string(REPLACE "@PV_ICON@" "data:image/svg+xml,${svg}" index "${index}")
# One line of index.html.
macro(pv_page_index_line)
  string(TOLOWER "${bare}" lower)
  if(bare MATCHES "^<link rel=\"stylesheet\" href=\"([a-z][a-z0-9_]*\\.css)\">$")
    set(sheet "${CMAKE_MATCH_1}")
    pv_page_read(${sheet} css)
    string(TOLOWER "${css}" lower)
    if(lower MATCHES "</style")
      pv_page_fail(${sheet} "\"</style\" would end the inline style")
    endif()
    if(NOT css MATCHES "\n$")
      string(APPEND css "\n")
    endif()
    string(APPEND pv_out "<style>\n${css}</style>\n")
  elseif(bare MATCHES "^<script type=\"module\" src=\"([a-z][a-z0-9_]*\\.js)\"></script>$")
    math(EXPR scripts "${scripts} + 1")
    if(scripts GREATER 1)
      pv_page_fail(index.html "more than one script: the page starts from one module")
    endif()
    pv_page_module(${CMAKE_MATCH_1})
    string(APPEND pv_out "<script type=\"module\" src=\"/page/${CMAKE_MATCH_1}\"></script>\n")
  elseif(lower MATCHES "<script|<link[^>]*stylesheet|<style")
    pv_page_fail(index.html "a script or style this build does not take: ${bare}")
  else()
    string(APPEND pv_out "${line}\n")
  endif()
endmacro()
set(scripts 0)
set(pv_out "")
pv_page_lines(index pv_page_index_line)
if(NOT index MATCHES "\n$")
  # Keep the document's last byte what index.html's was.
  string(REGEX REPLACE "\n$" "" pv_out "${pv_out}")
endif()

if(pv_out MATCHES "@PV_[A-Z_]*@")
  pv_page_fail(index.html "${CMAKE_MATCH_0} is not a placeholder this build fills in")
endif()
get_property(imports GLOBAL PROPERTY pv_page_imports)
foreach(entry IN LISTS imports)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 module)
  list(GET parts 1 number)
  list(GET parts 2 from)
  list(GET parts 3 name)
  get_property(offered GLOBAL PROPERTY pv_page_exports_${from})
  if(NOT name IN_LIST offered)
    pv_page_fail(${module} "line ${number}: ${from} does not export ${name}")
  endif()
endforeach()
get_property(read GLOBAL PROPERTY pv_page_read)
foreach(name IN LISTS listed)
  if(NOT name IN_LIST read)
    pv_page_fail(${name} "listed in SOURCES but not used by index.html")
  endif()
endforeach()

file(WRITE "${OUT}.tmp" "${pv_out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
