# The page and the window icon, embedded at build time into ${VC_ASSETS_CPP}.

# Build step: every page file Brotli-compressed, the scripts' SHA-256, the icon's pixels.
add_executable(vc_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(vc_embed_assets PRIVATE
  PkgConfig::BROTLIENC PkgConfig::PIXBUF OpenSSL::Crypto fmt::fmt)

set(VC_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
# The page's own files; fonts/ and logos.js come from `make ui-assets`.
file(GLOB VC_UI_FILES CONFIGURE_DEPENDS RELATIVE ${VC_UI_DIR}
  ${VC_UI_DIR}/*.html ${VC_UI_DIR}/*.js ${VC_UI_DIR}/*.css ${VC_UI_DIR}/fonts/*.woff2)
foreach(required index.html app.js i18n.js logos.js theme.js app.css)
  if(NOT required IN_LIST VC_UI_FILES)
    message(WARNING "ui/${required} is missing: run `make ui-assets` before building the program")
  endif()
endforeach()
list(TRANSFORM VC_UI_FILES PREPEND ${VC_UI_DIR}/ OUTPUT_VARIABLE VC_UI_PATHS)
set(VC_ICON ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
# The page's policy, which the page tests read too.
set(VC_UI_POLICY ${VC_UI_DIR}/policy.csp)
set(VC_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/assets_data.cpp)
add_custom_command(OUTPUT ${VC_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND vc_embed_assets ${VC_ASSETS_CPP} ${VC_ICON} ${VC_UI_DIR} ${VC_UI_POLICY} ${VC_UI_FILES}
  DEPENDS vc_embed_assets ${VC_UI_PATHS} ${VC_ICON} ${VC_UI_POLICY}
  COMMENT "Embedding the page and the window icon"
  VERBATIM)
