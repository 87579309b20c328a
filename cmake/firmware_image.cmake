# Chooses the firmware image that the build embeds and checks it before it
# is embedded.

if(ORVA_FIRMWARE_IMAGE)
  get_filename_component(ORVA_IMAGE_FILE "${ORVA_FIRMWARE_IMAGE}" ABSOLUTE)
  if(NOT EXISTS "${ORVA_IMAGE_FILE}")
    message(FATAL_ERROR "ORVA_FIRMWARE_IMAGE: no such file: ${ORVA_IMAGE_FILE}")
  endif()
else()
  set(ORVA_IMAGE_FILE "${CMAKE_BINARY_DIR}/sample_image.bin")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_sample_image.py
            "${ORVA_IMAGE_FILE}"
    RESULT_VARIABLE sample_result)
  if(NOT sample_result EQUAL 0)
    message(FATAL_ERROR "could not generate the sample firmware image")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${ORVA_IMAGE_FILE}" "${CMAKE_SOURCE_DIR}/tools/make_sample_image.py"
             "${CMAKE_SOURCE_DIR}/tools/check_firmware_image.py"
             "${CMAKE_SOURCE_DIR}/app/startup.cpp")

# tools/check_firmware_image.py refuses an image whose size or version text
# the wizard cannot carry, and says which model the header identifies.
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_firmware_image.py
          "${ORVA_IMAGE_FILE}" --table ${CMAKE_SOURCE_DIR}/app/startup.cpp
  RESULT_VARIABLE check_result
  OUTPUT_VARIABLE check_text
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT check_result EQUAL 0)
  message(FATAL_ERROR "${check_text}")
endif()
if(check_text MATCHES "^WARNING: ")
  string(REGEX REPLACE "^WARNING: " "" check_text "${check_text}")
  message(WARNING "Embedding firmware image ${ORVA_IMAGE_FILE}: ${check_text}")
else()
  message(STATUS "Embedding firmware image ${ORVA_IMAGE_FILE}: ${check_text}")
endif()
