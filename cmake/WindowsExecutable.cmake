# The Windows forms of pv-tag-configurator and pv-tag: one self-contained .exe
# each, the first for the GUI subsystem and the command line for the console
# one, with the same icon and version information and a manifest built in.
# Included by the top-level CMakeLists.txt when the target is Windows.
enable_language(RC)

set(PV_PRODUCT_NAME "ZORIVANTEL PV Tag Configurator")

# The application icon, drawn from the SVG at build time: one .ico with the
# sizes Explorer, the taskbar and the title bar ask for (256 stored as PNG).
find_program(PV_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PV_ICOTOOL icotool REQUIRED)
set(PV_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/pv-tag-configurator.svg)
set(PV_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/pv-tag-configurator.ico)
set(pv_icon_cmds)
set(pv_icon_pngs)
foreach(size 16 24 32 48 64 128 256)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icon-${size}.png)
  list(APPEND pv_icon_cmds COMMAND ${PV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PV_ICON_SVG})
  if(size EQUAL 256)
    list(APPEND pv_icon_pngs --raw=${png})
  else()
    list(APPEND pv_icon_pngs ${png})
  endif()
endforeach()
add_custom_command(OUTPUT ${PV_ICON_FILE} ${pv_icon_cmds}
  COMMAND ${PV_ICOTOOL} -c -o ${PV_ICON_FILE} ${pv_icon_pngs}
  DEPENDS ${PV_ICON_SVG} COMMENT "Drawing the application icon")

# The manifest and the resources of one executable: its file name, what
# Explorer says it is, and its assembly name in the manifest.
function(pv_windows_resources target description assembly)
  set(PV_EXE_NAME ${target})
  set(PV_FILE_DESCRIPTION "${description}")
  set(PV_ASSEMBLY_NAME ${assembly})
  set(PV_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/pv-tag-configurator.manifest.in
                 ${PV_MANIFEST_FILE} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/pv-tag-configurator.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres reads the manifest and the icon itself; tell the build so an edit
  # rebuilds it.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${PV_MANIFEST_FILE};${PV_ICON_FILE}")
endfunction()

pv_windows_resources(pv-tag-configurator "${PV_PRODUCT_NAME}" Zorivantel.PV.TagConfigurator)
pv_windows_resources(pv-tag "${PV_PRODUCT_NAME} command line" Zorivantel.PV.TagConfigurator.CommandLine)

if(MINGW)
  # -mwindows: the GUI subsystem, so starting the program opens no console.
  # -static: libstdc++, libgcc and winpthread go into the .exe, which then
  # needs nothing beyond the DLLs of Windows itself.
  target_link_options(pv-tag-configurator PRIVATE -mwindows -static)
  # pv-tag is a console program (mingw's default subsystem), as static; its
  # entry point is wmain, which gets the arguments in UTF-16.
  target_link_options(pv-tag PRIVATE -static -municode)
  foreach(exe pv-tag-configurator pv-tag)
    # A shipped build carries no symbols.
    target_link_options(${exe} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    # No link time in the PE header: the same sources give the same .exe.
    target_link_options(${exe} PRIVATE -Wl,--no-insert-timestamp)
  endforeach()
  # The test programs (added after this point) link statically too, so that
  # Wine runs them without mingw's runtime DLLs on its path.
  add_link_options(-static)
endif()
