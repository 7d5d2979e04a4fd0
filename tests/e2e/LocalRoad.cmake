# What a program built on the road fixture (tests/e2e/LocalRoad.h) needs: the operator
# program and the customer stand-in built first, and where they, the local service and the
# Xvfb fixture are.
function(vn_use_local_road target)
  add_dependencies(${target} veltrane-operator customer-standin)
  target_compile_definitions(${target} PRIVATE
    VN_OPERATOR_BINARY="$<TARGET_FILE:veltrane-operator>" VN_CUSTOMER="$<TARGET_FILE:customer-standin>"
    VN_LOCAL_SERVICE="${PROJECT_SOURCE_DIR}/scripts/local-service"
    VN_SERVICES_DIR="${PROJECT_SOURCE_DIR}/tests/services"
    VN_XVFB_FIXTURE="${PROJECT_SOURCE_DIR}/tests/support/xvfb-fixture.sh")
endfunction()
