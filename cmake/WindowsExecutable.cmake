# The Windows form of pv-tag-configurator: one self-contained .exe for the GUI
# subsystem, with its version information and manifest built in. Included by
# the top-level CMakeLists.txt when the target is Windows.
enable_language(RC)

set(PV_PRODUCT_NAME "ZORIVANTEL PV Tag Configurator")
set(PV_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/pv-tag-configurator.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/pv-tag-configurator.manifest.in
               ${PV_MANIFEST_FILE} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/pv-tag-configurator.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/pv-tag-configurator.rc @ONLY)
target_sources(pv-tag-configurator PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pv-tag-configurator.rc)
# windres reads the manifest itself; tell the build so an edit rebuilds it.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/pv-tag-configurator.rc PROPERTIES
                            OBJECT_DEPENDS ${PV_MANIFEST_FILE})

if(MINGW)
  # -mwindows: the GUI subsystem, so starting the program opens no console.
  # -static: libstdc++, libgcc and winpthread go into the .exe, which then
  # needs nothing beyond the DLLs of Windows itself.
  target_link_options(pv-tag-configurator PRIVATE -mwindows -static)
  # A shipped build carries no symbols.
  target_link_options(pv-tag-configurator PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  # The test programs (added after this point) link statically too, so that
  # Wine runs them without mingw's runtime DLLs on its path.
  add_link_options(-static)
endif()
