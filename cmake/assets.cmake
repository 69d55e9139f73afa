# The page's dist folder packed into the executable. A host tool compresses
# every file and writes the pack plus a small C source that embeds it; the
# pack is rebuilt when any dist file, the file list or the tool changes. An
# absent dist folder gives an empty pack (every lookup misses).

pkg_check_modules(ASSET_PACK_DEPS REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(orvane_asset_pack tools/asset_pack/asset_pack.cpp)
target_include_directories(orvane_asset_pack PRIVATE src)
target_link_libraries(orvane_asset_pack PRIVATE PkgConfig::ASSET_PACK_DEPS OpenSSL::Crypto)
# Beside build/orvane, where the tests look for it.
set_target_properties(orvane_asset_pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(ORVANE_PAGE_DIST ${CMAKE_CURRENT_SOURCE_DIR}/frontend/dist)
# CONFIGURE_DEPENDS re-globs on every build, so added or removed files re-pack too.
file(GLOB_RECURSE ORVANE_PAGE_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ORVANE_PAGE_DIST}/*)

set(ORVANE_ASSET_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated/assets)
file(MAKE_DIRECTORY ${ORVANE_ASSET_OUT})
add_custom_command(
  OUTPUT ${ORVANE_ASSET_OUT}/asset_pack.bin ${ORVANE_ASSET_OUT}/asset_pack.c
  COMMAND orvane_asset_pack ${ORVANE_PAGE_DIST} ${ORVANE_ASSET_OUT}/asset_pack.bin ${ORVANE_ASSET_OUT}/asset_pack.c
  DEPENDS orvane_asset_pack ${ORVANE_PAGE_FILES}
  COMMENT "Packing the page into the asset map"
  VERBATIM)

set(ORVANE_ASSET_SOURCE ${ORVANE_ASSET_OUT}/asset_pack.c)
set_source_files_properties(${ORVANE_ASSET_SOURCE} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
