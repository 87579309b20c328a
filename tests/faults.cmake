# The packet-fault program (tests/faults/packet_faults.cpp): NFQUEUE-based
# loss, delay and duplication inside a network namespace, for the fault
# journeys, the fault subset of the tests and bench/faults.py, in every
# host build (the fault journeys run in each), where libnetfilter_queue is
# installed.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ORVA_NFQUEUE IMPORTED_TARGET libnetfilter_queue)
endif()
if(NOT ORVA_NFQUEUE_FOUND)
  message(STATUS "libnetfilter_queue not found: no packet-fault tests (scripts/setup.sh installs it)")
  return()
endif()
add_executable(packet_faults ${CMAKE_SOURCE_DIR}/tests/faults/packet_faults.cpp)
target_link_libraries(packet_faults PRIVATE PkgConfig::ORVA_NFQUEUE)

if(ORVA_SANITIZE)
  return()
endif()
# The packet-fault program's varying delays (jitter, a round trip that grows)
# and its counts, in a namespace of its own. Runs as root.
add_test(NAME faults.self_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/faults/packet_faults_test.py
                 $<TARGET_FILE:packet_faults>)
set_tests_properties(faults.self_test PROPERTIES TIMEOUT 120)

# A short run of the fault table, ours only: 5 % loss and a 6 s stall, with
# curl and the whole journey, a client silent for 10 s, and ACKs held 300 ms
# longer from two thirds of the way on; every run must end with the image
# delivered and the server's success, with one DATA per block on the quiet
# link and at most 1.1 from the round trip's step on (1.04 measured: the
# four blocks before the probe go three times), one OACK wherever nothing
# is lost, and the server must stay under 2 % of a core while its client is
# silent (under 1 % on an idle machine; a loaded one makes each wake
# dearer). atftp is left to the full table, but for the next test. Runs as
# root (namespaces, iptables).
add_test(NAME faults.short_table
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/faults.py
                 --build ${CMAKE_BINARY_DIR} --image ${ORVA_IMAGE_FILE} --servers ours --runs 3
                 --rows quiet,loss5,stall6,silence10,ackstep
                 --clients curl,journey,silent
                 --size 300000 --jobs 6 --check)
set_tests_properties(faults.short_table PROPERTIES TIMEOUT 400)

# The first wait, on a small image: 200 ms each way and a jitter of 0-150 ms
# each way, with atftp asking the device's options (it aborts on a second
# OACK) and curl; every run must succeed with exactly one OACK, and with
# one DATA per block under the steady delay. Runs as root.
add_test(NAME faults.first_wait_table
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/faults.py
                 --build ${CMAKE_BINARY_DIR} --image ${ORVA_IMAGE_FILE} --servers ours --runs 3
                 --rows delay200q,jitter --clients atftp,curl
                 --size 20000 --jobs 6 --check)
set_tests_properties(faults.first_wait_table PROPERTIES TIMEOUT 200)
