# Boost (headers only: Beast, Asio, JSON), RE2 and threads. The native build
# takes them from Debian's packages; the Windows cross build points
# PV_BOOST_INCLUDE_DIR at a folder holding only a `boost` link and finds the
# RE2 it built for mingw through its CMake package.
find_package(Threads REQUIRED)

if(NOT TARGET pv::boost)
  add_library(pv::boost INTERFACE IMPORTED)
  if(PV_BOOST_INCLUDE_DIR)
    target_include_directories(pv::boost SYSTEM INTERFACE ${PV_BOOST_INCLUDE_DIR})
  else()
    find_package(Boost 1.81 REQUIRED)
    target_link_libraries(pv::boost INTERFACE Boost::headers)
  endif()
  # Asio on its own threads, no deprecated pieces; JSON compiled in one file.
  target_compile_definitions(pv::boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB
                                                 BOOST_CONTAINER_NO_LIB)
endif()

# With PV_STATIC_RUNTIME (CMakeLists.txt), RE2's static archive where the
# system has one (Debian's libre2-dev does): a shared RE2 would bring the
# shared C++ runtime in beside the programs' own. PV_RE2_STATIC tells which
# was taken.
if(NOT TARGET pv::re2)
  find_package(re2 CONFIG QUIET)
  if(TARGET re2::re2)
    add_library(pv::re2 ALIAS re2::re2)
    get_target_property(pv_re2_type re2::re2 TYPE)
    if(pv_re2_type STREQUAL "STATIC_LIBRARY")
      set(PV_RE2_STATIC TRUE)
    endif()
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
    if(PV_STATIC_RUNTIME)
      find_library(PV_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBDIR} ${RE2_LIBRARY_DIRS})
    endif()
    if(PV_STATIC_RUNTIME AND PV_RE2_ARCHIVE)
      add_library(pv_re2_archive STATIC IMPORTED)
      set_target_properties(pv_re2_archive PROPERTIES IMPORTED_LOCATION ${PV_RE2_ARCHIVE})
      target_include_directories(pv_re2_archive INTERFACE ${RE2_INCLUDE_DIRS})
      target_link_libraries(pv_re2_archive INTERFACE Threads::Threads)
      add_library(pv::re2 ALIAS pv_re2_archive)
      set(PV_RE2_STATIC TRUE)
    else()
      add_library(pv::re2 ALIAS PkgConfig::RE2)
    endif()
  endif()
endif()
