# The scripted rdc host that viewer tests talk to (include once per test folder).
if(NOT TARGET vn_test_rdc_host)
  add_library(vn_test_rdc_host STATIC ${PROJECT_SOURCE_DIR}/tests/support/rdc_host_fixture.cpp)
  target_include_directories(vn_test_rdc_host PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vn_test_rdc_host PUBLIC vn_rdc_protocol vn_core)
endif()
