# The shell's tests. Suites: Shell... (context, assets, window events, the GTK shell and its tray
# icon in-process), SingleInstance..., EndToEnd... (the real program). Those that need a display
# run on an Xvfb of their own inside a session bus with an unlocked keyring.

set(VC_SHELL_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set(VC_ON_XVFB ${VC_SHELL_TESTS}/support/on-xvfb.sh)

# vc_shell_test(<name> LIBS <libraries...> [DESKTOP] [PROPERTIES <test properties...>])
function(vc_shell_test name)
  cmake_parse_arguments(T "DESKTOP" "" "LIBS;PROPERTIES" ${ARGN})
  add_executable(app_${name}_test ${VC_SHELL_TESTS}/${name}_test.cpp)
  target_link_libraries(app_${name}_test PRIVATE
    ${T_LIBS} vc_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(app_${name}_test PRIVATE
    VC_DEV_SERVICE_BIN="$<TARGET_FILE:velmora-dev-service>"
    VC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VC_APP_BIN="$<TARGET_FILE:velmora-connect>"
    VC_DESKTOP_FILE="${VC_DESKTOP_FILE}"
    VC_CMAKE="${CMAKE_COMMAND}"
    VC_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VC_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(app_${name}_test velmora-dev-service)
  if(T_DESKTOP)
    set_target_properties(app_${name}_test PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/core/tests/support/with-keyring.sh;${VC_ON_XVFB}")
  endif()
  gtest_discover_tests(app_${name}_test
    PROPERTIES LABELS app ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
endfunction()

vc_shell_test(shell_assets LIBS vc_desktop OpenSSL::Crypto)
vc_shell_test(single_instance LIBS vc_desktop)
vc_shell_test(shell_window_events LIBS vc_desktop vc_app_test_support)
# A StatusNotifier host of the tests' own, on the session bus (support/tray_host.hpp).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(vc_tray_host STATIC ${VC_SHELL_TESTS}/support/tray_host.cpp)
target_include_directories(vc_tray_host PUBLIC ${VC_SHELL_TESTS}/support)
target_link_libraries(vc_tray_host PUBLIC PkgConfig::GIO)

vc_shell_test(shell_gtk LIBS vc_gtk_shell vc_app_test_support vc_tray_host PkgConfig::WEBKIT DESKTOP)
vc_shell_test(shell_tray LIBS vc_gtk_shell vc_app_test_support vc_tray_host DESKTOP)
# The program's guard socket is one per machine: these run one at a time.
vc_shell_test(end_to_end LIBS vc_app_test_support DESKTOP
  PROPERTIES RESOURCE_LOCK velmora_single_instance TIMEOUT 120)
add_dependencies(app_end_to_end_test velmora-connect)
