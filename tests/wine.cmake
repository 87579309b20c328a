# Wine end-to-end tests: the real exe (from the win32 build in
# ORVA_WIN32_DIR) plays each scenario under Wine, driven by the robot, plus
# the smoke test. Each test makes its own box (prefix copy, Xvfb screen,
# network namespace), so they run in parallel and the fifty-second waits
# of the upgrade journeys overlap.
set(ORVA_WIN32_DIR "" CACHE PATH
    "The win32 build directory (orva_upgrade.exe, orva_robot.exe) for the Wine tests")

if(ORVA_WIN32_DIR)
  set(ORVA_WINE_CACHE "${CMAKE_BINARY_DIR}/wine-cache" CACHE PATH
      "Where the Wine tests keep their template prefix")
  file(GLOB ORVA_WINE_SCENARIOS CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/scenarios/*.scn)
  set(host_only "")
  # Journeys with a `faults` line run the packet-fault program in the box.
  set(faults_option "")
  if(TARGET packet_faults)
    set(faults_option --faults $<TARGET_FILE:packet_faults>)
  endif()
  foreach(scenario ${ORVA_WINE_SCENARIOS})
    get_filename_component(name ${scenario} NAME_WE)
    file(STRINGS ${scenario} marks REGEX "^host[ \t]+only")
    if(marks)
      list(APPEND host_only ${name})
      continue()
    endif()
    add_test(NAME wine.${name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/run_scenario.py
                     --player wine --exe ${ORVA_WIN32_DIR}/orva_upgrade.exe
                     --reader $<TARGET_FILE:orva_scenario>
                     ${faults_option}
                     --out ${CMAKE_BINARY_DIR}/wine-out/${name} ${scenario})
    # ctest starts the costliest tests first (on a fresh build it has no
    # times of its own yet): the journeys through the real fifty-second
    # flash wait, then the other Wine journeys, then everything else, so
    # that the long ones overlap everything instead of trailing behind.
    file(STRINGS ${scenario} through_flash
         REGEX "^(110|111):|tftp_result|Upload Incomplete|after firmware upload")
    # Those that first sit out the transfer's thirty-second give-up, or a
    # device slower than the flash wait, are longer; those that sit out
    # the status read's 120 s of retries after it the longest of all.
    file(STRINGS ${scenario} through_give_up
         REGEX "Timeout for (the last )?ack|Status read retry")
    file(STRINGS ${scenario} through_retry_time REGEX "Status read: time over")
    if(through_retry_time)
      set(cost 3000)
    elseif(through_give_up)
      set(cost 2000)
    elseif(through_flash)
      set(cost 1000)
    else()
      set(cost 100)
    endif()
    set_tests_properties(wine.${name} PROPERTIES TIMEOUT 480 COST ${cost}
                         SKIP_RETURN_CODE 77
                         ENVIRONMENT "ORVA_WINE_CACHE=${ORVA_WINE_CACHE}")
  endforeach()
  if(host_only)
    list(JOIN host_only " " host_only_text)
    message(STATUS "Wine tests: host-only scenarios not played under Wine: ${host_only_text}")
  endif()

  # The demo's and the Wine player's reference image: read from the exe.
  add_test(NAME wine.embedded_image
           COMMAND ${Python3_EXECUTABLE} -m unittest -v
                   ${CMAKE_SOURCE_DIR}/tests/wine/test_embedded_image.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(wine.embedded_image PROPERTIES TIMEOUT 60
                       ENVIRONMENT "ORVA_WIN32_DIR=${ORVA_WIN32_DIR}")

  # The demo as scripts/run-demo.sh runs it: the robot's Upgrade and
  # Recover, and display mode with a person clicking (xdotool) on an X
  # server whose cookie names the real host name.
  add_test(NAME wine.demo_upgrade
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine/demo.py
                   --exe ${ORVA_WIN32_DIR}/orva_upgrade.exe
                   --out ${CMAKE_BINARY_DIR}/wine-out/demo_upgrade)
  add_test(NAME wine.demo_recover
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine/demo.py
                   --exe ${ORVA_WIN32_DIR}/orva_upgrade.exe --recover
                   --out ${CMAKE_BINARY_DIR}/wine-out/demo_recover)
  add_test(NAME wine.demo_display
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine/demo_display_test.py
                   --exe ${ORVA_WIN32_DIR}/orva_upgrade.exe
                   --out ${CMAKE_BINARY_DIR}/wine-out/demo_display
                   --cache ${ORVA_WINE_CACHE})
  # Each goes through the fifty-second flash wait: started first, as the
  # journeys that do.
  set_tests_properties(wine.demo_upgrade wine.demo_recover wine.demo_display
                       PROPERTIES TIMEOUT 480 COST 1000
                       ENVIRONMENT "ORVA_WINE_CACHE=${ORVA_WINE_CACHE}")

  # The robot names every window for what it is: dialogs caught while
  # built or torn down are never taken for message boxes.
  add_test(NAME wine.robot_naming
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine/robot_naming_test.py
                   --probe ${ORVA_WIN32_DIR}/orva_naming_probe.exe
                   --reader $<TARGET_FILE:orva_scenario>
                   --out ${CMAKE_BINARY_DIR}/wine-out/robot_naming)
  set_tests_properties(wine.robot_naming PROPERTIES TIMEOUT 480
                       ENVIRONMENT "ORVA_WINE_CACHE=${ORVA_WINE_CACHE}")

  add_test(NAME wine.smoke
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine/smoke_test.py
                   --exe ${ORVA_WIN32_DIR}/orva_upgrade.exe
                   --out ${CMAKE_BINARY_DIR}/wine-out/smoke
                   --cache ${ORVA_WINE_CACHE})
  set_tests_properties(wine.smoke PROPERTIES TIMEOUT 480 COST 100)
endif()
