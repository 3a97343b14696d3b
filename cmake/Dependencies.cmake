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

if(NOT TARGET pv::re2)
  find_package(re2 CONFIG QUIET)
  if(TARGET re2::re2)
    add_library(pv::re2 ALIAS re2::re2)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
    add_library(pv::re2 ALIAS PkgConfig::RE2)
  endif()
endif()
