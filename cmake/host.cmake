# The host build: the shared sources on Linux against app/platform/host/,
# the unit tests, the host scenario player and its scenarios.
enable_language(ASM)
enable_testing()

set(ORVA_SANITIZE "" CACHE STRING
    "Sanitizers for the host build: empty, 'address,undefined' or 'thread'")
if(ORVA_SANITIZE)
  add_compile_options(-fsanitize=${ORVA_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ORVA_SANITIZE})
  if(ORVA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Dialog templates for the headless dialog manager, read from the one .rc
# file so that the two can never disagree.
set(ORVA_TEMPLATES_INC ${CMAKE_BINARY_DIR}/generated/dialog_templates.cpp)
add_custom_command(
  OUTPUT ${ORVA_TEMPLATES_INC}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rc_templates.py
          ${CMAKE_SOURCE_DIR}/resources/orva.rc
          ${CMAKE_SOURCE_DIR}/resources/resource.h ${ORVA_TEMPLATES_INC}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/rc_templates.py
          ${CMAKE_SOURCE_DIR}/resources/orva.rc
          ${CMAKE_SOURCE_DIR}/resources/resource.h
  COMMENT "Reading dialog templates from orva.rc")

# The firmware image, embedded as the resource would be.
set(ORVA_IMAGE_ASM ${CMAKE_BINARY_DIR}/generated/firmware_image.S)
configure_file(${CMAKE_SOURCE_DIR}/app/platform/host/firmware_image.S.in
               ${ORVA_IMAGE_ASM} @ONLY)
set_source_files_properties(${ORVA_IMAGE_ASM} PROPERTIES
                            OBJECT_DEPENDS "${ORVA_IMAGE_FILE}")

set(ORVA_HOST_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/app/platform/host)
add_library(orva_platform STATIC
  ${ORVA_HOST_PLATFORM_DIR}/bsd_net.cpp
  ${ORVA_HOST_PLATFORM_DIR}/clock.cpp
  ${ORVA_HOST_PLATFORM_DIR}/dialogs.cpp
  ${ORVA_HOST_PLATFORM_DIR}/files.cpp
  ${ORVA_HOST_PLATFORM_DIR}/iphelper.cpp
  ${ORVA_HOST_PLATFORM_DIR}/process.cpp
  ${ORVA_HOST_PLATFORM_DIR}/resources.cpp
  ${ORVA_HOST_PLATFORM_DIR}/threads.cpp
  ${ORVA_HOST_PLATFORM_DIR}/transcript.cpp
  ${ORVA_HOST_PLATFORM_DIR}/winsock.cpp
  ${ORVA_IMAGE_ASM} ${ORVA_TEMPLATES_INC})
target_include_directories(orva_platform PUBLIC ${CMAKE_SOURCE_DIR}
                           PRIVATE ${CMAKE_BINARY_DIR}/generated)
find_package(Threads REQUIRED)
target_link_libraries(orva_platform PUBLIC Threads::Threads)

include(${CMAKE_SOURCE_DIR}/cmake/product.cmake)

# The scenario player (a test driver): the reader of the scenario language
# and the user it plays through the headless dialog manager.
add_library(orva_player STATIC
  ${CMAKE_SOURCE_DIR}/tests/player/scenario.cpp
  ${CMAKE_SOURCE_DIR}/tests/player/scenario_file.cpp
  ${CMAKE_SOURCE_DIR}/tests/player/step_check.cpp)
target_link_libraries(orva_player PUBLIC orva_platform)

# The scenario reader for the runner: prints a file's reading as JSON.
add_executable(orva_scenario
  ${CMAKE_SOURCE_DIR}/tests/player/describe_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/player/scenario_file.cpp)
target_include_directories(orva_scenario PRIVATE ${CMAKE_SOURCE_DIR})

# The wizard on the host, played by a scenario file.
add_executable(orva_host ${CMAKE_SOURCE_DIR}/tests/player/player_main.cpp)
target_link_libraries(orva_host PRIVATE orva_app orva_player)

# Unit tests.
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB ORVA_HOST_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/host/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/host/support/*.cpp)
if(ORVA_HOST_TEST_SOURCES)
  add_executable(host_tests ${ORVA_HOST_TEST_SOURCES})
  target_link_libraries(host_tests PRIVATE orva_app orva_player
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(host_tests PRIVATE
    ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORVA_IMAGE_FILE="${ORVA_IMAGE_FILE}")
  # The wizard ends the process from whichever thread gets there first and
  # never joins its threads, so a thread still known at exit is no fault.
  # Each test process runs in a network namespace of its own: the tests'
  # fixed loopback addresses and ports never meet another run's.
  set_target_properties(host_tests PROPERTIES CROSSCOMPILING_EMULATOR
                        "${Python3_EXECUTABLE};${CMAKE_SOURCE_DIR}/tests/netns.py;run;--")
  set(ORVA_TEST_ENVIRONMENT "TSAN_OPTIONS=report_thread_leaks=0:halt_on_error=1")
  gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "${ORVA_TEST_ENVIRONMENT}")
endif()

# Host scenarios: one user journey per file, played against the simulated
# device in a network namespace of the test's own.
file(GLOB ORVA_SCENARIOS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/scenarios/*.scn)
foreach(scenario ${ORVA_SCENARIOS})
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME scenario.${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/run_scenario.py
                   --player host --exe $<TARGET_FILE:orva_host>
                   --reader $<TARGET_FILE:orva_scenario>
                   --image ${ORVA_IMAGE_FILE}
                   --out ${CMAKE_BINARY_DIR}/scenario-out/${name} ${scenario})
  set_tests_properties(scenario.${name} PROPERTIES TIMEOUT 180
                       SKIP_RETURN_CODE 77)
endforeach()

# Further test groups (simulator self-tests, real peers) add themselves here.
file(GLOB ORVA_TEST_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cmake)
foreach(f ${ORVA_TEST_CMAKE})
  include(${f})
endforeach()
