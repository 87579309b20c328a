# The wizard's serving stage as a stand-alone server (bench/tftp_serve.cpp)
# and the tests that fetch the image from it with Debian's TFTP clients.
# The benchmark bench/tftp_bench.py runs the same server; it is not a test.
# The status read after the flash goes to a stand-in web server on the
# device's port 80, so the test runs in a network namespace of its own.
add_executable(tftp_serve
  ${CMAKE_SOURCE_DIR}/bench/tftp_serve.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/support/tcp_test_server.cpp)
target_link_libraries(tftp_serve PRIVATE orva_app)

add_test(NAME tftp.real_clients
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/netns.py run -- ${Python3_EXECUTABLE}
                 ${CMAKE_SOURCE_DIR}/tests/host/tftp_peer_test.py
                 --serve $<TARGET_FILE:tftp_serve>
                 --image ${ORVA_IMAGE_FILE})
set_tests_properties(tftp.real_clients PROPERTIES TIMEOUT 180)
