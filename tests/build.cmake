# Tests of the build itself: the checks on the firmware image it embeds,
# the icon, and (given ORVA_WIN32_DIR) the release exe and its link map.
# Python only: once, in the build without sanitizers.
if(ORVA_SANITIZE)
  return()
endif()
add_test(NAME build.firmware_image_checks
         COMMAND ${Python3_EXECUTABLE} -m unittest -v
                 ${CMAKE_SOURCE_DIR}/tests/build/test_firmware_image_checks.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(build.firmware_image_checks PROPERTIES TIMEOUT 300)
add_test(NAME build.release_exe
         COMMAND ${Python3_EXECUTABLE} -m unittest -v
                 ${CMAKE_SOURCE_DIR}/tests/build/test_release_exe.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(build.release_exe PROPERTIES TIMEOUT 300
                     ENVIRONMENT "ORVA_WIN32_DIR=${ORVA_WIN32_DIR}")
