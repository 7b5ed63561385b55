# The desktop program: the GTK shell around the application core, the page and the icon
# embedded at build time, and the program `velmora-connect`. Only the shell's library and the
# program link GTK; the core's headless tests never do.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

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

# Without a toolkit: the application context and its asset table, the single-instance guard,
# the window-event handler.
add_library(vc_desktop STATIC
  src/assets.cpp src/app_context.cpp src/launch_message.cpp src/single_instance.cpp
  src/window_events.cpp
  ${VC_ASSETS_CPP})
target_link_libraries(vc_desktop PUBLIC vc_app PkgConfig::BROTLIDEC)

# The web view, loaded by the shell once the window is up (src/shell/gtk_webview.hpp says why);
# it sits beside the program.
add_library(vc_webview MODULE src/shell/gtk_webview.cpp)
set_target_properties(vc_webview PROPERTIES OUTPUT_NAME velmora-connect-webview PREFIX lib
  CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(vc_webview PRIVATE src)
target_link_libraries(vc_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3)

# The GTK backend of the Shell interface.
add_library(vc_gtk_shell STATIC
  src/shell/gtk_shell.cpp src/shell/gtk_page.cpp src/shell/gtk_tray.cpp)
target_link_libraries(vc_gtk_shell PUBLIC
  vc_desktop PkgConfig::GTK3 PkgConfig::DBUSMENU ${CMAKE_DL_LIBS})
add_dependencies(vc_gtk_shell vc_webview)
target_compile_definitions(vc_gtk_shell PRIVATE G_LOG_DOMAIN="velmora-connect")

add_executable(velmora-connect src/main.cpp)
target_link_libraries(velmora-connect PRIVATE vc_gtk_shell)
target_compile_definitions(velmora-connect PRIVATE G_LOG_DOMAIN="velmora-connect")

include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/install.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/shell_tests.cmake)
