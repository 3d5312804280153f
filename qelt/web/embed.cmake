# The desktop pages: built with Vite from qelt/web into the build folder, then compressed and
# linked into the program by our own tool. Every step declares its inputs and outputs, so an
# unchanged page set costs nothing on a rebuild.
enable_language(ASM)
find_program(QELT_NODE node REQUIRED)
find_program(QELT_NPM npm REQUIRED)
# Vite 7 needs Node 20.19 or newer; say so at configure time rather than halfway through a build.
execute_process(COMMAND ${QELT_NODE} --version OUTPUT_VARIABLE QELT_NODE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" QELT_NODE_VERSION "${QELT_NODE_VERSION}")
if(QELT_NODE_VERSION VERSION_LESS 20.19)
  message(FATAL_ERROR "The desktop pages need Node 20.19 or newer; ${QELT_NODE} is ${QELT_NODE_VERSION}")
endif()
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_path(QELT_STB_INCLUDE stb/stb_image.h REQUIRED)

set(QELT_WEB_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(QELT_WEB_BUILD_DIR ${CMAKE_BINARY_DIR}/web)
set(QELT_WEB_DIST_DIR ${QELT_WEB_BUILD_DIR}/dist PARENT_SCOPE)
set(QELT_WEB_DIST_DIR ${QELT_WEB_BUILD_DIR}/dist)
set(QELT_WEB_SOURCE_DIR ${QELT_WEB_SOURCE_DIR} PARENT_SCOPE)

# The page dependencies, installed exactly as the lock file says.
add_custom_command(
  OUTPUT ${QELT_WEB_BUILD_DIR}/npm-ci.stamp
  COMMAND ${QELT_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${QELT_WEB_BUILD_DIR}/npm-ci.stamp
  DEPENDS ${QELT_WEB_SOURCE_DIR}/package.json ${QELT_WEB_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${QELT_WEB_SOURCE_DIR}
  COMMENT "Installing the page dependencies (npm ci)"
  VERBATIM)

file(GLOB_RECURSE QELT_WEB_INPUTS CONFIGURE_DEPENDS
  ${QELT_WEB_SOURCE_DIR}/src/*
  ${QELT_WEB_SOURCE_DIR}/public/*
  ${QELT_WEB_SOURCE_DIR}/*.html)
add_custom_command(
  OUTPUT ${QELT_WEB_BUILD_DIR}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env QELT_WEB_OUT_DIR=${QELT_WEB_DIST_DIR} QELT_WEB_CACHE_DIR=${QELT_WEB_BUILD_DIR}/vite-cache
          ${QELT_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QELT_WEB_BUILD_DIR}/dist.stamp
  DEPENDS ${QELT_WEB_BUILD_DIR}/npm-ci.stamp ${QELT_WEB_INPUTS}
          ${QELT_WEB_SOURCE_DIR}/vite.config.js ${QELT_WEB_SOURCE_DIR}/svelte.config.js
  WORKING_DIRECTORY ${QELT_WEB_SOURCE_DIR}
  COMMENT "Building the desktop pages (vite build)"
  VERBATIM)

add_executable(qelt-embed-web-assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_web_assets.cpp)
target_include_directories(qelt-embed-web-assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${QELT_STB_INCLUDE})
target_link_libraries(qelt-embed-web-assets PRIVATE qelt-core PkgConfig::BROTLI)

# The tool rewrites only what changed (restat), so an unchanged page set recompiles nothing.
set(QELT_EMBED_DIR ${QELT_WEB_BUILD_DIR}/embedded)
set(QELT_EMBED_OUTPUTS
  ${QELT_EMBED_DIR}/web_assets.bin ${QELT_EMBED_DIR}/window_icon.rgba
  ${QELT_EMBED_DIR}/embedded_blobs.S ${QELT_EMBED_DIR}/web_assets_table.cpp)
add_custom_command(
  OUTPUT ${QELT_EMBED_DIR}/embed.stamp
  BYPRODUCTS ${QELT_EMBED_OUTPUTS}
  COMMAND qelt-embed-web-assets ${QELT_WEB_DIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png ${QELT_EMBED_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QELT_EMBED_DIR}/embed.stamp
  DEPENDS ${QELT_WEB_BUILD_DIR}/dist.stamp qelt-embed-web-assets ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png
  COMMENT "Compressing the desktop pages into the program"
  VERBATIM)
add_custom_target(qelt-web-assets DEPENDS ${QELT_EMBED_DIR}/embed.stamp)

set_source_files_properties(${QELT_EMBED_DIR}/embedded_blobs.S PROPERTIES
  OBJECT_DEPENDS "${QELT_EMBED_DIR}/web_assets.bin;${QELT_EMBED_DIR}/window_icon.rgba")
target_sources(qelt-app PRIVATE ${QELT_EMBED_DIR}/embedded_blobs.S ${QELT_EMBED_DIR}/web_assets_table.cpp)
add_dependencies(qelt-app qelt-web-assets)
target_link_libraries(qelt-app PUBLIC PkgConfig::BROTLI)
