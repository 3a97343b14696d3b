# What a release build adds (scripts/release.sh turns it on with
# -DPV_RELEASE=ON): byte-for-byte reproducible output, install rules and the
# packages. Windows: a zip that holds the two .exe (the windowless program and
# the command line pv-tag.exe), a user README, the licence and the
# third-party notices. Linux: a .deb with both programs in /usr/bin, their
# man pages, a desktop entry, the icon and the same user README.
option(PV_RELEASE "Build for a release: reproducible, with install rules and CPack" OFF)
if(NOT PV_RELEASE)
  return()
endif()

# No build path may end up in the binary (__FILE__ in Boost's and our own
# error locations): the source tree, the build tree and every prefix the
# build takes libraries from get fixed names. GCC tries the last map first,
# so the build tree (inside the source tree) comes after it.
set(pv_maps "${CMAKE_SOURCE_DIR}=." "${CMAKE_BINARY_DIR}=build")
foreach(dir IN LISTS CMAKE_PREFIX_PATH PV_BOOST_INCLUDE_DIR)
  get_filename_component(name "${dir}" NAME)
  list(APPEND pv_maps "${dir}=/deps/${name}")
endforeach()
list(TRANSFORM pv_maps PREPEND "-ffile-prefix-map=")
target_compile_options(pv_build INTERFACE ${pv_maps})

set(PV_PACKAGE_NAME pv-tag-configurator)
set(PV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PV_ICON_SVG ${PV_PACKAGING_DIR}/pv-tag-configurator.svg)
# Written by scripts/third-party-notices.py after the build, from the
# installed packages' own copyright files.
set(PV_NOTICES_FILE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)

set(CPACK_PACKAGE_NAME ${PV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${PV_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sets the Tag ID and Network ID of a UWB ranging tag")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Every staged file gets the time of the last commit before it is archived.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ReleaseStaging.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# The user's manual: what both platforms share (connecting, applying, many
# tags, the record, the language), inside each platform's own README.
set(pv_manual_use ${PV_PACKAGING_DIR}/manual-use.txt.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pv_manual_use})
file(READ ${pv_manual_use} PV_MANUAL_USE)
string(CONFIGURE "${PV_MANUAL_USE}" PV_MANUAL_USE @ONLY)
string(STRIP "${PV_MANUAL_USE}" PV_MANUAL_USE)

# A README's title is its template's first line, filled in; the line of "="
# under it (@PV_TITLE_RULE@) is made as long as the title came out, whatever
# the length of the version put into it.
function(pv_title_rule template)
  file(STRINGS ${template} title LIMIT_COUNT 1)
  string(CONFIGURE "${title}" title @ONLY)
  string(LENGTH "${title}" length)
  string(REPEAT "=" ${length} rule)
  set(PV_TITLE_RULE ${rule} PARENT_SCOPE)
endfunction()

if(WIN32)
  install(TARGETS pv-tag-configurator pv-tag RUNTIME DESTINATION .)
  # Texts for Notepad: CRLF line ends (THIRD-PARTY-NOTICES.txt gets them
  # from scripts/third-party-notices.py --crlf). NEWLINE_STYLE turns only
  # the template's own line ends, not those inside a value put in, hence a
  # second pass over the filled-in text.
  pv_title_rule(${PV_PACKAGING_DIR}/README-windows.txt.in)
  configure_file(${PV_PACKAGING_DIR}/README-windows.txt.in ${CMAKE_BINARY_DIR}/README-lf.txt @ONLY)
  configure_file(${CMAKE_BINARY_DIR}/README-lf.txt ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt
                ${PV_NOTICES_FILE} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PV_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
  include(GNUInstallDirs)
  # Every symbol bound at start, so that the relocations can be read-only
  # from then on (full RELRO).
  set(pv_programs pv-tag-configurator pv-tag)
  foreach(program IN LISTS pv_programs)
    target_link_options(${program} PRIVATE -Wl,-z,now)
  endforeach()
  install(TARGETS ${pv_programs} RUNTIME DESTINATION bin)
  # The compilers' identification strings (.comment) serve no user; they go
  # after CPack's strip, from the staged copy only.
  foreach(program IN LISTS pv_programs)
    install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
  install(FILES ${PV_PACKAGING_DIR}/pv-tag-configurator.desktop DESTINATION share/applications)
  install(FILES ${PV_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
  set(pv_pngs)
  foreach(size 48 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}/pv-tag-configurator.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
      COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${PV_ICON_SVG}
      DEPENDS ${PV_ICON_SVG} COMMENT "Drawing the ${size} px icon")
    list(APPEND pv_pngs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  # A native package's changelog, dated by the last commit (string(TIMESTAMP)
  # follows SOURCE_DATE_EPOCH).
  set(PV_MAINTAINER "Zorivantel PV Tag Configurator developers <pv-tag-configurator@zorivantel.example>")
  string(TIMESTAMP PV_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PV_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
  # The man pages, one for each program, dated by nothing (gzip -n).
  set(pv_manuals)
  foreach(program IN LISTS pv_programs)
    set(page ${CMAKE_BINARY_DIR}/${program}.1)
    configure_file(${PV_PACKAGING_DIR}/${program}.1.in ${page} @ONLY)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND gzip -n -9 -c ${page} > ${page}.gz
      DEPENDS ${page})
    install(FILES ${page}.gz DESTINATION share/man/man1)
    list(APPEND pv_manuals ${page}.gz)
  endforeach()
  add_custom_target(pv_package_files ALL DEPENDS ${pv_pngs} ${CMAKE_BINARY_DIR}/changelog.gz
                                                 ${pv_manuals})
  set(pv_doc share/doc/${PV_PACKAGE_NAME})
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${pv_doc})
  pv_title_rule(${PV_PACKAGING_DIR}/README-linux.in)
  configure_file(${PV_PACKAGING_DIR}/README-linux.in ${CMAKE_BINARY_DIR}/README @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/README DESTINATION ${pv_doc})
  # The Debian copyright file: our licence, then Boost's, whose code is built
  # into the program (RE2 and the C++ runtime come as packages of their own).
  install(FILES ${PV_NOTICES_FILE} DESTINATION ${pv_doc} RENAME copyright)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME ${PV_PACKAGE_NAME})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PV_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Opening the page needs a browser; xdg-open finds it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the text
  # below it (CPack indents each line).
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A small program without a window of its own that sets the Tag ID (0-63)
and the four-digit Network ID of a UWB ranging tag plugged in by USB. It
serves its own page (Hebrew and English) on 127.0.0.1, opens the browser
on it, and ends by itself when the page is closed. The command line
pv-tag does the same from a terminal or a script.")
endif()

include(CPack)
