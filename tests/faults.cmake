# The packet-fault program (tests/faults/packet_faults.cpp): NFQUEUE-based
# loss, delay and duplication inside a network namespace, for the fault
# journeys, the fault subset of the tests and bench/faults.py. Built once,
# in the build without sanitizers, where libnetfilter_queue is installed.
if(ORVA_SANITIZE)
  return()
endif()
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
