# A private Xvfb for the tests of the host's X11 parts and the end-to-end session. They draw
# on the screen, move the pointer, inject keys and take the focus, so they get a server of
# their own instead of sharing the tree's: no other test can disturb them, nor they another.
# Tests name the fixture vn_xvfb_host and read the display from VN_HOST_XVFB_DISPLAY_FILE.
set(VN_HOST_XVFB_STATE_DIR ${CMAKE_BINARY_DIR}/xvfb-host-fixture)
set(VN_HOST_XVFB_DISPLAY_FILE ${VN_HOST_XVFB_STATE_DIR}/display)
get_property(vn_host_xvfb_defined GLOBAL PROPERTY VN_HOST_XVFB_FIXTURE_DEFINED)
if(NOT vn_host_xvfb_defined)
  set_property(GLOBAL PROPERTY VN_HOST_XVFB_FIXTURE_DEFINED TRUE)
  add_test(NAME vn_xvfb_host_start
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/xvfb-fixture.sh start ${VN_HOST_XVFB_STATE_DIR})
  add_test(NAME vn_xvfb_host_stop
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/xvfb-fixture.sh stop ${VN_HOST_XVFB_STATE_DIR})
  set_tests_properties(vn_xvfb_host_start PROPERTIES FIXTURES_SETUP vn_xvfb_host LABELS x11)
  set_tests_properties(vn_xvfb_host_stop PROPERTIES FIXTURES_CLEANUP vn_xvfb_host LABELS x11)
endif()
