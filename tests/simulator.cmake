# The simulated device's own tests: its MD5 and Digest checks against
# independent references, every fault it can inject, and a real TFTP
# server as its peer.
# Python only: once, in the build without sanitizers.
if(ORVA_SANITIZE)
  return()
endif()
add_test(NAME simulator.self_tests
         COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_SOURCE_DIR}/tests/device/tests
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(simulator.self_tests PROPERTIES TIMEOUT 300)
