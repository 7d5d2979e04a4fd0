# Tests that need Qt widgets or an X server.
#
# vn_add_qt_test(name LABEL ui|x11 [LOCK resource] [SUPPORT layer] SOURCES ... LIBS ...)
#   ui:  runs on Qt's offscreen platform.
#   x11: runs on the xcb platform against a private Xvfb that a ctest fixture starts and
#        stops, so a plain ctest runs them anywhere.
#   LOCK: tests naming the same resource (the X clipboard, say) never run at the same time;
#        x11 tests never run at the same time as each other.
#   HOST_SCREEN (x11 only): the tests also get the host tests' private Xvfb (a screen for a
#        host program to capture), its display file in VN_HOST_XVFB_DISPLAY_FILE.
find_package(Qt6 REQUIRED COMPONENTS Widgets Gui Core)

if(NOT TARGET vn_test_support_qt)
  add_library(vn_test_support_qt STATIC ${PROJECT_SOURCE_DIR}/tests/support/qt/QtTestSupport.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/qt/Screenshot.cpp)
  target_include_directories(vn_test_support_qt PUBLIC ${PROJECT_SOURCE_DIR})
  # Where screenshots of widgets go unless VN_SCREENSHOT_DIR names another folder.
  target_compile_definitions(vn_test_support_qt PRIVATE VN_DEFAULT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  target_link_libraries(vn_test_support_qt PUBLIC Qt6::Widgets GTest::gtest)
endif()

set(VN_XVFB_STATE_DIR ${CMAKE_BINARY_DIR}/xvfb-fixture)
# main() of the Qt test programs, compiled once for the offscreen ones and once for those on
# the shared private Xvfb (whose display file it reads).
if(NOT TARGET vn_qt_test_main)
  add_library(vn_qt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/qt/QtTestMain.cpp)
  target_link_libraries(vn_qt_test_main PUBLIC vn_test_support_qt)
  add_library(vn_qt_test_main_x11 STATIC ${PROJECT_SOURCE_DIR}/tests/support/qt/QtTestMain.cpp)
  target_link_libraries(vn_qt_test_main_x11 PUBLIC vn_test_support_qt)
  target_compile_definitions(vn_qt_test_main_x11 PRIVATE VN_XVFB_DISPLAY_FILE="${VN_XVFB_STATE_DIR}/display")
endif()

# One server for the whole build tree: the fixture tests are made by the first folder that
# includes this file (test names are per folder, so a global property keeps the count).
get_property(vn_xvfb_defined GLOBAL PROPERTY VN_XVFB_FIXTURE_DEFINED)
if(NOT vn_xvfb_defined)
  set_property(GLOBAL PROPERTY VN_XVFB_FIXTURE_DEFINED TRUE)
  add_test(NAME vn_xvfb_start
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/xvfb-fixture.sh start ${VN_XVFB_STATE_DIR})
  add_test(NAME vn_xvfb_stop
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/xvfb-fixture.sh stop ${VN_XVFB_STATE_DIR})
  set_tests_properties(vn_xvfb_start PROPERTIES FIXTURES_SETUP vn_xvfb LABELS x11)
  set_tests_properties(vn_xvfb_stop PROPERTIES FIXTURES_CLEANUP vn_xvfb LABELS x11)
endif()

function(vn_add_qt_test name)
  cmake_parse_arguments(T "HOST_SCREEN" "LABEL;LOCK;SUPPORT" "SOURCES;LIBS" ${ARGN})
  vn_test_support_of(support "${T_SUPPORT}")
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  vn_test_precompiled_headers(${name} qt)
  set(main vn_qt_test_main)
  if(T_LABEL STREQUAL "x11")
    set(main vn_qt_test_main_x11)
  endif()
  target_link_libraries(${name} PRIVATE ${main} ${support} vn_test_support_qt GTest::gtest ${T_LIBS})
  if(T_LABEL STREQUAL "x11")
    target_compile_definitions(${name} PRIVATE VN_XVFB_DISPLAY_FILE="${VN_XVFB_STATE_DIR}/display")
    # They share one server: windows shown and the pointer moved by one test program would
    # take focus and hover from another's, so they take turns.
    set(x11_locks vn_shared_xvfb ${T_LOCK})
    set(fixtures vn_xvfb)
    if(T_HOST_SCREEN)
      include(${PROJECT_SOURCE_DIR}/tests/platform/x11/HostXvfb.cmake)
      target_compile_definitions(${name} PRIVATE VN_HOST_XVFB_DISPLAY_FILE="${VN_HOST_XVFB_DISPLAY_FILE}")
      list(APPEND fixtures vn_xvfb_host)
      list(APPEND x11_locks vn_x11_screen)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS x11 ENVIRONMENT QT_QPA_PLATFORM=xcb)
    # Fixtures and locks are lists, which the discovery script splits into separate
    # arguments: they are set on the discovered tests afterwards, from a file of our own.
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_x11_properties.cmake")
    file(WRITE "${props}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES FIXTURES_REQUIRED \"${fixtures}\"\n"
      "    RESOURCE_LOCK \"${x11_locks}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} ENVIRONMENT QT_QPA_PLATFORM=offscreen ${lock})
  endif()
endfunction()
