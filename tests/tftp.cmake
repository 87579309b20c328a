# The wizard's serving stage as a stand-alone server (bench/tftp_serve.cpp)
# and the tests that fetch the image from it with Debian's TFTP clients.
# The benchmark bench/tftp_bench.py runs the same server; it is not a test.
add_executable(tftp_serve
  ${CMAKE_SOURCE_DIR}/bench/tftp_serve.cpp
  ${CMAKE_SOURCE_DIR}/tftp/listener.cpp
  ${CMAKE_SOURCE_DIR}/tftp/transfer.cpp
  ${CMAKE_SOURCE_DIR}/tftp/finish.cpp
  ${CMAKE_SOURCE_DIR}/web/http.cpp
  ${CMAKE_SOURCE_DIR}/web/digest.cpp
  ${CMAKE_SOURCE_DIR}/web/md5.cpp
  ${CMAKE_SOURCE_DIR}/app/ending.cpp
  ${CMAKE_SOURCE_DIR}/app/session.cpp
  ${CMAKE_SOURCE_DIR}/app/trace.cpp
  ${CMAKE_SOURCE_DIR}/app/text.cpp)
target_include_directories(tftp_serve PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tftp_serve PRIVATE orva_host_platform)

add_test(NAME tftp.real_clients
         COMMAND ${Python3_EXECUTABLE}
                 ${CMAKE_SOURCE_DIR}/tests/host/tftp_peer_test.py
                 --serve $<TARGET_FILE:tftp_serve>
                 --image ${ORVA_IMAGE_FILE})
set_tests_properties(tftp.real_clients PROPERTIES TIMEOUT 180)
