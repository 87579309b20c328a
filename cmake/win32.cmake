# The win32 build: the product exe, a 32-bit Windows GUI program, and the
# robot that drives it under Wine.

# The resources are compiled by a command of our own rather than as an RC
# source: windres gets only the include paths it needs (not the C++ warning
# flags), and the build knows every file the .rc pulls in, so a new icon,
# manifest or image rebuilds the exe.
set(ORVA_FIRMWARE_RC ${CMAKE_BINARY_DIR}/firmware.rc)
configure_file(${CMAKE_SOURCE_DIR}/resources/firmware.rc.in
               ${ORVA_FIRMWARE_RC} @ONLY)

set(ORVA_RC ${CMAKE_SOURCE_DIR}/resources/orva.rc)
set(ORVA_RES ${CMAKE_BINARY_DIR}/orva.res)
set(ORVA_RES_OBJECT ${CMAKE_BINARY_DIR}/orva_res.o)
add_custom_command(
  OUTPUT ${ORVA_RES_OBJECT} ${ORVA_RES}
  COMMAND ${CMAKE_RC_COMPILER} -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}
          -O res -o ${ORVA_RES} ${ORVA_RC}
  # The host build's dialog table is read from the same .rc by our own
  # reader; compare the two readings so that they cannot drift apart.
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rc_templates.py
          ${ORVA_RC} ${CMAKE_SOURCE_DIR}/resources/resource.h
          --check ${ORVA_RES}
  COMMAND ${CMAKE_RC_COMPILER} -J res -O coff -o ${ORVA_RES_OBJECT} ${ORVA_RES}
  DEPENDS ${ORVA_RC}
          ${CMAKE_SOURCE_DIR}/resources/resource.h
          ${CMAKE_SOURCE_DIR}/resources/orva.ico
          ${CMAKE_SOURCE_DIR}/resources/orva.manifest
          ${CMAKE_SOURCE_DIR}/tools/rc_templates.py
          ${ORVA_FIRMWARE_RC} ${ORVA_IMAGE_FILE}
  COMMENT "Compiling resources/orva.rc")
set_source_files_properties(${ORVA_RES_OBJECT} PROPERTIES
                            EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_library(orva_platform STATIC
  ${CMAKE_SOURCE_DIR}/app/platform/win32/platform_win32.cpp)
target_include_directories(orva_platform PUBLIC ${CMAKE_SOURCE_DIR})
# IP Helper (iphlpapi) for the adapter table: each address's mask.
target_link_libraries(orva_platform PUBLIC wsock32 comctl32 winmm iphlpapi)

include(${CMAKE_SOURCE_DIR}/cmake/product.cmake)

add_executable(orva_upgrade WIN32
               ${CMAKE_SOURCE_DIR}/app/entry.cpp ${ORVA_RES_OBJECT})
# A release exe goes out stripped (the static runtime's debug sections are
# some 145 KB); the link map beside it gives the address of every function
# for a crash report. No link time stamp in the PE header (and so the same
# header checksum): the same source gives the same bytes from any folder,
# on any day, so that anyone can check an exe against the source.
target_link_options(orva_upgrade PRIVATE -static -mwindows
                    -Wl,--no-insert-timestamp
                    -Wl,-Map=${CMAKE_BINARY_DIR}/orva_upgrade.map
                    $<$<CONFIG:Release,MinSizeRel>:-s>)
target_link_libraries(orva_upgrade PRIVATE orva_app)
# Its SHA-256, to compare with an exe someone was sent (README).
add_custom_command(TARGET orva_upgrade POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E sha256sum
                           $<TARGET_FILE_NAME:orva_upgrade>
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)

# The robot recognises each dialog by its template's control ids: the
# same table the host build reads from orva.rc.
set(ORVA_ROBOT_TEMPLATES ${CMAKE_BINARY_DIR}/generated/dialog_templates.cpp)
add_custom_command(
  OUTPUT ${ORVA_ROBOT_TEMPLATES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rc_templates.py
          ${ORVA_RC} ${CMAKE_SOURCE_DIR}/resources/resource.h
          ${ORVA_ROBOT_TEMPLATES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/rc_templates.py ${ORVA_RC}
          ${CMAKE_SOURCE_DIR}/resources/resource.h
  COMMENT "Reading dialog templates from orva.rc for the robot")
# The scenario language is read by the same code as the host player's.
add_executable(orva_robot
  ${CMAKE_SOURCE_DIR}/tests/wine/robot/robot.cpp
  ${CMAKE_SOURCE_DIR}/tests/wine/robot/windows.cpp
  ${CMAKE_SOURCE_DIR}/tests/player/scenario_file.cpp
  ${CMAKE_SOURCE_DIR}/tests/player/step_check.cpp
  ${ORVA_ROBOT_TEMPLATES})
target_include_directories(orva_robot PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(orva_robot PRIVATE -static)
target_link_libraries(orva_robot PRIVATE user32 gdi32 comctl32)

# A program that shows the robot windows it must not misname, with the
# product's own dialog templates.
add_executable(orva_naming_probe WIN32
  ${CMAKE_SOURCE_DIR}/tests/wine/naming_probe/naming_probe.cpp
  ${ORVA_RES_OBJECT})
target_include_directories(orva_naming_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(orva_naming_probe PRIVATE -static -mwindows)
target_link_libraries(orva_naming_probe PRIVATE user32 comctl32)

# The Wine benchmark's lock-step server (bench/wine_bench.py): the floor the
# wizard's transfer is measured against. A console program, so that it can
# say its port on standard output.
add_executable(lockstep_server ${CMAKE_SOURCE_DIR}/bench/lockstep_server.cpp)
target_include_directories(lockstep_server PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(lockstep_server PRIVATE -static)
target_link_libraries(lockstep_server PRIVATE wsock32)

# bench/bar_frame_cost.py's probe: the wizard's own dialogs and manifest,
# so that its bar is the same themed control as the exe's.
add_executable(bar_frame_probe ${CMAKE_SOURCE_DIR}/bench/bar_frame_probe.cpp
               ${ORVA_RES_OBJECT})
target_include_directories(bar_frame_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(bar_frame_probe PRIVATE -static)
target_link_libraries(bar_frame_probe PRIVATE user32 comctl32 winmm)
