# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# flavour: std::thread, std::mutex and std::stop_token need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the prefixes the
# build script passes in CMAKE_PREFIX_PATH (RE2 and GoogleTest built for
# mingw), never from the host's /usr: a host library would link into nothing
# but errors.
set(CMAKE_FIND_ROOT_PATH /usr/${PV_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
# pkg-config, too, sees only the sysroot's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${PV_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# mingw's static libstdc++ defines std::type_info::operator== out of line,
# while C++23 makes it an inline constexpr function. An object that keeps its
# own copy (as -O0 and -Os do) then clashes with the library's at the static
# link: "multiple definition of std::type_info::operator==". At -Og and -O2
# the inliner takes the tiny function everywhere and no copy is left, so the
# link keeps its full duplicate check. MinSizeRel (-Os) is not supported.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
