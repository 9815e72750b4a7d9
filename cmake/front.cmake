# Builds the front end with Vite and packs it, compressed, into the executable.
# The packed file is linked in through .incbin, so the compiler never sees the bytes.

add_executable(pack_assets framework/tools/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE fw_assets)

set(FRONT_DIST ${CMAKE_BINARY_DIR}/front-dist)
set(ASSET_PACK ${CMAKE_BINARY_DIR}/assets.pack)

if(VISTREL_WITH_FRONT)
  file(GLOB_RECURSE FRONT_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/front/*.ts ${CMAKE_SOURCE_DIR}/front/*.tsx ${CMAKE_SOURCE_DIR}/front/*.css
    ${CMAKE_SOURCE_DIR}/front/*.html ${CMAKE_SOURCE_DIR}/front/*.svg ${CMAKE_SOURCE_DIR}/front/*.png
    ${CMAKE_SOURCE_DIR}/front/*.php ${CMAKE_SOURCE_DIR}/front/*.htaccess ${CMAKE_SOURCE_DIR}/front/*.txt
    ${CMAKE_SOURCE_DIR}/framework/js/*.ts)
  list(FILTER FRONT_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT ${FRONT_DIST}/index.html
    COMMAND npm run --silent build -- --outDir ${FRONT_DIST} --emptyOutDir
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${FRONT_INPUTS} ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/vite.config.ts
    COMMENT "Building the front end"
    VERBATIM)
  set(PACK_INPUT ${FRONT_DIST})
  set(PACK_DEPENDS ${FRONT_DIST}/index.html)
else()
  # C++-only builds (no npm): a one-page stand-in keeps the executable linkable.
  set(PACK_INPUT ${CMAKE_SOURCE_DIR}/framework/tools/standin)
  set(PACK_DEPENDS ${CMAKE_SOURCE_DIR}/framework/tools/standin/index.html)
endif()

add_custom_command(
  OUTPUT ${ASSET_PACK}
  COMMAND pack_assets ${PACK_INPUT} ${ASSET_PACK}
  DEPENDS pack_assets ${PACK_DEPENDS}
  COMMENT "Packing the front end"
  VERBATIM)

set(ASSET_ASM ${CMAKE_BINARY_DIR}/assets.S)
file(WRITE ${ASSET_ASM}.in
"    .section .rodata
    .global fw_assets_begin
    .global fw_assets_end
    .balign 16
fw_assets_begin:
    .incbin \"${ASSET_PACK}\"
fw_assets_end:
    .section .note.GNU-stack,\"\",@progbits
")
configure_file(${ASSET_ASM}.in ${ASSET_ASM} COPYONLY)
set_source_files_properties(${ASSET_ASM} PROPERTIES OBJECT_DEPENDS ${ASSET_PACK})
set(VISTREL_ASSET_SOURCES ${ASSET_ASM})
