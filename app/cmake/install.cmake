# Installing as a desktop program: the program, its web view module, the desktop entry and its
# icons. `cmake --install <build> --prefix P` (DESTDIR is honoured) or `make install`.

include(GNUInstallDirs)

set(VC_PRODUCT_NAME "Velmora Connect")
set(VC_IDENTIFIER net.velmora.connect)
set(VC_PROGRAM velmora-connect)
set(VC_DESKTOP_IN ${CMAKE_CURRENT_SOURCE_DIR}/desktop/${VC_IDENTIFIER}.desktop.in)
set(VC_DESKTOP_FILE ${CMAKE_CURRENT_BINARY_DIR}/${VC_IDENTIFIER}.desktop)
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/desktop_entry.cmake)
vc_write_desktop_entry(${VC_DESKTOP_IN} ${VC_DESKTOP_FILE}
  ${CMAKE_INSTALL_FULL_BINDIR}/${VC_PROGRAM})

# The module sits beside the program in the build tree and in a folder of its own when
# installed; the program looks in both.
set(VC_WEBVIEW_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${VC_PROGRAM})
file(RELATIVE_PATH VC_WEBVIEW_FROM_BIN /${CMAKE_INSTALL_BINDIR} /${VC_WEBVIEW_INSTALL_DIR})
target_compile_definitions(vc_gtk_shell PRIVATE VC_WEBVIEW_FROM_BIN="${VC_WEBVIEW_FROM_BIN}")

install(TARGETS velmora-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vc_webview LIBRARY DESTINATION ${VC_WEBVIEW_INSTALL_DIR})
# Written again at install time, for the prefix given then (`--prefix`).
set(VC_INSTALLED_DESKTOP_FILE ${CMAKE_CURRENT_BINARY_DIR}/installed/${VC_IDENTIFIER}.desktop)
install(CODE "
  set(VC_PRODUCT_NAME \"${VC_PRODUCT_NAME}\")
  set(VC_IDENTIFIER \"${VC_IDENTIFIER}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/desktop_entry.cmake\")
  vc_write_desktop_entry(\"${VC_DESKTOP_IN}\" \"${VC_INSTALLED_DESKTOP_FILE}\"
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${VC_PROGRAM}\")")
install(FILES ${VC_INSTALLED_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Drawn by icons/draw_icon.py at each size.
foreach(icon "32x32:32x32" "128x128:128x128" "256x256:128x128@2x")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/${file}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${VC_IDENTIFIER}.png)
endforeach()
